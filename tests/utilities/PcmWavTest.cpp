// Float samples to 16- and 24-bit PCM and the plain PCM header, checked by
// reading the bytes back with our WAV reader: exact values come back bit for
// bit, everything else lands on the nearest step, full scale clips.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "WAVTestFiles.h"
#include "utilities/OrboAudioFiles.h"
#include "utilities/PcmWav.h"

namespace
{
/** A mono file of values at bits, written with the header and sample stores, read back as integers. */
std::vector<int32_t> roundTrip(const std::vector<float>& values, int32_t bits)
{
    const auto dataBytes = static_cast<uint32_t>(values.size() * static_cast<size_t>(bits / 8));
    std::vector<uint8_t> file(PcmWav::kHeaderBytes + dataBytes);
    PcmWav::writeHeader(file.data(), 1, 48000, bits, 0);
    PcmWav::setDataSize(file.data(), dataBytes);
    for (size_t i = 0; i < values.size(); ++i)
        PcmWav::storeSample(file.data() + PcmWav::kHeaderBytes + i * static_cast<size_t>(bits / 8),
                            PcmWav::floatToPcm(values[i], bits), bits);
    WAVTest::cMemoryByteReader bytes(file);
    OrboAudioFiles::WAVReader reader(&bytes);
    EXPECT_EQ(reader.getBitsPerSample(), bits);
    EXPECT_EQ(reader.getNumChannels(), 1);
    EXPECT_EQ(reader.getSampleRate(), 48000.0);
    std::vector<int32_t> read(values.size());
    EXPECT_EQ(reader.getLengthInFrames(), static_cast<int>(values.size()));
    if (!values.empty())
        reader.readInterleavedInt(0, static_cast<int>(values.size()), read.data());
    return read;
}
} // namespace

TEST(PcmWavTest, EveryValueExactInTheFormatComesBackBitForBit)
{
    for (const int32_t bits : {16, 24})
    {
        const int32_t full = 1 << (bits - 1);
        std::vector<float> values;
        std::vector<int32_t> ks;
        // Every 16-bit step; for 24 bits every 97th step and both ends.
        const int32_t stride = bits == 16 ? 1 : 97;
        for (int64_t k = -full; k < full; k += stride)
            ks.push_back(static_cast<int32_t>(k));
        ks.push_back(full - 1);
        for (int32_t k : ks)
            values.push_back(static_cast<float>(std::ldexp(static_cast<double>(k), -(bits - 1))));
        const std::vector<int32_t> read = roundTrip(values, bits);
        for (size_t i = 0; i < ks.size(); ++i)
            ASSERT_EQ(read[i], ks[i]) << bits << " bits, k " << ks[i];
    }
}

TEST(PcmWavTest, OtherValuesRoundToNearestAndFullScaleClips)
{
    const float step24 = 1.0f / 8388608.0f;
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float x;
        int32_t bits;
        int32_t expected;
    };
    const Case cases[] = {
        {0.49f * step24, 24, 0},         {0.5f * step24, 24, 1},           {-0.5f * step24, 24, -1},
        {-0.49f * step24, 24, 0},        {2.5f * step24, 24, 3},           {-2.5f * step24, 24, -3},
        {1.0f, 24, 8388607},             {-1.0f, 24, -8388608},            {1.5f, 24, 8388607},
        {-7.0f, 24, -8388608},           {inf, 24, 8388607},               {-inf, 24, -8388608},
        {std::nanf(""), 24, 0},          {1.0f, 16, 32767},                {-1.0f, 16, -32768},
        {0.5f / 32768.0f, 16, 1},        {-1.5f / 32768.0f, 16, -2},       {0.999999f, 16, 32767},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(PcmWav::floatToPcm(c.x, c.bits), c.expected) << c.x << " at " << c.bits << " bits";
        EXPECT_EQ(roundTrip({c.x}, c.bits)[0], c.expected) << c.x << " at " << c.bits << " bits (file)";
    }
}
