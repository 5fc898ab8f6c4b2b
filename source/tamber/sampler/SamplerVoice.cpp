#include "tamber/sampler/SamplerVoice.h"

#include <algorithm>
#include <cmath>

#include "utilities/FiniteValue.h"

namespace Block
{

namespace
{

// Below this a gain ends the read head.
constexpr float kSilentGain = 0.000001f;
// A loop needs this many playable frames behind its start (the cubic read looks 3 frames ahead).
constexpr int32_t kMinLoopFrames = 4;
// A looping head's position is wound back once it passes this.
constexpr int32_t kLoopRewind = 1 << 30;

constexpr float kHalfPi = 1.57079632679489661923f;

// The value at frame q plus fraction: cubic through q .. q + 3 when interpolating, else the frame itself.
inline float readAt(const float* data, int32_t q, float fraction, bool interpolate) noexcept
{
    if (!interpolate)
        return data[q];
    const float x0 = data[q];
    const float x1 = data[q + 1];
    const float x2 = data[q + 2];
    const float x3 = data[q + 3];
    const float t = fraction;
    return x1 + 0.5f * t *
                    ((x2 - x0) + t * ((2.0f * x0 - 5.0f * x1 + 4.0f * x2 - x3) + t * (3.0f * (x1 - x2) + x3 - x0)));
}

// Extension decay of the looped tail: e(x) = exp(-x / (2H) * 0.234568), 1 without a model.
inline float samplerExtension(int32_t x, int32_t halfAmpPos) noexcept
{
    if (halfAmpPos == 0)
        return 1.0f;
    return std::exp((static_cast<float>(-x) / static_cast<float>(2 * halfAmpPos)) * 0.234568f);
}

} // namespace

void cSamplerSlotValues::refresh(bool) noexcept {}

void cSamplerSlotValues::triggerFeedback(int32_t) noexcept {}

void cSamplerVoice::start(cSamplerSlotValues& slot, int32_t slotIndex, int32_t startOffset, int32_t velocity,
                          int32_t note, const cSamplerBlockValues& block) noexcept
{
    fSlot = &slot;
    fSlotIndex = slotIndex;
    fAge = 0;
    slot.refresh(false);
    if ((slot.fLevelLL == 0.0f && slot.fLevelRR == 0.0f && slot.fLevelLR == 0.0f && slot.fLevelRL == 0.0f) ||
        slot.fFrames < 1 || slot.fLeft == nullptr)
    {
        fLeftPlaying = fRightPlaying = false;
        return;
    }
    fStartOffset = startOffset;
    const int32_t frames = slot.fFrames;
    int32_t position = 0;
    fFadeInActive = false;
    if (slot.fVelToStart > 0.0f)
    {
        const float m = block.fMaxStartOffset;
        const float v = block.fVelocityLimit;
        const float f = std::min(v, static_cast<float>(velocity)) / v;
        if (m > 0.0f)
            position = static_cast<int32_t>(m * (static_cast<float>(frames) * (slot.fVelToStart * (1.0f - f))));
        if (position >= frames - 3)
        {
            fLeftPlaying = fRightPlaying = false;
            return;
        }
        fFadeInActive = true;
        fFadeInGain = 0.0f;
    }
    fLeftPosition = fRightPosition = position;
    fLeftFraction = fRightFraction = 0.0f;
    fLeftPlaying = fRightPlaying = true;
    fStereoPath = slot.fChannels >= 2 || slot.fSpreadRaw != 0.0f;
    fReleaseRequested = false;
    fReleaseStepOverride = 0.0f;
    const float d = slot.fVelToVol * block.fVelToVol;
    const float vel = static_cast<float>(velocity);
    fVelocityGain = vel * vel * d / 16129.0f + (1.0f - d);
    fReverse = fLoop = fAlternate = false;
    fLoopLength = frames - slot.fLoopStart;
    fNote = note;
    // A new note starts at the slot's levels: nothing it sounds comes from the levels of an earlier note.
    fLevelLL = finiteOr(slot.fLevelLL, 0.0f);
    fLevelRR = finiteOr(slot.fLevelRR, 0.0f);
    fLevelLR = finiteOr(slot.fLevelLR, 0.0f);
    fLevelRL = finiteOr(slot.fLevelRL, 0.0f);
    if (block.fTriggerFeedback)
        slot.triggerFeedback(velocity);
    switch (slot.fPlayMode)
    {
    case 3:
        fLoop = fAlternate = true;
        break;
    case 2:
        fLoop = true;
        break;
    case 1:
        fReverse = true;
        fLeftPosition = fRightPosition = frames - 4;
        break;
    default:
        break;
    }
    if (fLoop && fLoopLength < kMinLoopFrames)
        fLoop = fAlternate = false; // too short to loop: plays through once
    fAmpEnvOn = slot.fAmpEnv.fFlag;
    if (fAmpEnvOn)
        fAmpEnv.start(slot.fAmpEnv.fLevels[0]);
    fTransientEnvOn = slot.fTransientEnv.fFlag;
    if (fTransientEnvOn)
        fTransientEnv.start(slot.fTransientEnv.fLevels[0]);
}

void cSamplerVoice::requestRelease() noexcept
{
    // A release under way goes on from where it is: starting again at 1 would jump up.
    if (!fReleaseRequested)
    {
        fReleaseGain = 1.0f;
        fReleaseStepOverride = 0.0f;
    }
    fReleaseRequested = true;
}

void cSamplerVoice::fadeOut(float step) noexcept
{
    requestRelease();
    const float current = fReleaseStepOverride > 0.0f ? fReleaseStepOverride : (fSlot ? fSlot->fReleaseStep : 0.0f);
    fReleaseStepOverride = std::max(step, current);
}

void cSamplerVoice::stop() noexcept
{
    fLeftPlaying = fRightPlaying = false;
}

bool cSamplerVoice::isSounding() const noexcept
{
    if (fSlot == nullptr)
        return false;
    const bool mono = !fStereoPath && fSlot->fChannels < 2 && fSlot->fSpreadRaw == 0.0f;
    return mono ? fLeftPlaying : (fLeftPlaying || fRightPlaying);
}

void cSamplerVoice::render(const cSamplerBlockValues& block, float* left, float* right) noexcept
{
    if (fSlot == nullptr)
        return;
    cSamplerSlotValues& slot = *fSlot;
    slot.refresh(true);
    const int32_t first = std::clamp(fStartOffset, 0, kSamplerBatch);

    float gL[kSamplerBatch];
    float gR[kSamplerBatch];
    for (int32_t i = first; i < kSamplerBatch; ++i)
    {
        float g = fAmpEnvOn ? envelopeStep(fAmpEnv, slot.fAmpEnv) * fVelocityGain : fVelocityGain;
        if (fTransientEnvOn)
            g *= envelopeStep(fTransientEnv, slot.fTransientEnv);
        if (slot.fVelToStart > 0.0f && fFadeInActive)
        {
            fFadeInGain = std::min(fFadeInGain + slot.fFadeInStep, 1.0f);
            g *= fFadeInGain;
            if (fFadeInGain >= 1.0f)
                fFadeInActive = false;
        }
        if (fReleaseRequested)
        {
            const float releaseStep = fReleaseStepOverride > 0.0f ? fReleaseStepOverride : slot.fReleaseStep;
            fReleaseGain = std::max(fReleaseGain - releaseStep, 0.0f);
            g *= fReleaseGain;
            if (fReleaseGain <= 0.0f)
                fReleaseRequested = false;
        }
        gL[i] = g;
        gR[i] = g;
    }

    float spread = 0.0f;
    if (slot.fSpreadMode == 1)
        spread = -slot.fSpreadScaled * slot.fPitchFactor;
    else if (slot.fSpreadMode != 0)
        spread = slot.fSpreadScaled * slot.fPitchFactor;

    float a[kSamplerBatch] = {};
    float b[kSamplerBatch] = {};
    const bool mono = !fStereoPath && slot.fChannels < 2 && slot.fSpreadRaw == 0.0f;
    if (slot.fLeft == nullptr || slot.fFrames < 1)
    {
        // The sample went away under the voice (the block stops voices first; this is a guard).
        fLeftPlaying = fRightPlaying = false;
    }
    else if (mono)
    {
        if (fLeftPlaying)
            readHead(block, slot.fLeft, a, gL, fLeftPosition, fLeftFraction, 0.0f, fLeftPlaying);
        for (int32_t i = first; i < kSamplerBatch; ++i)
        {
            b[i] = a[i];
            gR[i] = gL[i];
        }
        fRightPosition = fLeftPosition;
        fRightFraction = fLeftFraction;
        fRightPlaying = fLeftPlaying;
    }
    else
    {
        const float* rightData = slot.fChannels >= 2 && slot.fRight != nullptr ? slot.fRight : slot.fLeft;
        if (fLeftPlaying)
            readHead(block, slot.fLeft, a, gL, fLeftPosition, fLeftFraction, spread, fLeftPlaying);
        if (fRightPlaying)
            readHead(block, rightData, b, gR, fRightPosition, fRightFraction, -spread, fRightPlaying);
        fStereoPath = true;
    }

    // A level moved under a sustained voice would step its output at the batch's edge (a click): the batch
    // ramps linearly from the levels the last one ended on to the slot's. A level that is no number keeps
    // the one applied, so the ramp never carries it on.
    const float toLL = finiteOr(slot.fLevelLL, fLevelLL);
    const float toRR = finiteOr(slot.fLevelRR, fLevelRR);
    const float toLR = finiteOr(slot.fLevelLR, fLevelLR);
    const float toRL = finiteOr(slot.fLevelRL, fLevelRL);
    if (toLL == fLevelLL && toRR == fLevelRR && toLR == fLevelLR && toRL == fLevelRL)
    {
        for (int32_t i = first; i < kSamplerBatch; ++i)
        {
            left[i] += (toLL * a[i] + toRL * b[i]) * gL[i];
            right[i] += (toRR * b[i] + toLR * a[i]) * gR[i];
        }
    }
    else
    {
        const float dLL = toLL - fLevelLL;
        const float dRR = toRR - fLevelRR;
        const float dLR = toLR - fLevelLR;
        const float dRL = toRL - fLevelRL;
        const float span = static_cast<float>(kSamplerBatch - first);
        for (int32_t i = first; i < kSamplerBatch; ++i)
        {
            const float t = static_cast<float>(i - first + 1) / span;
            const float ll = fLevelLL + dLL * t;
            const float rr = fLevelRR + dRR * t;
            const float lr = fLevelLR + dLR * t;
            const float rl = fLevelRL + dRL * t;
            left[i] += (ll * a[i] + rl * b[i]) * gL[i];
            right[i] += (rr * b[i] + lr * a[i]) * gR[i];
        }
    }
    fLevelLL = toLL;
    fLevelRR = toRR;
    fLevelLR = toLR;
    fLevelRL = toRL;
    fStartOffset = 0;
    ++fAge;
}

void cSamplerVoice::readHead(const cSamplerBlockValues& block, const float* data, float* out, float* gains,
                             int32_t& position, float& fraction, float rateOffset, bool& playing) const noexcept
{
    const cSamplerSlotValues& slot = *fSlot;
    float rate = slot.fPitchFactor * block.fGlobalPitch;
    if (fReverse)
        rate = -rate;
    const bool interpolate = std::fabs(rate) != 1.0f || rateOffset != 0.0f;
    const int32_t lookAhead = interpolate ? 3 : 0;
    const int32_t frames = slot.fFrames;
    const int32_t end = frames - lookAhead;
    const int32_t span = fLoopLength - lookAhead;
    const int32_t loopStart = slot.fLoopStart;
    const int32_t halfAmp = slot.fHalfAmpPos;
    const float extend = slot.fExtendFactor;
    const float step = rate + rateOffset;
    const bool loop = fLoop && span >= 1;
    // The blend needs as many frames before the loop's start; an alternating loop turns round without a seam.
    // A blend shorter than one frame is none.
    float blendFrames = 0.0f;
    if (loop && !fAlternate)
        blendFrames = std::min({slot.fFadeLoopMs * slot.fSampleRate / 1000.0f, static_cast<float>(loopStart),
                                static_cast<float>(span)});
    if (!(blendFrames >= 1.0f))
        blendFrames = 0.0f;

    for (int32_t i = std::clamp(fStartOffset, 0, kSamplerBatch); i < kSamplerBatch; ++i)
    {
        const int32_t p = position;
        if (p < 0 || (!loop && p >= end))
        {
            playing = false;
            return;
        }
        int32_t q = p;
        float gain = gains[i];
        if (p >= end)
        {
            int32_t r = (p - end) % span;
            if (fAlternate && ((p - r) / span) % 2 == 0)
            {
                r = span - r;
                gains[i] = -gains[i];
            }
            // A mirrored remainder of 0, or a loop start moved since the voice began,
            // could land on the end limit: every read stays inside the playable frames.
            q = std::max(0, std::min(r + loopStart, end - 1));
            const float ratio = samplerExtension(p, halfAmp) / (samplerExtension(q, halfAmp) + 0.000001f);
            gains[i] = ((ratio - 1.0f) * extend + 1.0f) * gains[i];
            gain = gains[i];
        }
        if (q < 0 || q >= end)
        {
            playing = false;
            return;
        }
        if (std::fabs(gain) < kSilentGain)
        {
            playing = false;
            return;
        }
        if (q < slot.fFadeInLength)
        {
            gain = gain * static_cast<float>(q) * slot.fFadeInReciprocal;
            gains[i] = gain;
        }
        if (!fLoop && q > slot.fFadeOutStart)
        {
            gain = gain * static_cast<float>(frames - q) * slot.fFadeOutReciprocal;
            gains[i] = gain;
        }
        out[i] = readAt(data, q, fraction, interpolate);
        if (blendFrames >= 1.0f)
        {
            // Equal-power blend from the loop's end into the frames before its start: at the wrap the voice is
            // wholly at the loop's start, and a seamless loop (end and start alike) stays seamless.
            const float into = static_cast<float>(q - end) + fraction + blendFrames;
            if (into > 0.0f)
            {
                const float angle = kHalfPi * std::min(into / blendFrames, 1.0f);
                out[i] = std::cos(angle) * out[i] + std::sin(angle) * readAt(data, q - span, fraction, interpolate);
            }
        }
        const float x = fraction + step;
        const float whole = std::floor(x);
        position += static_cast<int32_t>(whole);
        fraction = x - whole;
        if (loop && position >= kLoopRewind)
        {
            // An endless loop keeps its place modulo two spans (alternation
            // included) long before the frame counter could overflow.
            const int32_t turns = (position - end) / (2 * span);
            position -= turns * 2 * span;
        }
    }
}

} // namespace Block
