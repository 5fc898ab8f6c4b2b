#include "platform/dynamics/StereoWidthBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/model/ModelParamMeta.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// The ramped mid/side matrix over one batch. The restrict-qualified copy lets the compiler vectorise
// when the channels are distinct arrays; both compute the same per-sample formula.
template <typename Sample>
inline void widthMatrix(Sample left, Sample right, float side, float mid, float dS, float dM) noexcept
{
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const auto k = static_cast<float>(kBatchSize - 1 - i);
        const float gS = dS * k + side;
        const float gM = dM * k + mid;
        const float m = (left[i] + right[i]) * gM;
        const float s = (right[i] - left[i]) * gS;
        left[i] = m - s;
        right[i] = m + s;
    }
}

} // namespace

cStereoWidthBlock::cStereoWidthBlock(const cCreateArguments& args) : abcFilter(args)
{
    createStringParam(fWidth, args, "Width", Model::makeFloatMeta(11, "%f", 0.5f, 0.0f, 1.0f, 0.5f));
    createParamWithMeta(fEnable, args, "Enable", 1.0f);
}

void cStereoWidthBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    const float step = sampleRate * 5e-05f * 0.015625f * 16384.0f;
    fMaxStep = step;
    fSlew = 1.0f - std::exp(-3.1415927f * step / 0.001f);
    fMinStep = 0.016384f;
}

void cStereoWidthBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fNumChannels < 2 || batch.fNumChannels < 2)
        return;
    if (fEnable.get() == 0.0f)
    {
        // Bypassed, the block passes its input as the gains mid = side = 0.5 would. The batch that bypass begins
        // ramps there from the gains reached, so the signal does not step; later batches pass untouched, and
        // enabling again ramps on from there. The width stays where it was.
        if (fPrevMid == 0.5f && fPrevSide == 0.5f)
            return;
        if (batch.fGain != 0.0f)
            rampGains(batch, 0.5f, 0.5f);
        fPrevMid = 0.5f;
        fPrevSide = 0.5f;
        fLastWidth = 0.5f;
        return;
    }

    // Held to its range 0 … 1: far beyond it the side gain leaves what a float holds, and the slew would take
    // minutes to come back.
    const float target = std::clamp(fWidth.get(), 0.0f, 1.0f) * 16384.0f;
    if (fFirstBatch)
    {
        fFirstBatch = false;
        fSmoothedWidth = target;
    }
    else if (!(fSmoothedWidth == target))
    {
        const float d = (target - fSmoothedWidth) * fSlew;
        const float sign = d >= 0.0f ? 1.0f : -1.0f;
        if (std::fabs(d) < fMinStep)
            fSmoothedWidth = target;
        else
            fSmoothedWidth = fSmoothedWidth + sign * std::min(fMaxStep, std::fabs(d));
    }
    const float w = fSmoothedWidth * 6.1035156e-05f;

    if (w == 0.5f && fLastWidth == 0.5f)
        return;
    if (batch.fGain == 0.0f)
        return;

    float mid, side;
    if (w < 0.5f)
    {
        mid = 0.5f;
        side = 2.0f * (0.5f * w);
    }
    else
    {
        const float x = ((w - 0.5f) + (w - 0.5f)) * 6.0f;
        mid = static_cast<float>(std::pow(10.0, static_cast<double>((-6.0f - x) / 20.0f)));
        side = static_cast<float>(std::pow(10.0, static_cast<double>((x - 6.0f) / 20.0f)));
    }

    rampGains(batch, mid, side);
    fPrevSide = side;
    fPrevMid = mid;
    fLastWidth = w;
}

void cStereoWidthBlock::rampGains(cAudioBatchBuffer& batch, float mid, float side) const noexcept
{
    const float dS = (fPrevSide - side) * fRampStep;
    const float dM = (fPrevMid - mid) * fRampStep;
    float* const left = batch.fChannels[0];
    float* const right = batch.fChannels[1];
    if (left != right)
        widthMatrix<float* __restrict>(left, right, side, mid, dS, dM);
    else
        widthMatrix<float*>(left, right, side, mid, dS, dM);
}

pBlock createStereoWidthBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createStereoWidthBlock(const Block::cCreateArguments &)");
    return std::make_shared<cStereoWidthBlock>(args);
}

} // namespace Block
