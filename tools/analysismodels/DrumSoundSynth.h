#pragma once
// Labelled synthetic sounds for the drum model: drums (kicks as pitch sweeps,
// snares as a tone plus noise, hats and cymbals as high-passed noise, toms,
// claps) and non-drums (sustained tones, chords, slow pads, steady noise), at
// 44.1 kHz, half a second each, from a fixed seed. Header-only: the model tool
// and its tests make the same sounds.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace drumsynth
{

constexpr double kRate = 44100.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr size_t kLength = 22050; ///< half a second

/** One sound, its class (1 drum, 0 not a drum) and what kind of sound it is. */
struct sSound
{
    std::vector<float> samples;
    int32_t label = 0;
    std::string kind;
};

/** Uniform draws in [lo, hi) from a 32-bit generator (the same on every platform). */
class cDraw
{
public:
    explicit cDraw(uint32_t seed) : engine(seed) {}
    double operator()(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(engine()) / 4294967296.0); }
    /** White noise in [-1, 1). */
    double noise() { return (*this)(-1.0, 1.0); }

private:
    std::mt19937 engine;
};

inline std::vector<float> blank()
{
    return std::vector<float>(kLength, 0.0f);
}

/** A sine whose frequency falls exponentially from start to end, amplitude e^(-t / decay). */
inline std::vector<float> sweep(double start, double end, double sweepTime, double decay, double level)
{
    std::vector<float> x = blank();
    double phase = 0.0;
    double glide = start - end;                  // (start - end) e^(-t / sweepTime)
    double amplitude = level;                    // level e^(-t / decay)
    const double glideStep = std::exp(-1.0 / kRate / sweepTime);
    const double decayStep = std::exp(-1.0 / kRate / decay);
    for (size_t t = 0; t < x.size(); ++t)
    {
        phase += kTwoPi * (end + glide) / kRate;
        x[t] = static_cast<float>(amplitude * std::sin(phase));
        glide *= glideStep;
        amplitude *= decayStep;
    }
    return x;
}

/** Adds noise with amplitude e^(-t / decay) from sample start, first-differenced `highPass` times. */
inline void addNoise(std::vector<float>& x, cDraw& draw, size_t start, double decay, double level, int highPass)
{
    double previous[3] = {0.0, 0.0, 0.0};
    double amplitude = level;
    const double decayStep = std::exp(-1.0 / kRate / decay);
    for (size_t t = start; t < x.size(); ++t)
    {
        double v = draw.noise();
        for (int i = 0; i < highPass; ++i)
        {
            const double d = v - previous[i];
            previous[i] = v;
            v = d * 0.5;
        }
        x[t] += static_cast<float>(amplitude * v);
        amplitude *= decayStep;
    }
}

inline sSound kick(cDraw& d)
{
    return {sweep(d(120, 220), d(40, 60), d(0.01, 0.04), d(0.08, 0.3), d(0.5, 0.9)), 1, "kick"};
}

inline sSound snare(cDraw& d)
{
    std::vector<float> x = sweep(d(170, 260), d(150, 200), 0.02, d(0.04, 0.1), d(0.3, 0.6));
    addNoise(x, d, 0, d(0.05, 0.15), d(0.3, 0.6), 1);
    return {x, 1, "snare"};
}

inline sSound hat(cDraw& d)
{
    std::vector<float> x = blank();
    addNoise(x, d, 0, d(0.015, 0.08), d(0.4, 0.8), 3);
    return {x, 1, "hat"};
}

inline sSound cymbal(cDraw& d)
{
    std::vector<float> x = blank();
    addNoise(x, d, 0, d(0.25, 0.7), d(0.3, 0.6), 2);
    return {x, 1, "cymbal"};
}

inline sSound tom(cDraw& d)
{
    const double f = d(90, 300);
    return {sweep(f * 1.3, f, 0.05, d(0.15, 0.4), d(0.4, 0.8)), 1, "tom"};
}

inline sSound clap(cDraw& d)
{
    std::vector<float> x = blank();
    const int bursts = static_cast<int>(d(3, 5));
    size_t start = 0;
    for (int i = 0; i < bursts; ++i)
    {
        std::vector<float> burst = blank();
        addNoise(burst, d, start, i + 1 == bursts ? d(0.05, 0.12) : 0.004, d(0.4, 0.7), 1);
        for (size_t t = start; t < x.size(); ++t)
            x[t] += burst[t];
        start += static_cast<size_t>(d(0.008, 0.014) * kRate);
    }
    return {x, 1, "clap"};
}

/**
 * Sum of harmonic tones at the given frequencies (each partial also detuned by the factor
 * 1 + detune when detune > 0) with an attack of attack seconds, then steady.
 */
inline std::vector<float> sustained(const std::vector<double>& frequencies, double attack, double level, int harmonics,
                                    double detune)
{
    struct sPartial
    {
        double re, im, cosStep, sinStep, gain;
    };
    std::vector<sPartial> partials;
    const double voices = static_cast<double>(frequencies.size()) * (detune > 0 ? 2.0 : 1.0);
    for (const double f : frequencies)
        for (int h = 1; h <= harmonics; ++h)
            for (const double factor : {1.0, 1.0 + detune})
            {
                if (factor != 1.0 && !(detune > 0))
                    continue;
                const double w = kTwoPi * f * h * factor / kRate;
                partials.push_back({1.0, 0.0, std::cos(w), std::sin(w), 1.0 / (h * voices)});
            }
    std::vector<float> x = blank();
    for (size_t t = 0; t < x.size(); ++t)
    {
        double v = 0.0;
        for (sPartial& p : partials)
        {
            v += p.im * p.gain; // sin of the partial's phase
            const double re = p.re * p.cosStep - p.im * p.sinStep;
            p.im = p.re * p.sinStep + p.im * p.cosStep;
            p.re = re;
        }
        x[t] = static_cast<float>(level * std::min(1.0, static_cast<double>(t) / kRate / attack) * v);
    }
    return x;
}

inline sSound tone(cDraw& d)
{
    return {sustained({d(100, 1000)}, d(0.005, 0.1), d(0.3, 0.7), static_cast<int>(d(1, 5)), 0.0), 0, "tone"};
}

inline sSound chord(cDraw& d)
{
    const double root = d(110, 440);
    return {sustained({root, root * 1.2599, root * 1.4983}, d(0.01, 0.1), d(0.3, 0.7), 3, 0.0), 0, "chord"};
}

inline sSound pad(cDraw& d)
{
    const double root = d(80, 400);
    return {sustained({root, root * 1.5}, d(0.2, 0.45), d(0.3, 0.7), 4, d(0.002, 0.006)), 0, "pad"};
}

inline sSound steadyNoise(cDraw& d)
{
    std::vector<float> x = blank();
    const double attack = d(0.005, 0.2);
    const double level = d(0.2, 0.6);
    for (size_t t = 0; t < x.size(); ++t)
        x[t] = static_cast<float>(level * std::min(1.0, static_cast<double>(t) / kRate / attack) * d.noise());
    return {x, 0, "noise"};
}

/** perKind sounds of each of the ten kinds, kinds interleaved, all from seed. */
inline std::vector<sSound> makeSounds(uint32_t seed, int perKind)
{
    cDraw d(seed);
    std::vector<sSound> sounds;
    for (int i = 0; i < perKind; ++i)
    {
        sounds.push_back(kick(d));
        sounds.push_back(snare(d));
        sounds.push_back(hat(d));
        sounds.push_back(cymbal(d));
        sounds.push_back(tom(d));
        sounds.push_back(clap(d));
        sounds.push_back(tone(d));
        sounds.push_back(chord(d));
        sounds.push_back(pad(d));
        sounds.push_back(steadyNoise(d));
    }
    return sounds;
}

} // namespace drumsynth
