/*
 * Times two sample-playing blocks, the basic sampler and the looper, by pulling one second of
 * audio per iteration in fixed-size batches. A sample reaches a block through the hand-over: it is
 * published, and the token list made from it is written into the block's string parameter, so the
 * block has to be created first. The sampler gets its notes from a small MIDI filter connected to
 * its input, and one untimed batch starts the voices. Afterwards the benchmark lets go of the
 * block before it releases the tokens.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/model/Model.h"
#include "tamber/sampler/BasicSamplerBlock.h"
#include "tamber/sampler/LooperBlock.h"
#include "tamber/sampler/SampleSourceHandOver.h"

#include "BenchStereoWave.h"

using BenchSignals::kBatchesPerSecond44k;

namespace
{

// Sends its note-ons in the first batch it is asked for, nothing afterwards.
class cOneShotNotes : public Block::abcMidiFilter
{
public:
    // Takes the notes by value and moves them into the member, so the caller's list stays as it
    // was.
    cOneShotNotes(const Block::cCreateArguments& args, std::vector<PlugWrap::cMidiEvent> notes)
        : abcMidiFilter(args), fNotes(std::move(notes))
    {
        fNoInput = true;
    }

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        if (fSent)
            return;
        // Growing fEvents may allocate memory. That happens in the single batch run before the
        // timed loop, so it does not show in the result.
        fEvents.insert(fEvents.end(), fNotes.begin(), fNotes.end());
        fSent = true;
    }

private:
    std::vector<PlugWrap::cMidiEvent> fNotes;
    bool fSent = false;
};

// Fills frames * channels values with a fixed sawtooth-like scramble, the same on every run. The
// values step through (i * 7919) % 2000, so they lie between -1.0 and 0.999 and repeat after 2000:
// i = 0 gives -1.0, i = 1 gives 0.919, i = 2 gives 0.838.
std::shared_ptr<const Vantor::cAudioSample> benchSample(int frames, int channels)
{
    std::vector<float> values(static_cast<size_t>(frames * channels));
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 7919) % 2000) / 1000.0f - 1.0f;
    return std::make_shared<Vantor::cAudioSample>(values, channels, 44100, false);
}

// Looks up the parameter by its full name, so the block owning it must already exist. The token
// goes back through the reference because the caller has to release it once the block is gone.
void publishTo(const Model::pStore& store, const std::string& listName,
               const std::shared_ptr<const Vantor::cAudioSample>& sample, Block::cSampleSourceToken& token)
{
    const int listId = store->find(listName.c_str());
    token = Block::cSampleSourceHandOver::instance().publish(sample, store.get(), listId);
    const std::string bytes = Block::cSampleSourceHandOver::instance().makeList(token);
    // The length is passed explicitly, so the list is stored by its size and does not depend on a
    // terminating zero.
    store->setString(listId, bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

// The basic sampler with 8 slots of looping stereo samples (pitched a little, so the reads
// interpolate) and 32 sounding voices, over one second of 44.1 kHz audio. Argument 0: one
// stereo output; 1: "multiout", driven and each slot's output pulled every batch.
static void BM_BasicSamplerStereoSecond(benchmark::State& state)
{
    const bool multiOut = state.range(0) == 1;
    const Model::pStore store = Model::createStore(8192);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    // Slot and voice counts are in the store before the block is created, so they can be found
    // there when it is built.
    store->setFloat(store->create("BS_NumSlots", Model::kTypeFloat), 8.0f);
    store->setFloat(store->create("BS_NumVoices", Model::kTypeFloat), 32.0f);
    auto args = [&](const char* path, const char* prefix, const char* argument) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = prefix, .fArgument = argument};
    };
    std::vector<PlugWrap::cMidiEvent> notes;
    // The notes cycle through 60 to 67, four note-ons each, one sample apart. Each of the 8 slots
    // below listens to one of these notes, which gives 8 * 4 = 32 voices.
    for (int i = 0; i < 32; ++i)
        notes.push_back(PlugWrap::cMidiEvent{.fSampleOffset = i, .fStatus = 0x90,
                                             .fData1 = static_cast<uint8_t>(60 + i % 8), .fData2 = 100});
    auto source = std::make_shared<cOneShotNotes>(args("Root/Notes", "N_", ""), notes);
    Block::pBlock block = Block::createBasicSamplerBlock(args("Root/Sampler", "BS_", multiOut ? "multiout" : ""));
    block->getPortManager()->addConnection(Block::cConnection(source, "outMidi", block, "inMidi", true));
    const auto sample = benchSample(44100, 2);
    std::vector<Block::cSampleSourceToken> tokens(8);
    for (int s = 1; s <= 8; ++s)
    {
        const std::string prefix = "BS_Slot" + std::to_string(s) + "_";
        publishTo(store, prefix + "SampleSourcePtr", sample, tokens[static_cast<size_t>(s - 1)]);
        // Slots count from 1, so slot 1 gets note 60 and slot 8 gets note 67, matching the notes
        // sent above.
        store->setFloat(store->find((prefix + "NoteNumber").c_str()), static_cast<float>(59 + s));
        store->setFloat(store->find((prefix + "PlayMode").c_str()), 2.0f);
        store->setFloat(store->find((prefix + "AmpEnvEnable").c_str()), 0.0f);
        store->setFloat(store->find((prefix + "Pitch").c_str()), 0.52f);
    }
    source->prepare(44100.0f);
    block->prepare(44100.0f);
    for (const int32_t port : source->getPortManager()->getPorts())
        source->getPortManager()->getPortData(port)->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    for (const int32_t port : ports->getPorts())
        ports->getPortData(port)->prepare(44100.0f);
    // Delivers the parameter changes queued during the setup before the first batch is rendered.
    store->deliverQueued(handle);

    std::vector<Block::iProcessor*> outputs;
    // Port numbers from kFirstOutputPort upwards are outputs; the test leaves out inputs such as
    // "inMidi", which must not be pulled.
    for (const int32_t port : ports->getPorts())
        if (port >= Block::kFirstOutputPort)
            outputs.push_back(ports->getPortData(port));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    auto runBatch = [&] {
        // All outputs of one batch are pulled with the same new stamp, which marks them as parts
        // of the same moment. The stamp is written again before each pull because one buffer
        // serves every output.
        stamp = Block::nextTimeStamp(stamp);
        if (multiOut)
            block->drive(stamp);
        for (Block::iProcessor* out : outputs)
        {
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    };
    // This untimed batch makes the filter send its note-ons, so the loop measures voices that
    // already sound.
    runBatch();
    // The cast is unchecked and relies on createBasicSamplerBlock returning a cBasicSamplerBlock.
    auto* sampler = static_cast<Block::cBasicSamplerBlock*>(block.get());
    int sounding = 0;
    for (int32_t v = 0; v < sampler->getVoiceCount(); ++v)
        sounding += sampler->getVoice(v).isSounding() ? 1 : 0;
    // After SkipWithError the timed loop does not run its body, but the code behind it still does,
    // so the cleanup below is reached either way.
    if (sounding != 32)
        state.SkipWithError("not every voice sounds");
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
            runBatch();
        store->deliverQueued(handle);
    }
    // Counts sample frames, not channels or outputs, so the items per second of both arguments can
    // be compared directly.
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    // From here on the raw pointers taken from the block, sampler among them, must not be used.
    // The tokens are released only after the references to block and source are dropped.
    block.reset();
    source.reset();
    for (const auto& token : tokens)
        Block::cSampleSourceHandOver::instance().release(token);
    handle.reset();
}
BENCHMARK(BM_BasicSamplerStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The looper playing a stereo sample of 10000 frames over one second of 44.1 kHz audio.
static void BM_LooperStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(256);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    Block::pBlock block = Block::createLooperBlock(Block::cCreateArguments{
        .fPath = "Root/Looper", .fTypeName = "cLooper", .fStore = store, .fObserverHandle = handle,
        .fParamObserverHandle = handle, .fPrefix = "Lp_"});
    Block::cSampleSourceToken token;
    // At 44.1 kHz the 10000 frames last about 0.23 s, far less than the second rendered per
    // iteration.
    publishTo(store, "Lp_SampleSourcePtr", benchSample(10000, 2), token);
    block->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            // The looper has no input connected here, so it is pulled directly instead of through
            // a port.
            block->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        store->deliverQueued(handle);
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    block.reset();
    Block::cSampleSourceHandOver::instance().release(token);
    handle.reset();
}
BENCHMARK(BM_LooperStereoSecond)->Unit(benchmark::kMicrosecond);
