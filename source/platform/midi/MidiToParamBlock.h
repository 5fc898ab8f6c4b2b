#pragma once
// The MIDI-to-parameter block ("cMidiToParam"): each row of its argument
// names an event (a note-on, a note-off or a control change with a given
// number) and two list objects of the store; when the event arrives on any
// channel, every object of the first list takes the value of the object at
// the same position in the second. Scripts switch groups of parameters (a
// kit's presets, say) from MIDI with it. It sends no MIDI on.
//
// Argument rows: "note-on" | "note-off" | "cc", number, target list name,
// source list name. A list object is a byte string of consecutive int32 ids
// (the layout of a "Set_" object); the lists are read once, when the block is
// made. A preset may name any object, so an id is written or read only while
// it names an existing float object; a pair that does not is skipped and the
// pairs after it keep their positions.
//
// Audio thread only; nothing is allocated while processing.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

/** One argument row as written: the event it waits for and the names of its two lists. */
struct cMidiToParamRowText
{
    /** 0x90 note-on, 0x80 note-off, 0xB0 control change, 0xFF a row that matches nothing. */
    uint8_t statusType = 0xFF;
    /** Note or controller number (the low 8 bits of the text's number). */
    uint8_t number = 0;
    std::string targetList;
    std::string sourceList;
};

/** Rows read from an argument text; at most kMaxRows, the rest are ignored. */
std::vector<cMidiToParamRowText> parseMidiToParamRows(const std::string& text);

class cMidiToParamBlock final : public abcMidiFilter
{
public:
    /** Argument rows read at most. */
    static constexpr size_t kMaxRows = 1024;
    /** Ids read at most from one list object. */
    static constexpr size_t kMaxListIds = 16384;

    /** One mapping as the block runs it. */
    struct cRow
    {
        uint8_t statusType = 0xFF;
        uint8_t number = 0;
        std::vector<int32_t> targets;
        std::vector<int32_t> sources;
    };

    explicit cMidiToParamBlock(const cCreateArguments& args);

    /** The mappings, in argument order. */
    const std::vector<cRow>& getRows() const noexcept { return fRows; }

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;

private:
    /** The ids held by list object id (at most kMaxListIds). */
    std::vector<int32_t> readIdList(int id) const;
    /** True when id names an existing float object. */
    bool isFloatObject(int32_t id) const noexcept;

    Model::pStore fStore;
    std::vector<cRow> fRows;
};

/** Makes a cMidiToParamBlock. */
pBlock createMidiToParamBlock(const cCreateArguments& args);

} // namespace Block
