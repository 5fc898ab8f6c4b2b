#pragma once
// The gain stage without its ports: the argument text that names its gain
// terms, the product of the term values, and the per-batch gain with its short
// one-pole ramp. The block pulls, reads the terms from the store and runs one
// cGainRamp::process per batch; everything on the audio path is allocation-free.

#include <span>
#include <string>
#include <string_view>
#include <vector>

/** How one term enters the product. */
struct cGainTermKind
{
    bool inverted = false; ///< "!": the term contributes 1 - value
    bool isSwitch = false; ///< "$": the term flips the polarity while its value is at least 0.5
};

/** One gain term of the argument: a plain global store key and how it enters the product. */
struct cGainTermSpec
{
    std::string key;
    cGainTermKind kind;
};

/** What the argument text of a gain stage asks for. */
struct cGainArguments
{
    bool empty = false;             ///< the argument was empty (the block's own "Gain" form)
    bool channelsFromInput = false; ///< "#i": the channel count comes from "NumInChannels" at prepare
    int channelCount = 2;           ///< channel count of the ports
    std::vector<cGainTermSpec> terms;
};

/** Parses "[#N[:]|#i[:]|:]name*name...": a decimal channel count of any length or "i" after "#",
    then names split at "*", each with its "!" and "$" markers removed.
    Throws xRZFormatException when "#" is followed by neither digits nor "i", or the count overflows. */
cGainArguments parseGainArguments(std::string_view text);

/** The product so far combined with one term's value. */
float applyGainTerm(float product, float value, cGainTermKind kind) noexcept;

/** The product of the terms (1 for none); values[i] is the value of kinds[i]. */
float gainProduct(std::span<const cGainTermKind> kinds, std::span<const float> values) noexcept;

/** Channel count taken from "NumInChannels": the value truncated, at most 2; negative or unordered gives 0. */
int gainChannelsFromInputCount(float numInChannels) noexcept;

/** The applied gain of a gain stage and its ramp toward a new target. */
class cGainRamp
{
public:
    static constexpr int kBatchSize = 64;
    static constexpr int kRampSteps = 32; ///< one step per two samples

    /** Sets the ramp step for the rate: c = 1 - exp(-2 pi min(20 / rate, 0.49999)). */
    void prepare(float sampleRate) noexcept;

    /** Applies product * signalFlag to one batch. channels are the caller's channels (scaled when the
        gain is steady), rampChannels the stage's own channel count of them (scaled while ramping).
        A target of exactly 0 leaves the samples and returns 0 when mutedStaysSilent (a stage whose
        drive entry keeps its input pulled), else zero-fills and returns 1. Returns the batch's new signal flag: 0 silent, else 1. */
    float process(float product, float signalFlag, std::span<float* const> channels,
                  std::span<float* const> rampChannels, bool mutedStaysSilent) noexcept;

    /** True when a batch of signal flag signalFlag needs nothing at all from process for product: the
        gain sits at exactly 1 after a batch with signal and stays there (process would return 1 and
        leave the samples and the ramp as they are). */
    bool isSteadyAtUnity(float product, float signalFlag) const noexcept
    {
        return product == 1.0f && signalFlag == 1.0f && gain == 1.0f && !lastSilent;
    }
    /** The gain applied at the end of the last batch. */
    float getGain() const noexcept { return gain; }
    /** The ramp coefficient c. */
    float getCoefficient() const noexcept { return coefficient; }
    /** Whether the last batch's input was silent. */
    bool wasLastBatchSilent() const noexcept { return lastSilent; }

private:
    float gain = 0.0f;
    float coefficient = 0.0f;
    bool lastSilent = true;
};
