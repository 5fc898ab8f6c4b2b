/*
 * Each kernel pushes input into a 64-sample ring, weighs a few of the latest entries with fixed
 * taps and returns the advanced position. The member functions pick a kernel by factor and run it
 * once per channel from the same starting position. Interpolation needs separate input and output
 * buffers, because its writes overtake samples still to be read.
 */
#include "platform/plugs/VerbResampler.h"

#include <algorithm>
#include <iterator>

namespace
{

// One less than the ring length, which must stay a power of two: (2 - 5) & 63 is 61, so looking
// back past index 0 wraps to the end.
constexpr int32_t kMask = 63;

/** Decimation by two; x(i) is the input i samples before the newest one. */
int32_t decimateBy2(float* ring, int32_t position, const float* in, float* out, int32_t count) noexcept
{
    for (int32_t k = 0; k < count; ++k)
    {
        position = (position + 1) & kMask;
        ring[position] = in[2 * k];
        position = (position + 1) & kMask;
        ring[position] = in[2 * k + 1];
        const auto x = [ring, position](int32_t back) { return ring[(position - back) & kMask]; };
        // The half-band taps around x[2k-6], the newest input being x[2k+1].
        out[k] = 0.5f * (x(7) + 0.61239f * (x(6) + x(8)) - 0.146707f * (x(4) + x(10)) +
                         0.0392996f * (x(2) + x(12)) - 0.00346141f * (x(0) + x(14)));
    }
    return position;
}

// Four inputs enter the ring for each output. The weights in the brackets sum to about 4.11, so
// the factor 0.25 leaves a constant input at a gain near 1.03.
int32_t decimateBy4(float* ring, int32_t position, const float* in, float* out, int32_t count) noexcept
{
    for (int32_t k = 0; k < count; ++k)
    {
        for (int32_t i = 0; i < 4; ++i)
        {
            position = (position + 1) & kMask;
            ring[position] = in[4 * k + i];
        }
        const auto x = [ring, position](int32_t back) { return ring[(position - back) & kMask]; };
        // Around x[4k-3], the newest input being x[4k+3].
        out[k] = 0.25f * (x(6) + 0.855737f * (x(5) + x(7)) + 0.516773f * (x(4) + x(8)) + 0.183443f * (x(3) + x(9)));
    }
    return position;
}

int32_t interpolateBy2(float* ring, int32_t position, const float* in, float* out, int32_t count) noexcept
{
    for (int32_t k = 0; k < count; ++k)
    {
        position = (position + 1) & kMask;
        ring[position] = in[k];
        const auto u = [ring, position](int32_t back) { return ring[(position - back) & kMask]; };
        // The point halfway between u(4) and u(3). The pair weights are those of decimateBy2
        // without its 0.5 and sum to about 1.003, which keeps the level.
        out[2 * k] = 0.61239f * (u(3) + u(4)) - 0.146707f * (u(2) + u(5)) + 0.0392996f * (u(1) + u(6)) -
                     0.00346141f * (u(0) + u(7));
        out[2 * k + 1] = u(3);
    }
    return position;
}

int32_t interpolateBy4(float* ring, int32_t position, const float* in, float* out, int32_t count) noexcept
{
    for (int32_t k = 0; k < count; ++k)
    {
        position = (position + 1) & kMask;
        ring[position] = in[k];
        const auto u = [ring, position](int32_t back) { return ring[(position - back) & kMask]; };
        out[4 * k] = 0.5621f * (u(2) + u(3)) - 0.0531f * (u(1) + u(4));
        // A quarter step before u(2); out[4 * k + 3] uses the same weights mirrored, a quarter
        // step after it.
        out[4 * k + 1] = 0.8732f * u(2) + 0.2351f * u(3) - 0.0744f * u(1) - 0.015f * u(4);
        out[4 * k + 2] = u(2);
        out[4 * k + 3] = 0.8732f * u(2) + 0.2351f * u(1) - 0.0744f * u(3) - 0.015f * u(0);
    }
    return position;
}

} // namespace

void cVerbResampler::clear() noexcept
{
    std::fill(std::begin(decimatorLeft), std::end(decimatorLeft), 0.0f);
    std::fill(std::begin(decimatorRight), std::end(decimatorRight), 0.0f);
    std::fill(std::begin(interpolatorLeft), std::end(interpolatorLeft), 0.0f);
    std::fill(std::begin(interpolatorRight), std::end(interpolatorRight), 0.0f);
    // The kernels advance before they write, so the next sample lands at index 0.
    decimatorPosition = kRing - 1;
    interpolatorPosition = kRing - 1;
}

void cVerbResampler::decimate(int32_t factor, const float* left, const float* right, float* outLeft, float* outRight,
                              int32_t frames) noexcept
{
    const auto run = factor == 4 ? &decimateBy4 : &decimateBy2;
    const int32_t count = frames / factor;
    // The position returned here is dropped on purpose: storing it would start the right channel
    // count * factor slots away from its own history.
    run(decimatorLeft, decimatorPosition, left, outLeft, count);
    decimatorPosition = run(decimatorRight, decimatorPosition, right, outRight, count);
}

void cVerbResampler::interpolate(int32_t factor, const float* left, const float* right, float* outLeft,
                                 float* outRight, int32_t frames) noexcept
{
    const auto run = factor == 4 ? &interpolateBy4 : &interpolateBy2;
    run(interpolatorLeft, interpolatorPosition, left, outLeft, frames);
    interpolatorPosition = run(interpolatorRight, interpolatorPosition, right, outRight, frames);
}
