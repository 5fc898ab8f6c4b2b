#include "platform/dynamics/SimpleCompBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

cSimpleCompBlock::cSimpleCompBlock(const cCreateArguments& args) : abcFilter(args), fStore(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 1.0f);
    createParamWithMeta(fThreshold, args, "Threshold", 0.0f);
    createParamWithMeta(fRatio, args, "Ratio", 0.5f);
    createParamWithMeta(fAttack, args, "Attack", 0.1133841f);
    createParamWithMeta(fRelease, args, "Release", 0.16453017f);
    createParamWithMeta(fAveraging, args, "Averaging", 1.0f);
    createParamWithMeta(fGainComp, args, "GainComp", 1.0f);
    createParamWithMeta(fHiPassSidechain, args, "HiPassSidechain", 0.0f);
    fGuiFeedbackId =
        findOrCreateParam(args.fStore, makePrefixedName(args.fPrefix, "GuiFeedback").c_str(), 0.5f, true);
    fGuiWindowIsOpen.init(args.fStore, findOrCreateParam(args.fStore, "GuiWindowIsOpen", 0.0f, false),
                          args.fParamObserverHandle);
}

void cSimpleCompBlock::objectChanged(int, int) {}

void cSimpleCompBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fLastAttack = -1.0f;
    fLastRelease = -1.0f;
    fEnv = 1e-25f;
    fMeanSquare = 1e-25f;
    fRmsCoeff = std::exp(-1.0f / (sampleRate * 0.005f));
    fMakeUp.setLength(cControlRamp::kControlSeconds, sampleRate);
    fMakeUp.restart();
    fSlope.setLength(cControlRamp::kControlSeconds, sampleRate);
    fSlope.restart();
    fWet.setLength(kSwitchSeconds, sampleRate);
    fWet.restart(); // the first batch takes the state "Enable" asks for without a fade
    fLastMeter = 0.0f;
    fStore->setFloat(fGuiFeedbackId, 0.0f);
    if (fHasSideChain)
    {
        fSideChainBuffer.setNumChannels(2);
        fSideChainBuffer.clear();
        fSideChainBuffer.fGain = 0.0f;
        biquadDesign(fHighPass, kBiquadHighPass, 80.0f / sampleRate, 0.707f, 0.0f);
        fHighPassState = {};
    }
}

void cSimpleCompBlock::pullSideChain(int32_t timeStamp) noexcept
{
    fSideChainBuffer.fTimeStamp = timeStamp;
    fSideChain.pull(fSideChainBuffer); // a sleeping connection gives a silent batch
    if (fSideChainBuffer.fGain == 0.0f)
    {
        // The samples of a silent batch mean nothing: the detector and the high-pass see silence.
        fSideChainBuffer.clear();
    }
    else
        fSideChainBuffer.applyLazyGain();
    if (fHiPassSidechain.get() == 0.0f)
        return;
    const int32_t channels = std::min(fNumChannels, fSideChainBuffer.fNumChannels);
    for (int32_t c = 0; c < channels; ++c)
    {
        cHighPassState& s = fHighPassState[static_cast<size_t>(c)];
        float* const x = fSideChainBuffer.fChannels[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float in = x[i];
            const float sum = fHighPass.b0 * in + fHighPass.b1 * s.x1 + fHighPass.b2 * s.x2 - fHighPass.a1 * s.y1 -
                              fHighPass.a2 * s.y2;
            const float y = flushTiny(sum);
            s.x2 = s.x1;
            s.x1 = in;
            s.y2 = s.y1;
            s.y1 = y;
            x[i] = y;
        }
        // A sample that is no number would stay in the filter's feedback for good and blind the detector.
        if (!std::isfinite(s.x1) || !std::isfinite(s.x2) || !std::isfinite(s.y1) || !std::isfinite(s.y2))
            s = {};
    }
}

void cSimpleCompBlock::resetState() noexcept
{
    resetDetector();
    fHighPassState = {};
}

void cSimpleCompBlock::resetDetector() noexcept
{
    fEnv = 1e-25f;
    fMeanSquare = 1e-25f;
    fLastReduction = 0.0f;
}

void cSimpleCompBlock::writeMeter(float value) noexcept
{
    if (value == fLastMeter)
        return;
    fLastMeter = value;
    fStore->setFloat(fGuiFeedbackId, value);
}

void cSimpleCompBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fHasSideChain)
        pullSideChain(batch.fTimeStamp);

    // "Enable" cross-fades between the input and the compressed signal, so switching never steps the output;
    // once the fade has ended the bypassed input passes untouched.
    const bool enabled = fEnable.get() == 1.0f;
    fWet.setTarget(enabled ? 1.0f : 0.0f);
    const bool fading = fWet.isRamping();
    if (batch.fGain == 0.0f || (!enabled && !fading))
    {
        for (int32_t n = 0; fading && n < kBatchSize; ++n)
            fWet.next(); // a silent batch moves the fade on all the same
        resetDetector();
        writeMeter(0.0f);
        fMakeUp.restart();
        fSlope.restart();
        return;
    }
    // The detector reads the samples, so they must carry the level the batch stands for.
    batch.applyLazyGain();

    // The controls are held to their range 0 … 1: below it a time constant turns negative and the envelope
    // grows without end; far above it the threshold and make-up gain leave what a float holds.
    const float attack = std::clamp(fAttack.get(), 0.0f, 1.0f);
    if (attack != fLastAttack)
    {
        fLastAttack = attack;
        const float a = attack * 0.6847461f + 0.02236068f;
        fAttackCoeff = std::exp(-1.0f / (std::fabs(a) * a * fSampleRate));
    }
    const float release = std::clamp(fRelease.get(), 0.0f, 1.0f);
    if (release != fLastRelease)
    {
        fLastRelease = release;
        const float r = release * 1.3142135f + 0.1f;
        fReleaseCoeff = std::exp(-1.0f / (std::fabs(r) * r * fSampleRate));
    }

    const float threshold = std::clamp(fThreshold.get(), 0.0f, 1.0f) * -48.0f;
    const float ratio = std::exp(std::clamp(fRatio.get(), 0.0f, 1.0f) * 2.0794415f);
    const float slope = 1.0f / ratio - 1.0f;
    // The make-up gain follows threshold, ratio and "GainComp" moves along a short ramp, never in one step.
    fMakeUp.setTarget(fGainComp.get() > 0.0f ? 0.25f * threshold * slope : 0.0f);
    // So does the reduction's slope: over a loud signal a new ratio would step the gain by tens of decibels.
    fSlope.setTarget(slope);
    const bool rms = fAveraging.get() != 0.0f;

    // The detector's channels: the side chain's as far as it has them, silence when it is silent.
    const cAudioBatchBuffer& detector = fHasSideChain ? fSideChainBuffer : batch;
    const int32_t detectorChannels = std::min(fNumChannels, detector.fNumChannels);
    const float* const d0 = detectorChannels > 0 ? detector.fChannels[0] : kSilence.data();
    const float* const d1 = fNumChannels > 1 ? (detectorChannels > 1 ? detector.fChannels[1] : kSilence.data())
                                             : nullptr;
    float* const out0 = batch.fChannels[0];
    float* const out1 = fNumChannels > 1 && batch.fNumChannels > 1 ? batch.fChannels[1] : nullptr;

    float deepest = 0.0f;
    float reduction = 0.0f;
    for (int32_t n = 0; n < kBatchSize; ++n)
    {
        float level;
        if (rms)
        {
            float p = d0[n] * d0[n];
            if (d1)
                p += d1[n] * d1[n]; // summed, not averaged
            fMeanSquare = (fMeanSquare - (p + 1e-25f)) * fRmsCoeff + (p + 1e-25f);
            level = std::sqrt(fMeanSquare);
        }
        else
        {
            level = d1 ? std::max(std::fabs(d0[n]), std::fabs(d1[n])) : std::fabs(d0[n]);
        }
        const float over = std::max(0.0f, 20.0f * std::log10(level + 1e-25f) - threshold) + 1e-25f;
        const float k = over <= fEnv ? fReleaseCoeff : fAttackCoeff;
        fEnv = (fEnv - over) * k + over;
        reduction = (fEnv - 1e-25f) * fSlope.next();
        const float makeUp = fMakeUp.next();
        auto gain = static_cast<float>(std::pow(10.0, static_cast<double>(makeUp + reduction) / 20.0));
        if (fading)
            gain = 1.0f + (gain - 1.0f) * fWet.next();
        out0[n] *= gain;
        if (out1)
            out1[n] *= gain;
        deepest = std::min(deepest, reduction);
    }
    fLastReduction = reduction;
    // A sample that is no number (or an infinite one) leaves the mean square or the envelope so for good, and
    // the level then reads as no overshoot: the detector starts again from rest.
    if (!std::isfinite(fMeanSquare) || !std::isfinite(fEnv))
        resetDetector();

    fMeterCounter = (fMeterCounter + 1) & 15;
    if (!enabled)
        writeMeter(0.0f); // switched off: the meter says so at once, while the sound still fades
    else if (fMeterCounter == 0 && fGuiWindowIsOpen.get() != 0.0f)
        writeMeter(std::clamp(deepest / -36.0f, 0.0f, 1.0f));
}

pBlock createSimpleCompBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createSimpleCompBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSimpleCompBlock>(args);
}

} // namespace Block
