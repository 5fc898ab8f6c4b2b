#include "platform/effects/BitColorBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/model/ModelParamMeta.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kBitColorUnset = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kBitColorRingMask = cBitColorBlock::kRingSize - 1;

inline float bitColorSettle(float x) noexcept
{
    return (x + 0.0001f) - 0.0001f;
}

// 0 below a, 1 above b, linear between.
inline float bitColorRamp(float v, float a, float b) noexcept
{
    if (v < a)
        return 0.0f;
    if (v > b)
        return 1.0f;
    return (v - a) / (b - a);
}

// Maps 0, 0.5 and 1 to 0, m and 1.
inline float bitColorCurve(float x, float m) noexcept
{
    return m * x / ((2.0f * m - 1.0f) * x + 1.0f - m);
}

// A stored position taken into 0 … 1 (nearest end outside, 0 when not a number).
inline float bitColorPosition(float v) noexcept
{
    return v >= 0.0f ? std::fmin(v, 1.0f) : 0.0f;
}

inline float bitColorScaled(Model::cFloatParam& param, float position) noexcept
{
    return param.getMetaData().scale.to(bitColorPosition(position));
}

inline float bitColorQuantise(float e, float step, float rounding, float gain) noexcept
{
    // Float truncation: the scaled value may lie far outside any integer type.
    const float scaled = e / step;
    return std::trunc(e >= 0.0f ? scaled + rounding : scaled - rounding) * step * gain;
}

} // namespace

float cBitColorBlock::cSmoother::step(float target) noexcept
{
    input = target;
    const float p = record.pole;
    state = bitColorSettle(p * state + (1.0f - p) * target);
    return state;
}

cBitColorBlock::cBitColorBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fSeenFocus(kBitColorUnset), fSeenFilterLo(kBitColorUnset),
      fSeenFilterHi(kBitColorUnset)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fMix, args, "Mix", 1.0f);
    createStringParam(fFilterLo, args, "FilterLo", Model::makeFloatMeta(1, "%f", 0.0f, 20.0f, 20000.0f, 0.5f));
    createStringParam(fFilterHi, args, "FilterHi", Model::makeFloatMeta(1, "%f", 1.0f, 20.0f, 20000.0f, 0.5f));
    createStringParam(fDegradeSR, args, "DegradeSR", Model::makeFloatMeta(11, "%f", 0.5f, 10.0f, 44100.0f, 200.0f));
    createStringParam(fBitDepth, args, "BitDepth", Model::makeFloatMeta(11, "%f", 0.5f, 1.0f, 24.0f, 5.0f));
    createStringParam(fRoundError, args, "RoundError", Model::makeFloatMeta(25, "%f", 0.5f, 0.0f, 1.0f, 0.5f));
    createStringParam(fStereo, args, "Stereo", Model::makeFloatMeta(24, "%f", 1.0f, 0.0f, 1.0f, 0.5f));
    createStringParam(fFocus, args, "Focus", Model::makeFloatMeta(24, "%f", 1.0f, 0.0f, 1.0f, 0.5f));
    createParamWithMeta(fDegradeModRate, args, "DegradeModRate", 0.1f);
    createParamWithMeta(fDegradeModDepth, args, "DegradeModDepth", 0.1f);
    createParamWithMeta(fAliasSmoothing, args, "AliasSmoothing", 0.0f);
    createParamWithMeta(fAA2, args, "AA2", 0.5f);
    createParamWithMeta(fAA3, args, "AA3", 0.5f);
    createParamWithMeta(fFeedback, args, "Feedback", 0.5f);

    fResetCounterId = fStore->find("FX_ResetCounter");
    if (fResetCounterId < 0)
    {
        fResetCounterId = fStore->create("FX_ResetCounter", Model::kTypeFloat);
        fStore->setFloat(fResetCounterId, 0.0f);
    }
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
    fGainSmoother.input = fGainSmoother.state = 1.0f;
    for (auto& ring : fRings)
        std::fill(std::begin(ring), std::end(ring), 1.0f);
}

cBitColorBlock::~cBitColorBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cBitColorBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fBitDepthSmoother.record.update(320.0f / sampleRate);
    fRateSmoother.record.update(320.0f / sampleRate);
    fGainSmoother.record.update(10.0f / sampleRate);
    fWetSmoother.record.update(10.0f / sampleRate);
    reset();
}

void cBitColorBlock::objectChanged(int id, int)
{
    if (id == fResetCounterId)
        reset();
}

void cBitColorBlock::reset() noexcept
{
    fWritePhase[0] = 0.0f;
    fWritePhase[1] = 0.5f;
    fWriteIndex[0] = fWriteIndex[1] = 0;
    fLastWidening = -1.0f;
    fFilterLoPosition = 0.0f;
    fFilterHiPosition = 1.0f;
    fModPhase = 0.0f;
    for (auto& ring : fRings)
        std::fill(std::begin(ring), std::end(ring), 1.0f);
    for (int32_t c = 0; c < 2; ++c)
    {
        fSlew[c] = fSmoothed[c] = 0.0f;
        fLowPass1[c] = fLowPass2[c] = 0.0f;
        fHighPass1[c][0] = fHighPass1[c][1] = 0.0f;
        fHighPass2[c][0] = fHighPass2[c][1] = 0.0f;
    }
    fBitDepthSmoother.input = fBitDepthSmoother.state = bitColorScaled(fBitDepth, fBitDepth.get());
    fRateSmoother.input = fRateSmoother.state = bitColorPosition(fDegradeSR.get());
    fGainSmoother.input = fGainSmoother.state = 1.0f;
    fWetSmoother.input = fWetSmoother.state = fMix.get();
}

void cBitColorBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    // A pending signal gain stays on the batch: the colouring takes the samples as they are.
    if (fEnable.get() < 0.5f || batch.fGain == 0.0f)
        return;

    const float rate = abcFilter::fSampleRate;
    const float feedback = fFeedback.get();
    fFeedbackGain = 1.0f / (1.0f - 0.77f * feedback);

    const float rateHz = bitColorScaled(fDegradeSR, fRateSmoother.step(bitColorPosition(fDegradeSR.get())));
    fRateHz = rateHz;
    const float depth = fDegradeModDepth.get();
    const float hi = std::pow(std::fmax(0.0f, 32.0f * rateHz * (1.0f + depth) / rate), 0.25f);
    const float lo = std::pow(std::fmax(0.0f, 32.0f * rateHz * (1.0f - depth) / rate), 0.25f);

    const float bits = fBitDepthSmoother.step(bitColorScaled(fBitDepth, fBitDepth.get()));
    const float step = std::exp2(1.0f - bits);
    const float g1 = std::pow(std::clamp(1.0f - std::pow(step, 0.57f), 0.0f, 1.0f), 1.5f);
    const float quantiserGain = 1.0f - 0.8f * (1.0f - g1);
    fStep = step;
    fQuantiserGain = quantiserGain;

    // The rate wobbles with a polynomial sine, stepped once per batch.
    fModPhase += 440.0f * bitColorCurve(fDegradeModRate.get(), 0.0005681818f) * kBatchSize / rate;
    fModPhase -= std::floor(fModPhase);
    if (!(fModPhase >= 0.0f && fModPhase < 1.0f))
        fModPhase = 0.0f;
    const float t = 2.0f * fModPhase - 1.0f;
    const float u = (std::fabs(t) - 0.5f) * 3.1415927f;
    const float u2 = u * u;
    const float c = (0.03679168f * u2 - 0.49558073f) * u2 + 0.9988062f;
    const float m = 0.5f + 0.5f * (t <= 0.0f ? c : -c);
    const float q = lo + (hi - lo) * m;
    const float increment = std::fmin(8.0f, std::fmax(0.0f, q * q * q * q));
    fIncrement = increment;

    const float smoothing = fAliasSmoothing.get();
    const float amount = smoothing * bitColorCurve(bitColorRamp(rateHz, 20.0f, 190.0f), 0.8f);
    const float b14 = bitColorRamp(bits, 1.0f, 4.0f);
    const float b410 = bitColorRamp(bits, 4.0f, 10.0f);
    const float slewAmount = fAA2.get() * (1.0f - b14) * amount;
    fSlewLimit = slewAmount < 0.00001f ? 10000.0f : 1.0f / (slewAmount * slewAmount * 0.008f * rate);
    const float lowPassAmount = fAA3.get() * amount * b14 * (1.0f - b410);
    fLowPassCoefficient =
        1.0f - std::exp(-6.2831855f * (200.0f + 19800.0f * bitColorCurve(1.0f - lowPassAmount, 0.04f)) / rate);

    // The effect fades out where both the rate and the depth reach their top.
    const float wetTarget = fMix.get() * (1.0f - bitColorRamp(rateHz, 20000.0f, 44098.0f) * bitColorRamp(bits, 21.0f, 23.5f));

    const float focusRaw = fFocus.get();
    const bool focusChanged = !(focusRaw == fSeenFocus);
    fSeenFocus = focusRaw;
    const float focus = bitColorPosition(focusRaw);
    const bool focused = focus == 0.0f;
    const float widening =
        focusChanged ? 0.0f
                     : std::fmin(bitColorRamp(bitColorPosition(fDegradeSR.get()), 0.5f, 1.0f),
                                 bitColorRamp(bitColorPosition(fBitDepth.get()), 0.5f, 1.0f));
    const float filterHiRaw = fFilterHi.get();
    const bool filterHiChanged = !(filterHiRaw == fSeenFilterHi);
    fSeenFilterHi = filterHiRaw;
    const float filterLoRaw = fFilterLo.get();
    const bool filterLoChanged = !(filterLoRaw == fSeenFilterLo);
    fSeenFilterLo = filterLoRaw;
    const float previousWidening = fLastWidening;
    if (widening != previousWidening || focusChanged || filterHiChanged)
    {
        const float stored = bitColorPosition(filterHiRaw);
        fFilterHiPosition = focused ? stored + (1.0f - stored) * widening : stored;
        fLowPass.update(bitColorScaled(fFilterHi, fFilterHiPosition) / rate);
    }
    fLastWidening = widening;
    if (widening != previousWidening || focusChanged || filterLoChanged)
    {
        const float stored = bitColorPosition(filterLoRaw);
        fFilterLoPosition = focused ? stored * (1.0f - widening) : stored;
        fHighPass.update(bitColorScaled(fFilterLo, fFilterLoPosition) / rate);
    }
    float gainTarget = 1.0f;
    if (focused)
    {
        const float narrowing = 1.0f - fFilterHiPosition + fFilterLoPosition;
        gainTarget = 3.0f * narrowing * narrowing + 1.0f;
    }

    const float holdCrossfade = 1.0f / (smoothing + 0.00001f);
    fRounding = 0.5f - 0.499f * bitColorScaled(fRoundError, fRoundError.get());

    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    if (channels == 2 && fWritePhase[0] < 0.49f)
        fWritePhase[1] = fWritePhase[0] + 0.5f * bitColorScaled(fStereo, fStereo.get());

    const float hpPole = fHighPass.pole;
    const float hpGain = fHighPass.highPassGain;
    const float lpPole = fLowPass.pole;
    const float lpGain = fLowPass.lowPassGain;
    const float rounding = fRounding;
    const float slewLimit = fSlewLimit;
    const float lowPassCoefficient = fLowPassCoefficient;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float wet = fWetSmoother.step(wetTarget);
        const float gain = fGainSmoother.step(gainTarget);
        for (int32_t ch = 0; ch < channels; ++ch)
        {
            float& sample = batch.fChannels[ch][i];
            const float x0 = sample;
            const float x = x0 * gain;

            float* hp1 = fHighPass1[ch];
            hp1[1] = bitColorSettle(hpPole * hp1[1] + hpGain * (x - hp1[0]));
            hp1[0] = x;
            float h = hp1[1];
            if (focused)
            {
                float* hp2 = fHighPass2[ch];
                hp2[1] = bitColorSettle(hpPole * hp2[1] + hpGain * (h - hp2[0]));
                hp2[0] = h;
                h = hp2[1];
            }
            fLowPass1[ch] = bitColorSettle(lpGain * h + lpPole * fLowPass1[ch]);
            float band = fLowPass1[ch];
            if (focused)
            {
                fLowPass2[ch] = bitColorSettle(lpGain * band + lpPole * fLowPass2[ch]);
                band = fLowPass2[ch];
            }

            float* ring = fRings[ch];
            float phase = fWritePhase[ch] + increment;
            const float whole = std::trunc(phase);
            if (whole >= 1.0f)
            {
                // At most eight slots: the increment is at most 8 and the phase stays below 1.
                const int32_t n = static_cast<int32_t>(std::fmin(whole, 64.0f));
                const float v = fFeedbackGain * band + 1.0f;
                int32_t index = fWriteIndex[ch];
                for (int32_t k = 0; k < n; ++k)
                {
                    index = (index + 1) & kBitColorRingMask;
                    ring[index] = feedback * ring[index] + (1.0f - feedback) * v;
                }
                fWriteIndex[ch] = index;
                phase -= whole;
            }
            fWritePhase[ch] = phase;

            float fade = std::fmin(1.0f, phase * holdCrossfade);
            if (!(fade >= 0.0f))
                fade = 0.0f;
            const int32_t index = fWriteIndex[ch];
            const float a = bitColorQuantise(ring[(index - 1) & kBitColorRingMask] - 1.0f, step, rounding, quantiserGain);
            const float b = bitColorQuantise(ring[index] - 1.0f, step, rounding, quantiserGain);
            float o = a + (b - a) * fade;
            if (std::fabs(o) < 1e-9f)
                o = 0.0f;

            float& s = fSlew[ch];
            const float distance = std::fabs(o - s);
            if (distance < 0.000001f)
                s = o;
            else
                s += std::copysign(std::fmin(slewLimit, distance), o - s);
            float& z = fSmoothed[ch];
            z += (s - z) * lowPassCoefficient;

            fLastBand[ch] = band;
            fLastHeld[ch] = o;
            sample = x0 + wet * (focus * (x0 - band) + z - x0);
        }
    }
}

pBlock createBitColorBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createBitColorBlock(const Block::cCreateArguments &)");
    return std::make_shared<cBitColorBlock>(args);
}

} // namespace Block
