#pragma once
// The files a sample analysis reads, made in code for tests: a map model blob
// of one layer, a drum-factor network that rates every sound alike, and WAV
// files of 16-bit samples.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../utilities/WAVTestFiles.h"

namespace AnalysisModelFiles
{
inline void putFloat(std::vector<uint8_t>& out, float value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

inline void putInt(std::vector<uint8_t>& out, int32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
}

/** A map model blob of one layer over inputs: weights output by output, one bias per output, of layer type type. */
inline std::string layerBlob(int32_t inputs, const std::vector<float>& weights, const std::vector<float>& biases,
                             int32_t type = 0)
{
    std::vector<uint8_t> out;
    putInt(out, inputs);
    putInt(out, 1);
    putInt(out, static_cast<int32_t>(biases.size()));
    putInt(out, type);
    for (float w : weights)
        putFloat(out, w);
    for (float b : biases)
        putFloat(out, b);
    return std::string(out.begin(), out.end());
}

/** A valid drum-factor network whose weights are all zero: every sound gets druminess 0.5. */
inline const char* const kDrumModel = "2\n5\n2\nsoftmax\n"
                                      "0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n"
                                      "0x0p+0\n0x0p+0\n0x0p+0\n";

/** A WAV file of interleaved 16-bit samples. */
inline std::string wavText(int channels, int rate, const std::vector<int16_t>& interleaved)
{
    WAVTest::cFormat format;
    format.channels = static_cast<uint16_t>(channels);
    format.rate = rate;
    const std::vector<uint8_t> bytes = WAVTest::wav(format, WAVTest::samples16(interleaved));
    return std::string(bytes.begin(), bytes.end());
}
} // namespace AnalysisModelFiles
