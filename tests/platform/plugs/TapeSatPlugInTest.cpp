#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/plugs/AEPlugRegistry.h"
#include "platform/plugs/TapeSatPlugIn.h"

namespace
{

struct cTapeSetting
{
    const char* name;
    float value;
};

/** A prepared plug at rate with the named parameters set. */
std::unique_ptr<TapeSatPlugIn> makeTape(const std::vector<cTapeSetting>& settings, float rate = 44100.0f)
{
    auto plug = std::make_unique<TapeSatPlugIn>();
    for (const cTapeSetting& s : settings)
    {
        const int32_t index = plug->getParamIndex(s.name);
        EXPECT_GE(index, 0) << s.name;
        plug->setParam(index, s.value);
    }
    plug->prepare(64, true, rate);
    return plug;
}

void tapeRunThrough(TapeSatPlugIn& plug, std::vector<float>& left, std::vector<float>& right)
{
    for (size_t at = 0; at + 64 <= left.size(); at += 64)
    {
        bool silent = false;
        float* l = left.data() + at;
        plug.process(64, false, silent, l, right.empty() ? l : right.data() + at);
    }
}

std::vector<float> sine(size_t length, float amplitude, float frequency, float rate)
{
    std::vector<float> samples(length);
    for (size_t i = 0; i < length; ++i)
        samples[i] = amplitude * std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(i) / rate);
    return samples;
}

TEST(TapeSatPlugInTest, NamesAndNoRangesOrTexts)
{
    TapeSatPlugIn plug;
    EXPECT_TRUE(plug.supportsStereo());
    EXPECT_EQ(plug.getNumParams(), 9);
    EXPECT_EQ(plug.getNumMeters(), 1);
    const char* names[] = {"Drive", "LowStatus", "LowFreq", "LowWarmth", "HighStatus",
                           "HighFreq", "HighComp", "Bias", "G.R."};
    for (int32_t i = 0; i < 9; ++i)
        EXPECT_EQ(plug.getParamIndex(names[i]), i) << names[i];
    EXPECT_EQ(plug.getParamIndex("drive"), -1);
    EXPECT_EQ(plug.getParamIndex("G.R"), -1);
    float min = 3.0f, max = 4.0f;
    plug.getParamRange(0, min, max);
    EXPECT_EQ(min, 3.0f);
    EXPECT_EQ(max, 4.0f);
    std::string text = "kept";
    EXPECT_FALSE(plug.paramToText(0, text, 0.5f));
    EXPECT_EQ(text, "kept");
    EXPECT_NE(dynamic_cast<TapeSatPlugIn*>(createAEPlug("tapeSat").get()), nullptr);
}

// Both sections off and Drive 0: the drive is 0.5 and the clipper's cubic alone remains.
TEST(TapeSatPlugInTest, PlainDriveThroughTheCubic)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        auto plug = makeTape({{"LowStatus", 0.0f}, {"HighStatus", 0.0f}, {"Drive", 0.0f}}, rate);
        const std::vector<float> input = sine(4096, 1.0f, 440.0f, rate);
        std::vector<float> mono = input, none;
        tapeRunThrough(*plug, mono, none);
        for (size_t i = 0; i < input.size(); ++i)
        {
            const double v = 0.5 * input[i];
            ASSERT_NEAR(mono[i], v - 0.15 * v * v * v, 1e-7) << rate << " " << i;
        }
    }
}

TEST(TapeSatPlugInTest, ClipperHoldsAboveTheJoint)
{
    auto plug = makeTape({{"LowStatus", 0.0f}, {"HighStatus", 0.0f}, {"Drive", 0.0f}});
    std::vector<float> mono(64);
    for (size_t i = 0; i < 64; ++i)
        mono[i] = (i % 2 ? -1.0f : 1.0f) * (2.99f + 0.1f * static_cast<float>(i));
    std::vector<float> none;
    tapeRunThrough(*plug, mono, none);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(mono[i], i % 2 ? -0.993808f : 0.993808f) << i;
    // The joint is continuous: just below it the cubic gives the same value.
    const double joint = 1.4907119751;
    EXPECT_NEAR(joint - 0.15 * joint * joint * joint, 0.993808, 1e-6);
    EXPECT_LT(plug->getMeter(0), -1.0f);
}

TEST(TapeSatPlugInTest, FlaggedSilentBlocksPassUntouched)
{
    auto plug = makeTape({});
    std::vector<float> junk(64, 0.7f);
    bool silent = true;
    plug->process(64, false, silent, junk.data(), junk.data());
    EXPECT_TRUE(silent);
    EXPECT_EQ(junk, std::vector<float>(64, 0.7f));
}

TEST(TapeSatPlugInTest, ValuesAreClampedAndDerivedAtOnce)
{
    auto plug = makeTape({});
    EXPECT_EQ(plug->getCurveRow(), 0);
    struct cCase
    {
        float highComp;
        int32_t row;
    };
    for (const cCase& c : std::vector<cCase>{{0.0f, 0}, {0.5f, 7}, {1.0f, 15}, {1.7f, 15}, {-3.0f, 0},
                                             {std::nanf(""), 0}})
    {
        plug->setParam(6, c.highComp);
        EXPECT_EQ(plug->getCurveRow(), c.row) << c.highComp;
    }
    plug->setParam(0, 1.7f);
    EXPECT_EQ(plug->getParam(0), 1.0f);

    // 1.7 acts as 1.0 and "G.R." changes nothing.
    auto clamped = makeTape({{"Drive", 1.7f}, {"LowWarmth", 1.7f}, {"G.R.", 0.3f}});
    auto whole = makeTape({{"Drive", 1.0f}, {"LowWarmth", 1.0f}});
    std::vector<float> a = sine(8192, 0.3f, 100.0f, 44100.0f), b = a, c = sine(8192, 0.2f, 5000.0f, 44100.0f), d = c;
    tapeRunThrough(*clamped, a, c);
    tapeRunThrough(*whole, b, d);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c, d);
}

// Row 0 holds j / 64: the compressed high band is about c / (1 + bias E / 2).
TEST(TapeSatPlugInTest, CurveTableAndHighCompression)
{
    const float* table = TapeSatPlugIn::curveTable();
    for (const int row : {0, 5, 15, 16})
        for (const int j : {0, 1, 64, 100, 4095})
            EXPECT_NEAR(table[row * 4096 + j], std::pow(j / 64.0, std::pow(0.5946, row / 15.0)),
                        1e-6 * std::max(1.0, j / 64.0))
                << row << " " << j;
    for (const float envelope : {0.01f, 0.3f, 2.0f})
        for (const float bias : {0.25f, 1.0f, 4.0f})
        {
            const float c = 0.2f;
            const double expected = c / (1.0 + bias * envelope / 2.0) * 4094.0 / 4096.0;
            EXPECT_NEAR(TapeSatPlugIn::compressHigh(table, c, envelope, bias, 1.0f / bias), expected, 1e-5)
                << envelope << " " << bias;
        }
    // A silent high band: no envelope to divide by, and no NaN.
    EXPECT_EQ(TapeSatPlugIn::compressHigh(table, 0.0f, 0.0f, 1.0f, 1.0f), 0.0f);
    EXPECT_EQ(TapeSatPlugIn::compressHigh(table + 15 * 4096, 0.0f, 0.0f, 4.0f, 0.25f), 0.0f);
}

// Digital silence with the gate held open runs through both sections without a NaN.
TEST(TapeSatPlugInTest, DigitalSilenceThroughTheSectionsIsFinite)
{
    auto plug = makeTape({{"HighComp", 1.0f}, {"LowWarmth", 1.0f}, {"Drive", 1.0f}});
    plug->setSilenceHold(1 << 30);
    std::vector<float> left(64 * 200, 0.0f), right(64 * 200, 0.0f);
    tapeRunThrough(*plug, left, right);
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(left[i])) << i;
        ASSERT_TRUE(std::isfinite(right[i])) << i;
    }
    EXPECT_TRUE(std::isfinite(plug->getMeter(0)));
}

// One shared gate: sound on the left keeps the right channel's tiny signal passing.
TEST(TapeSatPlugInTest, StereoGateIsShared)
{
    auto stereo = makeTape({{"LowStatus", 0.0f}, {"HighStatus", 0.0f}});
    stereo->setSilenceHold(100);
    auto alone = makeTape({{"LowStatus", 0.0f}, {"HighStatus", 0.0f}});
    alone->setSilenceHold(100);
    std::vector<float> left = sine(4096, 0.5f, 300.0f, 44100.0f), right(4096, 4e-7f), single(4096, 4e-7f), none;
    tapeRunThrough(*stereo, left, right);
    tapeRunThrough(*alone, single, none);
    for (size_t i = 0; i < right.size(); ++i)
        ASSERT_NEAR(right[i], 2e-7f, 1e-12f) << i;
    EXPECT_EQ(single.back(), 0.0f) << "a channel alone below 1e-6 is gated";
}

// A fresh, prepared plug passes sound; once the output has stayed below
// 1e-6 for the hold (0.5 s), it becomes exactly 0.
TEST(TapeSatPlugInTest, SilenceHoldOfHalfASecond)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        auto plug = makeTape({{"LowStatus", 0.0f}, {"HighStatus", 0.0f}}, rate);
        const int32_t hold = static_cast<int32_t>(0.5f * rate);
        EXPECT_EQ(plug->getSilenceHold(), hold);
        const size_t soundLength = 64 * 100;
        std::vector<float> mono = sine(soundLength, 0.5f, 300.0f, rate), none;
        // The last sounding sample is a loud one, then silence.
        mono.back() = 0.4f;
        mono.resize(soundLength + static_cast<size_t>(hold) + 64 * 20, 0.0f);
        tapeRunThrough(*plug, mono, none);
        float peak = 0.0f;
        for (size_t i = 0; i < soundLength; ++i)
            peak = std::max(peak, std::fabs(mono[i]));
        EXPECT_GT(peak, 0.2f) << rate;
        const size_t firstGated = soundLength - 1 + static_cast<size_t>(hold) + 1;
        for (size_t i = soundLength; i < firstGated; ++i)
            ASSERT_LT(std::fabs(mono[i]), 1e-12f) << rate << " " << i;
        for (size_t i = firstGated; i < mono.size(); ++i)
            ASSERT_EQ(mono[i], 0.0f) << rate << " " << i;
    }
}

TEST(TapeSatPlugInTest, SetSilenceHoldSurvivesPrepareAndRatesOutsideTheRange)
{
    TapeSatPlugIn plug;
    EXPECT_GT(plug.getSilenceHold(), 0) << "an unprepared plug passes sound too";
    plug.setSilenceHold(10);
    plug.prepare(64, false, 48000.0f);
    EXPECT_EQ(plug.getSilenceHold(), 10);
    TapeSatPlugIn outside;
    outside.prepare(64, false, 400000.0f);
    EXPECT_EQ(outside.getSilenceHold(), 22050) << "rates outside 20000..200000 count as 44100";
}

// The warmth and the high section change the sound, and the sections switch at 0.5.
TEST(TapeSatPlugInTest, SectionsShapeTheSound)
{
    const std::vector<float> input = sine(8192, 0.4f, 60.0f, 44100.0f);
    std::vector<std::vector<float>> outputs;
    for (const float status : {0.0f, 0.49f, 0.5f, 1.0f})
    {
        auto plug = makeTape({{"LowStatus", status}, {"HighStatus", 0.0f}, {"LowWarmth", 0.8f}});
        std::vector<float> mono = input, none;
        tapeRunThrough(*plug, mono, none);
        for (float s : mono)
            ASSERT_TRUE(std::isfinite(s));
        outputs.push_back(mono);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[2], outputs[3]);
    EXPECT_NE(outputs[0], outputs[2]);
}

// A section switched back on grows in from rest: its filters do not pick up where they stopped, which would
// put the tone of that moment into the output at once. The largest step across the switch stays near the
// largest steps the tone makes with the section off and on.
TEST(TapeSatPlugInTest, SectionSwitchedBackOnStartsFromRest)
{
    struct cCase
    {
        const char* status;
        float frequency;
    };
    for (const cCase c : {cCase{"LowStatus", 60.0f}, cCase{"HighStatus", 3000.0f}})
        for (const float rate : {44100.0f, 96000.0f})
        {
            SCOPED_TRACE(std::string(c.status) + " " + std::to_string(rate));
            auto plug = makeTape({{"Drive", 0.5f}, {"LowWarmth", 0.8f}, {"HighComp", 0.8f}}, rate);
            const int32_t status = plug->getParamIndex(c.status);
            // The tone with the section on, off for about a quarter of a second, and on again; off for a
            // quarter period past whole ones, so that what the filters held when they stopped is far from
            // what the tone brings when they start again.
            const size_t off = static_cast<size_t>(0.3f * rate) / 64 * 64;
            const size_t on = off + static_cast<size_t>(0.25f * rate) / 64 * 64;
            const auto gap = static_cast<float>(on - off);
            const float frequency = (std::round(c.frequency * gap / rate) + 0.25f) * rate / gap;
            std::vector<float> left = sine(on + off, 0.4f, frequency, rate);
            std::vector<float> right = left;
            for (size_t at = 0; at < left.size(); at += 64)
            {
                if (at == off)
                    plug->setParam(status, 0.0f);
                if (at == on)
                    plug->setParam(status, 1.0f);
                bool silent = false;
                plug->process(64, false, silent, left.data() + at, right.data() + at);
            }
            const auto largestStep = [&left](size_t from, size_t to) {
                float step = 0.0f;
                for (size_t i = from + 1; i < to; ++i)
                    step = std::max(step, std::fabs(left[i] - left[i - 1]));
                return step;
            };
            const size_t settle = static_cast<size_t>(0.1f * rate);
            const float steady = std::max(largestStep(off - settle / 2, off), largestStep(on - settle / 2, on));
            ASSERT_GT(steady, 0.0f);
            EXPECT_LT(largestStep(on - 1, on + settle), 1.2f * steady);
        }
}

// The first users on several threads at once share one table.
TEST(TapeSatPlugInTest, ConcurrentFirstUsersShareOneTable)
{
    std::vector<const float*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            TapeSatPlugIn plug;
            seen[i] = TapeSatPlugIn::curveTable();
        });
    for (auto& thread : threads)
        thread.join();
    for (const float* table : seen)
        EXPECT_EQ(table, seen[0]);
}

} // namespace
