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
    return std::fabs(state[2]) + std::fabs(state[3]) + std::fabs(state[6]) + std::fabs(state[7]);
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

    const float w = 6.2831855f * fn;
    const float cs = std::cos(w);
    const float sn = std::sin(w);
    const float alpha = sn * 0.5f / qa;
    const float A = kind >= 4 ? std::pow(10.0f, db * 0.025f) : 1.0f;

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
    target = cCoefficients{a1 / a0, a2 / a0, b0 / a0, b1 / a0, b2 / a0};
    // While gliding, the filter keeps the coefficients in use: a second change in the same batch must
    // glide from them, not from the first change's target.
    if (glideLeft == 0)
        current = target;
    fresh = false;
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
    glideBase = static_cast<int32_t>(rate * 0.075f);
    glideLeft = 0;
    endFade();
}

void cAEBiQuadPlug::reset()
{
    clearState();
    fresh = true;
    current = target;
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
            current.a1 = old.a1 + f * (target.a1 - old.a1);
            current.a2 = old.a2 + f * (target.a2 - old.a2);
            current.b0 = old.b0 + f * (target.b0 - old.b0);
            current.b1 = old.b1 + f * (target.b1 - old.b1);
            current.b2 = old.b2 + f * (target.b2 - old.b2);
        }
        else
        {
            if (bypass || transparent)
                clearState();
            glideLeft = 0;
            current = target;
        }
    }

    if (bypass || transparent)
    {
        if (tailLevel() <= kTailFloor)
            return;
        decayChannel(frames, state, current);
        if (!mono)
            decayChannel(frames, state + 4, current);
        flushState();
        silent = false;
        return;
    }

    if (silent && tailLevel() <= kTailFloor)
        return;

    if (!fading || fadeLeft <= 0)
    {
        filterChannel(left, frames, state, current, 1.0f, 0.0f);
        if (!mono)
            filterChannel(right, frames, state + 4, current, 1.0f, 0.0f);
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
        filterChannel(left, frames, state, current, ws, dw);
        if (!mono)
            filterChannel(right, frames, state + 4, current, ws, dw);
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
