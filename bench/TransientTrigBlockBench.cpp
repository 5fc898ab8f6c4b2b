/*
 * Times a transient trigger block on a looped drum pattern, pulling both its audio and its MIDI
 * events. The pattern is computed before timing starts and played by a source block connected to
 * the trigger's "in" port. Parameters go through a shared store, whose two observer handles are
 * given to the blocks and emptied at the start of each batch. After that the drive manager runs,
 * then the audio pull, then the MIDI pull, all with one time stamp.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/midi/TransientTrigBlock.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "utilities/OrboThreads.h"

namespace
{

/** Plays a prepared stereo buffer in a loop from "out". */
class cLoopSource final : public Block::abcBlock
{
public:
    // Both channels must have the same length, at least one batch: process checks only the left
    // one's size and reads both at the same position.
    cLoopSource(const Block::cCreateArguments& args, std::vector<float> left, std::vector<float> right)
        : abcBlock(args), fLeft(std::move(left)), fRight(std::move(right))
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    // Ignores the time stamp and moves on by one batch per call, so it must be pulled exactly once
    // per batch to stay in step.
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t i = 0; i < Block::kBatchSize; ++i)
        {
            batch.fChannels[0][i] = fLeft[fPosition + static_cast<size_t>(i)];
            batch.fChannels[1][i] = fRight[fPosition + static_cast<size_t>(i)];
        }
        // Advances only if another whole batch fits after this one. With 44160 samples and batches
        // of 64, position 44032 moves to 44096, and 44096 returns to 0. A tail shorter than a
        // batch would not be played.
        fPosition = fPosition + Block::kBatchSize + Block::kBatchSize <= fLeft.size() ? fPosition + Block::kBatchSize : 0;
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    std::vector<float> fLeft, fRight;
    size_t fPosition = 0;
    Block::cConnection* fOutput = nullptr;
};

} // namespace

// The whole transient trigger ("wsize,256", target 1 enabled) over one second of a stereo 44.1 kHz
// drum pattern (kick, snare, hi-hat at 120 bpm in eighths), driven and pulled as the engine does it
// batch by batch. Items are samples per channel, so items per second compare with real time.
static void BM_TransientTrigBlockStereoSecond(benchmark::State& state)
{
    const float rate = 44100.0f;
    const int batches = 44100 / 64 + 1;
    // A whole number of batches (690 × 64 = 44160 samples), so the loop plays to its last sample.
    std::vector<float> left(static_cast<size_t>(batches) * 64), right(left.size());
    // The fixed seed repeats the same noise in every run, which keeps timings and event counts
    // comparable.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t n = 0; n < left.size(); ++n)
    {
        const double t = static_cast<double>(n % 11025) / rate;
        // Eighths 0 and 2 carry a kick, 1 a snare and 3 the hi-hat alone. The 60 samples beyond
        // 44100 begin a fifth eighth before the loop restarts.
        const size_t eighth = n / 11025;
        const double kick = eighth % 2 == 0 ? 0.6 * std::exp(-t * 12) * std::sin(2 * M_PI * 50 * t) : 0.0;
        const double snare = eighth % 4 == 1 ? 0.4 * std::exp(-t * 30) * noise(random) : 0.0;
        const double hat = 0.15 * std::exp(-t * 90) * noise(random);
        left[n] = static_cast<float>(kick + snare + hat);
        // Different kick and hi-hat levels keep the two channels from being identical.
        right[n] = static_cast<float>(0.9 * kick + snare + 0.7 * hat);
    }

    const Model::pStore store = Model::createStore(2000);
    Model::ObserverHandle first = store->createObserverHandle(nullptr, false, -1);
    Model::ObserverHandle second = store->createObserverHandle(nullptr, false, -1);
    const auto drive = std::make_shared<Block::cDriveManager>();
    auto args = [&](const char* path, const char* prefix, const char* argument) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cTransientTrig", .fStore = store,
                                       .fObserverHandle = first, .fParamObserverHandle = second, .fPrefix = prefix,
                                       .fArgument = argument, .fDriveManager = drive};
    };
    store->setFloat(store->create("TamberIdleRate", Model::kTypeFloat), 30.0f);
    Block::pBlock source = std::make_shared<cLoopSource>(args("Root/Src", "Src_", ""), left, right);
    Block::pBlock trig = Block::createTransientTrigBlock(args("Root/Trig", "T_", "wsize,256"));
    trig->getPortManager()->addConnection(Block::cConnection(source, "out", trig, "in", true));
    trig->prepare(rate);
    for (const int32_t port : trig->getPortManager()->getPorts())
        trig->getPortManager()->getPortData(port)->prepare(rate);
    drive->rebuild();

    // Target 1: a flat unit vector, enabled as a reject target, so every hit's fingerprint is compared
    // and the hits unlike it play.
    for (int b = 0; b < 9; ++b)
        store->setFloat(store->find(("T_FingerprintVizTarget1_" + std::to_string(b)).c_str()), 1.0f / 3.0f);
    // Nine components of 1/3 give a length of sqrt(9 × 1/9) = 1. The target's flags are set only
    // after its components are in the store.
    store->setFloat(store->find("T_FingerprintVizTarget1"), 1.0f);
    store->setFloat(store->find("T_FingerprintEnableTarget1"), 1.0f);
    store->setFloat(store->find("T_FingerprintRejectTarget1"), 1.0f);

    Block::iProcessor* out = trig->getPortManager()->getPortData(trig->getPortManager()->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    int64_t notes = 0;
    cScopedDenormalsOff denormals;
    for (auto _ : state)
    {
        for (int b = 0; b < batches; ++b)
        {
            // Hands over what the store has queued for both handles before the batch is driven, so
            // the cost of delivery is part of the measured time.
            store->deliverQueued(second);
            store->deliverQueued(first);
            drive->drive(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            // A new MIDI batch for each step, so fCount holds this step's events only and can be
            // summed.
            Block::cMidiBatch midi;
            midi.fTimeStamp = stamp;
            trig->processMidi(Block::kFirstOutputPort, midi);
            notes += midi.fCount;
            stamp = Block::nextTimeStamp(stamp);
        }
    }
    // A plain average without a rate flag: events per iteration, that is per 44160 samples of
    // audio, not per second of running time. 40 events over 10 iterations show as 4.
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(notes) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * batches * 64);
    // The blocks are let go before the observer handles they were given.
    trig.reset();
    source.reset();
    first.reset();
    second.reset();
}
BENCHMARK(BM_TransientTrigBlockStereoSecond)->Unit(benchmark::kMicrosecond);
