/*
 * Looks for onsets one batch at a time and returns a candidate for each batch, marked as a hit
 * only when the onset curve newly exceeds the threshold. process first writes the rectified,
 * gained input into scratch, then one of two algorithms replaces it there with a curve comparing a
 * fast with a slow envelope, and the curve's peak is tested. Envelopes, trigger state, hold
 * counter and crossing position carry over between batches. prepare must come first, as it derives
 * the coefficients from the sample rate.
 */
#include "platform/midi/TransientDetector.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/SaturatingCast.h"

namespace
{

constexpr float kTwoPi = 6.2831855f;
// The crossing position counts down by a batch whenever no new crossing comes; it stops here instead of
// running out of the int32 range after a day of audio (it is long past the -0.04 s that still counts).
constexpr int32_t kCrossingFloor = INT32_MIN / 2;

// 20 log10(z) limited to at most 10 and raised to the noise floor.
float limitedDb(float z, float noiseFloor) noexcept
{
    // Silence gives minus infinity here, which the next line raises to the noise floor.
    const float db = std::fmin(20.0f * std::log10(z), 10.0f);
    return db < noiseFloor ? noiseFloor : db;
}

} // namespace

void cTransientDetector::prepare(float rate, float highPassValue) noexcept
{
    // Stored before setHighPass is called below, which computes no filter without a positive rate.
    sampleRate = rate;
    batchesPerSecond = static_cast<double>(rate) * 0.015625;
    noteLength = truncatedInt32(batchesPerSecond * 0.016);
    // One-pole smoothing with a time constant of 1/1250 s, or 0.8 ms; b below uses 1/30 s, about
    // 33 ms. Their different speeds make the fast envelope pull ahead of the slow one at an onset.
    a = std::exp(-1250.0f / rate);
    oneMinusA = 1.0f - a;
    b = std::exp(-30.0f / rate);
    oneMinusB = 1.0f - b;
    // Written as cutoff frequencies: the second algorithm's followers rise at 8.712 Hz and 348.48
    // Hz and share a fall of 2.6136 Hz.
    slowUp = 1.0f - std::exp(-kTwoPi * 8.712f / rate);
    fastUp = 1.0f - std::exp(-kTwoPi * 348.48f / rate);
    down = 1.0f - std::exp(-kTwoPi * 2.6136f / rate);
    setHighPass(highPassValue);
    // A prepare starts the detection from rest, as a new detector starts: besides the envelopes (reset at the
    // next batch), nothing the earlier sound left may reach the next one. A trigger state still set would miss
    // the next onset's edge, an old peak follower and crossing curve would place it elsewhere, and an old hold
    // would block it.
    resetPending = true;
    triggerState = false;
    holdActive = false;
    holdCounter = 0;
    peakFollower = 0.0f;
    previousCrossingValue = 0.0f;
    crossing = 0;
    retrigDecay = 0.0f;
}

void cTransientDetector::setHighPass(float value) noexcept
{
    hpValue = value;
    // Written as a negation so that a NaN rate is turned away as well.
    if (!(sampleRate > 0.0f))
        return;
    // Values from 0 to 1 span 100 to 1000 Hz, as a fraction of the sample rate.
    float f = (100.0f + 900.0f * value) / sampleRate;
    f = std::fmax(0.0f, std::fmin(f, kHighPassMax)); // NaN gives 0
    if (f != hpFrequency)
        applyHighPass(f);
}

void cTransientDetector::applyHighPass(float normalised) noexcept
{
    hpFrequency = normalised;
    hpF = 2.0f * std::sin(3.14159265f * normalised);
    // The damping of the state-variable filter in highPass; it drops below 1 once hpF exceeds 1.
    hpQ = std::fmin(1.0f, 2.0f - hpF);
}

void cTransientDetector::markDisabled() noexcept
{
    resetPending = true;
    // With the state cleared, a curve already above the threshold when processing resumes counts
    // as a new edge.
    triggerState = false;
}

float cTransientDetector::highPass(cHighPassState& s, float x, bool boost) const noexcept
{
    // The order matters: low and notch use the band of the previous sample, and band is updated
    // last from the new high. The boost scales the returned value only and does not enter the
    // filter state.
    s.low = s.low + hpF * s.band;
    s.notch = x - hpQ * s.band;
    s.high = s.notch - s.low;
    s.band = flushTiny(hpF * s.high + s.band);
    return boost ? s.high * 1.2589254f : s.high;
}

int32_t cTransientDetector::holdBatches(const cTransientDetectorSettings& settings) const noexcept
{
    float seconds = 0.01f;
    // With collapse on, the hold stays at 10 ms, 7 batches at 44100 Hz, so close hits still reach
    // the decision window, whose collapse step works with the hold time itself.
    if (!settings.collapse)
        seconds = std::fmax(std::fmin(0.01f + (0.1f - 0.01f) * settings.hold, 1.0f), 0.01f);
    return truncatedInt32(static_cast<double>(seconds) * batchesPerSecond + 0.5);
}

float cTransientDetector::threshold(float sense) noexcept
{
    // Two straight pieces that meet at 0.8: sense 0 gives 4, 0.5 gives 0.8 and 1 gives about 0. A
    // higher sense therefore triggers on a smaller curve peak, with finer steps in the upper half.
    const bool upper = sense > 0.5f;
    const float h = upper ? (sense - 0.5f) * 0.19999999f : sense * 0.8f;
    return (1.0f - (2.0f * h + (upper ? 0.8f : 0.0f))) * 4.0f;
}

int32_t cTransientDetector::velocity(const cTransientDetectorSettings& settings, float gainedPeak) noexcept
{
    float u;
    if (settings.dbVelocity)
    {
        const float range = std::fabs(settings.noiseFloor);
        // Decibels are limited to the span from the noise floor to 0 and mapped to 0 to 1. With a
        // floor of -60, a peak of 0.1 is -20 dB, so u = 40 / 60, and a response of 0.5 gives
        // velocity 84.
        float e = std::fmin(20.0f * std::log10(gainedPeak), 0.0f);
        if (e < settings.noiseFloor)
            e = settings.noiseFloor;
        u = (e + range) / range;
    }
    else
        u = gainedPeak;
    u = std::fmax(0.0f, std::fmin(u, 1.0f)); // NaN (a noise floor of 0) gives 0
    const float r = settings.curveResponse;
    const float v = 127.0f * r * u / ((2.0f * r - 1.0f) * u + 1.0f - r);
    // The lower limit is 1 because a MIDI note-on with velocity 0 means note-off.
    return std::clamp(truncatedInt32(static_cast<double>(v)), 1, 127);
}

double cTransientDetector::floorLevel(float floor, float noiseFloor) noexcept
{
    // A floor of 1 is full scale and 0 is the noise floor itself; 0.5 with a noise floor of -60 is
    // -30 dB, about 0.032.
    return std::pow(10.0, ((static_cast<double>(floor) - 1.0) * std::fabs(static_cast<double>(noiseFloor))) / 20.0);
}

void cTransientDetector::firstAlgorithm(const cTransientDetectorSettings& settings, float* const* channels,
                                        int32_t numChannels) noexcept
{
    const float noiseFloor = settings.noiseFloor;
    const float range = std::fabs(noiseFloor);
    auto normalised = [&](float z) { return (limitedDb(z, noiseFloor) + range) / range; };
    float* curveOut = settings.curvesIntoAudio ? channels[0] : nullptr;
    float* crossingOut = settings.curvesIntoAudio && numChannels == 2 ? channels[1] : nullptr;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        // The small offset keeps slow above zero in silence, so the division below is defined even
        // right after a reset.
        const float x = scratch[static_cast<size_t>(i)] + 1e-5f;
        fast = a * fast + oneMinusA * x;
        slow = b * slow + oneMinusB * x;
        // Zero while both envelopes agree; a fast envelope four times the slow one gives 1.
        const float c = std::sqrt(fast / slow) - 1.0f;
        const float y = c < 0.0f ? 0.0f : c / 4.0f;
        peakFollower = x > peakFollower ? x : peakFollower * 0.998f;
        if (peakFollower < 1e-5f)
            peakFollower = 0.0f;
        const float v = settings.dbScaleCurve ? normalised(y) * normalised(peakFollower) : y * normalised(peakFollower);
        // Only the upward step through the level counts, and the previous value is kept across
        // batches so that a crossing at a batch border is found once. A later crossing in the same
        // batch replaces an earlier one.
        const bool crossed = v > kCrossingLevel && previousCrossingValue <= kCrossingLevel;
        if (crossed)
            crossing = i;
        previousCrossingValue = v;
        // Overwriting the audio is possible here because process has already taken this batch's
        // samples into scratch.
        if (curveOut)
            curveOut[i] = settings.dbScaleCurve ? normalised(y) : y;
        if (crossingOut)
            crossingOut[i] = crossed ? -1.0f : v;
        // The trigger test gets the unclipped ratio, not the scaled y used for the crossing.
        scratch[static_cast<size_t>(i)] = c;
    }
}

void cTransientDetector::secondAlgorithm() noexcept
{
    for (float& sample : scratch)
    {
        // The held envelopes jump up with their followers and sink slowly, which keeps the ratio
        // from following each dip. No crossing is set here, so once the stored one is older than
        // 0.04 s, the offset is the position of the curve's peak.
        const float x = sample + 1e-5f;
        slow2 += (x > slow2 ? slowUp : down) * (x - slow2);
        fast2 += (x > fast2 ? fastUp : down) * (x - fast2);
        slowHeld = slow2 > slowHeld ? slow2 : slowHeld + down * (slow2 - slowHeld);
        fastHeld = fast2 > fastHeld ? fast2 : fastHeld + down * (fast2 - fastHeld);
        sample = std::sqrt(fastHeld / slowHeld) - 1.0f;
    }
}

cTransientCandidate cTransientDetector::process(const cTransientDetectorSettings& settings, float* const* channels,
                                                int32_t numChannels) noexcept
{
    // Reset or hold.
    if (resetPending)
    {
        slow2 = slowHeld = fast2 = fastHeld = kEnvelopeStart;
        for (cHighPassState& state : hp)
            state = cHighPassState{};
        fast = 0.0f;
        slow = 0.0f;
        holdCounter = 0;
        resetPending = false;
        holdActive = false;
    }
    else if (holdCounter > 0)
    {
        // Counted down before the test, so a hold of 7 blocks the 6 batches after the hit and the
        // seventh may trigger again.
        --holdCounter;
        holdActive = holdCounter > 0;
    }
    else
        holdActive = false;

    // Detector signal: the louder channel of a stereo pair, else channel 0 alone.
    const float gain = settings.inputGain;
    // The raw peak is taken after the high-pass but before the gain and goes out with the
    // candidate; the gained peak sets the velocity.
    float rawPeak = 0.0f;
    float gainedPeak = 0.0f;
    const bool stereo = numChannels == 2;
    const float* left = channels[0];
    const float* right = stereo ? channels[1] : nullptr;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        float l = left[i];
        if (settings.highPass)
            l = highPass(hp[0], l, settings.postBoost);
        float magnitude = std::fabs(l);
        float d = gain * magnitude;
        if (stereo)
        {
            float r = right[i];
            if (settings.highPass)
                r = highPass(hp[1], r, settings.postBoost);
            magnitude = std::fmax(magnitude, std::fabs(r));
            d = std::fmax(d, gain * std::fabs(r));
        }
        rawPeak = std::fmax(rawPeak, magnitude);
        gainedPeak = std::fmax(gainedPeak, d);
        scratch[static_cast<size_t>(i)] = d;
    }

    const double floorLin = floorLevel(settings.floor, settings.noiseFloor);
    // Has to be checked before the algorithm runs, since that replaces the levels in scratch with
    // the curve. A single sample above the floor is enough.
    bool belowFloor = true;
    for (const float d : scratch)
        if (static_cast<double>(d) > floorLin)
        {
            belowFloor = false;
            break;
        }

    if (settings.secondAlgorithm)
        secondAlgorithm();
    else
        firstAlgorithm(settings, channels, numChannels);

    float curvePeak = scratch[0];
    int32_t imax = 0;
    // The largest magnitude wins but keeps its sign, so a batch dominated by a falling envelope
    // yields a negative peak.
    for (int32_t i = 1; i < kBatchSize; ++i)
        if (std::fabs(scratch[static_cast<size_t>(i)]) > std::fabs(curvePeak))
        {
            curvePeak = scratch[static_cast<size_t>(i)];
            imax = i;
        }

    cTransientCandidate candidate;
    candidate.rawPeak = rawPeak;
    candidate.curvePeak = curvePeak;
    // Filled in for batches without a hit as well, because the decision window searches the
    // neighbouring velocities.
    candidate.event.fData2 = static_cast<uint8_t>(velocity(settings, gainedPeak));

    int64_t offset = imax;
    if (!settings.noOffsetCorrection && static_cast<double>(crossing) >= -0.04 * static_cast<double>(sampleRate))
    {
        const auto samplesPerMs = static_cast<float>(truncatedInt32(static_cast<double>(sampleRate) * 0.001));
        // A crossing at 10 with a 2 ms offset at 44100 Hz gives 10 - 2 * 44 = -78; the decision
        // window then moves the hit 2 batches back, to offset 50.
        offset = static_cast<int64_t>(crossing) - truncatedInt32(static_cast<double>(settings.sampleOffsetMs * samplesPerMs));
    }
    candidate.event.fSampleOffset = saturatedInt32(offset);
    // Keeps the position relative to the start of the next batch: a crossing at 10 is at -54 one
    // batch later.
    crossing = std::max(crossing - kBatchSize, kCrossingFloor);
    candidate.event.fData1 = static_cast<uint8_t>(truncatedInt32(static_cast<double>(settings.note)));

    if (belowFloor || holdActive)
    {
        // Clearing the state while blocked means a curve still above the threshold when the block
        // ends triggers anew.
        triggerState = false;
        return candidate;
    }
    const bool above = curvePeak > threshold(settings.sense);
    // Only a change of side matters, so a curve that stays high gives one hit and not one per
    // batch.
    if (above == triggerState)
        return candidate;
    if (!above)
    {
        triggerState = false;
        return candidate;
    }

    const int32_t hold = holdBatches(settings);
    holdCounter = hold;
    // The note ends at least one batch before the hold does and lasts at most 50 ms; a hold of 7
    // gives 6 batches.
    noteLength = hold > 1 ? std::min(hold - 1, truncatedInt32(0.05 * batchesPerSecond)) : 1;
    const int32_t q = truncatedInt32(batchesPerSecond) / 4;
    const float t = std::fmax(0.01f, std::fmin(settings.retrigDecayTime, 0.1f));
    // The factor that halves the envelope every q * t batches. At 44100 Hz q is 172, so 0.03 gives
    // 5.16 batches and a factor of about 0.874. The tiny addend avoids a division by zero when q
    // is 0.
    retrigDecay = static_cast<float>(std::pow(2.0, -1.0 / (static_cast<double>(q) * t + 1e-6)));
    triggerState = true;
    candidate.hit = true;
    candidate.event.fStatus = 0x90;
    candidate.hitPeak = rawPeak;
    return candidate;
}
