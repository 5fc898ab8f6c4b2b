#pragma once
// The drum sampler's configuration: the records it is read into and the
// reader of the configuration table that the drum sampler block receives as
// its argument text. The table is tab-separated, in three sections ended by
// "---" rows: output ports and their channel names; kit-piece slots with
// their voice-stealing groups and channel routing; the keymap of MIDI notes
// to slots and stroke types. The reader fills a fresh configuration or throws
// xRZFormatException at the first bad cell.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemParams.h"

namespace Block
{

/** Notes of the keymap's note table. */
constexpr int32_t kKeymapNotes = 128;
/** Records a note holds in the note table. */
constexpr int32_t kKeymapRecordsPerNote = 24;
/** Source channels of a slot: the mono mix and eight left/right pairs. */
constexpr int32_t kKPSlotChannels = 17;

/** One output port of the drum sampler block. */
struct cAEOutPortSpec
{
    /** Port name (need not be unique). */
    std::string fName{};
    /** Channel count as written. */
    int32_t fNumChannels = 0;
    /** Global channel index of each of the port's channel names, in column order. */
    std::vector<int32_t> fChannelIndices{};
};

/** One kit-piece slot (kick, snare, …). */
struct cAEKPSlot
{
    /** Position in scAEGlobals::fKPSlots. */
    int32_t fIndex = 0;
    /** Global stroke-type id of each stroke type the keymap uses with the slot, in byte order of their texts; -1 when unknown. */
    std::vector<int32_t> fStrokeTypeIds{};
    /** Number of entries of fStrokeTypeIds. */
    int32_t fNumStrokeTypes = 0;
    /** Index into scAEGlobals::fVoiceStealingGroupNames. */
    int32_t fVoiceStealingGroup = 0;
    /** Slot name. */
    std::string fName{};
    /** Output channel per source channel: 0 the mono mix, 2p-1 / 2p the left / right of pair p; -1 routes nowhere. */
    int32_t fChannelMap[kKPSlotChannels] = {};
};

/** One keymap row. */
struct cAEKeymapEntry
{
    /** MIDI channel 1-16 the row answers to; 0 every channel, above 16 none. */
    int32_t fChannel = 0;
    /** Index of the slot in scAEGlobals::fKPSlots. */
    int32_t fSlotIndex = 0;
    /** Stroke-type text, at most 3 characters, NUL-terminated. */
    char fStrokeType[132] = {};
    /** Choke group: a letter's code, 0 for none, or the computed group of a numbered stroke. */
    int32_t fGroup = 0;
    /** The group this row chokes: a letter's code, 0 for none, or the computed value of a numbered stroke. */
    int32_t fGroup2 = 0;
    /** Store id of the float that scales the row's triggers; -1 for none. */
    int32_t fGainParamId = -1;
    /** 1 when the note was written in parentheses (a linked, fallback row). */
    uint8_t fIsFallback = 0;
    /** 1 when the second group was written with "<" (take velocity from the group). */
    uint8_t fGroup2Marked = 0;
    /** Controller of the controller gain; negative for none. */
    int32_t fCCNumber = -1;
    /** 1 when the controller value is inverted (127 - v). */
    uint8_t fCCInvert = 0;
    /** Exponent of the controller gain. */
    float fCCGamma = 1.0f;
};

/** One cell of the note table: a keymap row with its resolved stroke index and stealing group. */
struct cAEKeymapRecord : cAEKeymapEntry
{
    /** Position of the row's stroke type in its slot's fStrokeTypeIds; -1 marks an empty record. */
    int32_t fStrokeTypeIndex = -1;
    /** The slot's voice-stealing group; -1 in an empty record. */
    int32_t fVoiceStealingGroup = -1;
};

/** The drum sampler's configuration, shared by the block, its engine and its voices. */
struct scAEGlobals
{
    /** Channel name → global channel index. */
    std::map<std::string, int32_t> fChannelIndexByName{};
    /** One per port row, in row order. */
    std::vector<cAEOutPortSpec> fOutPorts{};
    /** Entry g names voice-stealing group g. */
    std::vector<std::string> fVoiceStealingGroupNames{};
    /** One per slot row, in row order. */
    std::vector<std::shared_ptr<cAEKPSlot>> fKPSlots{};
    /** Per note its keymap rows in file order, the rest of its records empty; read on the audio thread. */
    cAEKeymapRecord fKeymapTable[kKeymapNotes][kKeymapRecordsPerNote]{};
    /** Every keymap row by note, rows of one note in file order. */
    std::multimap<int32_t, cAEKeymapEntry> fKeymapRows{};
};

/**
 * Reads the configuration table in args.fArgument into configuration, which
 * must be as the block makes it (empty containers, empty records), and
 * appends the stereo pair names of the slot header to pairNames. Gain
 * parameters of the keymap are found or created in args.fStore; stroke types
 * are resolved through args.fGlobals. Throws xRZFormatException at the first
 * bad cell (the store's own exception when it is full); the configuration is
 * then unusable.
 */
void parseSamplerConfiguration(scAEGlobals& configuration, const cCreateArguments& args,
                               std::vector<std::string>& pairNames);

} // namespace Block
