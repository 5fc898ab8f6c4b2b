#include "SignalFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace RenderHost
{

bool readWav(const std::string& path, juce::AudioBuffer<float>& buffer, double& sampleRate, std::string& error)
{
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
    {
        error = "not a readable WAV file: " + file.getFullPathName().toStdString();
        return false;
    }
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
    {
        error = "WAV file too long: " + file.getFullPathName().toStdString();
        return false;
    }
    buffer.setSize(int(reader->numChannels), int(reader->lengthInSamples));
    reader->read(&buffer, 0, int(reader->lengthInSamples), 0, true, true);
    sampleRate = reader->sampleRate;
    return true;
}

bool writeWav(const std::string& path, const juce::AudioBuffer<float>& buffer, double sampleRate, std::string& error)
{
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        error = "cannot write " + file.getFullPathName().toStdString();
        return false;
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, unsigned(buffer.getNumChannels()), 32, {}, 0));
    if (writer == nullptr)
    {
        error = "cannot write a WAV file with these settings: " + file.getFullPathName().toStdString();
        return false;
    }
    stream.release(); // the writer owns the stream now
    if (!writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()))
    {
        error = "write failed: " + file.getFullPathName().toStdString();
        return false;
    }
    return true;
}

namespace
{

constexpr double kTwoPi = 2.0 * juce::MathConstants<double>::pi;

// White noise in -1..1 as a pure function of the sample index, so every voice can
// take its own stream without state.
float noiseAt(int64_t index, uint32_t stream)
{
    uint32_t x = uint32_t(index) * 0x9E3779B1u ^ (stream * 0x85EBCA77u) ^ uint32_t(uint64_t(index) >> 32);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return float(x) * (2.0f / 4294967296.0f) - 1.0f;
}

// Kick: a sine falling from 110 Hz to 50 Hz over about 40 ms with a 180 ms decay,
// and a 3 ms noise click on top. t is seconds since the hit.
float kickVoice(double t, int64_t index)
{
    constexpr double low = 50.0, high = 110.0, sweep = 0.04;
    const double phase = kTwoPi * (low * t + (high - low) * sweep * (1.0 - std::exp(-t / sweep)));
    const double body = std::exp(-t / 0.18) * std::sin(phase);
    const double click = t < 0.003 ? 0.3 * (1.0 - t / 0.003) * noiseAt(index, 1) : 0.0;
    return float(0.8 * body + click);
}

// Snare: a 185 Hz tone decaying in 60 ms and a brighter noise decaying in 120 ms.
float snareVoice(double t, int64_t index)
{
    const double tone = std::exp(-t / 0.06) * std::sin(kTwoPi * 185.0 * t);
    const double rattle = std::exp(-t / 0.12) * 0.5 * (noiseAt(index, 2) - noiseAt(index - 1, 2));
    return float(0.35 * tone + 0.45 * rattle);
}

// Closed hi-hat: noise through a second difference (only the top octaves), decaying in 30 ms.
float hatVoice(double t, int64_t index)
{
    const double hiss = 0.25 * (noiseAt(index, 3) - 2.0 * noiseAt(index - 1, 3) + noiseAt(index - 2, 3));
    return float(0.3 * std::exp(-t / 0.03) * hiss);
}

// The sum of a voice over its hits at `steps` (of 16 per bar, each `stepSeconds` long) that
// sounded less than a second before `time`, so a new hit never cuts the previous one off.
template <typename tVoice>
float sumOfHits(double time, int64_t index, double stepSeconds, const std::vector<int>& steps, tVoice voice)
{
    const double barSeconds = 16.0 * stepSeconds;
    const double bar = std::floor(time / barSeconds);
    float sum = 0.0f;
    for (double b = bar - 1.0; b <= bar; b += 1.0)
        for (const int step : steps)
        {
            const double t = time - (b * barSeconds + step * stepSeconds);
            if (t >= 0.0 && t < 1.0)
                sum += voice(t, index);
        }
    return sum;
}

// One bar at 120 bpm in sixteenths, looped: kick on 1, 3 and the "and" of 3, snare on 2
// and 4, hats on every eighth (a little right of centre).
void makeDrumLoop(juce::AudioBuffer<float>& buffer, double sampleRate)
{
    const double step = 0.125;
    const std::vector<int> kicks = {0, 8, 10}, snares = {4, 12}, hats = {0, 2, 4, 6, 8, 10, 12, 14};
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const double time = i / sampleRate;
        const float centre = sumOfHits(time, i, step, kicks, kickVoice) + sumOfHits(time, i, step, snares, snareVoice);
        const float hat = sumOfHits(time, i, step, hats, hatVoice);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            const float hatGain = buffer.getNumChannels() == 2 && c == 0 ? 0.8f : 1.0f;
            buffer.setSample(c, i, 0.7f * (centre + hatGain * hat));
        }
    }
}

} // namespace

bool makeSignal(const std::string& kind, int channels, int frames, double sampleRate, juce::AudioBuffer<float>& buffer)
{
    buffer.setSize(channels, frames);
    buffer.clear();
    if (kind == "silence")
        return true;
    if (kind == "sine")
    {
        for (int i = 0; i < frames; ++i)
        {
            const float v = 0.5f * float(std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * i / sampleRate));
            for (int c = 0; c < channels; ++c)
                buffer.setSample(c, i, v);
        }
        return true;
    }
    if (kind == "impulse")
    {
        const int period = std::max(1, int(sampleRate / 4.0));
        for (int i = 0; i < frames; i += period)
            for (int c = 0; c < channels; ++c)
                buffer.setSample(c, i, 1.0f);
        return true;
    }
    if (kind == "drumloop")
    {
        makeDrumLoop(buffer, sampleRate);
        return true;
    }
    if (kind == "kicks")
    {
        const int period = std::max(1, int(sampleRate / 2.0));
        for (int i = 0; i < frames; ++i)
        {
            const float v = 0.5f * kickVoice(double(i % period) / sampleRate, i);
            for (int c = 0; c < channels; ++c)
                buffer.setSample(c, i, v);
        }
        return true;
    }
    if (kind == "noise")
    {
        juce::Random random(12345);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample(c, i, 0.25f * (2.0f * random.nextFloat() - 1.0f));
        return true;
    }
    return false;
}

} // namespace RenderHost
