/*
 * Times the simple synth while it holds a chord of 16 notes. A small MIDI filter connected to the
 * synth's input sends the chord during one untimed batch, and the voice count is checked before
 * the loop starts. No note-off is ever sent, so the timed batches render held notes without
 * starting new ones.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/model/Model.h"
#include "tamber/sampler/SimpleSynthBlock.h"

#include "BenchStereoWave.h"

using BenchSignals::kBatchesPerSecond44k;

namespace
{

// Sends its note-ons in the first batch it is asked for, nothing afterwards.
class cChordOnce : public Block::abcMidiFilter
{
public:
    cChordOnce(const Block::cCreateArguments& args, std::vector<PlugWrap::cMidiEvent> notes)
        : abcMidiFilter(args), fNotes(std::move(notes))
    {
        fNoInput = true;
    }

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        if (fSent)
            return;
        // Runs in the untimed first batch, so a memory allocation by this insert stays out of the
        // result.
        fEvents.insert(fEvents.end(), fNotes.begin(), fNotes.end());
        fSent = true;
    }

private:
    std::vector<PlugWrap::cMidiEvent> fNotes;
    bool fSent = false;
};

} // namespace

// The simple synth with 16 held voices over one second of stereo 44.1 kHz audio.
static void BM_SimpleSynthSixteenVoicesSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(256);
    auto args = [&](const char* path, const char* prefix) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store, .fPrefix = prefix};
    };
    std::vector<PlugWrap::cMidiEvent> notes;
    // Notes lie three semitones apart, from 40 up to 40 + 3 * 15 = 85, so no two of them share a
    // pitch and each can claim a voice of its own.
    for (int i = 0; i < 16; ++i)
        notes.push_back(PlugWrap::cMidiEvent{.fSampleOffset = 0, .fStatus = 0x90,
                                             .fData1 = static_cast<uint8_t>(40 + 3 * i), .fData2 = 100});
    auto source = std::make_shared<cChordOnce>(args("Root/Notes", "N_"), notes);
    Block::pBlock block = Block::createSimpleSynthBlock(args("Root/Synth", "Syn_"));
    block->getPortManager()->addConnection(Block::cConnection(source, "outMidi", block, "inMidi", true));
    source->prepare(44100.0f);
    block->prepare(44100.0f);
    for (const int32_t port : source->getPortManager()->getPorts())
        source->getPortManager()->getPortData(port)->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    auto runBatch = [&] {
        stamp = Block::nextTimeStamp(stamp);
        batch.fTimeStamp = stamp;
        block->process(Block::kFirstOutputPort, batch);
        benchmark::DoNotOptimize(batch.fChannels[0][0]);
    };
    runBatch();
    // Guards the measurement: with fewer voices the time would look better than it is. The cast is
    // unchecked and relies on the type createSimpleSynthBlock builds.
    if (static_cast<Block::cSimpleSynthBlock*>(block.get())->getVoiceCount() != 16)
        state.SkipWithError("not every voice sounds");
    for (auto _ : state)
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
            runBatch();
    // Items are sample frames, counted once for both channels.
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
}
BENCHMARK(BM_SimpleSynthSixteenVoicesSecond)->Unit(benchmark::kMicrosecond);
