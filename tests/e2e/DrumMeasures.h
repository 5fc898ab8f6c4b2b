#pragma once
// Measures of drum signals shared by the end-to-end tests.

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace DrumMeasures
{

// Peak over RMS in the first `window` seconds after each hit of a signal with one hit every
// 0.5 s (the first hit left out: detectors settle on it), `offset` samples late, averaged.
inline double kickCrestFactor(const juce::AudioBuffer<float>& signal, int offset, double sampleRate, double window)
{
    const int period = int(sampleRate / 2.0);
    const int length = int(window * sampleRate);
    double sum = 0.0;
    int hits = 0;
    for (int start = period + offset; start + length <= signal.getNumSamples(); start += period)
    {
        double peak = 0.0, squares = 0.0;
        for (int i = 0; i < length; ++i)
        {
            const double v = signal.getSample(0, start + i);
            peak = std::max(peak, std::abs(v));
            squares += v * v;
        }
        sum += peak / std::sqrt(squares / length);
        ++hits;
    }
    return hits > 0 ? sum / hits : 0.0;
}

// How many samples of two signals differ (bit for bit); -1 when their shapes differ.
inline int differingSamples(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return -1;
    int count = 0;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            count += a.getSample(c, i) != b.getSample(c, i);
    return count;
}

} // namespace DrumMeasures
