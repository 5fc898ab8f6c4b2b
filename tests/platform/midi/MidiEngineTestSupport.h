#pragma once
// For engine graphs with MIDI blocks: a test-only block type that lets MIDI
// reach "outAudio". "cMidiToAudioTest" has "inMidi" (0) and "out" (1000, two
// channels); each batch it pulls its MIDI input and writes velocity / 127 at
// the offset of every note-on (offsets outside the batch are ignored), zeros
// elsewhere. Register it in an engine's factory before the boot script runs
// (EngineFixture::boot with registerMidiTestBlocks). "cMidiNoteCheckTest"
// counts the notes still sounding at its input.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "../PlugWrap/NotePairChecker.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace EngineTest
{

/** A test sink: "inMidi" (0) pulled every batch, "out" (1000, two channels) never silent, so the connection to
    the output never sleeps; what it does with the events is the subclass's. */
class abcMidiTestSink : public Block::abcBlock
{
public:
    explicit abcMidiTestSink(const Block::cCreateArguments& args) : abcBlock(args)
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
        take(midi, batch);
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

protected:
    /** Takes one batch's events; batch is the cleared audio output. */
    virtual void take(const Block::cMidiBatch& midi, Block::cAudioBatchBuffer& batch) noexcept = 0;

private:
    Block::cConnection fMidiInput;
    Block::cConnection* fMidiSlot = &fMidiInput;
    Block::cConnection* fOutput = nullptr;
};

class cMidiToAudioTestBlock final : public abcMidiTestSink
{
public:
    using abcMidiTestSink::abcMidiTestSink;

protected:
    void take(const Block::cMidiBatch& midi, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (const PlugWrap::cMidiEvent& event : midi.events())
        {
            if ((event.fStatus & 0xF0) != 0x90 || event.fData2 == 0)
                continue;
            if (event.fSampleOffset < 0 || event.fSampleOffset >= Block::kBatchSize)
                continue;
            for (int32_t c = 0; c < batch.fNumChannels; ++c)
                batch.channel(c)[static_cast<size_t>(event.fSampleOffset)] = static_cast<float>(event.fData2) / 127.0f;
        }
    }
};

/**
 * "cMidiNoteCheckTest": hears its input as a receiver does, through the shared note-pair checker (a note-on adds
 * one to its key, a note-off ends one, all-sound-off and all-notes-off end the channel's notes). It writes prefix
 * + "NoteOns" (note-ons seen) and prefix + "Sounding" (notes not ended) to the store after each batch.
 */
class cMidiNoteCheckTestBlock final : public abcMidiTestSink
{
public:
    explicit cMidiNoteCheckTestBlock(const Block::cCreateArguments& args) : abcMidiTestSink(args)
    {
        fNoteOnsId = args.fStore->create((args.fPrefix + "NoteOns").c_str(), Model::kTypeFloat);
        fSoundingId = args.fStore->create((args.fPrefix + "Sounding").c_str(), Model::kTypeFloat);
    }

protected:
    void take(const Block::cMidiBatch& midi, Block::cAudioBatchBuffer&) noexcept override
    {
        fChecker.feedBatch(0, midi.events());
        getStore()->setFloat(fNoteOnsId, static_cast<float>(fChecker.noteOns()));
        getStore()->setFloat(fSoundingId, static_cast<float>(fChecker.sounding()));
    }

private:
    NotePairs::cNotePairChecker fChecker{NotePairs::cRules{.timesInOrder = false}};
    int fNoteOnsId = -1;
    int fSoundingId = -1;
};

/** Registers "cMidiToAudioTest" and "cMidiNoteCheckTest" with factory. */
inline void registerMidiTestBlocks(Block::cBlockFactory& factory)
{
    factory.registerType("cMidiToAudioTest", [](const Block::cCreateArguments& args) -> Block::pBlock {
        return std::make_shared<cMidiToAudioTestBlock>(args);
    });
    factory.registerType("cMidiNoteCheckTest", [](const Block::cCreateArguments& args) -> Block::pBlock {
        return std::make_shared<cMidiNoteCheckTestBlock>(args);
    });
}

/** A boot script: a looped one-quarter-note "cMidiPlayer" ("Player_") played through a "cMidiRecorder" ("Rec_")
    into "cMidiToAudioTest" and "outAudio". */
constexpr const char* kPlayerThroughRecorderBoot = "cpp:proc('createBlock', 'Player', 'cMidiPlayer', '', 'Player_')\n"
                                                   "cpp:proc('createBlock', 'Rec', 'cMidiRecorder', '', 'Rec_')\n"
                                                   "cpp:proc('createBlock', 'Sink', 'cMidiToAudioTest', '', 'Sink_')\n"
                                                   "cpp:set('Player_Looped', 1)\n"
                                                   "cpp:set('Player_LengthPPQ', 1920)\n"
                                                   "cpp:proc('connect', 'Player.outMidi', 'Rec.inMidi')\n"
                                                   "cpp:proc('connect', 'Rec.outMidi', 'Sink.inMidi')\n"
                                                   "cpp:proc('connect', 'Sink.out', 'outAudio')\n";

} // namespace EngineTest
