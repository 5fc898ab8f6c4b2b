#pragma once
// For engine graphs with MIDI blocks: a test-only block type that lets MIDI
// reach "outAudio". "cMidiToAudioTest" has "inMidi" (0) and "out" (1000, two
// channels); each batch it pulls its MIDI input and writes velocity / 127 at
// the offset of every note-on (offsets outside the batch are ignored), zeros
// elsewhere. Register it in an engine's factory before the boot script runs
// (EngineFixture::boot with registerMidiTestBlocks).

#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace EngineTest
{

class cMidiToAudioTestBlock final : public Block::abcBlock
{
public:
    explicit cMidiToAudioTestBlock(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fMidiSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }

    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        Block::cMidiBatch midi;
        midi.fTimeStamp = batch.fTimeStamp;
        // Pulled every batch: a MIDI port hands out nothing for a batch its sources did not wake it for.
        if (fMidiInput.fFrom)
            fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
        batch.clear();
        for (const PlugWrap::cMidiEvent& event : midi.events())
        {
            if ((event.fStatus & 0xF0) != 0x90 || event.fData2 == 0)
                continue;
            if (event.fSampleOffset < 0 || event.fSampleOffset >= Block::kBatchSize)
                continue;
            for (int32_t c = 0; c < batch.fNumChannels; ++c)
                batch.channel(c)[static_cast<size_t>(event.fSampleOffset)] = static_cast<float>(event.fData2) / 127.0f;
        }
        batch.fGain = 1.0f; // never silent, so the connection to the output never sleeps
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection fMidiInput;
    Block::cConnection* fMidiSlot = &fMidiInput;
    Block::cConnection* fOutput = nullptr;
};

/** Registers "cMidiToAudioTest" with factory. */
inline void registerMidiTestBlocks(Block::cBlockFactory& factory)
{
    factory.registerType("cMidiToAudioTest", [](const Block::cCreateArguments& args) -> Block::pBlock {
        return std::make_shared<cMidiToAudioTestBlock>(args);
    });
}

} // namespace EngineTest
