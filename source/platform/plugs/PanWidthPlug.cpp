/*
 * Mixes a stereo pair in place through a 2x2 gain matrix built from pan, width, routing mode and
 * phase. Setters only store values and mark the matrix dirty; the next process call rebuilds the
 * target before it touches audio. The matrix in use then glides towards that target, or jumps to
 * it after prepare or a silent block unless legacyReset is set. Both matrices hold left-from-left,
 * left-from-right, right-from-left, right-from-right in that order.
 */
#include "platform/plugs/PanWidthPlug.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/StringUtils.h"

namespace
{

constexpr const char* kModeNames[6] = {"CrossMix", "Stereo", "Reversed", "Only Left Source", "Only Right Source",
                                       "Stereo"};

/** The routing mode of a "type" value, or -1 outside 0..5. */
int32_t modeIndex(float value) noexcept
{
    // Written as a negated range test so that NaN also yields -1; 5.9 truncates to 5.
    if (!(value >= 0.0f && value < 6.0f))
        return -1;
    return static_cast<int32_t>(value);
}

} // namespace

int32_t cAEPanWidthPlug::getParamIndex(const std::string& name)
{
    static const char* const names[5] = {"pan", "width", "type", "phaseinv", "legacyReset"};
    for (int32_t i = 0; i < 5; ++i)
        if (name == names[i])
            return i;
    return -1;
}

void cAEPanWidthPlug::getParamRange(int32_t index, float& min, float& max)
{
    switch (index)
    {
    case 0:
    case 1:
        min = -1.0f;
        max = 1.0f;
        break;
    case 2:
        min = 0.0f;
        max = 5.0f;
        break;
    case 3:
    case 4:
        min = 0.0f;
        max = 1.0f;
        break;
    default:
        break;
    }
}

bool cAEPanWidthPlug::paramToText(int32_t index, std::string& text, float value)
{
    switch (index)
    {
    case 0:
    {
        const char side = value < 0.0f ? '<' : value > 0.0f ? '>' : ' ';
        text = std::string(1, side) + formatDoubleC("%.0f", std::fabs(value * 100.0f));
        return true;
    }
    case 1:
        text = formatDoubleC("%+.0f", value * 100.0f);
        return true;
    case 2:
    {
        // An unknown mode leaves the text as it was, yet still returns true.
        const int32_t m = modeIndex(value);
        if (m >= 0)
            text = kModeNames[m];
        return true;
    }
    case 3:
        text = value >= 0.5f ? "Inverted" : "Normal";
        return true;
    default:
        return false;
    }
}

void cAEPanWidthPlug::prepare(int32_t, bool, float sampleRate)
{
    // With legacyReset on, process ignores jumpPending, so the snap to the target has to happen
    // here.
    if (legacyReset)
        std::copy(target, target + 4, current);
    jumpPending = true;
    smoothing = onePoleCoefficient(20.0f / sampleRate);
    sampleCount = 0;
}

void cAEPanWidthPlug::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    // The pan laws are quadratics: a pan far outside -1..1 overflows them to infinity, and the smoothed
    // matrix to NaN, which no later pan brings back.
    if (index == 0)
        value = clampedAEPlugParam(*this, index, value);
    float* field = index == 0 ? &pan : index == 1 ? &width : index == 2 ? &mode : nullptr;
    if (field != nullptr)
    {
        if (*field != value)
        {
            *field = value;
            matrixDirty = true;
        }
        return;
    }
    bool* flag = index == 3 ? &phaseInvert : index == 4 ? &legacyReset : nullptr;
    if (flag != nullptr && *flag != (value >= 0.5f))
    {
        *flag = value >= 0.5f;
        // Setting phase inversion takes effect through the rebuild, which negates the target, so
        // the flip glides like other changes.
        matrixDirty = true;
    }
}

void cAEPanWidthPlug::rebuildTarget() noexcept
{
    matrixDirty = false;
    const int32_t m = modeIndex(mode);
    // A mode outside the table keeps the matrix it had.
    if (m < 0)
        return;
    const float gl = gainLeft(pan);
    const float gr = gainRight(pan);
    switch (m)
    {
    case 0:
    {
        const float sign = width > 0.0f ? 1.0f : width < 0.0f ? -1.0f : 0.0f;
        // Limits the spread so that both pan - w and pan + w stay within -1..1. Pan 0.5 with width
        // 0.8 gives w = 0.5, placing the left input at 0 and the right input at 1. A negative
        // width swaps the two positions.
        const float w = sign * std::min(std::fabs(width), 1.0f - std::fabs(pan));
        target[0] = gainLeft(pan - w);
        target[1] = gainLeft(pan + w);
        target[2] = gainRight(pan - w);
        target[3] = gainRight(pan + w);
        break;
    }
    case 1:
        // Width 1 keeps the channels straight, 0.5 feeds both outputs an equal mix and 0 swaps
        // them.
        target[0] = width * gl;
        target[1] = (1.0f - width) * gl;
        target[2] = (1.0f - width) * gr;
        target[3] = width * gr;
        break;
    case 2:
        target[0] = 0.0f;
        target[1] = gl;
        target[2] = gr;
        target[3] = 0.0f;
        break;
    case 3:
        target[0] = gl;
        target[1] = 0.0f;
        target[2] = gr;
        target[3] = 0.0f;
        break;
    case 4:
        target[0] = 0.0f;
        target[1] = gl;
        target[2] = 0.0f;
        target[3] = gr;
        break;
    default:
        // Mode 5 mirrors mode 1: here width 0 is straight and width 1 is swapped.
        target[0] = (1.0f - width) * gl;
        target[1] = width * gl;
        target[2] = width * gr;
        target[3] = (1.0f - width) * gr;
        break;
    }
    // Every mode has just rewritten all four entries, so the negation cannot pile up over repeated
    // rebuilds.
    if (phaseInvert)
        for (float& entry : target)
            entry = -entry;
}

bool cAEPanWidthPlug::converged() const noexcept
{
    // The negated comparison makes a NaN entry count as not converged.
    for (int32_t i = 0; i < 4; ++i)
        if (!(std::fabs(current[i] - target[i]) <= 0.0001f))
            return false;
    return true;
}

void cAEPanWidthPlug::flushTinyEntries() noexcept
{
    for (float& entry : current)
        if (std::fabs(entry) < 1e-9f)
            entry = 0.0f;
}

void cAEPanWidthPlug::smoothStep() noexcept
{
    // Each step covers a fixed share of the remaining distance: with smoothing 0.25, an entry
    // going from 0 to 1 reads 0.25, then 0.4375. It never lands exactly, so process copies the
    // target once converged.
    for (int32_t i = 0; i < 4; ++i)
        current[i] += (target[i] - current[i]) * smoothing;
}

void cAEPanWidthPlug::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    const bool silentOnEntry = silent;
    if (matrixDirty)
        rebuildTarget();
    if (jumpPending && !legacyReset)
        std::copy(target, target + 4, current);

    // One shared buffer, silence or bypass leaves the samples untouched; the branches below still
    // move the matrix on.
    if (left != right && !silent && !bypass)
    {
        if (converged())
        {
            std::copy(target, target + 4, current);
            const float m0 = current[0], m1 = current[1], m2 = current[2], m3 = current[3];
            for (uint32_t i = 0; i < frames; ++i)
            {
                // Both inputs are read before either output is written, because the mix runs in
                // place.
                const float l = left[i];
                const float r = right[i];
                left[i] = m0 * l + m1 * r;
                right[i] = m2 * l + m3 * r;
            }
        }
        else
        {
            flushTinyEntries();
            for (uint32_t i = 0; i < frames; ++i)
            {
                // Steps fall on even samples counted across blocks, so block length does not alter
                // the glide. After a 3-frame block, the next step comes at i = 1.
                if (((sampleCount + i) & 1u) == 0)
                    smoothStep();
                const float l = left[i];
                const float r = right[i];
                left[i] = current[0] * l + current[1] * r;
                right[i] = current[2] * l + current[3] * r;
            }
        }
    }
    else if (silent && !legacyReset)
    {
        // Nothing is audible during silence, so the matrix can jump without a click.
        std::copy(target, target + 4, current);
    }
    else if (converged())
    {
        std::copy(target, target + 4, current);
    }
    else
    {
        flushTinyEntries();
        for (uint32_t i = 0; i < frames; ++i)
            if (((sampleCount + i) & 1u) == 0)
                smoothStep();
    }

    sampleCount += frames;
    // Lets the first block after silence start at its new target, even if parameters change in
    // between.
    jumpPending = silentOnEntry;
}
