#include <gtest/gtest.h>

#include <cstdint>

#include "imaging/SpanChoosers.h"

namespace
{
constexpr uint32_t kColourSentinel = 0xDEADBEEF;
constexpr uint32_t kAlphaSentinel = 0x77;
constexpr uint32_t kTint = 0x204060;

/** What a blit chooser call must leave: the table index and both registers. */
struct Choice
{
    int index;
    uint32_t colour, alpha;
};
} // namespace

// Every mode from -1 to 13, at alpha 255 and below, with and without a tint, from
// plain and alpha-aware sources. The expected values are the mode table written out.
TEST(SpanChoosersTest, BlitChooserFollowsTheModeTable)
{
    // Index by mode at alpha 255 and below 255 for modes other than 0.
    const int fullIndex[15] = {0, -1, 0, 2, 4, 6, 10, 0, 0, 0, 0, 11, 8, 0, 0};
    const int partIndex[15] = {0, -1, 1, 3, 5, 7, 10, 0, 0, 0, 0, 11, 9, 1, 0};
    for (int32_t mode = -1; mode <= 13; ++mode)
        for (const int32_t alpha : {255, 100, 0x1FF, 0x164}) // only the low 8 bits count: 0x1FF is 255, 0x164 is 100
            for (const uint32_t tint : {kNoTint, kTint})
                for (const bool aware : {false, true})
                {
                    const uint32_t a = uint32_t(alpha) & 0xFF;
                    const bool full = a == 255;
                    Choice expected{};
                    if (mode == 0 && tint != kNoTint)
                        expected = {11, tint, full ? 255u : a}; // tints with the tint
                    else if (mode == 0)
                        expected = {aware ? (full ? 8 : 9) : (full ? 0 : 1), kColourSentinel,
                                    full ? kAlphaSentinel : a};
                    else if (mode == 5)
                        expected = {10, a << 24 | (tint & 0xFFFFFF), full ? kAlphaSentinel : a};
                    else if (mode == 10)
                        expected = {11, kColourSentinel, full ? 255u : a};
                    else
                        expected = {(full ? fullIndex : partIndex)[mode + 1], kColourSentinel,
                                    full ? kAlphaSentinel : a};

                    sdImage source;
                    source.fFlags = aware ? uint32_t(kImageAlphaAware) : 0u;
                    sdImage target;
                    target.fColour = kColourSentinel;
                    target.fAlpha = kAlphaSentinel;
                    const int index = sdChooseBlitIndex(target, source, mode, alpha, tint);
                    const std::string what = "mode " + std::to_string(mode) + " alpha " + std::to_string(alpha)
                                             + (tint == kNoTint ? " untinted" : " tinted")
                                             + (aware ? " alpha-aware" : " plain");
                    EXPECT_EQ(expected.index, index) << what;
                    EXPECT_EQ(expected.colour, target.fColour) << what;
                    EXPECT_EQ(expected.alpha, target.fAlpha) << what;

                    // The row and scaled choosers take the same index from their tables.
                    sdImage again;
                    again.fColour = kColourSentinel;
                    again.fAlpha = kAlphaSentinel;
                    EXPECT_EQ(sdRowSpans[expected.index], sdChooseBlitSpan(again, source, mode, alpha, tint)) << what;
                    EXPECT_EQ(sdScaledSpans[expected.index], sdChooseScaledBlitSpan(again, source, mode, alpha, tint))
                        << what;
                }
}

TEST(SpanChoosersTest, ModeTenNamedDirectlyTintsWithTheLastColour)
{
    sdImage source, target; // a new record: colour register 0
    EXPECT_EQ(11, sdChooseBlitIndex(target, source, 10, 255, kTint));
    EXPECT_EQ(0u, target.fColour); // the tint argument is not taken

    sdChooseBlitIndex(target, source, 0, 255, 0x102030); // mode 0 with a tint leaves it in the register
    EXPECT_EQ(11, sdChooseBlitIndex(target, source, 10, 128, kTint));
    EXPECT_EQ(0x102030u, target.fColour);
    EXPECT_EQ(128u, target.fAlpha);
}

TEST(SpanChoosersTest, FillChooserFollowsTheFillModeTable)
{
    // colour 0x40C08020: red 192, green 128, blue 32, alpha byte 0x40.
    constexpr uint32_t kColour = 0x40C08020;
    struct
    {
        int32_t fillMode, alpha;
        sdFillSpan span;
        uint32_t colour;
    } const cases[] = {
        {4, 255, sdFillScreen, 0xFFC08020},   // colour | 255 << 24
        {4, 100, sdFillScreen, 0x64C08020},   // 0x40 | 0x64 = 0x64
        {3, 255, sdFillMultiply, kColour},
        {3, 100, sdFillMultiply, 0x00E7CEA8}, // 255 - (255 - c) * 100 / 256: 231, 206, 168
        {2, 255, sdFillAdd, kColour},
        {2, 100, sdFillAdd, 0x004B320C},      // c * 100 / 256: 75, 50, 12
        {2, 0x164, sdFillAdd, 0x004B320C},    // only the low 8 bits of alpha count
        {1, 255, sdFillStore, kColour},
        {1, 100, sdFillBlend, 0x64C08020},
        {1, 0x1FF, sdFillStore, kColour},
        {0, 255, sdFillStore, kColour},
        {0, 100, sdFillBlend, 0x64C08020},
        {-1, 100, sdFillBlend, 0x64C08020},
        {5, 255, sdFillStore, kColour},
        {7, 1, sdFillBlend, 0x41C08020},
    };
    for (const auto& c : cases)
    {
        sdImage target;
        target.fAlpha = kAlphaSentinel;
        EXPECT_EQ(c.span, sdChooseFillSpan(target, c.fillMode, c.alpha, kColour))
            << "fill mode " << c.fillMode << " alpha " << c.alpha;
        EXPECT_EQ(c.colour, target.fColour) << std::hex << "fill mode " << c.fillMode << " alpha " << c.alpha;
        EXPECT_EQ(kAlphaSentinel, target.fAlpha); // fills leave the alpha register alone
    }
}
