/*
 * Binds one float per key at construction, then for each note-on reads that float back and writes
 * the next value, so the float itself is the only hit counter.
 */
#include "platform/midi/MidiNoteTriggedFeedbackBlock.h"

#include <cstdio>
#include <memory>

#include "utilities/Trace.h"

namespace Block
{

cMidiNoteTriggedFeedbackBlock::cMidiNoteTriggedFeedbackBlock(const cCreateArguments& args)
    : abcMidiFilter(args, eMidiOutput::kPassInputLeavingRepeats)
{
    for (int32_t key = 0; key < 128; ++key)
    {
        // The longest name, Note_127, needs 9 bytes with its terminator.
        char name[16];
        std::snprintf(name, sizeof(name), "Note_%d", key);
        createParam(fNotes[static_cast<size_t>(key)], args, name, true, 0.0f);
    }
}

void cMidiNoteTriggedFeedbackBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    constexpr float kVelocityScale = 1.0f / 127.0f;
    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        // The mask drops the channel, so a key's hits on all 16 channels share one counter.
        if ((event.fStatus & 0xF0) != 0x90)
            continue;
        Model::cFloatWrap& note = fNotes[event.fData1 & 0x7F];
        const float value = note.get();
        // A value no counter can be (negative, huge, not a number) starts the count again.
        const int32_t count = value >= 0.0f && value < 1000000.0f ? static_cast<int32_t>(value) : 0;
        // The 0.999 keeps full velocity from carrying into the count: 3.999 struck at 127 gives
        // 4.999, and 1000.5 wraps to 1.999.
        note = static_cast<float>(count % 1000 + 1) + static_cast<float>(event.fData2) * kVelocityScale * 0.999f;
    }
}

pBlock createMidiTriggedFeedbackBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiTriggedFeedbackBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiNoteTriggedFeedbackBlock>(args);
}

} // namespace Block
