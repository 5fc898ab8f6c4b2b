/*
 * Turns a gain argument string into channel settings and a list of terms, multiplies term values
 * into one product, and applies that product to batches of samples with smoothing. Parsing throws
 * on a malformed channel prefix, while the arithmetic and the ramp are noexcept. The ramp carries
 * its gain and a silence flag from batch to batch, so its prepare must run first to set the step
 * for the sample rate.
 */
#include "platform/dynamics/GainDSP.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "utilities/Exceptions.h"

namespace
{
bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Markers count wherever they stand in the name and are all stripped, so "a!b$" gives key "ab"
// with both flags set.
cGainTermSpec parseTerm(std::string_view name)
{
    cGainTermSpec term;
    term.kind.inverted = name.find('!') != std::string_view::npos;
    term.kind.isSwitch = name.find('$') != std::string_view::npos;
    term.key.reserve(name.size());
    for (char c : name)
        if (c != '!' && c != '$')
            term.key.push_back(c);
    return term;
}
} // namespace

// For example, "#2:A*!B" gives two channels, a plain term A and an inverted term B. Only a wholly
// empty text sets the empty flag; "#2:" yields no terms but leaves it unset.
cGainArguments parseGainArguments(std::string_view text)
{
    cGainArguments args;
    if (text.empty())
    {
        args.empty = true;
        return args;
    }
    size_t pos = 0;
    if (text[0] == '#')
    {
        pos = 1;
        if (pos < text.size() && text[pos] == 'i')
        {
            args.channelsFromInput = true;
            ++pos;
        }
        else if (pos < text.size() && isDigit(text[pos]))
        {
            // Every digit belongs to the count, so a count of several digits never runs into the names.
            long long count = 0;
            while (pos < text.size() && isDigit(text[pos]))
            {
                count = count * 10 + (text[pos] - '0');
                // Checked after every digit, so the wider count cannot overflow before the throw.
                if (count > INT_MAX)
                    TRACED_THROW(xRZFormatException("cGain: channel count too large in \"" + std::string(text) + "\""));
                ++pos;
            }
            args.channelCount = static_cast<int>(count);
        }
        else
            TRACED_THROW(xRZFormatException("cGain: channel count or \"i\" expected after \"#\" in \"" +
                                            std::string(text) + "\""));
    }
    if (pos < text.size() && text[pos] == ':')
        ++pos;

    std::string_view rest = text.substr(pos);
    if (rest.empty())
        return args;
    for (;;)
    {
        const size_t star = rest.find('*');
        // Empty names are kept: "A**B" gives three terms, the middle one with an empty key.
        args.terms.push_back(parseTerm(rest.substr(0, star)));
        if (star == std::string_view::npos)
            break;
        rest.remove_prefix(star + 1);
    }
    return args;
}

float applyGainTerm(float product, float value, cGainTermKind kind) noexcept
{
    // Inversion comes before the switch test: an inverted switch at 0.25 becomes 0.75 and flips
    // the product's sign.
    const float v = kind.inverted ? 1.0f - value : value;
    if (kind.isSwitch)
        return v >= 0.5f ? -product : product;
    return product * v;
}

float gainProduct(std::span<const cGainTermKind> kinds, std::span<const float> values) noexcept
{
    float product = 1.0f;
    const size_t count = kinds.size() < values.size() ? kinds.size() : values.size();
    for (size_t i = 0; i < count; ++i)
        product = applyGainTerm(product, values[i], kinds[i]);
    return product;
}

int gainChannelsFromInputCount(float numInChannels) noexcept
{
    // The negated test also catches an unordered value, which must not reach the integer cast.
    if (!(numInChannels >= 0.0f))
        return 0;
    return numInChannels >= 2.0f ? 2 : static_cast<int>(numInChannels);
}

void cGainRamp::prepare(float sampleRate) noexcept
{
    float f = 20.0f / sampleRate;
    // Written negated so that an unordered ratio is capped as well.
    if (!(f < 0.49999f))
        f = 0.49999f;
    coefficient = 1.0f - std::exp(f * -6.2831855f);
}

float cGainRamp::process(float product, float signalFlag, std::span<float* const> channels,
                         std::span<float* const> rampChannels, bool mutedStaysSilent) noexcept
{
    if (signalFlag == 0.0f)
    {
        gain = 0.0f;
        // Makes the next sounding batch start directly at its target instead of ramping up.
        lastSilent = true;
        return 0.0f;
    }
    float target = product * signalFlag;
    if (std::fabs(target) < 1e-9f)
        target = 0.0f;

    if (lastSilent || std::fabs(gain - target) <= 0.0001f)
    {
        gain = target;
        lastSilent = false;
        if (target == 0.0f)
        {
            // The samples stay untouched here; the returned 0 alone marks the batch silent.
            if (mutedStaysSilent)
                return 0.0f;
            for (float* samples : channels)
                std::memset(samples, 0, sizeof(float) * kBatchSize);
            return 1.0f;
        }
        if (target != 1.0f)
            for (float* samples : channels)
                for (int n = 0; n < kBatchSize; ++n)
                    samples[n] *= target;
        return 1.0f;
    }

    // A gain that is tiny, or unordered after a bad parameter value, restarts the ramp from 0.
    float g = std::fabs(gain) >= 1e-9f ? gain : 0.0f;
    const float c = coefficient;
    for (int step = 0; step < kRampSteps; ++step)
    {
        // Each step covers two samples and closes a fixed share of the remaining distance; later
        // batches continue until the gap is within 0.0001 and the gain snaps to the target.
        g = g + (target - g) * c;
        for (float* samples : rampChannels)
        {
            samples[2 * step] *= g;
            samples[2 * step + 1] *= g;
        }
    }
    gain = g;
    lastSilent = false;
    return 1.0f;
}
