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
/** The ambience's output weight of generation 0, the same whether the setup or a Decay move sets it. */
constexpr float kAmbienceLevel = 0.2f;
/** How long the tail of the algorithm before a change fades out before the memory is cleared. */
constexpr float kChangeFadeSeconds = 0.005f;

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

/** The Damp values of the columns of kDampedDecay: close together near 0, where a little damping already
    shortens what is heard. */
constexpr float kDampSteps[12] = {0.0f,   0.015625f, 0.03125f, 0.0625f, 0.125f, 0.25f,
                                  0.375f, 0.5f,      0.625f,   0.75f,   0.875f, 1.0f};

/**
 * The decay time the network makes, as a share of undampedDecaySeconds, by algorithm, Decay 0, 0.25, … 1 and Damp
 * (kDampSteps): the damping one-pole in each loop lets the highs die first, so the broadband decay (T60
 * from the −5 … −25 dB slope of the backward-integrated energy of impulse responses, averaged over 44.1,
 * 48 and 96 kHz) is shorter than the undamped loops' time.
 */
constexpr float kDampedDecay[kNumAlgorithms][5][12] = {
    // ambience
    {
        {0.9969f, 0.9956f, 0.9939f, 0.9907f, 0.9852f, 0.9740f, 0.9636f, 0.9538f, 0.9451f, 0.9373f, 0.9297f, 0.9226f},
        {0.9924f, 0.9913f, 0.9897f, 0.9866f, 0.9801f, 0.9680f, 0.9572f, 0.9465f, 0.9355f, 0.9243f, 0.9136f, 0.9035f},
        {0.9977f, 0.9962f, 0.9960f, 0.9949f, 0.9920f, 0.9841f, 0.9758f, 0.9683f, 0.9600f, 0.9522f, 0.9445f, 0.9359f},
        {1.0026f, 1.0034f, 1.0040f, 1.0056f, 1.0068f, 1.0099f, 1.0142f, 1.0208f, 1.0240f, 1.0263f, 1.0260f, 1.0286f},
        {1.0009f, 1.0020f, 1.0027f, 1.0046f, 1.0075f, 1.0180f, 1.0298f, 1.0389f, 1.0527f, 1.0693f, 1.0869f, 1.1067f},
    },
    // room
    {
        {0.9721f, 0.9565f, 0.9415f, 0.9162f, 0.8738f, 0.8046f, 0.7567f, 0.7340f, 0.7096f, 0.6766f, 0.6143f, 0.5238f},
        {1.0047f, 0.9633f, 0.9338f, 0.8903f, 0.8323f, 0.7810f, 0.7553f, 0.7317f, 0.7118f, 0.6944f, 0.6622f, 0.6124f},
        {1.0037f, 0.9510f, 0.9130f, 0.8646f, 0.8247f, 0.7948f, 0.7793f, 0.7622f, 0.7431f, 0.7267f, 0.7032f, 0.6687f},
        {1.0054f, 0.9217f, 0.8786f, 0.8411f, 0.8225f, 0.8122f, 0.8043f, 0.7984f, 0.7880f, 0.7745f, 0.7639f, 0.7564f},
        {0.9892f, 0.8397f, 0.8259f, 0.8255f, 0.8251f, 0.8219f, 0.8178f, 0.8125f, 0.8078f, 0.8045f, 0.8027f, 0.8014f},
    },
    // hall
    {
        {1.0072f, 0.9901f, 0.9751f, 0.9517f, 0.9077f, 0.8401f, 0.7916f, 0.7565f, 0.7213f, 0.6843f, 0.6184f, 0.5156f},
        {1.0060f, 0.9718f, 0.9419f, 0.8992f, 0.8497f, 0.8012f, 0.7783f, 0.7552f, 0.7293f, 0.7130f, 0.6821f, 0.6276f},
        {0.9991f, 0.9467f, 0.9096f, 0.8651f, 0.8263f, 0.8028f, 0.7889f, 0.7801f, 0.7652f, 0.7468f, 0.7228f, 0.6906f},
        {0.9930f, 0.9100f, 0.8684f, 0.8360f, 0.8217f, 0.8162f, 0.8112f, 0.8066f, 0.7984f, 0.7948f, 0.7901f, 0.7897f},
        {0.9814f, 0.8326f, 0.8301f, 0.8330f, 0.8342f, 0.8352f, 0.8356f, 0.8362f, 0.8371f, 0.8384f, 0.8401f, 0.8475f},
    },
    // plate
    {
        {1.0012f, 0.9517f, 0.9171f, 0.8710f, 0.8297f, 0.8006f, 0.7802f, 0.7540f, 0.7358f, 0.7152f, 0.6878f, 0.6517f},
        {0.9969f, 0.9171f, 0.8746f, 0.8368f, 0.8190f, 0.8135f, 0.8071f, 0.7949f, 0.7751f, 0.7417f, 0.7127f, 0.6788f},
        {0.9993f, 0.8924f, 0.8537f, 0.8337f, 0.8327f, 0.8339f, 0.8333f, 0.8295f, 0.8240f, 0.8132f, 0.7892f, 0.7508f},
        {0.9944f, 0.8556f, 0.8343f, 0.8328f, 0.8357f, 0.8346f, 0.8311f, 0.8269f, 0.8224f, 0.8185f, 0.8173f, 0.8275f},
        {0.9914f, 0.8367f, 0.8403f, 0.8419f, 0.8400f, 0.8349f, 0.8304f, 0.8260f, 0.8207f, 0.8136f, 0.8037f, 0.7875f},
    }
};

/**
 * The decay time (T60, in seconds, without damping) that Decay d makes in each algorithm: for the
 * feedback networks the loop time over −ln of the feedback gain the Decay law gives, for the ambience
 * its measured times.
 */
float undampedDecaySeconds(int32_t algorithm, float value) noexcept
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

/** The decay time heard with Decay decayValue and Damp dampValue: the undamped time times the measured
    share, interpolated linearly in both. */
float decaySeconds(int32_t algorithm, float decayValue, float dampValue) noexcept
{
    // Clamped as setParameter clamps (NaN counts as 0).
    const float d = decayValue > 0.0f ? std::min(decayValue, 1.0f) : 0.0f;
    const float q = dampValue > 0.0f ? std::min(dampValue, 1.0f) : 0.0f;
    const float row = d * 4.0f;
    const auto r = std::min(static_cast<int32_t>(row), 3);
    const float fr = row - static_cast<float>(r);
    int32_t c = 0;
    while (c < 10 && q > kDampSteps[c + 1])
        ++c;
    const float fc = (q - kDampSteps[c]) / (kDampSteps[c + 1] - kDampSteps[c]);
    const auto& t = kDampedDecay[algorithm];
    const float low = t[r][c] + fc * (t[r][c + 1] - t[r][c]);
    const float high = t[r + 1][c] + fc * (t[r + 1][c + 1] - t[r + 1][c]);
    return undampedDecaySeconds(algorithm, d) * (low + fr * (high - low));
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
    if (suspended)
    {
        network = findVerbNetwork(algorithm);
        return;
    }
    // A tail still ringing fades out before the setup clears the memory, which would cut it within one
    // sample. Without a network on either side there is no reverb to fade: the buffers pass as they came.
    if (network != nullptr && findVerbNetwork(algorithm) != nullptr && silentRun < quietRunToSkip)
    {
        if (fadeLeft == 0)
            fadeLeft = fadeFrames;
        return;
    }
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
        if (silentRun >= quietRunToSkip)
        {
            // Nothing is heard of the tail a change is fading: set the new algorithm up at once.
            if (fadeLeft > 0)
                setup();
            return;
        }
    }
    else
        silentRun = 0;

    float* const buffers[2] = {left, right};
    const auto n = static_cast<int32_t>(frames);
    if (fadeLeft > 0)
    {
        // The network before the change runs on under a falling ramp; the new one is set up where the
        // ramp reaches 0 and plays the rest of the block from its clear memory.
        const int32_t faded = std::min(n, fadeLeft);
        processStereo(buffers, buffers, faded);
        const float step = 1.0f / static_cast<float>(fadeFrames);
        for (int32_t i = 0; i < faded; ++i)
        {
            const float gain = static_cast<float>(fadeLeft - 1 - i) * step;
            left[i] *= gain;
            if (right != left)
                right[i] *= gain;
        }
        fadeLeft -= faded;
        if (fadeLeft == 0)
        {
            // The interpolator still holds the old tail at full level, which the ramp has not seen yet.
            resampler.clear();
            setup();
            float* const rest[2] = {left + faded, right + faded};
            processStereo(rest, rest, n - faded);
        }
    }
    else
        processStereo(buffers, buffers, n);

    for (uint32_t i = 0; i < frames; ++i)
    {
        if (std::fabs(left[i]) + std::fabs(right[i]) < kSilenceThreshold)
            silentRun = std::min(silentRun + 1, quietRunToSkip);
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
            formatFloat(3, buffer, decaySeconds(algorithm, value, damp));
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
        applyDecay();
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

void PSPVerbPlugIn::applyDecay() noexcept
{
    if (algorithm < 0 || algorithm >= kNumAlgorithms)
        return;
    if (algorithm == 0)
    {
        // Generation k weighs kAmbienceLevel × 2^(-k (1 - Decay)): Decay only lifts the later reflections,
        // so a move of it never changes the level the response starts at.
        const float w = 1.0f - decay;
        for (int32_t k = 0; k < 6; ++k)
            context->tapGains[k] = kAmbienceLevel * std::pow(2.0f, -static_cast<float>(k) * w);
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
    // The network of the selected algorithm takes over here, also when a change has been fading.
    network = findVerbNetwork(algorithm);
    fadeLeft = 0;
    // A run already long enough stays so: the memory is clear from here on.
    const bool quiet = silentRun >= quietRunToSkip;
    quietRunToSkip = kSilentRunLength;
    if (quiet)
        silentRun = quietRunToSkip;
    if (algorithm < 0 || algorithm >= kNumAlgorithms)
        return;
    sizeFactor = kLaws[algorithm].size;
    applyDecay();
    applyDamp();
    applyDiffusion();
    if (network == nullptr)
        return;
    context->memory.clear();
    std::fill(std::begin(context->lineStates), std::end(context->lineStates), 0.0f);
    network->setup(*context);
    // Quiet output alone does not tell that the lines are empty: a short sound can be on its way through
    // them for longer than the quiet run (long lines, high rates, no diffusion to send part of it straight
    // out). The run counts host samples, each internal one taking 2 or 4 of them behind the resamplers,
    // whose own few samples of delay the quiet run's margin covers.
    quietRunToSkip = kSilentRunLength + (network->longestPath(*context) << decimation);
    if (quiet)
        silentRun = quietRunToSkip;
}

void PSPVerbPlugIn::resume() noexcept
{
    resampler.clear();

    // A rate that is not a positive number would never reach the range: take the usual one.
    float rate = std::isfinite(hostRate) && hostRate > 0.0f ? hostRate : 44100.0f;
    // The fade runs at the host rate, on the output (an absurd rate still gets a bounded fade).
    fadeFrames = std::max(1, static_cast<int32_t>(std::min(rate, 768000.0f) * kChangeFadeSeconds));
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
    silentRun = quietRunToSkip;
}
