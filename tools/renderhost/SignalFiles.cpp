#include "SignalFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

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
