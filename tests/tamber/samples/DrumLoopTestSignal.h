#pragma once
// A synthetic drum loop with known hit positions, for transient detection:
// one bar at 120 bpm in sixteenths, kick on 1, 3 and the "and" of 3, snare on
// 2 and 4, closed hats on the eighths no drum takes, so a hit falls on every
// eighth (0.25 s apart), repeated for the bars asked.

#include <cmath>
#include <cstdint>
#include <vector>

namespace DrumLoopTest
{

struct sDrumLoop
{
    std::vector<float> left;
    std::vector<float> right;
    std::vector<int32_t> hits; ///< the first sample of every hit, in order
};

/** Deterministic white noise in -1..1, the same at every call for the same index and seed. */
inline float noiseAt(int64_t index, uint32_t seed)
{
    uint32_t x = uint32_t(index) * 2654435761u ^ (seed * 0x9E3779B9u + 0x7F4A7C15u);
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return float(x) / 2147483648.0f - 1.0f;
}

/** Kick: a sine falling from 150 to 50 Hz, decaying in 60 ms. */
inline float kick(double t, int64_t)
{
    const double phase = 2.0 * 3.14159265358979 * (50.0 * t + 100.0 * 0.03 * (1.0 - std::exp(-t / 0.03)));
    return float(0.9 * std::exp(-t / 0.06) * std::sin(phase));
}

/** Snare: a 185 Hz tone and a noise rattle, decaying in 40 and 60 ms. */
inline float snare(double t, int64_t index)
{
    const double tone = std::exp(-t / 0.04) * std::sin(2.0 * 3.14159265358979 * 185.0 * t);
    const double rattle = std::exp(-t / 0.06) * noiseAt(index, 2);
    return float(0.4 * tone + 0.4 * rattle);
}

/** Closed hat: noise through a second difference (only the top octaves), decaying in 20 ms. */
inline float hat(double t, int64_t index)
{
    const double hiss = 0.25 * (noiseAt(index, 3) - 2.0 * noiseAt(index - 1, 3) + noiseAt(index - 2, 3));
    return float(0.5 * std::exp(-t / 0.02) * hiss);
}

/**
 * bars bars of the loop at sampleRate, followed by tailSeconds of the last bar's
 * ringing out (no further hit). Stereo: the hats sit a little left of centre.
 */
inline sDrumLoop makeDrumLoop(double sampleRate, int bars, double tailSeconds = 0.5)
{
    static constexpr char kPattern[16] = {'k', 0, 'h', 0, 's', 0, 'h', 0, 'k', 0, 'k', 0, 's', 0, 'h', 0};
    const double step = 0.125;
    const int64_t frames = int64_t((bars * 16 * step + tailSeconds) * sampleRate);
    sDrumLoop loop;
    loop.left.assign(size_t(frames), 0.0f);
    loop.right.assign(size_t(frames), 0.0f);
    for (int bar = 0; bar < bars; ++bar)
        for (int s = 0; s < 16; ++s)
        {
            const char voice = kPattern[s];
            if (voice == 0)
                continue;
            const int64_t start = int64_t(std::ceil((bar * 16 + s) * step * sampleRate));
            loop.hits.push_back(int32_t(start));
            for (int64_t i = start; i < frames && i < start + int64_t(sampleRate); ++i)
            {
                const double t = double(i - start) / sampleRate;
                const float v = voice == 'k' ? kick(t, i) : voice == 's' ? snare(t, i) : hat(t, i);
                loop.left[size_t(i)] += v;
                loop.right[size_t(i)] += voice == 'h' ? 0.8f * v : v;
            }
        }
    return loop;
}

} // namespace DrumLoopTest
