#include "platform/plugs/BiQuadPlug.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/StringUtils.h"

namespace
{

constexpr float kTailFloor = 1e-5f;

/**
 * Direct form I over one channel: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
 * The output goes to the buffer as is; into the history it goes through
 * (y + 0.0001) - 0.0001, which drops tiny values to zero. The output is
 * dry (1 - w) + y w with w running from w0 by dw per sample.
 */
void filterChannel(float* buffer, uint32_t frames, float* history, const cAEBiQuadPlug::cCoefficients& c, float w0,
                   float dw) noexcept
{
    float x2 = history[0], x1 = history[1], y2 = history[2], y1 = history[3];
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float x = buffer[i];
        const float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        const float w = w0 + static_cast<float>(i) * dw;
        buffer[i] = w == 1.0f ? y : x * (1.0f - w) + y * w;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = flushTiny(y);
    }
    history[0] = x2;
    history[1] = x1;
    history[2] = y2;
    history[3] = y1;
}

/** The recursion with zero input: lets a stored tail decay without touching audio. */
void decayChannel(uint32_t frames, float* history, const cAEBiQuadPlug::cCoefficients& c) noexcept
{
    float x2 = history[0], x1 = history[1], y2 = history[2], y1 = history[3];
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float y = c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = 0.0f;
        y2 = y1;
        y1 = flushTiny(y);
    }
    history[0] = x2;
    history[1] = x1;
    history[2] = y2;
    history[3] = y1;
}

/**
 * The peak and the shelves as a state-variable filter (trapezoidal
 * integrators): the two integrator states hold the band-pass and low-pass
 * parts of the input itself, and the gain only mixes them with the input on
 * the way out. The cookbook's direct form keeps its output, the signal at the
 * gain it had, and a gain moved while the filter rings plays that history
 * through the new coefficients as a burst (tens of dB for a shelf at a low
 * corner); here a moved gain scales the tail and nothing more. history[0] and
 * history[1] hold the two states; flushed and blended as filterChannel does.
 */
void filterLevelChannel(float* buffer, uint32_t frames, float* history, const cAEBiQuadPlug::cStateVariable& c,
                        float w0, float dw) noexcept
{
    float s1 = history[0], s2 = history[1];
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float x = buffer[i];
        const float v3 = x - s2;
        const float v1 = c.a1 * s1 + c.a2 * v3;
        const float v2 = s2 + c.a2 * s1 + c.a3 * v3;
        s1 = flushTiny(2.0f * v1 - s1);
        s2 = flushTiny(2.0f * v2 - s2);
        const float y = c.m0 * x + c.m1 * v1 + c.m2 * v2;
        const float w = w0 + static_cast<float>(i) * dw;
        buffer[i] = w == 1.0f ? y : x * (1.0f - w) + y * w;
    }
    history[0] = s1;
    history[1] = s2;
}

/** filterLevelChannel's recursion with zero input. */
void decayLevelChannel(uint32_t frames, float* history, const cAEBiQuadPlug::cStateVariable& c) noexcept
{
    float s1 = history[0], s2 = history[1];
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float v3 = -s2;
        const float v1 = c.a1 * s1 + c.a2 * v3;
        const float v2 = s2 + c.a2 * s1 + c.a3 * v3;
        s1 = flushTiny(2.0f * v1 - s1);
        s2 = flushTiny(2.0f * v2 - s2);
    }
    history[0] = s1;
    history[1] = s2;
}

} // namespace

int32_t cAEBiQuadPlug::getParamIndex(const std::string& name)
{
    if (name == "freq")
        return 0;
    if (name == "q")
        return 1;
    if (name == "db" && kind >= 4 && kind <= 6)
        return 2;
    return -1;
}

void cAEBiQuadPlug::getParamRange(int32_t index, float& min, float& max)
{
    if (index == 0)
    {
        min = 20.0f;
        max = 20000.0f;
    }
    else if (index == 1)
    {
        min = 0.01f;
        max = 10000.0f;
    }
    else if (index == 2)
    {
        min = -100.0f;
        max = 100.0f;
    }
}

bool cAEBiQuadPlug::paramToText(int32_t index, std::string& text, float value)
{
    text = formatDoubleC(index == 1 || index == 2 ? "%.2f" : "%.0f", value);
    return true;
}

void cAEBiQuadPlug::clearState() noexcept
{
    std::fill(state, state + 8, 0.0f);
}

void cAEBiQuadPlug::flushState() noexcept
{
    for (float& v : state)
        if (std::fabs(v) < 1e-9f)
            v = 0.0f;
}

float cAEBiQuadPlug::tailLevel() const noexcept
{
    if (kind >= 4)
        // What the states still put out, at most: the gain mixes them on the way out.
        return (std::fabs(variable.m1) + std::fabs(variable.m2) + 1.0f) *
               (std::fabs(state[0]) + std::fabs(state[1]) + std::fabs(state[4]) + std::fabs(state[5]));
    return std::fabs(state[2]) + std::fabs(state[3]) + std::fabs(state[6]) + std::fabs(state[7]);
}

void cAEBiQuadPlug::runChannel(float* buffer, uint32_t frames, float* history, float w0, float dw) const noexcept
{
    if (kind >= 4)
        filterLevelChannel(buffer, frames, history, variable, w0, dw);
    else
        filterChannel(buffer, frames, history, current, w0, dw);
}

void cAEBiQuadPlug::decay(uint32_t frames, float* history) const noexcept
{
    if (kind >= 4)
        decayLevelChannel(frames, history, variable);
    else
        decayChannel(frames, history, current);
}

cAEBiQuadPlug::cStateVariable cAEBiQuadPlug::stateVariable(const cDesign& d) const noexcept
{
    // The cookbook's peak and shelves, exactly (its designs are the bilinear transform prewarped at the corner).
    const float A = std::pow(10.0f, d.db * 0.025f);
    const float t = std::tan(3.1415927f * d.fn);
    float g = t;
    float k = 1.0f / d.qa;
    cStateVariable v;
    if (kind == 4)
    {
        k = 1.0f / (d.qa * A);
        v.m1 = k * (A * A - 1.0f);
    }
    else if (kind == 5)
    {
        g = t / std::sqrt(A);
        v.m1 = k * (A - 1.0f);
        v.m2 = A * A - 1.0f;
    }
    else
    {
        g = t * std::sqrt(A);
        v.m0 = A * A;
        v.m1 = k * (1.0f - A) * A;
        v.m2 = 1.0f - A * A;
    }
    v.a1 = 1.0f / (1.0f + g * (g + k));
    v.a2 = g * v.a1;
    v.a3 = g * v.a2;
    return v;
}

void cAEBiQuadPlug::standAt(const cDesign& d) noexcept
{
    shown = d;
    if (kind >= 4)
        variable = stateVariable(d);
}

void cAEBiQuadPlug::startFade(bool toDry) noexcept
{
    if (fadeLength <= 0)
    {
        // Too low a rate for a crossfade of whole batches: switch at once.
        fading = false;
        fadeLeft = 0;
        if (toDry)
        {
            transparent = true;
            clearState();
        }
        return;
    }
    fading = true;
    fadeLeft = fadeLength;
    fadeToDry = toDry ? 1 : 0;
}

void cAEBiQuadPlug::endFade() noexcept
{
    if (fading && fadeToDry == 1)
        transparent = true;
    fading = false;
    fadeLeft = 0;
}

void cAEBiQuadPlug::computeCoefficients() noexcept
{
    float fn = freq / sampleRate;
    float qa = q;
    if (fn > 0.49f)
        fn = 0.49f;
    else if (fn < 4.2e-5f)
    {
        // Near the lowest frequency q is drawn toward 0.707, blending back above 3.125e-5.
        qa = q + (0.707f - q) * 0.06f;
        if (fn > 3.125e-5f)
            qa = qa + (q - qa) * (fn - 3.125e-5f) / 1.0749998e-5f;
        fn = 4.2e-5f;
    }

    if (fresh)
        glideLeft = 0;
    else
    {
        glideLeft = static_cast<int32_t>(std::pow(2.0f * fn, 0.1771f) * static_cast<float>(glideBase));
        if (glideLeft != 0)
            glideStep = 1.0f / static_cast<float>(glideLeft);
    }
    old = current;

    const bool nearButterworth = std::fabs(q - 0.707f) < 0.02f;
    bool isTransparent = false;
    switch (kind)
    {
    case 0:
        isTransparent = freq > 37461.0f && nearButterworth;
        break;
    case 1:
        break;
    case 2:
        isTransparent = freq < 6.0f && nearButterworth;
        break;
    case 3:
        isTransparent = (freq < 6.0f || freq > 37461.0f) && nearButterworth;
        break;
    default:
        isTransparent = std::fabs(db) < 0.0001f;
        break;
    }
    if (isTransparent)
    {
        if (fresh)
            transparent = true;
        else if (!lastTransparent)
            startFade(true);
    }
    else
    {
        transparent = false;
        if (lastTransparent)
            startFade(false);
    }
    lastTransparent = isTransparent;

    target = design(fn, qa, db);
    glideFrom = shown;
    glideTo = cDesign{fn, qa, db};
    // While gliding, the filter keeps the coefficients in use: a second change in the same batch must
    // glide from them, not from the first change's target.
    if (glideLeft == 0)
    {
        current = target;
        standAt(glideTo);
    }
    fresh = false;
}

cAEBiQuadPlug::cCoefficients cAEBiQuadPlug::design(float fn, float qa, float dbValue) const noexcept
{
    const float w = 6.2831855f * fn;
    const float cs = std::cos(w);
    const float sn = std::sin(w);
    const float alpha = sn * 0.5f / qa;
    const float A = kind >= 4 ? std::pow(10.0f, dbValue * 0.025f) : 1.0f;

    float b0, b1, b2, a0, a1, a2;
    const float sq = 2.0f * std::sqrt(A) * alpha;
    switch (kind)
    {
    case 0:
        b0 = (1.0f - cs) / 2.0f;
        b1 = 1.0f - cs;
        b2 = (1.0f - cs) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
        break;
    case 1:
        b0 = qa * alpha;
        b1 = 0.0f;
        b2 = -qa * alpha;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
        break;
    case 2:
        b0 = (1.0f + cs) / 2.0f;
        b1 = -(1.0f + cs);
        b2 = (1.0f + cs) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
        break;
    case 3:
        b0 = 1.0f;
        b1 = -2.0f * cs;
        b2 = 1.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
        break;
    case 4:
        b0 = 1.0f + alpha * A;
        b1 = -2.0f * cs;
        b2 = 1.0f - alpha * A;
        a0 = 1.0f + alpha / A;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha / A;
        break;
    case 5:
        b0 = A * ((A + 1.0f) - (A - 1.0f) * cs + sq);
        b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * cs);
        b2 = A * ((A + 1.0f) - (A - 1.0f) * cs - sq);
        a0 = (A + 1.0f) + (A - 1.0f) * cs + sq;
        a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * cs);
        a2 = (A + 1.0f) + (A - 1.0f) * cs - sq;
        break;
    default:
        b0 = A * ((A + 1.0f) + (A - 1.0f) * cs + sq);
        b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * cs);
        b2 = A * ((A + 1.0f) + (A - 1.0f) * cs - sq);
        a0 = (A + 1.0f) - (A - 1.0f) * cs + sq;
        a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * cs);
        a2 = (A + 1.0f) - (A - 1.0f) * cs - sq;
        break;
    }
    return cCoefficients{a1 / a0, a2 / a0, b0 / a0, b1 / a0, b2 / a0};
}

void cAEBiQuadPlug::prepare(int32_t, bool, float rate)
{
    sampleRate = rate;
    clearState();
    fresh = true;
    fadeLength = static_cast<int32_t>(0.01f * rate) / 64 * 64;
    fadeStep = fadeLength > 0 ? 1.0f / static_cast<float>(fadeLength) : 0.0f;
    computeCoefficients();
    current = target;
    standAt(glideTo);
    glideBase = static_cast<int32_t>(rate * 0.075f);
    glideLeft = 0;
    endFade();
}

void cAEBiQuadPlug::reset()
{
    clearState();
    fresh = true;
    current = target;
    standAt(glideTo);
    glideLeft = 0;
    endFade();
}

void cAEBiQuadPlug::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    if (index == 0)
        freq = value;
    else if (index == 1)
        // A q of 0, below it or denormal makes alpha infinite or the poles unstable: the state would
        // turn to NaN and stay there after a sane q came back.
        q = clampedAEPlugParam(*this, index, value);
    else if (index == 2)
        db = clampedAEPlugParam(*this, index, value);
    computeCoefficients();
}

void cAEBiQuadPlug::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    const auto n = static_cast<int32_t>(frames);
    const bool mono = left == right;

    if (glideLeft != 0)
    {
        glideLeft -= n;
        if (glideLeft > 0 && !bypass && !transparent)
        {
            // The coefficients move once per call, to where the glide stands at the block's end.
            const float f = 1.0f - static_cast<float>(glideLeft) * glideStep;
            if (kind >= 4)
            {
                // The peak and the shelves glide their settings, each step a design of its own.
                standAt(cDesign{glideFrom.fn + f * (glideTo.fn - glideFrom.fn),
                                glideFrom.qa + f * (glideTo.qa - glideFrom.qa),
                                glideFrom.db + f * (glideTo.db - glideFrom.db)});
                current = design(shown.fn, shown.qa, shown.db);
            }
            else
            {
                current.a1 = old.a1 + f * (target.a1 - old.a1);
                current.a2 = old.a2 + f * (target.a2 - old.a2);
                current.b0 = old.b0 + f * (target.b0 - old.b0);
                current.b1 = old.b1 + f * (target.b1 - old.b1);
                current.b2 = old.b2 + f * (target.b2 - old.b2);
            }
        }
        else
        {
            if (bypass || transparent)
                clearState();
            glideLeft = 0;
            current = target;
            standAt(glideTo);
        }
    }

    if (bypass || transparent)
    {
        if (tailLevel() <= kTailFloor)
            return;
        decay(frames, state);
        if (!mono)
            decay(frames, state + 4);
        flushState();
        silent = false;
        return;
    }

    if (silent && tailLevel() <= kTailFloor)
        return;

    if (!fading || fadeLeft <= 0)
    {
        runChannel(left, frames, state, 1.0f, 0.0f);
        if (!mono)
            runChannel(right, frames, state + 4, 1.0f, 0.0f);
    }
    else
    {
        const auto length = static_cast<float>(fadeLength);
        const auto c = static_cast<float>(fadeLeft);
        const auto count = static_cast<float>(n);
        float ws, we;
        if (fadeToDry == 1)
        {
            ws = c / length;
            we = (c - count) / length;
        }
        else
        {
            ws = (length - c) / length;
            we = (count - c + length) / length;
        }
        we = std::clamp(we, 0.0f, 1.0f);
        const float dw = (we - ws) / count;
        fadeLeft -= n;
        runChannel(left, frames, state, ws, dw);
        if (!mono)
            runChannel(right, frames, state + 4, ws, dw);
        if (fadeLeft <= 0)
        {
            fading = false;
            if (fadeToDry == 1)
            {
                transparent = true;
                clearState();
            }
        }
    }
    flushState();
    silent = false;
}
