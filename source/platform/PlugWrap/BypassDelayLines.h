#pragma once
// While the host bypasses the plug-in, its output is the input delayed by the
// latency the host was told, so switching bypass never shifts the audio. The
// lines are fed on every processed block too, so they are current whenever
// bypass begins.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/dsp/FixedDelayLine.h"

namespace PlugWrap
{

class cBypassDelayLines
{
public:
    /** One line per input channel, each latencySamples long (and cleared), unless rate and count are unchanged. */
    void prepare(int32_t numInputs, int32_t latencySamples, bool sampleRateChanged);
    /** Pushes the first numSamples samples of each input channel into its line. */
    void feed(std::span<float* const> inputs, int32_t numSamples) noexcept;
    /** Replaces channels 0..numOutputs-1 by the delayed input (output c plays line c modulo the inputs); zeroes the rest. */
    void playBypassed(std::span<float* const> channels, int32_t numOutputs, int32_t numSamples) noexcept;

    /** Number of lines (the input channel count of the last re-sizing prepare). */
    int32_t getNumLines() const noexcept { return static_cast<int32_t>(lines.size()); }
    /** The delay in samples. */
    int32_t getLatency() const noexcept { return latency; }
    /** Exchanges lines and delay with other (no allocation: lines made elsewhere take over on the audio thread). */
    void swap(cBypassDelayLines& other) noexcept
    {
        lines.swap(other.lines);
        std::swap(latency, other.latency);
    }

private:
    std::vector<cFixedDelayLineBase<float>> lines;
    int32_t latency = 0;
};

} // namespace PlugWrap
