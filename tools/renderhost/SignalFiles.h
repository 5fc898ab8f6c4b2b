#pragma once
// Audio in and out of the render host: WAV files and generated test signals.

#include <juce_audio_basics/juce_audio_basics.h>

#include <string>

namespace RenderHost
{

/** Reads a WAV file into `buffer` and its rate into `sampleRate`; false with `error` set on failure. */
bool readWav(const std::string& path, juce::AudioBuffer<float>& buffer, double& sampleRate, std::string& error);
/** Writes `buffer` as a 32-bit float WAV file; false with `error` set on failure. */
bool writeWav(const std::string& path, const juce::AudioBuffer<float>& buffer, double sampleRate, std::string& error);

/** Makes a test signal: "sine" (1 kHz, -6 dBFS), "impulse" (one full-scale sample every 0.25 s),
    "noise" (uniform, -12 dBFS peak, fixed seed), "silence", "drumloop" (a synthesised one-bar
    loop at 120 bpm: kick, snare and hi-hats, looped to the length asked) or "kicks" (the loop's
    kick alone, one hit every 0.5 s, at half its level). False for an unknown kind. */
bool makeSignal(const std::string& kind, int channels, int frames, double sampleRate, juce::AudioBuffer<float>& buffer);

} // namespace RenderHost
