#pragma once
// The bench the effect-block tests run blocks on: the chain environment (a
// store with the engine's two queued handles and a drive manager) plus the
// keys the engine publishes, a function source wired to the block's input,
// and a batch step that does what the engine does per batch: write
// "TimeStamp", deliver the second then the first handle, tick the drive
// manager and pull the block's output, all with denormals flushed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../dynamics/ChainBlockTestSupport.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "utilities/OrboThreads.h"

namespace EffectTest
{

using tBlockFactory = Block::pBlock (*)(const Block::cCreateArguments&);

struct cEffectBench : ChainTest::cChainEnvironment
{
    /** Publishes the engine's keys for a stereo host at sampleRate, 120 bpm, stopped at position 0. */
    explicit cEffectBench(float sampleRate = 44100.0f) : rate(sampleRate)
    {
        set("TimeStamp", 0.0f);
        set("SampleRate", sampleRate);
        set("HostTempo", 120.0f);
        set("HostIsPlaying", 0.0f);
        set("HostPosition", 0.0f);
        set("HostPositionBeat", 0.0f);
        set("HostPositionFrac", 0.0f);
        set("TamberIdleRate", 30.0f);
        set("NumInChannels", 2.0f);
    }

    /** Makes a block of type with prefix and argument, fed by a source of wave, and prepares it. */
    Block::pBlock make(tBlockFactory create, const std::string& prefix, const std::string& argument,
                       std::function<float(int64_t, int32_t)> wave, int32_t channels = 2)
    {
        source = std::make_shared<ChainTest::cFunctionSource>(args("cSource", "Root/Source"), std::move(wave),
                                                              channels);
        block = create(args("cEffect", "Root/Effect", prefix, argument));
        block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
        block->prepare(rate);
        output.setNumChannels(channels);
        return block;
    }

    /** One engine batch: the stamp, both handles, the drive list and one pull of "out" into output. */
    const Block::cAudioBatchBuffer& step()
    {
        cScopedDenormalsOff denormals;
        set("TimeStamp", static_cast<float>(timeStamp));
        deliver();
        drive->drive(timeStamp);
        ChainTest::pullBatch(block, "out", output, timeStamp);
        timeStamp = Block::nextTimeStamp(timeStamp);
        return output;
    }

    /** Runs batches and returns channel's samples with the batch gains applied (silent batches as zeros). */
    std::vector<float> run(int32_t batches, int32_t channel = 0)
    {
        std::vector<float> samples;
        samples.reserve(static_cast<size_t>(batches) * Block::kBatchSize);
        for (int32_t b = 0; b < batches; ++b)
        {
            const Block::cAudioBatchBuffer& batch = step();
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                samples.push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[channel][i] * batch.fGain);
        }
        return samples;
    }

    /** What a user hears as the block rings out. */
    struct cRingOut
    {
        static constexpr size_t kNone = static_cast<size_t>(-1);
        std::vector<float> heard; ///< channel 0 with the batch gains applied
        size_t played = 0;        ///< where the input fell silent
        size_t cut = kNone;       ///< where the block flagged its output silent, kNone when it never did
    };

    /** The last 50 ms of input, then silence in until the block flags its output silent and 0.1 s after (at
        most 12 s); a batch that runs again after the block fell silent fails the test. */
    cRingOut ringOut()
    {
        cRingOut r;
        r.heard = run(static_cast<int32_t>(0.05f * rate) / Block::kBatchSize);
        r.played = r.heard.size();
        source->silent = true;
        int32_t silentAfterCut = 0;
        const auto limit = static_cast<int32_t>(12.0f * rate) / Block::kBatchSize;
        for (int32_t b = 0; b < limit && silentAfterCut < static_cast<int32_t>(0.1f * rate) / Block::kBatchSize; ++b)
        {
            const Block::cAudioBatchBuffer& batch = step();
            if (batch.fGain == 0.0f && r.cut == cRingOut::kNone)
                r.cut = r.heard.size();
            if (r.cut != cRingOut::kNone)
                silentAfterCut += batch.fGain == 0.0f ? 1 : 0;
            EXPECT_TRUE(r.cut == cRingOut::kNone || batch.fGain == 0.0f) << "ran again after falling silent, batch " << b;
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                r.heard.push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[0][i] * batch.fGain);
        }
        return r;
    }

    float rate;
    int32_t timeStamp = 0;
    std::shared_ptr<ChainTest::cFunctionSource> source;
    Block::pBlock block;
    Block::cAudioBatchBuffer output;
};

/** Deterministic noise in [-1, 1) for sample n of channel c: a hash of both, so any block
    pulls the same signal in any batch order. */
inline float noise(int64_t n, int32_t c)
{
    uint32_t x = static_cast<uint32_t>(n * 2 + c) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<float>(x & 0xffff) / 32768.0f - 1.0f;
}

} // namespace EffectTest
