#pragma once
// The filter-map block ("cMidiFilterMap"): runs the e-drum mapping filter on
// the MIDI of a graph. Events from an e-drum kit or controller come in on
// "inMidi" and leave on "outMidi" in the internal drum language (channel 16),
// each at its own sample offset; a choke, chick or splash note gets its
// note-off one sample later. The argument text is the master-map table; the
// filter's parameters are store floats under the block's prefix, applied at
// the start of the next batch.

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

    std::unique_ptr<cMidiFilterMapWithModel> fMap;
    int32_t fPreviousTimeStamp = 0;
};

/** Makes a cMidiFilterMapBlock. */
pBlock createMidiFilterMapBlock(const cCreateArguments& args);

} // namespace Block
