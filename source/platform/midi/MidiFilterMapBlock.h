#pragma once
// The filter-map block ("cMidiFilterMap"): runs the e-drum mapping filter on
// the MIDI of a graph. Events from an e-drum kit or controller come in on
// "inMidi" and leave on "outMidi" in the internal drum language (channel 16),
// each at its own sample offset; a choke, chick or splash note gets its
// note-off one sample later. The argument text is the master-map table; the
// filter's parameters are store floats under the block's prefix, applied at
// the start of the next batch. A note-off ends the note its note-on became,
// however the map or the hi-hat openness moved in between; all-notes-off and
// all-sound-off always pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/midi/MidiFilterMapWithModel.h"
#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cMidiFilterMapBlock final : public abcMidiFilter
{
public:
    explicit cMidiFilterMapBlock(const cCreateArguments& args);

    /** Base preparation, then room for a note-off after every input event. */
    void prepare(float sampleRate) override;

    cMidiFilterMapWithModel& getMap() noexcept { return *fMap; }

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;

private:
    static constexpr uint8_t kNone = 255;

    /** One input event through the filter, its note-off sent to the note its note-on became. */
    void filterOne(cRZMidiFilterEdrummingandCustomMapping& filter, const PlugWrap::cMidiEvent& event) noexcept;
    /** Sends the note-off of the note input index (key * 16 + channel) became, if one sounds, and forgets it. */
    void endNote(size_t index, int32_t time, uint8_t velocity) noexcept;
    static size_t at(int32_t key, int32_t channel) noexcept { return static_cast<size_t>(key * 16 + channel); }

    std::unique_ptr<cMidiFilterMapWithModel> fMap;
    int32_t fPreviousTimeStamp = 0;
    // Per input key and channel: the output note and channel its sounding note-on became (kNone: none).
    std::array<uint8_t, 128 * 16> fOutNote{};
    std::array<uint8_t, 128 * 16> fOutChannel{};
    // Per input key and channel: further strikes sounding on that same output note, each owed a note-off.
    std::array<uint8_t, 128 * 16> fStacked{};
};

/** Makes a cMidiFilterMapBlock. */
pBlock createMidiFilterMapBlock(const cCreateArguments& args);

} // namespace Block
