#pragma once

#include <cmath>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"

namespace BenchSignals
{

/** A stereo source of two partials on port "out", always with signal, for effect-block benchmarks. */
class cStereoWave : public Block::abcBlock
{
public:
    explicit cStereoWave(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
            {
                const float t = static_cast<float>((batch.fTimeStamp + i) & 0xffff);
                batch.fChannels[c][i] = 0.6f * std::sin(0.031f * t + c) + 0.3f * std::sin(0.7f * t);
            }
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection* fOutput = nullptr;
};

/** Batches in one second of 44.1 kHz audio, rounded up. */
constexpr int kBatchesPerSecond44k = 44100 / Block::kBatchSize + 1;

} // namespace BenchSignals
