#include "platform/effects/SimpleReverbBlock.h"

#include <algorithm>
#include <cstdint>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kInputGain = 0.015f;
constexpr float kRoomScale = 0.28f;
constexpr float kRoomOffset = 0.7f;
constexpr float kDampScale = 0.4f;
constexpr float kAllPassFeedback = 0.5f;

} // namespace

cSimpleReverbBlock::cSimpleReverbBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 1.0f);
    createParamWithMeta(fRoomSize, args, "RoomSize", 0.1f);
    createParamWithMeta(fDampening, args, "Dampening", 0.1f);
    createParamWithMeta(fPreDelayParam, args, "PreDelay", 0.0f);
    createParamWithMeta(fMix, args, "Mix", 1.0f);
}

void cSimpleReverbBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    for (int32_t channel = 0; channel < 2; ++channel)
    {
        const float offset = channel == 0 ? -kChannelOffset : kChannelOffset;
        for (int32_t k = 0; k < kCombs; ++k)
        {
            const int32_t length = truncatedInt32((kCombTunings[k] + offset) * sampleRate + 0.5f);
            cDelayComb& comb = fCombs[channel * kCombs + k];
            comb.setMaxSize(length);
            comb.setSize(length);
        }
        for (int32_t k = 0; k < kAllPasses; ++k)
        {
            const int32_t length = truncatedInt32((kAllPassTunings[k] + offset) * sampleRate + 0.5f);
            cDelayAllPass& allPass = fAllPasses[channel * kAllPasses + k];
            allPass.setMaxSize(length);
            allPass.setSize(length);
            allPass.feedback = kAllPassFeedback;
        }
    }
    fPreDelay.setMaxSize(truncatedInt32(sampleRate * 0.5f + 0.5f));
    fMixRamp.setLength(cControlRamp::kControlSeconds, sampleRate);
    fRoomSize.forgetApplied();
    fDampening.forgetApplied();
    fPreDelayParam.forgetApplied();
}

float cSimpleReverbBlock::runChannel(int32_t channel, float input) noexcept
{
    float sum = 0.0f;
    cDelayComb* combs = &fCombs[channel * kCombs];
    for (int32_t k = 0; k < kCombs; ++k)
    {
        cDelayComb& comb = combs[k];
        const float out = comb.current();
        comb.filterStore = comb.damp1 * comb.filterStore + comb.damp2 * out;
        // Keeps denormals out of the recirculating combs.
        comb.current() = flushTiny(comb.filterStore * comb.feedback + input);
        comb.advance();
        sum += out;
    }
    cDelayAllPass* allPasses = &fAllPasses[channel * kAllPasses];
    for (int32_t k = 0; k < kAllPasses; ++k)
    {
        cDelayAllPass& allPass = allPasses[k];
        const float b = allPass.current();
        allPass.current() = allPass.feedback * b + sum;
        allPass.advance();
        sum = b - sum;
    }
    return sum;
}

void cSimpleReverbBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fEnable.get() < 0.5f || batch.fNumChannels < 1 || fPreDelay.getCapacity() == 0)
        return;

    // The reverb runs on every enabled batch, so the tail goes on after the input stops.
    if (batch.fGain == 0.0f)
    {
        batch.clear();
        batch.fGain = 1.0f;
    }
    else
        batch.applyLazyGain();

    if (fRoomSize.changed() | fDampening.changed())
    {
        // Held to their range 0 … 1: beyond it the combs' feedback passes 1 and the tail grows without end.
        const float roomSize = std::clamp(fRoomSize.get(), 0.0f, 1.0f);
        const float dampening = std::clamp(fDampening.get(), 0.0f, 1.0f);
        const float damp = dampening * kDampScale;
        for (cDelayComb& comb : fCombs)
        {
            comb.feedback = roomSize * kRoomScale + kRoomOffset;
            comb.damp1 = damp;
            comb.damp2 = 1.0f - damp;
        }
    }

    if (fPreDelayParam.changed())
        fPreDelay.setSize(truncatedInt32(fPreDelayParam.get() * (getSampleRate() * 0.5f) + 0.5f));

    fMixRamp.setTarget(fMix.get());
    const bool stereo = fNumChannels >= 2 && batch.fNumChannels >= 2;
    float* left = batch.fChannels[0];
    float* right = stereo ? batch.fChannels[1] : left;

    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float x = (left[i] + right[i]) * kInputGain;
        fPreDelay.current() = x;
        fPreDelay.advance();
        const float p = fPreDelay.current();

        const float mix = fMixRamp.next();
        const float outLeft = runChannel(0, p);
        if (stereo)
        {
            const float outRight = runChannel(1, p);
            right[i] += mix * outRight;
        }
        left[i] += mix * outLeft;
    }
}

pBlock createSimpleReverbBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createSimpleReverbBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSimpleReverbBlock>(args);
}

} // namespace Block
