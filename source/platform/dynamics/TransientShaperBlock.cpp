/*
 * Multiplies each channel by a per-sample gain made from ratios between envelope followers that
 * hear the same filtered sum but move at different speeds, so the gain departs from the make-up
 * factor only where they part. The rate must be set through prepare first: it designs the filters
 * and leaves a reset pending, which the next enabled batch with a non-zero gain carries out before
 * using the followers. Each processed batch then refreshes the coefficients if a control moved,
 * advances the make-up ramp, computes and applies the gains, and passes their extremes to the
 * indication.
 */
#include "platform/dynamics/TransientShaperBlock.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// The fixed detector times of this shaper (normalised, as the FX shaper's "AttackTime" and "SustainTime").
constexpr float kAttackTime = 0.66f;
constexpr float kSustainTime = 0.49f;

inline bool sameBits(float a, float b) noexcept
{
    // Unlike ==, this finds a NaN equal to itself, so a NaN control does not count as changed on
    // every batch; +0 and -0 count as different.
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

} // namespace

// ---------------------------------------------------------------------------
// cShaperGainIndication

void cShaperGainIndication::addBatch(float smallest, float largest) noexcept
{
    const float low = std::log(smallest);
    const float high = std::log(largest);
    // Logs make cuts and boosts comparable: for gains 0.5 and 1.5 they are -0.69 and 0.41, so the
    // cut is kept.
    const float strongest = std::fabs(low) > std::fabs(high) ? low : high;
    if (std::fabs(strongest) > std::fabs(kept))
        kept = strongest;
}

bool cShaperGainIndication::tick(bool windowOpen, float& value) noexcept
{
    counter = (counter + 1) & 15;
    // While the window is closed the count still wraps but kept is not cleared, so the first value
    // sent after opening covers the closed time too.
    if (counter != 0 || !windowOpen)
        return false;
    // A gain of 2 shows as 0.2 * 0.693 + 0.5 = 0.64; the limits are reached at gains of about 12.2
    // and 0.082.
    value = std::clamp(0.2f * kept + 0.5f, 0.0f, 1.0f);
    kept = 0.0f;
    return true;
}

void cShaperGainIndication::reset() noexcept
{
    kept = 0.0f;
    counter = 0;
}

// ---------------------------------------------------------------------------
// cTransientShaperBlock

cTransientShaperBlock::cTransientShaperBlock(const cCreateArguments& args) : abcFilter(args)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    fResetCounterId = findOrCreateParam(args.fStore, "FX_ResetCounter", 0.0f, false);
    if (args.fObserverHandle)
    {
        fListenerHandle = args.fObserverHandle;
        args.fStore->addListener(fListenerHandle, fResetCounterId, 0, this, false);
    }
    createParamWithMeta(fAttack, args, "Attack", 0.5f);
    createParamWithMeta(fAttackDecayEnvTime, args, "AttackDecayEnvTime", 0.0f);
    createParamWithMeta(fDecay, args, "Decay", 0.5f);
    createParam(fGuiFeedback, args, "GuiFeedback", true, 0.5f);
    fGuiWindowIsOpen.init(args.fStore, findOrCreateParam(args.fStore, "GuiWindowIsOpen", 0.0f, false),
                          args.fParamObserverHandle);
}

cTransientShaperBlock::~cTransientShaperBlock()
{
    // The handle is set only where the constructor added the listener, so without one there is
    // nothing to remove.
    if (fListenerHandle)
        fArguments.fStore->removeListener(fListenerHandle, fResetCounterId, 0, this);
}

void cTransientShaperBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fHighPass.update(80.0f / sampleRate);
    biquadDesign(fPeak, kBiquadPeakingDb, 3000.0f / sampleRate, 0.2f, 12.3f);
    // The ramp advances once a batch, so its 40 ms are counted in batches of 64 samples: 44100 Hz
    // gives 27.56, cut to 27.
    fMakeUpRamp.setLength(static_cast<int>(sampleRate * 0.04f / 64.0f));
    fResetPending = true;
    // The coefficients depend on the rate, so they must be redone even if no control has moved.
    fCoeffsStale = true;
    fHeldGain = 1.0f;
    fIndication.reset();
    fLastIndication = 0.5f;
    fNeutralIndication = 0.5f;
    fGuiFeedback = 0.5f;
}

void cTransientShaperBlock::resetDetector() noexcept
{
    fSideChain = cShaperSideChainMemory{};
    // Equal start values above 0 make both gain ratios 1 at rest and keep their divisors from
    // being 0.
    fA1 = fA2 = fB1 = fB2 = 0.00001f;
    fS1 = fS2 = fT1 = fT2 = 0.00001f;
}

void cTransientShaperBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return;
    resetDetector();
    fMakeUpRamp.restart();
}

void cTransientShaperBlock::resetState() noexcept
{
    if (!fResetPending)
        fMakeUpRamp.restart();
}

void cTransientShaperBlock::sendIndication(float value) noexcept
{
    // A bypassed block calls this on every batch; the test keeps it from writing the same value to
    // the store each time.
    if (sameBits(value, fLastIndication))
        return;
    fLastIndication = value;
    fGuiFeedback = value; // a store write: no allocation, no lock on the audio road
}

void cTransientShaperBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fEnable.get() < 0.5f || batch.fGain == 0.0f)
    {
        sendIndication(fNeutralIndication);
        fResetPending = true;
        return;
    }
    // The detector is not linear in its input: it must see the level the batch stands for.
    batch.applyLazyGain();
    // Envelopes that went non-finite after all (an overflow) start again from rest.
    if (!std::isfinite(fA1 + fA2 + fB1 + fB2 + fHeldGain))
    {
        // The held gain feeds back into itself and resetDetector does not touch it, so a
        // non-finite value would stay without this.
        fHeldGain = 1.0f;
        fResetPending = true;
    }
    if (fResetPending)
    {
        resetDetector();
        fResetPending = false;
    }

    // Held to their range 0 … 1: far beyond it the envelopes' gains leave what a float holds.
    const float attack = std::clamp(fAttack.get(), 0.0f, 1.0f);
    const float decay = std::clamp(fDecay.get(), 0.0f, 1.0f);
    const float envTime = std::clamp(fAttackDecayEnvTime.get(), 0.0f, 1.0f);
    // The last values start at 0, which is a valid setting, so only the stale flag ensures a first
    // computation when all three controls are 0.
    if (fCoeffsStale || !sameBits(attack, fLastAttack) || !sameBits(decay, fLastDecay) ||
        !sameBits(envTime, fLastEnvTime))
    {
        fCoeffsStale = false;
        fLastAttack = attack;
        fLastDecay = decay;
        fLastEnvTime = envTime;
        fCoeffs = plainShaperCoeffs(attack, decay, kAttackTime, kSustainTime, envTime, 1.0f / fSampleRate);
    }
    const float m = fMakeUpRamp.next(fCoeffs.makeUp);

    const int32_t channels = std::min(batch.fNumChannels, fNumChannels);
    float* const left = batch.fChannels[0];
    float* const right = channels > 1 ? batch.fChannels[1] : nullptr;

    float smallest = m;
    float largest = m;
    // At 0.5 the paired followers get equal coefficients and both ratios would be 1, so only the
    // make-up is left to apply. The followers stand still meanwhile.
    if (attack == 0.5f && decay == 0.5f)
    {
        if (m != 1.0f)
            for (int32_t c = 0; c < channels; ++c)
                for (int32_t i = 0; i < kBatchSize; ++i)
                    batch.fChannels[c][i] *= m;
        fGains.fill(m);
    }
    else
    {
        const float sign = fCoeffs.sign;
        const bool holding = envTime > 0.0f;
        // The held gain's time constant is half of envTime in seconds: 0.5 gives 0.25 s. The sign
        // makes a held boost fall and a held cut rise.
        const float k = holding ? std::exp((1.0f / fSampleRate) / (envTime * -0.5f) * sign) : 1.0f;
        if (!holding)
            fHeldGain = 1.0f;
        smallest = largest = 0.0f;
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            // Both channels share one detector and one gain, which keeps the stereo balance.
            const float in = right ? left[i] + right[i] : left[i];
            const float y = sideChainStep(fSideChain, fHighPass, fPeak, in);
            const float x = std::fabs(y) + 0.00001f;

            // A and B differ only in attack speed. A raised attack speeds up B, so fB2 / fA2
            // exceeds 1 at an onset; a lowered one speeds up A and the ratio dips below 1.
            fA1 += (x - fA1) * (fA1 < x ? fCoeffs.cAttA : fCoeffs.cRel);
            fA2 += (fA1 - fA2) * (fA2 < fA1 ? 1.0f : fCoeffs.cRel);
            fB1 += (x - fB1) * (fB1 < x ? fCoeffs.cAttB : fCoeffs.cRel);
            fB2 += (fB1 - fB2) * (fB2 < fB1 ? 1.0f : fCoeffs.cRel);
            float g = fB2 / fA2;
            if (holding)
            {
                // The sign lets one test keep the larger boost or the deeper cut. Being negated,
                // it also takes in a NaN, which the finiteness test of the next batch then finds.
                if (!(sign * (g - fHeldGain) < 0.0f))
                    fHeldGain = g;
                g = fHeldGain;
                fHeldGain *= k;
            }
            else if (sign * (m * g - 1.0f) < 0.0f)
            {
                // A raised attack never cuts and a lowered one never boosts.
                g = 1.0f / m;
            }
            // S and T differ only in release speed: a raised decay lets S fall faster, so fT2 /
            // fS2 exceeds 1 in the tail, and a lowered one does the reverse. When falling, they
            // aim at 1.4 times the level they follow.
            fS1 += ((x < fS1 ? 1.4f * x : x) - fS1) * (fS1 > x ? fCoeffs.cS1 : fCoeffs.cSusAtt);
            fS2 = fS2 > fS1 ? fS2 + (1.4f * fS1 - fS2) * fCoeffs.cS1 : fS1;
            fT1 += ((fT1 > x ? 1.4f * x : x) - fT1) * (x < fT1 ? fCoeffs.cS2 : fCoeffs.cSusAtt);
            fT2 = fT2 > fT1 ? fT2 + (1.4f * fT1 - fT2) * fCoeffs.cS2 : fT1;
            fGains[static_cast<size_t>(i)] = g * m * fT2 / fS2;
        }
        smallest = largest = fGains[0];
        for (const float gain : fGains)
        {
            smallest = std::min(smallest, gain);
            largest = std::max(largest, gain);
        }
        for (int32_t c = 0; c < channels; ++c)
            for (int32_t i = 0; i < kBatchSize; ++i)
                batch.fChannels[c][i] *= fGains[static_cast<size_t>(i)];
    }

    fIndication.addBatch(smallest, largest);
    float value = 0.0f;
    // Batches that returned early above are not counted, so the 16 run over processed batches
    // only.
    if (fIndication.tick(fGuiWindowIsOpen.get() != 0.0f, value))
        sendIndication(value);
}

pBlock createTransientShaperBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createTransientShaperBlock(const Block::cCreateArguments &)");
    return std::make_shared<cTransientShaperBlock>(args);
}

} // namespace Block
