// The room, hall and plate networks, heard through the reverb plug.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "VerbTestSupport.h"

namespace
{

using namespace VerbTest;

constexpr int32_t kRoom = 1;
constexpr int32_t kHall = 2;
constexpr int32_t kPlate = 3;

/** Seconds until the energy over 10 ms windows has fallen 60 dB below its loudest window. */
double fallTime(const cStereo& response, float rate)
{
    const auto window = static_cast<size_t>(0.01f * rate);
    std::vector<double> energies;
    for (size_t start = 0; start + window <= response.left.size(); start += window)
        energies.push_back(energy(response.left, start, start + window) + energy(response.right, start, start + window));
    const auto loudest = std::max_element(energies.begin(), energies.end());
    for (auto it = loudest; it != energies.end(); ++it)
        if (*it < *loudest * 1e-6)
            return 0.01 * static_cast<double>(it - energies.begin());
    return 0.01 * static_cast<double>(energies.size());
}

// Room 0.92658806 and hall 0.12762651: the feedback gain's closed form at both ends of Decay.
TEST(VerbNetworksTest, FeedbackGainsAtTheEndsOfDecay)
{
    struct cCase
    {
        int32_t algorithm;
        float decay;
        double gain;
    };
    for (const auto& c : std::vector<cCase>{{kRoom, 0.0f, 0.548}, {kRoom, 1.0f, 0.971}, {kHall, 0.0f, 0.530},
                                            {kHall, 1.0f, 0.979}, {kPlate, 0.0f, 0.802}, {kPlate, 1.0f, 0.988}})
    {
        const auto plug = makeVerb(c.algorithm, 44100.0f, c.decay);
        EXPECT_NEAR(plug->getContext().feedback, c.gain, 0.0015) << c.algorithm << " " << c.decay;
    }
}

/** The first sample of an impulse response comes from the shortest tap of the side. */
TEST(VerbNetworksTest, FirstOutputArrivesAtTheShortestTap)
{
    const double m = 44100.0 * 0.92658806 * 0.001;
    const double roomT2[16] = {11.159383, 10.410482, 16.137794, 16.757023, 21.794815, 27.905098, 35.19907, 38.304199,
                               11.215886, 10.385396, 16.168127, 16.651852, 21.883652, 27.791044, 35.299255, 38.304199};
    const double hallT2[20] = {192.5,      236.500015, 369.599976, 367.399994, 409.200012, 169.600006, 210.600006,
                               424.5,      405.200012, 579.599976, 192.809998, 238.050018, 366.499969, 371.119995,
                               413.850006, 169.600006, 210.290009, 423.570007, 403.340027, 576.5};
    double room[2] = {1e9, 1e9}, hall[2] = {1e9, 1e9};
    for (int k = 0; k < 16; ++k)
        room[k / 8] = std::min(room[k / 8], std::trunc(roomT2[k] * m) + 1.0);
    for (int k = 0; k < 20; ++k)
        hall[k / 10] = std::min(hall[k / 10], std::trunc(44100.0 / (hallT2[k] * 0.12762651)) + 1.0);

    // What the all-pass chain passes at once: each pass of coefficient k gives -k of its input, so the
    // room's chain (+D, -D, +D, +D) gives -D^4 and the hall's (+D, -D, +D) D^3, times the tap scale.
    const double roomD = 0.5 * 0.7, hallD = 0.5 * 0.9 * 0.7;
    const double roomFirst = -std::pow(roomD, 4.0) / 6.0, hallFirst = 0.1 * std::pow(hallD, 3.0);

    const auto roomPlug = makeVerb(kRoom, 44100.0f);
    const cStereo roomResponse = impulseResponse(*roomPlug, 4096);
    const size_t roomLeft = firstAbove(roomResponse.left, 1e-6f), roomRight = firstAbove(roomResponse.right, 1e-6f);
    EXPECT_NEAR(static_cast<double>(roomLeft), room[0], 8.0);
    EXPECT_NEAR(static_cast<double>(roomRight), room[1], 8.0);
    EXPECT_NEAR(roomResponse.left[roomLeft], roomFirst, 1e-6);
    EXPECT_NEAR(roomResponse.right[roomRight], roomFirst, 1e-6);

    const auto hallPlug = makeVerb(kHall, 44100.0f);
    const cStereo hallResponse = impulseResponse(*hallPlug, 4096);
    const size_t hallLeft = firstAbove(hallResponse.left, 1e-6f), hallRight = firstAbove(hallResponse.right, 1e-6f);
    EXPECT_NEAR(static_cast<double>(hallLeft), hall[0], 8.0);
    EXPECT_NEAR(static_cast<double>(hallRight), hall[1], 8.0);
    EXPECT_NEAR(hallResponse.left[hallLeft], hallFirst, 1e-6);
    EXPECT_NEAR(hallResponse.right[hallRight], hallFirst, 1e-6);
}

// The plate's first output: the input through the 1603 Hz all-pass (its first
// sample is b0 = (1 - alpha) / (1 + alpha)) into tap line 2, whose first taps
// feed the output lines: left 0.5 t73 (6.6 units) into the line read one line
// further with 1 - 1.58 D; right 0.4 t74 (8.835 units) into the line read
// with 1 + 1.68 D; both scaled by 0.1. A unit is 2 sr size / 5000 samples.
TEST(VerbNetworksTest, PlateFirstOutputComesFromTheTapLine)
{
    const double rate = 44100.0;
    const double unit = 2.0 * rate * 0.83314586 * 0.001 * 0.2;
    const double w = 2.0 * 3.14159265358979 * 1603.0 / rate;
    const double alpha = std::sin(w) / 2.4;
    const double b0 = (1.0 - alpha) / (1.0 + alpha);
    const double D = 0.5 * 0.6 * 0.7;

    const auto plug = makeVerb(kPlate, 44100.0f);
    const cStereo response = impulseResponse(*plug, 4096);
    const size_t left = firstAbove(response.left, 1e-6f), right = firstAbove(response.right, 1e-6f);
    EXPECT_NEAR(static_cast<double>(left), (6.6 + 1.965) * unit, 8.0);
    EXPECT_NEAR(static_cast<double>(right), (6.6 + 2.235 + 2.19) * unit, 8.0);
    EXPECT_NEAR(response.left[left], 0.1 * 0.5 * (1.0 - 1.58 * D) * b0, 1e-5);
    EXPECT_NEAR(response.right[right], 0.1 * 0.4 * (1.0 + 1.68 * D) * b0, 1e-5);
}

// Each side of the hall runs a whole all-pass chain: the right one as loud as the left.
TEST(VerbNetworksTest, HallSidesAreEquallyLoud)
{
    for (float diffusion : {0.0f, 0.5f, 1.0f})
    {
        const auto plug = makeVerb(kHall, 44100.0f, 0.5f, 0.5f, diffusion);
        const cStereo response = impulseResponse(*plug, 44100);
        const double ratio = energy(response.right, 0, 44100) / energy(response.left, 0, 44100);
        EXPECT_NEAR(10.0 * std::log10(ratio), 0.0, 3.0) << diffusion;
    }
}

// Diffusion 0 turns each side's all-pass chain into a plain delay: the first
// output is the shortest tap's impulse times the side's tap scale, later by
// the chain's length.
TEST(VerbNetworksTest, DiffusionZeroLeavesTheTapsSumDelayed)
{
    const double m = 44100.0 * 0.92658806 * 0.001;
    const double kh = (44100.0 * 44.1 * 5.0 * 0.5 * 0.7071 / 1445024640.0) * 32767.0 * 0.75;
    struct cCase
    {
        int32_t algorithm;
        double shortestTap[2];
        double chain[2];
        float scale;
    };
    const std::vector<cCase> cases{
        {kRoom,
         {std::trunc(10.410482 * m) + 1.0, std::trunc(10.385396 * m) + 1.0},
         {std::trunc(9.5512495 * m) + std::trunc(3.578475 * m) + std::trunc(6.980625 * m) + std::trunc(2.696475 * m),
          std::trunc(9.1762495 * m) + std::trunc(3.953475 * m) + std::trunc(7.130625 * m) + std::trunc(2.546475 * m)},
         0.16666667f},
        {kHall,
         {std::trunc(44100.0 / (579.599976 * 0.12762651)) + 1.0, std::trunc(44100.0 / (576.5 * 0.12762651)) + 1.0},
         {std::trunc(12.235 * kh) + std::trunc(4.7713 * kh) + std::trunc(9.5075 * kh),
          std::trunc(12.735 * kh) + std::trunc(4.1713 * kh) + std::trunc(9.2075 * kh)},
         0.1f}};
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.algorithm);
        const auto plug = makeVerb(c.algorithm, 44100.0f, 0.5f, 0.5f, 0.0f);
        const cStereo response = impulseResponse(*plug, 8192);
        const std::vector<float>* sides[2] = {&response.left, &response.right};
        for (int side = 0; side < 2; ++side)
        {
            const size_t first = firstAbove(*sides[side], 1e-6f);
            EXPECT_NEAR(static_cast<double>(first), c.shortestTap[side] + c.chain[side], 16.0) << side;
            ASSERT_LT(first, sides[side]->size());
            EXPECT_NEAR((*sides[side])[first], c.scale, 1e-6f) << side;
        }
    }
}

TEST(VerbNetworksTest, TailsFollowDecayAndDamp)
{
    for (int32_t algorithm : {kRoom, kHall, kPlate})
    {
        SCOPED_TRACE(algorithm);
        const auto shortPlug = makeVerb(algorithm, 44100.0f, 0.0f);
        const auto longPlug = makeVerb(algorithm, 44100.0f, 1.0f);
        const cStereo shortTail = impulseResponse(*shortPlug, 12 * 44100);
        const cStereo longTail = impulseResponse(*longPlug, 12 * 44100);
        const double shortTime = fallTime(shortTail, 44100.0f);
        const double longTime = fallTime(longTail, 44100.0f);
        RecordProperty("FallTimeDecay0_" + std::to_string(algorithm), std::to_string(shortTime));
        RecordProperty("FallTimeDecay1_" + std::to_string(algorithm), std::to_string(longTime));
        EXPECT_GT(longTime, 1.5 * shortTime);
        // Even at Decay 0 the combs ring on well past the first reflections.
        EXPECT_GT(shortTime, 0.15);

        const auto bright = makeVerb(algorithm, 44100.0f, 0.7f, 0.0f);
        const auto dark = makeVerb(algorithm, 44100.0f, 0.7f, 1.0f);
        const cStereo a = impulseResponse(*bright, 2 * 44100);
        const cStereo b = impulseResponse(*dark, 2 * 44100);
        EXPECT_LT(energyAbove(b.left, 4410, 5000.0f, 44100.0f), 0.5 * energyAbove(a.left, 4410, 5000.0f, 44100.0f));

        EXPECT_LT(std::fabs(correlation(a.left, a.right, 2205, 2 * 44100)), 0.5);
    }
}

// Every network at every host rate: finite, falling after the input stops,
// and in the end skipping the flagged silent blocks a chain passes.
TEST(VerbNetworksTest, EveryRateRingsOutIntoSkippedSilence)
{
    for (float rate : {16000.0f, 22050.0f, 44100.0f, 48000.0f, 64000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f,
                       384000.0f})
    {
        for (int32_t algorithm = 0; algorithm < 4; ++algorithm)
        {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(algorithm));
            const auto plug = makeVerb(algorithm, rate, 0.5f);
            const auto burst = static_cast<size_t>(0.05f * rate) / 64 * 64;
            cStereo input{std::vector<float>(burst), std::vector<float>(burst)};
            for (size_t i = 0; i < burst; ++i)
            {
                input.left[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
                input.right[i] = (i % 7 == 0) ? 0.3f : -0.05f;
            }
            run(*plug, input);

            std::vector<float> left(64), right(64);
            double window = 0.0, firstWindow = -1.0;
            const auto windowBlocks = static_cast<int>(0.1f * rate / 64.0f);
            int blocks = 0;
            bool skipped = false;
            for (; blocks < static_cast<int>(30.0f * rate / 64.0f) && !skipped; ++blocks)
            {
                std::fill(left.begin(), left.end(), 0.0f);
                std::fill(right.begin(), right.end(), 0.0f);
                bool silent = true;
                plug->process(64, false, silent, left.data(), right.data());
                skipped = silent;
                bool finite = true;
                for (size_t i = 0; i < 64; ++i)
                {
                    finite = finite && std::isfinite(left[i]) && std::isfinite(right[i]);
                    window += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
                }
                ASSERT_TRUE(finite) << "block " << blocks;
                if ((blocks + 1) % windowBlocks == 0)
                {
                    if (firstWindow < 0.0)
                        firstWindow = window;
                    else if (blocks + 1 == 10 * windowBlocks)
                    {
                        EXPECT_LT(window, 0.1 * firstWindow) << "a second after the input stopped";
                    }
                    window = 0.0;
                }
            }
            EXPECT_TRUE(skipped) << "after " << blocks << " blocks";
            EXPECT_GT(firstWindow, 0.0);
        }
    }
}

// The plate's lines, by the count of its own time table: about 28,000 floats
// at 44.1 kHz and 40,600 at 64 kHz (not resampled), and 42,000 at 66150 Hz,
// the highest internal rate. They run through the whole memory, so even at
// 64 kHz none overlaps another, and the tail decays as a reverb instead of
// smearing into noise.
TEST(VerbNetworksTest, PlateLinesFitTheMemoryAtEveryInternalRate)
{
    struct cCase
    {
        float rate;
        int32_t span;
    };
    for (const auto& c : std::vector<cCase>{{44100.0f, 27976}, {64000.0f, 40623}, {66150.0f, 41989}})
    {
        const auto plug = makeVerb(kPlate, c.rate);
        const cVerbDelayMemory& memory = plug->getContext().memory;
        ASSERT_EQ(memory.getNumEntries(), 81);
        // The last tap lies lowest: its distance below the first write point is the span of all lines.
        const int32_t span = memory.distance(0, 80);
        EXPECT_NEAR(span, c.span, 4) << c.rate;
        EXPECT_LT(span, cVerbDelayMemory::kLength - 64) << c.rate;
    }

    const auto plug = makeVerb(kPlate, 64000.0f, 0.5f);
    const cStereo response = impulseResponse(*plug, 3 * 64000);
    const size_t window = 6400;
    double previous = energy(response.left, window, 2 * window) + energy(response.right, window, 2 * window);
    for (size_t start = 2 * window; start + window <= response.left.size(); start += window)
    {
        const double current =
            energy(response.left, start, start + window) + energy(response.right, start, start + window);
        EXPECT_LT(current, previous) << start;
        previous = current;
    }
}

// Decay, Damp and Diffusion move while a tail rings: only g, c and D change,
// never the lines or their contents, so the tail goes on at its level.
TEST(VerbNetworksTest, ParameterChangesKeepTheTailRinging)
{
    for (float rate : {44100.0f, 96000.0f})
    {
        for (int32_t algorithm = 0; algorithm < 4; ++algorithm)
        {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(algorithm));
            const auto plug = makeVerb(algorithm, rate, 0.6f, 0.3f, 0.5f);
            const auto burst = static_cast<size_t>(0.2f * rate) / 64 * 64;
            cStereo input{std::vector<float>(burst), std::vector<float>(burst)};
            for (size_t i = 0; i < burst; ++i)
                input.left[i] = (i * 7919 % 97) / 97.0f - 0.5f;
            run(*plug, input);
            const size_t span = static_cast<size_t>(0.02f * rate) / 64 * 64;
            const cStereo before = run(*plug, {std::vector<float>(span, 0.0f), std::vector<float>(span, 0.0f)});
            plug->setParam(1, 0.7f);
            plug->setParam(2, 0.4f);
            plug->setParam(3, 0.6f);
            const cStereo after = run(*plug, {std::vector<float>(span, 0.0f), std::vector<float>(span, 0.0f)});
            const double levelBefore = energy(before.left, 0, span) + energy(before.right, 0, span);
            const double levelAfter = energy(after.left, 0, span) + energy(after.right, 0, span);
            EXPECT_NEAR(10.0 * std::log10(levelAfter / levelBefore), 0.0, 6.0);
        }
    }
}

TEST(VerbNetworksTest, AlgorithmChangeWhileRunningCutsTheTail)
{
    const auto plug = makeVerb(kRoom, 44100.0f, 1.0f);
    impulseResponse(*plug, 4096);
    plug->setParam(0, 3.0f);
    EXPECT_EQ(plug->getAlgorithm(), kPlate);
    const cStereo after = run(*plug, {std::vector<float>(44100, 0.0f), std::vector<float>(44100, 0.0f)});
    // After a fade of a few milliseconds.
    EXPECT_LT(peak({after.left.begin() + 441, after.left.end()}), 1e-9f);
    EXPECT_LT(peak({after.right.begin() + 441, after.right.end()}), 1e-9f);
}

} // namespace
