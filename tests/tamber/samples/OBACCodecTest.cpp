/*
 * Checks, mostly down to the last bit, the decoder that turns one block of mid and side codes into
 * 64 left and 64 right samples. Blocks are either spelled out as bytes and filled up by padded or
 * built by packBlock, and then go through decode, which also records how far the decoder moved.
 * Expected values are worked by hand, taken from closed forms for the two tables, or computed by
 * referenceChannel, a plain second implementation. Codec 0 is silent, 1 to 3 code samples
 * directly, 4 to 6 sum the codes once and 7 to 9 twice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tamber/samples/OBACCodec.h"
#include "utilities/OrboThreads.h"
#include "OBACTestFiles.h"

namespace
{
// Both buffers start at -99, so a sample the decoder skipped stands out and a refused block can be
// shown to have written nothing.
struct cDecoded
{
    std::vector<float> left = std::vector<float>(64, -99.0f);
    std::vector<float> right = std::vector<float>(64, -99.0f);
    ptrdiff_t consumed = 0;
};

cDecoded decode(const std::vector<uint8_t>& bytes, int midCodec, int sideCodec)
{
    cDecoded out;
    const uint8_t* next = decodeOBACBlock(bytes.data(), midCodec, sideCodec, out.left.data(), out.right.data());
    // A null return becomes -1, the value getOBACBlockSize also gives for undefined codecs; it has
    // to be tested before the pointers are subtracted.
    out.consumed = next == nullptr ? -1 : next - bytes.data();
    return out;
}

// A block's bytes followed by zeros up to its full size.
std::vector<uint8_t> padded(std::vector<uint8_t> bytes, int midCodec, int sideCodec)
{
    // Both codecs must be defined, since a size of -1 would become a huge size_t. The zeros added
    // are code 0, the lowest level and not silence.
    bytes.resize(static_cast<size_t>(getOBACBlockSize(midCodec, sideCodec)), 0);
    return bytes;
}

// Compares bit patterns, because == would accept -0.0 for +0.0.
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One channel as the format describes it, frame by frame in single precision.
std::vector<float> referenceChannel(int codec, const OBACTest::cChannelCodes& channel)
{
    std::vector<float> y(64, 0.0f);
    if (codec == 0)
        return y;
    const int bits = OBACTest::bitsOf(codec);
    // With 4 bits the step is 1/16 and the bias -7.5, so at gain 1 and offset 0 code 15 gives 7.5
    // / 16 = 0.46875 and code 0 gives -0.46875.
    const float step = 1.0f / float(1 << bits);
    const float bias = -float((1 << bits) - 1) / 2.0f;
    const float scale = getOBACGainTable()[channel.gainIndex] * step;
    const float offset = getOBACOffsetTable()[channel.offsetIndex];
    // For the summing codecs the offset is the value before the first frame and enters once; the
    // direct codecs add it to each frame.
    float previous = offset;
    float slope = 0.0f;
    for (int k = 0; k < 64; ++k)
    {
        // The volatile stores round each step to single precision and keep the multiplication from
        // being fused with the next addition, which could change the last bit.
        volatile float sum = float(channel.codes[static_cast<size_t>(k)]) + bias;
        volatile float d = sum * scale;
        if (codec <= 3)
            y[static_cast<size_t>(k)] = d + offset;
        else if (codec <= 6)
            y[static_cast<size_t>(k)] = previous = previous + d;
        else
        {
            slope = slope + d;
            y[static_cast<size_t>(k)] = previous = previous + slope;
        }
    }
    return y;
}
} // namespace

TEST(OBACCodecTest, WorkedExample)
{
    struct cCase
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int mid;
        int side;
        std::vector<float> left;
        std::vector<float> right;
    };
    // Header bytes 0x1E and 0x00 pick gain entry 30, which is 1.0, and offset entry 0, which is
    // zero. Codes 15, 0, 8, 7 become 0.46875, -0.46875, 0.03125, -0.03125, and summing them twice
    // gives 0.46875, 0.46875, 0.5, 0.5. In stereo both headers come first, then the codes
    // alternate by groups of four frames, two mid bytes before two side bytes. Side code 8 is
    // 0.03125, so frame 0 is 0.46875 plus that on the left and minus that on the right.
    const std::vector<cCase> cases = {
        {"direct", {0x1E, 0x00, 0xF0, 0x87}, 1, 0, {0.46875f, -0.46875f, 0.03125f, -0.03125f},
         {0.46875f, -0.46875f, 0.03125f, -0.03125f}},
        {"first order", {0x1E, 0x00, 0xF0, 0x87}, 4, 0, {0.46875f, 0.0f, 0.03125f, 0.0f}, {0.46875f, 0.0f, 0.03125f, 0.0f}},
        {"second order", {0x1E, 0x00, 0xF0, 0x87}, 7, 0, {0.46875f, 0.46875f, 0.5f, 0.5f}, {0.46875f, 0.46875f, 0.5f, 0.5f}},
        {"stereo", {0x1E, 0x00, 0x1E, 0x00, 0xF0, 0x87, 0x88, 0x88}, 1, 1, {0.5f, -0.4375f, 0.0625f, 0.0f},
         {0.4375f, -0.5f, 0.0f, -0.0625f}},
    };
    for (const cCase& c : cases)
    {
        const cDecoded out = decode(padded(c.bytes, c.mid, c.side), c.mid, c.side);
        for (size_t k = 0; k < 4; ++k)
        {
            EXPECT_TRUE(sameBits(c.left[k], out.left[k])) << c.name << " left " << k << ": " << out.left[k];
            EXPECT_TRUE(sameBits(c.right[k], out.right[k])) << c.name << " right " << k << ": " << out.right[k];
        }
    }
}

TEST(OBACCodecTest, TablesAgainstTheirRules)
{
    const float* gain = getOBACGainTable();
    const float* offset = getOBACOffsetTable();
    struct cEntry
    {
        int index;
        float value;
        double tolerance; // 0: exact
    };
    for (const cEntry& e : {cEntry{0, 8.0f, 0}, cEntry{10, 4.0f, 0}, cEntry{20, 2.0f, 0}, cEntry{30, 1.0f, 0},
                            cEntry{40, 0.5f, 0}, cEntry{100, 0.0078125f, 0}, cEntry{1, 7.4642644f, 1e-6},
                            cEntry{255, 1.6858739e-7f, 1e-14}})
        if (e.tolerance == 0)
            EXPECT_EQ(e.value, gain[e.index]) << "gain " << e.index;
        else
            EXPECT_NEAR(e.value, gain[e.index], e.tolerance) << "gain " << e.index;
    // Entries mirror around 128, so 64 and 192 differ only in sign, while 127 pairs with 129 and
    // is not the negative of 128. Entry 255 is 1 because 127 / 7.9375 = 16 and 2^16 / 65536 = 1.
    for (const cEntry& e : {cEntry{1, -1.0f, 0}, cEntry{255, 1.0f, 0}, cEntry{128, 1.52587890625e-5f, 0},
                            cEntry{127, -1.6651184e-5f, 1e-12}, cEntry{192, 0.0040805861f, 1e-9},
                            cEntry{64, -0.0040805861f, 1e-9}})
        if (e.tolerance == 0)
            EXPECT_EQ(e.value, offset[e.index]) << "offset " << e.index;
        else
            EXPECT_NEAR(e.value, offset[e.index], e.tolerance) << "offset " << e.index;
    // Entry 0 stands outside the exponential rule, which would give about -1.09, so the loop below
    // starts at 1.
    EXPECT_TRUE(sameBits(0.0f, offset[0])) << "offset 0 is exactly +0.0";

    // Every entry against the closed form in double, rounded to single (the
    // gain through a single-precision division of 1 by the rounded power).
    for (int i = 1; i < 256; ++i)
    {
        const float power = static_cast<float>(std::exp2((i - 30) / 10.0));
        EXPECT_EQ(1.0f / power, gain[i]) << "gain " << i;
        const double expected = i < 128 ? -std::exp2((128 - i) / 7.9375) / 65536.0 : std::exp2((i - 128) / 7.9375) / 65536.0;
        EXPECT_EQ(static_cast<float>(expected), offset[i]) << "offset " << i;
    }
}

TEST(OBACCodecTest, SixBitCodesArePackedMostSignificantFirst)
{
    // Codes 0, 63, 21, 42 as 000000 111111 010101 101010: 0x03 0xF5 0x6A.
    const cDecoded out = decode(padded({0x1E, 0x00, 0x03, 0xF5, 0x6A}, 2, 0), 2, 0);
    const float expected[4] = {-31.5f / 64.0f, 31.5f / 64.0f, -10.5f / 64.0f, 10.5f / 64.0f};
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(expected[k], out.left[k]) << k;
    // Later groups hold code 0.
    EXPECT_EQ(-31.5f / 64.0f, out.left[4]);
    EXPECT_EQ(50, out.consumed);
}

TEST(OBACCodecTest, BlockStridesAndUndefinedCodecs)
{
    struct cCase
    {
        int mid;
        int side;
        int size;
    };
    // A coded channel takes 2 header bytes plus 8 bytes per bit of code width: 34, 50 or 66 for 4,
    // 6 or 8 bits. Codecs 3 and 7 together make 66 + 34 = 100, and codec 0 adds nothing.
    for (const cCase& c : {cCase{1, 0, 34}, cCase{0, 4, 34}, cCase{2, 0, 50}, cCase{3, 3, 132}, cCase{9, 6, 132},
                           cCase{3, 7, 100}, cCase{0, 0, 0}})
    {
        EXPECT_EQ(c.size, getOBACBlockSize(c.mid, c.side)) << c.mid << "/" << c.side;
        const std::vector<uint8_t> bytes(200, 0x5A);
        EXPECT_EQ(c.size, decode(bytes, c.mid, c.side).consumed) << c.mid << "/" << c.side;
    }
    const cDecoded silent = decode(std::vector<uint8_t>(4, 0xFF), 0, 0);
    EXPECT_EQ(std::vector<float>(64, 0.0f), silent.left);
    EXPECT_EQ(std::vector<float>(64, 0.0f), silent.right);

    // One undefined codec on either side refuses the whole block, and must do so before the first
    // sample is written.
    for (const auto& pair : {std::pair<int, int>{10, 0}, {0, 10}, {-1, 1}, {255, 255}})
    {
        EXPECT_EQ(-1, getOBACBlockSize(pair.first, pair.second));
        const cDecoded refused = decode(std::vector<uint8_t>(200, 0), pair.first, pair.second);
        EXPECT_EQ(-1, refused.consumed);
        EXPECT_EQ(std::vector<float>(64, -99.0f), refused.left) << "nothing written";
    }
}

TEST(OBACCodecTest, EveryCodecPairMatchesTheFrameByFrameRules)
{
    std::mt19937 random(7);
    for (int mid = 0; mid <= 9; ++mid)
        for (int side = 0; side <= 9; ++side)
        {
            if (mid == 0 && side == 0)
                continue;
            OBACTest::cChannelCodes midCodes, sideCodes;
            for (auto* channel : {&midCodes, &sideCodes})
            {
                channel->gainIndex = static_cast<uint8_t>(random() % 256);
                channel->offsetIndex = static_cast<uint8_t>(random() % 256);
            }
            for (int k = 0; k < 64; ++k)
            {
                midCodes.codes[static_cast<size_t>(k)] = mid == 0 ? 0 : int(random() % (1u << OBACTest::bitsOf(mid)));
                sideCodes.codes[static_cast<size_t>(k)] = side == 0 ? 0 : int(random() % (1u << OBACTest::bitsOf(side)));
            }
            const std::vector<uint8_t> bytes = OBACTest::packBlock(mid, midCodes, side, sideCodes);
            const std::vector<float> m = referenceChannel(mid, midCodes);
            const std::vector<float> s = referenceChannel(side, sideCodes);
            cDecoded out = decode(bytes, mid, side);
            cDecoded guarded;
            {
                // The guard covers this second decode only. The smallest scale, about 1.69e-7 /
                // 256 = 6.6e-10, lies far above the denormal range of single precision, so both
                // decodes must agree.
                cScopedDenormalsOff guard;
                guarded = decode(bytes, mid, side);
            }
            ASSERT_EQ(static_cast<ptrdiff_t>(bytes.size()), out.consumed);
            for (size_t k = 0; k < 64; ++k)
            {
                ASSERT_TRUE(sameBits(m[k] + s[k], out.left[k])) << mid << "/" << side << " left " << k;
                ASSERT_TRUE(sameBits(m[k] - s[k], out.right[k])) << mid << "/" << side << " right " << k;
                ASSERT_TRUE(sameBits(out.left[k], guarded.left[k])) << "under the denormals guard";
                ASSERT_TRUE(sameBits(out.right[k], guarded.right[k])) << "under the denormals guard";
            }
            // Compared by value: where s is +0.0 the right sample is 0 - 0 = +0.0, while -s is
            // -0.0.
            if (mid == 0)
                for (size_t k = 0; k < 64; ++k)
                {
                    EXPECT_EQ(s[k], out.left[k]);
                    EXPECT_EQ(-s[k], out.right[k]);
                }
            if (side == 0)
            {
                EXPECT_EQ(out.left, out.right);
            }
        }
}

// The bias ends in one half, so no code lands on zero: with 4 bits, codes 7 and 8 give -0.5 and
// 0.5 before scaling. Gain entries 0 and 255 are the ends of the table.
TEST(OBACCodecTest, DirectChannelAtOffsetZeroIsNeverZero)
{
    for (int codec : {1, 2, 3})
        for (int gainIndex : {0, 30, 255})
        {
            OBACTest::cChannelCodes channel;
            channel.gainIndex = static_cast<uint8_t>(gainIndex);
            const int levels = 1 << OBACTest::bitsOf(codec);
            // A block holds 64 codes, so the 8-bit codec needs four blocks to show all 256, while
            // one block repeats the 4-bit codec's 16 codes four times.
            for (int first = 0; first < levels; first += 64)
            {
                for (int k = 0; k < 64; ++k)
                    channel.codes[static_cast<size_t>(k)] = (first + k) % levels;
                const cDecoded out = decode(OBACTest::packBlock(codec, channel, 0, {}), codec, 0);
                for (size_t k = 0; k < 64; ++k)
                    ASSERT_NE(0.0f, out.left[k]) << "codec " << codec << " code " << channel.codes[k];
            }
        }
}
