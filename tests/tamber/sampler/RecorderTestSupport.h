#pragma once
// What the recorder blocks' tests share: a check that a WAV image is what a
// 24-bit stereo file must be, read back by our WAV reader and by sox, with
// its samples compared to the floats it was made from (rounded to nearest), and an
// independent 24-bit conversion to compare the blocks' bytes with.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utilities/OrboAudioFiles.h"

namespace RecorderTest
{

/** The 24-bit value of x at gain 1: the nearest multiple of 2^-23 (halves away from 0), within the 24-bit range. */
inline int32_t expected24(float x)
{
    const double magnitude = std::floor(std::fabs(static_cast<double>(x)) * 8388608.0 + 0.5);
    const double v = x < 0.0f ? -magnitude : magnitude;
    return static_cast<int32_t>(std::fmin(std::fmax(v, -8388608.0), 8388607.0));
}

/** x as the nearest value a 24-bit file can hold: −1 … 1 − 2^-23. */
inline double in24BitRange(float x)
{
    return std::clamp(static_cast<double>(x), -1.0, 8388607.0 / 8388608.0);
}

/** The signed 24-bit sample s (0-based, interleaved) of an image's data area. */
inline int32_t sample24(const uint8_t* image, int64_t s)
{
    const uint8_t* p = image + 44 + 3 * s;
    int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    return (v & 0x800000) ? v - 0x1000000 : v;
}

/** A little-endian field of the header. */
inline uint32_t field(const uint8_t* image, int offset, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | image[offset + i];
    return v;
}

/** A byte source over memory for our WAV reader. */
class cMemoryBytes final : public OrboAudioFiles::ByteReader
{
public:
    explicit cMemoryBytes(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
    void read(uint32_t offset, uint32_t count, void* destination) override
    {
        if (static_cast<uint64_t>(offset) + count > bytes.size())
            throw OrboAudioFiles::Exception("read past the end");
        std::memcpy(destination, bytes.data() + offset, count);
    }
    std::vector<uint8_t> bytes;
};

/** Output of a shell command. */
inline std::string runCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

/**
 * Checks that image (byteSize bytes) is a 24-bit stereo WAV at rate holding
 * interleaved (left, right) frames equal to expected rounded to nearest
 * (within half an LSB, full scale clipped to the format's range), through
 * our reader and through sox when sox is installed.
 */
inline void checkWavImage(const uint8_t* image, uint32_t byteSize, int32_t rate, const std::vector<float>& expected)
{
    ASSERT_NE(image, nullptr);
    const size_t frames = expected.size() / 2;
    ASSERT_EQ(byteSize, 44u + 6u * frames);
    EXPECT_EQ(std::memcmp(image, "RIFF", 4), 0);
    EXPECT_EQ(field(image, 4, 4), byteSize - 8u);
    EXPECT_EQ(field(image, 20, 2), 1u) << "integer PCM";
    EXPECT_EQ(field(image, 22, 2), 2u);
    EXPECT_EQ(field(image, 24, 4), static_cast<uint32_t>(rate));
    EXPECT_EQ(field(image, 28, 4), static_cast<uint32_t>(rate) * 6u);
    EXPECT_EQ(field(image, 32, 2), 6u) << "block align";
    EXPECT_EQ(field(image, 34, 2), 24u);
    EXPECT_EQ(field(image, 40, 4), 6u * frames);

    // Our reader.
    cMemoryBytes bytes(std::vector<uint8_t>(image, image + byteSize));
    OrboAudioFiles::WAVReader reader(&bytes);
    EXPECT_EQ(reader.getNumChannels(), 2);
    EXPECT_EQ(reader.getBitsPerSample(), 24);
    EXPECT_FALSE(reader.isFloat());
    EXPECT_EQ(reader.getSampleRate(), static_cast<double>(rate));
    ASSERT_EQ(reader.getLengthInFrames(), static_cast<int>(frames));
    if (frames > 0)
    {
        std::vector<float> decoded(expected.size());
        reader.readInterleaved(0, static_cast<int>(frames), decoded.data());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(decoded[i], in24BitRange(expected[i]), 0.5 / 8388608.0) << "sample " << i << " (our reader)";
    }

    // sox, from a file.
    if (runCommand("command -v soxi").empty())
        GTEST_SKIP() << "sox is not installed";
    char path[] = "/tmp/recorderXXXXXX.wav";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image, byteSize), static_cast<ssize_t>(byteSize));
    close(fd);
    const std::string file(path);
    EXPECT_EQ(runCommand("soxi -c " + file), "2\n");
    EXPECT_EQ(runCommand("soxi -b " + file), "24\n");
    EXPECT_EQ(runCommand("soxi -r " + file), std::to_string(rate) + "\n");
    EXPECT_EQ(runCommand("soxi -s " + file), std::to_string(frames) + "\n");
    if (frames > 0)
    {
        // Signed 32-bit raw output: each 24-bit sample shifted up by 8 bits.
        const std::string raw =
            runCommand("sox " + file + " -t raw -e signed-integer -b 32 -L - 2>/dev/null");
        ASSERT_EQ(raw.size(), expected.size() * 4);
        for (size_t i = 0; i < expected.size(); ++i)
        {
            int32_t v = 0;
            std::memcpy(&v, raw.data() + 4 * i, 4);
            const double value = static_cast<double>(v) / 2147483648.0;
            ASSERT_NEAR(value, in24BitRange(expected[i]), 0.5 / 8388608.0) << "sample " << i << " (sox)";
        }
    }
    unlink(path);
}

} // namespace RecorderTest
