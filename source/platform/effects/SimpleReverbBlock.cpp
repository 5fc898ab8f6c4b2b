/*
 * Adds a reverb tail to the batch in place, with parameter moves spread over many samples.
 * processAudio settles the enable switch first, then takes the settings, then goes sample by
 * sample: the scaled channel sum enters the pre-delay ring, readPreDelay fetches the delayed
 * value, and runChannel turns it into the wet signal of each output. Mix, feedback and damping
 * move on shared ramps, while a new pre-delay length is cross-faded. prepare must come first, as
 * it sizes the lines and ramps; a batch that finds no pre-delay capacity passes untouched.
 */
#include "platform/effects/SimpleReverbBlock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// Eight combs are summed and each raises a steady input by 1 / (1 - feedback), 50 times at 0.98,
// so the input enters this small.
constexpr float kInputGain = 0.015f;
// Feedback is 0.7 + 0.28 · RoomSize, from 0.7 to 0.98. It has to stay below 1 for the tail to die
// away.
constexpr float kRoomScale = 0.28f;
constexpr float kRoomOffset = 0.7f;
constexpr float kDampScale = 0.4f;
constexpr float kAllPassFeedback = 0.5f;
// Time over which a new room size, damping or pre-delay takes over.
constexpr float kFadeSeconds = 0.01f;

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
            // Adding 0.5 before truncating rounds to the nearest sample. At 48000 Hz the first
            // comb gets 1202 samples in the first channel and 1227 in the second.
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
    // The line always spans its full capacity; the delay itself comes from the read position that
    // readPreDelay works out.
    fPreDelay.setSize(fPreDelay.getCapacity());
    fPreDelayAt = 0;
    fPreDelayLength = 1;
    fPreDelayFrom = 1;
    fPreDelayFadeLeft = 0;
    fPreDelayFresh = true;
    fEmptied = true;
    // At least 1, because readPreDelay divides by it. At 48000 Hz the fade takes 480 samples.
    fPreDelayFadeLength = std::max(1, truncatedInt32(kFadeSeconds * sampleRate + 0.5f));
    fMixRamp.setLength(cControlRamp::kControlSeconds, sampleRate);
    fFeedbackRamp.setLength(kFadeSeconds, sampleRate);
    fDampRamp.setLength(kFadeSeconds, sampleRate);
    fSwitch.prepare(sampleRate);
    // The pre-delay length counts samples, so even an unmoved parameter has to be worked out again
    // at the new rate.
    fRoomSize.forgetApplied();
    fDampening.forgetApplied();
    fPreDelayParam.forgetApplied();
}

void cSimpleReverbBlock::clearSections() noexcept
{
    for (cDelayComb& comb : fCombs)
    {
        comb.clear();
        // The loop filter's memory lies outside the delay line; left alone, it would feed the old
        // tail back into the emptied comb.
        comb.filterStore = 0.0f;
    }
    for (cDelayAllPass& allPass : fAllPasses)
        allPass.clear();
    fPreDelay.clear();
}

void cSimpleReverbBlock::resetState() noexcept
{
    // A sample that was no number goes round the combs for good and every later batch is dropped with it.
    const auto finite = [](const cFixedDelayLineBase<float>& line) {
        return allFinite(line.data(), static_cast<std::size_t>(line.getCapacity()));
    };
    bool clean = finite(fPreDelay);
    for (const cDelayComb& comb : fCombs)
        clean = clean && finite(comb) && std::isfinite(comb.filterStore);
    for (const cDelayAllPass& allPass : fAllPasses)
        clean = clean && finite(allPass);
    // One bad value anywhere empties everything, while healthy sections keep their tail.
    if (!clean)
        clearSections();
}

float cSimpleReverbBlock::readPreDelay(int32_t at) noexcept
{
    const float* const ring = fPreDelay.data();
    const int32_t capacity = fPreDelay.getCapacity();
    const auto read = [&](int32_t length) {
        // A length of 1 reads the slot just written, which is no delay. With a capacity of 24000,
        // at = 10 and a length of 101 give -90, hence slot 23910. One wrap is enough because the
        // length never exceeds the capacity.
        const int32_t slot = at - (length - 1);
        return ring[slot >= 0 ? slot : slot + capacity];
    };
    const float now = read(fPreDelayLength);
    if (fPreDelayFadeLeft == 0)
        return now;
    // Counting down before dividing makes the first of 480 fade samples weigh 1/480 and the last
    // exactly 1, so the fade ends on the new length without a step.
    const float w = 1.0f - static_cast<float>(--fPreDelayFadeLeft) / static_cast<float>(fPreDelayFadeLength);
    const float before = read(fPreDelayFrom);
    return before + w * (now - before);
}

// The combs all take the same input and their outputs add up; the all-passes then run in series on
// that sum. Feedback and damping are the ramped arguments, not the comb fields, which already hold
// the targets.
float cSimpleReverbBlock::runChannel(int32_t channel, float input, float feedback, float damp) noexcept
{
    float sum = 0.0f;
    cDelayComb* combs = &fCombs[channel * kCombs];
    for (int32_t k = 0; k < kCombs; ++k)
    {
        cDelayComb& comb = combs[k];
        // The oldest sample has to be read before the same slot is overwritten, and the position
        // moves on only after that.
        const float out = comb.current();
        comb.filterStore = damp * comb.filterStore + (1.0f - damp) * out;
        // Keeps denormals out of the recirculating combs.
        comb.current() = flushTiny(comb.filterStore * feedback + input);
        comb.advance();
        sum += out;
    }
    cDelayAllPass* allPasses = &fAllPasses[channel * kAllPasses];
    for (int32_t k = 0; k < kAllPasses; ++k)
    {
        cDelayAllPass& allPass = allPasses[k];
        const float b = allPass.current();
        // The store needs the incoming sum, so it comes before sum is replaced. An impulse of 1
        // into an empty section gives -1 at once, then 1 when it returns, with 0.5 stored for the
        // next round.
        allPass.current() = allPass.feedback * b + sum;
        allPass.advance();
        sum = b - sum;
    }
    return sum;
}

cSimpleReverbSettings cSimpleReverbBlock::readSettings() noexcept
{
    cSimpleReverbSettings settings;
    // Both asked, so that each takes in its new value.
    const bool roomSizeChanged = fRoomSize.changed();
    const bool dampeningChanged = fDampening.changed();
    settings.roomChanged = roomSizeChanged || dampeningChanged;
    // Held to their range 0 … 1: beyond it the combs' feedback passes 1 and the tail grows without end.
    settings.roomSize = std::clamp(fRoomSize.get(), 0.0f, 1.0f);
    settings.dampening = std::clamp(fDampening.get(), 0.0f, 1.0f);
    settings.preDelayChanged = fPreDelayParam.changed();
    settings.preDelay = fPreDelayParam.get();
    settings.mix = fMix.get();
    return settings;
}

void cSimpleReverbBlock::applySettings(const cSimpleReverbSettings& settings) noexcept
{
    if (settings.roomChanged)
    {
        const float damp = settings.dampening * kDampScale;
        for (cDelayComb& comb : fCombs)
        {
            comb.feedback = settings.roomSize * kRoomScale + kRoomOffset;
            comb.damp1 = damp;
            comb.damp2 = 1.0f - damp;
        }
    }
    if (settings.roomChanged)
    {
        fFeedbackRamp.setTarget(settings.roomSize * kRoomScale + kRoomOffset);
        fDampRamp.setTarget(settings.dampening * kDampScale);
    }
    // At 48000 Hz a PreDelay of 0.1 gives a length of 2400, a delay of 2399 samples. Zero is
    // raised to 1, the undelayed slot.
    if (settings.preDelayChanged)
    {
        // The ring keeps its history: a new length reads on from it, cross-faded from the old one.
        const int32_t length =
            std::clamp(truncatedInt32(settings.preDelay * (getSampleRate() * 0.5f) + 0.5f), 1, fPreDelay.getCapacity());
        if (fPreDelayFresh)
            fPreDelayLength = length;
        else if (length != fPreDelayLength)
        {
            // A move during a running fade keeps the length that fade started from and begins the
            // count again.
            fPreDelayFrom = fPreDelayFadeLeft > 0 ? fPreDelayFrom : fPreDelayLength;
            fPreDelayLength = length;
            fPreDelayFadeLeft = fPreDelayFadeLength;
        }
        fPreDelayFresh = false;
    }
    fMixRamp.setTarget(settings.mix);
}

void cSimpleReverbBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (batch.fNumChannels < 1 || fPreDelay.getCapacity() == 0)
        return;
    // A false answer means the fade-out is over. Marking the sections here has the next enabled
    // batch empty them before they sound.
    if (!fSwitch.update(fEnable.get() >= 0.5f))
    {
        fEmptied = false;
        return;
    }
    if (!fEmptied)
    {
        // Switched on after a finished fade-out: the room starts empty, not with the tail it was left with.
        clearSections();
        fEmptied = true;
    }
    // The reverb overwrites the batch, so the plain input is kept now for blend to mix against at
    // the end.
    fSwitch.keepInput(batch, std::min(batch.fNumChannels, fNumChannels));

    // The reverb runs on every enabled batch, so the tail goes on after the input stops.
    if (batch.fGain == 0.0f)
    {
        // A gain of 0 marks silence whatever the samples hold. They become real zeros and the gain
        // 1, or the tail written below would be muted.
        batch.clear();
        batch.fGain = 1.0f;
    }
    else
        batch.applyLazyGain();

    applySettings(readSettings());
    const bool stereo = fNumChannels >= 2 && batch.fNumChannels >= 2;
    float* left = batch.fChannels[0];
    float* right = stereo ? batch.fChannels[1] : left;

    float* const ring = fPreDelay.data();
    const int32_t capacity = fPreDelay.getCapacity();
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        // Both channels are read before either is written. In mono right points at left, so the
        // sum is twice the sample.
        const float x = (left[i] + right[i]) * kInputGain;
        // The write comes before the read because the shortest length reads this very slot.
        ring[fPreDelayAt] = x;
        const float p = readPreDelay(fPreDelayAt);
        fPreDelayAt = fPreDelayAt + 1 < capacity ? fPreDelayAt + 1 : 0;

        // Each ramp advances once per sample, outside runChannel, so both channels share its value
        // and stereo does not run it at double speed.
        const float mix = fMixRamp.next();
        const float feedback = fFeedbackRamp.next();
        const float damp = fDampRamp.next();
        const float outLeft = runChannel(0, p, feedback, damp);
        if (stereo)
        {
            const float outRight = runChannel(1, p, feedback, damp);
            right[i] += mix * outRight;
        }
        left[i] += mix * outLeft;
    }
    fSwitch.blend(batch, std::min(batch.fNumChannels, fNumChannels));
}

pBlock createSimpleReverbBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createSimpleReverbBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSimpleReverbBlock>(args);
}

} // namespace Block
