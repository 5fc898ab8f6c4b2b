#include "platform/plugs/PSPVerbPlugIn.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

#include "platform/dsp/FloatText.h"
#include "utilities/SaturatingCast.h"

namespace
{

constexpr int32_t kNumAlgorithms = 4;
constexpr float kSilenceThreshold = 1e-7f;

struct cAlgorithmLaw
{
    float size;
    /** Feedback gain (e^(sqrt(D) k) / divisor)^exponent; unused by the ambience. */
    float feedbackK;
    float feedbackDivisor;
    float feedbackExponent;
    float diffusionScale;
};

/** Ambience, room, hall, plate. The exponents are 32 size, 4 / size and size / 2. */
constexpr cAlgorithmLaw kLaws[kNumAlgorithms] = {
    {1.8428364f, 0.0f, 1.0f, 0.0f, 0.65f},
    {0.92658806f, 0.019312328f, 1.0205f, 29.650818f, 0.7f},
    {0.12762651f, 0.019606479f, 1.0205f, 31.341452f, 0.9f * 0.7f},
    {0.83314586f, 0.5007753f, 1.7f, 0.41657293f, 0.6f * 0.7f}};

/**
 * Seconds the feedback networks (room, hall, plate) take to fall by 60 dB per unit of −ln(feedback):
 * their mean loop time × ln(1000), measured on impulse responses at 44.1 and 48 kHz with no damping.
 */
constexpr float kLoopSeconds[kNumAlgorithms] = {0.0f, 0.2968f, 0.3050f, 0.1712f};

/**
 * The ambience's decay time at Decay 0, 0.1, … 1 (measured the same way): Decay only weighs its later
 * reflections, so the time it makes barely moves.
 */
constexpr float kAmbienceSeconds[11] = {0.409f, 0.427f, 0.447f, 0.467f, 0.483f, 0.497f,
                                        0.506f, 0.502f, 0.494f, 0.479f, 0.465f};

/**
 * The decay time (T60, in seconds, without damping) that Decay d makes in each algorithm: for the
 * feedback networks the loop time over −ln of the feedback gain the Decay law gives, for the ambience
 * its measured times.
 */
float decaySeconds(int32_t algorithm, float value) noexcept
{
    // Clamped as setParameter clamps (NaN counts as 0).
    const float d = value > 0.0f ? std::min(value, 1.0f) : 0.0f;
    if (algorithm == 0)
    {
        const float position = d * 10.0f;
        const auto below = std::min(static_cast<int32_t>(position), 9);
        const float f = position - static_cast<float>(below);
        return kAmbienceSeconds[below] + f * (kAmbienceSeconds[below + 1] - kAmbienceSeconds[below]);
    }
    const cAlgorithmLaw& law = kLaws[algorithm];
    // −ln of the feedback gain applyDecay sets.
    const float loss = law.feedbackExponent *
                       (std::log(law.feedbackDivisor) - std::sqrt(d) * law.feedbackK);
    return loss > 1e-6f ? kLoopSeconds[algorithm] / loss : 1e6f;
}

} // namespace

PSPVerbPlugIn::PSPVerbPlugIn(int32_t algorithm) : algorithm(algorithm), context(std::make_unique<cVerbContext>())
{
    network = findVerbNetwork(algorithm);
}

PSPVerbPlugIn::~PSPVerbPlugIn() = default;

int32_t PSPVerbPlugIn::getParamIndex(const std::string& name)
{
    if (name == "Algorithm")
        return 0;
    if (name == "Decay")
        return 1;
    if (name == "Damp")
        return 2;
    if (name == "Diffusion")
        return 3;
    return -1;
}

bool PSPVerbPlugIn::paramToText(int32_t index, std::string& text, float value)
{
    getParameterDisplay(index - 1, text, value);
    return true;
}

void PSPVerbPlugIn::prepare(int32_t maxFrames, bool, float sampleRate)
{
    hostRate = sampleRate;
    blockSize = maxFrames;
    if (!suspended)
        resume();
}

void PSPVerbPlugIn::reset()
{
    if (!suspended)
    {
        suspend();
        resume();
    }
}

void PSPVerbPlugIn::setParam(int32_t index, float value) noexcept
{
    if (index != 0)
    {
        setParameter(index - 1, value);
        return;
    }
    // trunc(value) as an algorithm number; values beyond ±1e9 select no algorithm.
    const int32_t next = truncatedInt32Or(value, -1, 1e9f);
    if (next == algorithm)
        return;
    algorithm = next;
    network = findVerbNetwork(algorithm);
    if (!suspended)
        setup();
}

void PSPVerbPlugIn::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (bypass != suspended)
    {
        if (bypass)
            suspend();
        else
            resume();
        suspended = bypass;
    }
    if (bypass)
        return;
    if (silent)
    {
        if (silentRun >= kSilentRunLength)
            return;
    }
    else
        silentRun = 0;

    float* const buffers[2] = {left, right};
    processStereo(buffers, buffers, static_cast<int32_t>(frames));

    for (uint32_t i = 0; i < frames; ++i)
    {
        if (std::fabs(left[i]) + std::fabs(right[i]) < kSilenceThreshold)
            silentRun = std::min(silentRun + 1, kSilentRunLength);
        else
            silentRun = 0;
    }
    silent = false;
}

void PSPVerbPlugIn::runNetwork(const float* left, const float* right, float* outLeft, float* outRight,
                               int32_t frames) noexcept
{
    context->memory.beginBlock(frames);
    network->kernel(*context, left, right, outLeft, outRight, frames);
    context->memory.endBlock(frames);
}

void PSPVerbPlugIn::processStereo(float* const* input, float* const* output, int32_t frames) noexcept
{
    // Without a network (an algorithm outside 0 to 3) the buffers stay as they came.
    if (network == nullptr || frames <= 0)
        return;
    const int32_t piece = context->pieceLimit;
    if (decimation == 0)
    {
        for (int32_t done = 0; done < frames;)
        {
            const int32_t n = std::min(piece, frames - done);
            runNetwork(input[0] + done, input[1] + done, output[0] + done, output[1] + done, n);
            done += n;
        }
        return;
    }

    // The network works on pieces of at most 64 internal samples through the scratch buffers.
    const int32_t factor = decimation == 1 ? 2 : 4;
    const int32_t usable = frames - frames % factor;
    for (int32_t done = 0; done < usable;)
    {
        const int32_t n = std::min(piece * factor, usable - done);
        const int32_t m = n / factor;
        resampler.decimate(factor, input[0] + done, input[1] + done, scratch[0], scratch[1], n);
        runNetwork(scratch[0], scratch[1], scratch[2], scratch[3], m);
        resampler.interpolate(factor, scratch[2], scratch[3], output[0] + done, output[1] + done, m);
        done += n;
    }
    // Frames that do not fill a whole decimated sample have no output of their own.
    for (int32_t i = usable; i < frames; ++i)
    {
        output[0][i] = 0.0f;
        output[1][i] = 0.0f;
    }
}

void PSPVerbPlugIn::getParameterDisplay(int32_t index, std::string& text, float value)
{
    char buffer[48];
    buffer[0] = '\0';
    if (algorithm >= 0 && algorithm < kNumAlgorithms)
    {
        if (index == kDecay)
            formatFloat(3, buffer, decaySeconds(algorithm, value));
        else if (index == kDamp || index == kDiffusion)
            formatFloat(0, buffer, value * 100.0f);
    }
    text = buffer;
}

float PSPVerbPlugIn::getParameterFromText(int32_t, const char* text)
{
    const auto value = static_cast<float>(parseFloat(text));
    return std::clamp(value, 0.0f, 1.0f);
}

void PSPVerbPlugIn::setParameter(int32_t index, float value) noexcept
{
    // NaN counts as 0: a value from outside must not reach the laws unclamped.
    const float clamped = value > 0.0f ? std::min(value, 1.0f) : 0.0f;
    switch (index)
    {
    case kDecay:
        decay = clamped;
        applyDecay(0.3f);
        break;
    case kDamp:
        damp = clamped;
        applyDamp();
        break;
    case kDiffusion:
        diffusion = clamped;
        applyDiffusion();
        break;
    default:
        break;
    }
}

float PSPVerbPlugIn::getParameter(int32_t index) noexcept
{
    switch (index)
    {
    case kDecay:
        return decay;
    case kDamp:
        return damp;
    case kDiffusion:
        return diffusion;
    default:
        return 0.0f;
    }
}

void PSPVerbPlugIn::getParameterName(int32_t index, std::string& text)
{
    static const char* const names[] = {"Decay", "Damp", "Diffusion"};
    if (index >= 0 && index < 3)
        text = names[index];
}

void PSPVerbPlugIn::applyDecay(float levelScale) noexcept
{
    if (algorithm < 0 || algorithm >= kNumAlgorithms)
        return;
    if (algorithm == 0)
    {
        // Generation k weighs levelScale × 2^(-k (1 - Decay)): Decay only lifts the later reflections.
        const float w = 1.0f - decay;
        for (int32_t k = 0; k < 6; ++k)
            context->tapGains[k] = levelScale * std::pow(2.0f, -static_cast<float>(k) * w);
        return;
    }
    const cAlgorithmLaw& law = kLaws[algorithm];
    context->feedback =
        std::pow(std::exp(std::sqrt(decay) * law.feedbackK) / law.feedbackDivisor, law.feedbackExponent);
}

void PSPVerbPlugIn::applyDamp() noexcept
{
    if (algorithm < 0 || algorithm >= kNumAlgorithms)
        return;
    if (algorithm == 0)
    {
        // Paths 0 to 5 and again 6 to 11 are damped by q^1 to q^6: later reflections darker.
        const float q = std::pow(0.5f + 0.5f * (1.0f - damp), kLaws[0].size / 5.0f);
        float gain = 1.0f;
        for (int32_t k = 0; k < 6; ++k)
        {
            gain *= q;
            context->dampingGains[k] = gain;
            context->dampingGains[k + 6] = gain;
        }
        return;
    }
    context->damping = std::pow(0.2f + 0.8f * (1.0f - damp), context->rate / 44100.0f);
}

void PSPVerbPlugIn::applyDiffusion() noexcept
{
    if (algorithm < 0 || algorithm >= kNumAlgorithms)
        return;
    context->diffusion = diffusion * kLaws[algorithm].diffusionScale;
}

void PSPVerbPlugIn::setup() noexcept
{
    if (algorithm < 0 || algorithm >= kNumAlgorithms)
        return;
    sizeFactor = kLaws[algorithm].size;
    applyDecay(0.2f);
    applyDamp();
    applyDiffusion();
    if (network == nullptr)
        return;
    context->memory.clear();
    std::fill(std::begin(context->lineStates), std::end(context->lineStates), 0.0f);
    network->setup(*context);
}

void PSPVerbPlugIn::resume() noexcept
{
    resampler.clear();

    // A rate that is not a positive number would never reach the range: take the usual one.
    float rate = std::isfinite(hostRate) && hostRate > 0.0f ? hostRate : 44100.0f;
    while (rate > 192000.0f)
        rate *= 0.5f;
    while (rate < 19200.0f)
        rate *= 2.0f;
    if (rate > 132300.0f)
    {
        decimation = 2;
        rate *= 0.25f;
    }
    else if (rate > 66150.0f)
    {
        decimation = 1;
        rate *= 0.5f;
    }
    else
        decimation = 0;
    if (decimation != 0)
        std::memset(scratch, 0, sizeof scratch);
    context->rate = rate;

    for (cVerbAllPass& filter : context->filters)
        filter.design(rate);
    setup();
    silentRun = kSilentRunLength;
}
