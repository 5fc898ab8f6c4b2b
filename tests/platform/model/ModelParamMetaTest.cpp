#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "../../utilities/CommaLocale.h"
#include "platform/model/ModelParamMeta.h"

using Model::cMetaData;
using Model::parseMeta;

namespace
{

cMetaData parsed(const std::string& text, bool full = true)
{
    cMetaData meta;
    parseMeta(text.c_str(), meta, full);
    return meta;
}

std::string formatted(const cMetaData& meta, float x)
{
    char buffer[cMetaData::kFormatSize];
    meta.formatValue(buffer, x);
    return buffer;
}

} // namespace

TEST(ParamMetaTest, FloatTextIsWrittenAndParsedBack)
{
    const std::string text = Model::makeFloatMeta(0, "%f", 0.5f, 20.0f, 20000.0f, 0.5f);
    EXPECT_EQ("{ 0.5, 0, 20, 20000, 0.5, \"@format,%f\" }", text);
    const cMetaData meta = parsed(text);
    EXPECT_EQ(0.5f, meta.defaultValue);
    EXPECT_EQ(0, meta.scale.type);
    EXPECT_EQ(20.0f, meta.scale.min);
    EXPECT_EQ(20000.0f, meta.scale.max);
    EXPECT_EQ(0.5f, meta.scale.mid);
    EXPECT_EQ(0.25f, meta.scale.lo);
    EXPECT_EQ(0.75f, meta.scale.hi);
    ASSERT_TRUE(meta.format);
    EXPECT_EQ("%f", *meta.format);
    EXPECT_FLOAT_EQ(10010.0f, meta.scale.to(0.5f));
    EXPECT_FLOAT_EQ(0.5f, meta.scale.fromValue(meta.scale, 10010.0f));

    EXPECT_EQ("{ 1, 11, 0, 100, 25, \"@format,%.0f\" }", Model::makeFloatMetaRange("%.0f", 0, 25, 100, 1));
    EXPECT_EQ("{ 0, 3, 0, 1, 0.5, \"@format,%f\" }", Model::makeFloatMeta(3, nullptr, 0, 0, 1, 0.5f));
}

TEST(ParamMetaTest, SmoothingEntrySetsTheSmoothingTimes)
{
    const std::string one = Model::makeSmoothedFloatMeta(1, "%g", 0, 1, 10, 5, 0.05f, -1);
    EXPECT_EQ("{ 0, 1, 1, 10, 5, \"@@S0.05\", \"@format,%g\" }", one);
    cMetaData meta;
    meta.smoothing = std::make_shared<Model::cParamSmoothing>();
    meta.smoothing->lastRate = 100.0f;
    parseMeta(one.c_str(), meta, true);
    EXPECT_FLOAT_EQ(0.05f, meta.smoothing->firstValue);
    EXPECT_FLOAT_EQ(0.2f, meta.smoothing->secondValue);
    EXPECT_EQ(-666.0f, meta.smoothing->lastRate);
    ASSERT_TRUE(meta.format);
    EXPECT_EQ("%g", *meta.format);
    EXPECT_EQ(1, meta.scale.type);

    const std::string two = Model::makeSmoothedFloatMeta(0, "%f", 0, 0, 1, 0.5f, 0.5f, 0.25f);
    EXPECT_EQ("{ 0, 0, 0, 1, 0.5, \"@@S0.5, 0.25\", \"@format,%f\" }", two);
    parseMeta(two.c_str(), meta, true);
    EXPECT_FLOAT_EQ(0.5f, meta.smoothing->firstValue);
    EXPECT_FLOAT_EQ(0.25f, meta.smoothing->secondValue);

    // A text without the entry puts the smoothing back to its standard times.
    parseMeta(Model::makeFloatMeta(0, "%f", 0, 0, 1, 0.5f).c_str(), meta, true);
    EXPECT_FLOAT_EQ(0.01f, meta.smoothing->firstValue);
    EXPECT_FLOAT_EQ(0.2f, meta.smoothing->secondValue);
}

TEST(ParamMetaTest, NumbersAndTypesThatDoNotFollowTheGrammar)
{
    struct Case
    {
        const char* text;
        int count; // numbers expected to be read: 0 means default 0
        float defaultValue;
        int type;
    };
    const Case cases[] = {
        {"{ 1e2", 1, 100.0f, 24},
        {"{ -0.5", 1, -0.5f, 24},
        {"{ .5", 1, 0.5f, 24},
        {"{ 25E-1", 1, 2.5f, 24},
        {"{ 1e", 1, 1.0f, 24},
        {"{ -", 0, 0.0f, 24},
        {"{ 1, 3", 2, 1.0f, 3},
        {"{ 1,2", 1, 1.0f, 24},     // no space after the comma: one number
        {"{1, 2", 0, 0.0f, 24},     // no space after the brace: no numbers
        {"{ 1, 2.5, 7, 8", 2, 1.0f, 24},
        {"{ 1, 31, 7, 8", 2, 1.0f, 24},
        {"{ 1, -0, 7, 8", 2, 1.0f, 0},
        {"{ 1e-99999999999, 1e99999999999", 2, 0.0f, 24},
        {"{ 1e39, 3", 2, 0.0f, 3},  // a default beyond a float is refused; the rest still counts
        {"{ -1e39, 0, 7, 8", 2, 0.0f, 0},
        {"{ 1e99999999999", 1, 0.0f, 24},
        {"", 0, 0.0f, 24},
    };
    for (const Case& c : cases)
    {
        cMetaData meta;
        meta.scale.min = 3.0f; // previous contents that an invalid type keeps
        meta.scale.max = 4.0f;
        parseMeta(c.text, meta, true);
        EXPECT_EQ(c.defaultValue, meta.defaultValue) << c.text;
        EXPECT_EQ(c.type, meta.scale.type) << c.text;
        if (c.type == 24)
        {
            EXPECT_EQ(3.0f, meta.scale.min) << c.text;
            EXPECT_EQ(4.0f, meta.scale.max) << c.text;
            EXPECT_EQ(0.3f, meta.scale.to(0.3f)) << c.text;
        }
    }
    const cMetaData ranged = parsed("{ 1, 0, 7, 8");
    EXPECT_EQ(7.0f, ranged.scale.min);
    EXPECT_EQ(8.0f, ranged.scale.max);
    EXPECT_EQ(0.5f, ranged.scale.mid);
}

TEST(ParamMetaTest, ScaleTypesAtTheirEdges)
{
    struct Case
    {
        int type;
        float min, max, mid, lo, hi;
        float x;
        double expected;
    };
    const double ln10 = std::log(10.0);
    const double kStretchLow = 20.0 * std::pow(1000.0, (0.0 - 0.04) * 5.6 + 0.04);
    const double kStretchHigh = 20.0 * std::pow(1000.0, (1.0 - 1.0 + 0.04) * 3.3 + 1.0 - 0.04);
    const Case cases[] = {
        {0, 20, 20000, 0.5f, 0.25f, 0.75f, 0.0f, 20.0},
        {0, 20, 20000, 0.5f, 0.25f, 0.75f, 1.0f, 20000.0},
        {1, 20, 20000, 0.5f, 0.25f, 0.75f, 0.0f, 20.0},
        {1, 20, 20000, 0.5f, 0.25f, 0.75f, 1.0f, 20000.0},
        {1, 20, 20000, 0.5f, 0.25f, 0.75f, 0.5f, std::sqrt(20.0 * 20000.0)}, // 632.46
        {2, 1, 100, 0.5f, 0.25f, 0.75f, 0.5f, 10.0 * 0.5},
        {2, 1, 100, 0.5f, 0.25f, 0.75f, 1.0f, 100.0},
        {2, 100, 1, 0.5f, 0.25f, 0.75f, 0.0f, 100.0}, // |min| > |max|: fades with 1 - x
        {2, -1, -100, 0.5f, 0.25f, 0.75f, 1.0f, -100.0},
        {3, -4, 9, 0.5f, 0.25f, 0.75f, 0.0f, -4.0},
        {3, -4, 9, 0.5f, 0.25f, 0.75f, 0.4f, 0.0},
        {3, -4, 9, 0.5f, 0.25f, 0.75f, 1.0f, 9.0},
        {4, -8, 27, 0.5f, 0.25f, 0.75f, 0.0f, -8.0},
        {4, -8, 27, 0.5f, 0.25f, 0.75f, 0.4f, 0.0},
        {4, -8, 27, 0.5f, 0.25f, 0.75f, 1.0f, 27.0},
        {5, 0, 1, 0.25f, 0.25f, 0.75f, 0.5f, 0.25},
        {5, 0, 1, 0.25f, 0.25f, 0.75f, 1.0f, 1.0},
        {6, 20, 20000, 0.5f, 0.25f, 0.75f, 0.5f, std::sqrt(20.0 * 20000.0)},
        {6, 20, 20000, 0.5f, 0.25f, 0.75f, 0.0f, kStretchLow},
        {6, 20, 20000, 0.5f, 0.25f, 0.75f, 1.0f, kStretchHigh},
        {7, 0, 10, 0.5f, 0.25f, 0.75f, 1.0f, 10.0},
        {7, 0, 10, 0.5f, 0.25f, 0.75f, 0.5f, 10.0 * 0.35 * 0.25 / (-0.3 * 0.25 + 0.65)},
        {8, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 1.0},
        {8, 0, 1, 0.5f, 0.25f, 0.75f, 0.01f, 0.0},
        {8, 0, 1, 0.5f, 0.25f, 0.75f, 0.5f, std::exp((-2.0 + 12.5 - 24.0) * 0.05 * ln10)},
        {9, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, std::pow(10.0, 0.5)}, // +10 dB
        {9, 0, 1, 0.5f, 0.25f, 0.75f, 0.005f, 0.0},
        {9, 0, 1, 0.5f, 0.25f, 0.75f, 0.5f, std::pow(10.0, -11.0 * 0.05)},
        {10, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, std::pow(10.0, 0.5)},
        {10, 0, 1, 0.5f, 0.25f, 0.75f, 0.004f, 0.0},
        {10, 0, 1, 0.5f, 0.25f, 0.75f, 0.5f, 1.0},
        {11, 0, 100, 25, 0.25f, 0.75f, 0.5f, 25.0},
        {11, 0, 100, 25, 0.25f, 0.75f, 1.0f, 100.0},
        {12, 0, 10, 0.5f, 0.2f, 0.6f, 0.0f, 2.0},
        {12, 0, 10, 0.5f, 0.2f, 0.6f, 1.0f, 6.0},
        {13, 20, 20000, 0.5f, 0.25f, 0.75f, 0.5f, std::sqrt(20.0 * 20000.0)},
        {13, 20, 20000, 0.5f, 0.0f, 1.0f, 1.0f, 20000.0},
        {20, 0, 1, 0.5f, 0.0f, 1.0f, 1.0f, 1.0},
        {23, 0, 100, 25, 0.0f, 1.0f, 0.5f, 25.0},
        {24, 5, 7, 0.5f, 0.25f, 0.75f, 0.37f, 0.37},
        {25, 5, 7, 0.5f, 0.25f, 0.75f, 0.75f, 0.5},
        {27, 5, 7, 0.5f, 0.25f, 0.75f, 0.0f, -1.0},
        {29, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 10.0},
        {29, 0, 1, 0.5f, 0.25f, 0.75f, 0.5f, -11.0},
        {29, 0, 1, 0.5f, 0.25f, 0.75f, 5.0f, -0.25 + 160.0 - 29.0}, // clamped to 4
        {30, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 10.0},
        {30, 0, 1, 0.5f, 0.25f, 0.75f, 0.5f, 0.0},
    };
    for (const Case& c : cases)
    {
        char text[200];
        std::snprintf(text, sizeof text, "{ 0, %d, %g, %g, %g, %g, %g, \"@format,%%f\" }", c.type, c.min, c.max,
                      c.mid, c.lo, c.hi);
        const cMetaData meta = parsed(text);
        ASSERT_EQ(c.type, meta.scale.type) << text;
        const double tolerance = 1e-4 * std::max(1.0, std::fabs(c.expected));
        EXPECT_NEAR(c.expected, meta.scale.to(c.x), tolerance) << "type " << c.type << " at x = " << c.x;
    }
}

// A scale number beyond a float (a "1e39" reads as infinity), or a range whose width is beyond one, would give
// every reader of the parameter infinity or NaN. Such a scale is refused like one of an invalid type: the identity,
// keeping what the scale held before.
TEST(ParamMetaTest, ScaleNumbersThatAreNoFiniteFloatRefuseTheScale)
{
    const char* const refused[] = {
        "{ 0, 0, 0, 1e39 }",                   // max
        "{ 0, 0, -1e39, 1 }",                  // min
        "{ 0, 1, 20, 1e39 }",                  // exponential up to infinity
        "{ 0, 5, 0, 1, 1e39 }",                // mid
        "{ 0, 11, 0, 1, -1e39 }",              // mid of a skew by range
        "{ 0, 12, 0, 1, 0.5, 1e39 }",          // lo
        "{ 0, 12, 0, 1, 0.5, 0.25, -1e39 }",   // hi
        "{ 0, 8, 1e99999999999, 1 }",          // unused by the curve, still refused
        "{ 0, 0, -3e38, 3e38 }",               // each a float, the width is not
        "{ 0, 11, 3e38, 0, -3e38 }",           // mid's distance from min is not
        "{ 0, 12, 0, 1, 0.5, -3e38, 3e38 }",   // the sub-range's width is not
    };
    for (const char* text : refused)
    {
        cMetaData meta;
        meta.scale.min = 3.0f; // previous contents that a refused scale keeps
        meta.scale.max = 4.0f;
        parseMeta(text, meta, true);
        EXPECT_EQ(Model::kScaleIdentity, meta.scale.type) << text;
        EXPECT_EQ(3.0f, meta.scale.min) << text;
        EXPECT_EQ(4.0f, meta.scale.max) << text;
        for (const float x : {0.0f, 0.3f, 1.0f})
            EXPECT_EQ(x, meta.scale.to(x)) << text << " at " << x;
    }

    // Huge numbers whose widths are still floats keep their scale and give its finite values.
    const cMetaData wide = parsed("{ 0, 0, -1e38, 1e38 }");
    EXPECT_EQ(0, wide.scale.type);
    EXPECT_FLOAT_EQ(-1e38f, wide.scale.to(0.0f));
    EXPECT_FLOAT_EQ(0.5e38f, wide.scale.to(0.75f));
    EXPECT_FLOAT_EQ(1e38f, wide.scale.to(1.0f));

    // A display scale is refused alike: the text shows the position, not "inf".
    const cMetaData shown = parsed("{ 0, 0, 0, 10, 0.5, \"@displayScale,\\\"{ 0, 0, 0, 1e39 }\\\"\" }");
    ASSERT_TRUE(shown.displayScale);
    EXPECT_EQ("0.50", formatted(shown, 0.5f));
    EXPECT_FLOAT_EQ(5.0f, shown.scale.to(0.5f));
}

// Numbers an exponential or skewed curve is undefined for (an exponential from or to 0 or across it, a ratio or an end
// beyond a float, a skew whose denominator reaches 0 where the curve runs) would give NaN or infinity at every position
// or inside the range. Such a scale is refused like one of an invalid type; every reader gets the position back.
TEST(ParamMetaTest, NumbersACurveIsUndefinedForRefuseTheScale)
{
    const char* const refused[] = {
        "{ 1, 1, 0, 1 }",                        // exponential from 0
        "{ 1, 1, 20, 0 }",                       // exponential to 0
        "{ 1, 1, -1, 1 }",                       // across 0
        "{ 1, 1, 0, 0 }",                        // 0 / 0
        "{ 1, 2, 0, 1 }",                        // the fade's clamp lets NaN through
        "{ 1, 2, -1, 10 }",
        "{ 1, 6, 0, 20000 }",
        "{ 1, 13, 0, 1 }",                       // ranged exponential
        "{ 1, 14, 5, -5 }",
        "{ 1, 18, 0, 1 }",
        "{ 1, 1, 1e-30, 1e30 }",                 // each a float, the ratio is not
        "{ 1, 6, 1, 1e36 }",                     // the stretch's last position goes beyond a float
        "{ 1, 13, 1, 1000, 0.5, -20, 20 }",      // positions far out of 0 … 1 go beyond a float
        "{ 1, 5, 0, 1, 0 }",                     // skew 0 divides 0 by 0 at the end
        "{ 1, 5, 0, 1, 1 }",                     // skew 1 at the start
        "{ 1, 5, 0, 1, 2 }",                     // the denominator is 0 a third of the way
        "{ 1, 5, 0, 1, -1 }",                    // … two thirds of the way
        "{ 1, 11, 0, 100, 0 }",                  // mid at min
        "{ 1, 11, 0, 100, 150 }",                // mid beyond max
        "{ 1, 11, 5, 5, 5 }",                    // no width: 0 / 0
        "{ 1, 11, 5, 5, 7 }",
        "{ 1, 17, 0, 1, 2, 0, 1 }",              // ranged skew over its pole
        "{ 1, 23, 0, 100, 150, 0.25, 0.75 }",    // the pole at the sub-range's start
    };
    for (const char* text : refused)
    {
        cMetaData meta;
        meta.scale.min = 3.0f; // previous contents that a refused scale keeps
        meta.scale.max = 4.0f;
        parseMeta(text, meta, true);
        EXPECT_EQ(Model::kScaleIdentity, meta.scale.type) << text;
        EXPECT_EQ(3.0f, meta.scale.min) << text;
        EXPECT_EQ(4.0f, meta.scale.max) << text;
        for (int i = 0; i <= 12; ++i)
        {
            const float x = static_cast<float>(i) / 12.0f;
            EXPECT_EQ(x, meta.scale.to(x)) << text << " at " << x;
        }
        ASSERT_NE(nullptr, meta.scale.fromValue) << text;
        EXPECT_EQ(0.25f, meta.scale.fromValue(meta.scale, 0.25f)) << text;
    }

    // A display scale is refused alike: the text shows the position, not "nan".
    const cMetaData shown = parsed("{ 0, 0, 0, 10, 0.5, \"@displayScale,\\\"{ 0, 1, 0, 1 }\\\"\" }");
    ASSERT_TRUE(shown.displayScale);
    EXPECT_EQ("0.50", formatted(shown, 0.5f));

    // Defined curves next to those edges keep their scale and values, computed here from the curves' closed forms.
    struct Kept
    {
        const char* text;
        int type;
        float x;
        double expected;
    };
    auto skew = [](double min, double max, double m, double t) {
        return min + (max - min) * m * t / ((2.0 * m - 1.0) * t + 1.0 - m);
    };
    const Kept kept[] = {
        {"{ 1, 1, -20, -20000 }", 1, 0.5f, -std::sqrt(20.0 * 20000.0)},      // both below 0
        {"{ 1, 1, 20000, 20 }", 1, 0.25f, 20000.0 * std::pow(0.001, 0.25)},  // falling
        {"{ 1, 13, 1, 1000, 0.5, -2, 2 }", 13, 0.0f, 1e-6},                  // positions out of 0 … 1, still floats
        {"{ 1, 5, 0, 1, 0.001 }", 5, 0.5f, skew(0, 1, 0.001, 0.5)},          // skews close to 0 and 1
        {"{ 1, 5, 0, 1, 0.999 }", 5, 0.5f, skew(0, 1, 0.999, 0.5)},
        {"{ 1, 17, 0, 1, 2, 0.5, 1 }", 17, 0.0f, skew(0, 1, 2, 0.5)},        // skew beyond 1, pole outside the sub-range
        {"{ 1, 17, 0, 1, 2, 0.5, 1 }", 17, 0.5f, skew(0, 1, 2, 0.75)},
        {"{ 1, 23, 0, 100, 150, 0.5, 1 }", 23, 1.0f, skew(0, 100, 1.5, 1.0)},
    };
    for (const Kept& c : kept)
    {
        const cMetaData meta = parsed(c.text);
        ASSERT_EQ(c.type, meta.scale.type) << c.text;
        EXPECT_NEAR(c.expected, meta.scale.to(c.x), 1e-5 * std::max(1.0, std::fabs(c.expected))) << c.text;
        for (int i = 0; i <= 12; ++i)
            EXPECT_TRUE(std::isfinite(meta.scale.to(static_cast<float>(i) / 12.0f))) << c.text << " at " << i;
    }
}

// A skew very close to 0 still runs from min to max: the curve's value at the middle is min + (max - min) * skew and
// its value at the end is max whatever the skew, so a denominator that loses the skew to rounding (and ends a hair
// below 0, or far from it) shows at the end.
TEST(ParamMetaTest, TinySkewsRunFromMinToMax)
{
    struct Case
    {
        const char* text;
        double min, max, skew;
    };
    const Case cases[] = {
        {"{ 1, 5, 0, 1, 1e-30 }", 0, 1, 1e-30},
        {"{ 1, 5, 0, 1, 1e-8 }", 0, 1, 1e-8},
        {"{ 1, 5, 20, 20000, 3e-7 }", 20, 20000, 3e-7},
        {"{ 1, 11, 0, 20000, 0.0005 }", 0, 20000, 0.0005 / 20000.0}, // skewed by the value at the middle
        {"{ 1, 5, -1, 1, 0.25 }", -1, 1, 0.25},                        // an ordinary skew, for scale
    };
    for (const Case& c : cases)
    {
        const cMetaData meta = parsed(c.text);
        ASSERT_TRUE(meta.scale.type == 5 || meta.scale.type == 11) << c.text;
        const double width = c.max - c.min;
        EXPECT_NEAR(c.min, meta.scale.to(0.0f), 1e-6 * width) << c.text;
        EXPECT_NEAR(c.min + width * c.skew, meta.scale.to(0.5f), 1e-6 * width) << c.text;
        EXPECT_NEAR(c.max, meta.scale.to(1.0f), 1e-6 * width) << c.text;
    }
}

// A linear scale of no width holds its one value; no position maps back to it, so it has no inverse rather than one
// dividing by 0.
TEST(ParamMetaTest, LinearScaleOfNoWidthKeepsItsValueWithoutAnInverse)
{
    const cMetaData meta = parsed("{ 5, 0, 5, 5 }");
    EXPECT_EQ(0, meta.scale.type);
    EXPECT_EQ(5.0f, meta.scale.to(0.0f));
    EXPECT_EQ(5.0f, meta.scale.to(0.7f));
    EXPECT_EQ(nullptr, meta.scale.fromValue);
    const cMetaData wide = parsed("{ 5, 0, 0, 10 }");
    ASSERT_NE(nullptr, wide.scale.fromValue);
    EXPECT_FLOAT_EQ(0.25f, wide.scale.fromValue(wide.scale, 2.5f));
}

TEST(ParamMetaTest, OnlyLinearIdentityAndListScalesHaveAnInverse)
{
    for (int type = 0; type <= Model::kScaleTypeMax; ++type)
    {
        const cMetaData meta = parsed("{ 0, " + std::to_string(type) + ", 0.5, 10, 0.75 }");
        const bool inverse = type == 0 || type == 24 || type == 26 || type == 28;
        EXPECT_EQ(inverse, meta.scale.fromValue != nullptr) << type;
    }
}

TEST(ParamMetaTest, ValueListSelectsAndNamesEntries)
{
    const cMetaData meta = parsed("{ 0, 28, 0, 1, 0.5, \"Off,0\nOn,1\" }");
    ASSERT_TRUE(meta.scale.valueList);
    ASSERT_EQ(2u, meta.scale.valueList->size());
    EXPECT_EQ("Off", (*meta.scale.valueList)[0].name);
    EXPECT_EQ(1.0f, (*meta.scale.valueList)[1].value);
    EXPECT_EQ(0.0f, meta.scale.to(0.4f));
    EXPECT_EQ(1.0f, meta.scale.to(0.6f));
    EXPECT_EQ(0.0f, meta.scale.to(std::nanf(""))) << "NaN selects the first entry";
    EXPECT_EQ(1.0f, meta.scale.to(7.0f));
    EXPECT_EQ("On", formatted(meta, 0.6f));
    EXPECT_EQ("Off", formatted(meta, 0.1f));

    const cMetaData three = parsed("{ 0, 28, 0, 1, 0.5, \"Low,10\r\nMid,20\r\nHigh,30\nEmpty\" }");
    ASSERT_EQ(4u, three.scale.valueList->size());
    EXPECT_EQ(0.0f, (*three.scale.valueList)[3].value) << "a row without a value gives 0";
    const auto from = three.scale.fromValue;
    EXPECT_FLOAT_EQ(1.0f / 3.0f, from(three.scale, 20.0f));
    EXPECT_FLOAT_EQ(2.0f / 3.0f, from(three.scale, 30.00001f));
    EXPECT_EQ(0.0f, from(three.scale, 25.0f)) << "no entry matches";
    EXPECT_EQ(20.0f, three.scale.to(1.0f / 3.0f));

    // A list too short to choose from leaves the position as it is, both ways.
    const cMetaData single = parsed("{ 0, 28, 0, 1, 0.5, \"Only,5\" }");
    EXPECT_EQ(0.7f, single.scale.to(0.7f));
    EXPECT_EQ(0.7f, single.scale.fromValue(single.scale, 0.7f));
}

// A list row's value that is no finite float reads as 0, like a row without a value: every position still selects
// its own row, and the scale never gives NaN or infinity.
TEST(ParamMetaTest, ValueListValuesThatAreNoFiniteFloatReadAsZero)
{
    const cMetaData meta = parsed("{ 0, 28, 0, 1, 0.5, \"Off,nan\nOn,inf\nLow,-inf\nBig,1e39\nFine,2.5\" }");
    ASSERT_TRUE(meta.scale.valueList);
    const char* names[] = {"Off", "On", "Low", "Big", "Fine"};
    const float values[] = {0.0f, 0.0f, 0.0f, 0.0f, 2.5f};
    ASSERT_EQ(5u, meta.scale.valueList->size());
    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(names[i], (*meta.scale.valueList)[i].name);
        const float position = static_cast<float>(i) / 4.0f;
        EXPECT_EQ(values[i], meta.scale.to(position));
        EXPECT_EQ(names[i], formatted(meta, position));
    }
}

TEST(ParamMetaTest, OptionRowsInTheirOrder)
{
    const cMetaData meta = parsed("{ 0.5, 0, 0, 1, 0.5, \"@def,x\n@format,%.1f\n"
                                  "@displayScale,\\\"{ 0, 0, 0, 100 }\\\"\nA,1\" }");
    ASSERT_TRUE(meta.defaultText);
    EXPECT_EQ("x", *meta.defaultText);
    ASSERT_TRUE(meta.format);
    EXPECT_EQ("%.1f", *meta.format);
    ASSERT_TRUE(meta.displayScale);
    EXPECT_EQ(100.0f, meta.displayScale->max);
    EXPECT_EQ("50.0", formatted(meta, 0.5f)) << "the display scale gives the shown value";
    ASSERT_TRUE(meta.scale.valueList);
    EXPECT_EQ(1u, meta.scale.valueList->size());

    // Keys out of order are list entries.
    const cMetaData swapped = parsed("{ 0, 0, \"@format,%g\n@def,x\" }");
    EXPECT_TRUE(swapped.format);
    EXPECT_FALSE(swapped.defaultText);
    ASSERT_TRUE(swapped.scale.valueList);
    EXPECT_EQ("@def", (*swapped.scale.valueList)[0].name);

    // A partial parse keeps the options; a full one replaces them.
    cMetaData kept = meta;
    parseMeta("{ 0.25, 0, 0, 2 }", kept, false);
    EXPECT_EQ(0.25f, kept.defaultValue);
    EXPECT_EQ(2.0f, kept.scale.max);
    EXPECT_TRUE(kept.format && kept.defaultText && kept.displayScale && kept.scale.valueList);
    parseMeta("{ 0.25, 0, 0, 2 }", kept, true);
    EXPECT_FALSE(kept.format || kept.defaultText || kept.displayScale || kept.scale.valueList);
}

TEST(ParamMetaTest, StringTextKeepsItsDefaultText)
{
    const std::string text = Model::makeStringMeta("Hello");
    EXPECT_EQ("{ \"@def,Hello\" }", text);
    const cMetaData meta = parsed(text);
    ASSERT_TRUE(meta.defaultText);
    EXPECT_EQ("Hello", *meta.defaultText);
    EXPECT_EQ(0.0f, meta.defaultValue);
    EXPECT_EQ(24, meta.scale.type);

    // Separators, quotes, backslashes and line ends survive the round trip.
    for (const char* awkward : {"a, b", "say \"hi\"", "back\\slash", "two\nlines", ""})
    {
        const cMetaData back = parsed(Model::makeStringMeta(awkward));
        ASSERT_TRUE(back.defaultText) << awkward;
        EXPECT_EQ(awkward, *back.defaultText);
    }
    const cMetaData withComma = parsed(Model::makeFloatMeta(0, "%.1f, wide", 0, 0, 1, 0.5f));
    ASSERT_TRUE(withComma.format);
    EXPECT_EQ("%.1f, wide", *withComma.format);
}

TEST(ParamMetaTest, FormatsReadingAnythingButOneDoubleFallBack)
{
    struct Case
    {
        const char* format;
        const char* expected;
    };
    const Case cases[] = {
        {"%.1f dB", "0.5 dB"}, {"%f", "0.500000"}, {"%lf", "0.500000"},  {"%+08.3e", "+5.000e-01"},
        {"100%%", "100%"},     {"%g%%", "0.5%"},  {"Plain", "Plain"},    {"%s", "0.50"},
        {"%d", "0.50"},        {"%n", "0.50"},    {"%f %f", "0.50"},     {"%*f", "0.50"},
        {"%.*f", "0.50"},      {"%Lf", "0.50"},   {"%.1234f", "0.50"},   {"50%", "0.50"},
        {"%", "0.50"},         {"%5$f", "0.50"},  {"%'f", "0.50"},
    };
    for (const Case& c : cases)
    {
        cMetaData meta = parsed("{ 0, 24 }");
        meta.format = std::make_shared<std::string>(c.format);
        EXPECT_EQ(c.expected, formatted(meta, 0.5f)) << c.format;
    }
    // Value names are formats too.
    cMetaData named = parsed("{ 0, 28, 0, 1, 0.5, \"%s,0\n%n,1\" }");
    EXPECT_EQ("0.00", formatted(named, 0.0f));
    EXPECT_EQ("1.00", formatted(named, 1.0f));
}

TEST(ParamMetaTest, FormattedTextIsCutToTheBuffer)
{
    const cMetaData meta = parsed("{ 0, 0, 0, 1000 }");
    char small[4] = {'x', 'x', 'x', 'x'};
    meta.formatValue(small, 1.0f);
    EXPECT_STREQ("100", small);
    meta.formatValue(std::span<char>(), 1.0f); // nothing to write into: no effect
    EXPECT_EQ("1000.00", formatted(meta, 1.0f));
}

TEST(ParamMetaTest, LoadMetaReadsTheAttributeWithoutCreatingIt)
{
    auto store = Model::createStore(16);
    const int id = store->create("Gain", Model::kTypeFloat);
    Model::cMetaData meta;
    const int before = store->getObjectCount();
    EXPECT_FALSE(Model::loadMeta(store, id, meta));
    EXPECT_EQ(before, store->getObjectCount());
    const int metaId = store->create("Gain.meta", Model::kTypeString);
    store->setString(metaId, Model::makeFloatMeta(1, "%.0f Hz", 0.5f, 20, 20000, 0.5f).c_str(), -1);
    ASSERT_TRUE(Model::loadMeta(store, id, meta));
    EXPECT_EQ(1, meta.scale.type);
    EXPECT_EQ("632 Hz", formatted(meta, 0.5f));
}

// Metadata texts written under a comma locale are the ones written in C, and read back alike.
TEST(ParamMetaTest, TextsAreTheSameUnderACommaLocale)
{
    const std::string inC = Model::makeFloatMeta(1, "%f", 0.5f, 20.0f, 20000.0f, 0.25f);
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    const std::string inComma = Model::makeFloatMeta(1, "%f", 0.5f, 20.0f, 20000.0f, 0.25f);
    EXPECT_EQ(inC, inComma);
    const cMetaData meta = parsed(inComma);
    EXPECT_EQ(1, meta.scale.type);
    EXPECT_EQ(0.5f, meta.defaultValue);
    EXPECT_EQ(0.25f, meta.scale.mid);
}
