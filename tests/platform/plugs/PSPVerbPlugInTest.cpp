#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "VerbTestSupport.h"
#include "platform/plugs/AEPlugRegistry.h"
#include "platform/plugs/PSPVerbPlugIn.h"

namespace
{

using namespace VerbTest;

TEST(PSPVerbPlugInTest, RegistryNamesPickTheAlgorithm)
{
    const char* names[] = {"ambienceVerb", "roomVerb", "hallVerb", "plateVerb"};
    for (int32_t algorithm = 0; algorithm < 4; ++algorithm)
    {
        const pAEPlug plug = createAEPlug(names[algorithm]);
        ASSERT_NE(plug, nullptr) << names[algorithm];
        auto* verb = dynamic_cast<PSPVerbPlugIn*>(plug.get());
        ASSERT_NE(verb, nullptr);
        EXPECT_EQ(verb->getAlgorithm(), algorithm);
        EXPECT_TRUE(plug->supportsStereo());
        EXPECT_EQ(plug->getNumParams(), 4);
        EXPECT_EQ(plug->getNumMeters(), 0);
        EXPECT_EQ(plug->getLatency(), 0);
        EXPECT_EQ(plug->getMeter(0), 0.0f);
    }
}

TEST(PSPVerbPlugInTest, ParameterIndexesNamesAndRanges)
{
    PSPVerbPlugIn plug(0);
    EXPECT_EQ(plug.getParamIndex("Algorithm"), 0);
    EXPECT_EQ(plug.getParamIndex("Decay"), 1);
    EXPECT_EQ(plug.getParamIndex("Damp"), 2);
    EXPECT_EQ(plug.getParamIndex("Diffusion"), 3);
    for (const char* other : {"decay", "", "Decay ", "Mix"})
        EXPECT_EQ(plug.getParamIndex(other), -1) << other;

    for (int32_t index = -1; index < 5; ++index)
    {
        float min = -7.0f, max = 7.0f;
        plug.getParamRange(index, min, max);
        EXPECT_EQ(min, -7.0f);
        EXPECT_EQ(max, 7.0f);
    }

    std::string name = "kept";
    plug.getParameterName(3, name);
    EXPECT_EQ(name, "kept");
    const char* names[] = {"Decay", "Damp", "Diffusion"};
    for (int32_t index = 0; index < 3; ++index)
    {
        plug.getParameterName(index, name);
        EXPECT_EQ(name, names[index]);
        // Starting values are set, not left to the chain.
        EXPECT_EQ(plug.getParameter(index), 0.5f);
    }
    EXPECT_EQ(plug.getParameter(3), 0.0f);
    EXPECT_EQ(plug.getUnityQuery(), 1.0f);
}

TEST(PSPVerbPlugInTest, SetParameterClampsAndIgnoresUnknownIndexes)
{
    PSPVerbPlugIn plug(1);
    plug.setParam(1, 2.0f);
    plug.setParam(2, -1.0f);
    plug.setParam(3, std::nanf(""));
    EXPECT_EQ(plug.getParameter(0), 1.0f);
    EXPECT_EQ(plug.getParameter(1), 0.0f);
    EXPECT_EQ(plug.getParameter(2), 0.0f);
    plug.setParam(4, 0.25f);
    plug.setParameter(7, 0.25f);
    EXPECT_EQ(plug.getParameter(0), 1.0f);
    EXPECT_EQ(plug.getAlgorithm(), 1);
}

// (Decay reads the seconds with the default Damp 0.5.)
TEST(PSPVerbPlugInTest, ValueTexts)
{
    struct cCase
    {
        const char* name;
        int32_t index;
        float value;
        const char* text;
    };
    for (const auto& c : std::vector<cCase>{{"hallVerb", 1, 0.5f, "1.181"},
                                            {"ambienceVerb", 1, 0.5f, "0.481"},
                                            {"roomVerb", 1, 0.5f, "1.150"},
                                            {"plateVerb", 1, 0.5f, "1.931"},
                                            {"ambienceVerb", 1, 0.0f, "0.390"},
                                            {"ambienceVerb", 1, 1.0f, "0.483"},
                                            {"roomVerb", 1, 1.0f, "8.296"},
                                            {"hallVerb", 1, 0.0f, "0.363"},
                                            {"plateVerb", 1, 1.0f, "11.371"},
                                            {"roomVerb", 2, 0.25f, "25"},
                                            {"plateVerb", 3, 0.874f, "87"},
                                            {"hallVerb", 0, 2.0f, ""},
                                            {"hallVerb", 4, 0.5f, ""},
                                            {"hallVerb", -3, 0.5f, ""}})
    {
        const pAEPlug plug = createAEPlug(c.name);
        std::string text = "untouched";
        EXPECT_TRUE(plug->paramToText(c.index, text, c.value)) << c.name << " " << c.index;
        EXPECT_EQ(text, c.text) << c.name << " " << c.index << " " << c.value;
    }

    // An algorithm outside 0 to 3 has no texts at all.
    PSPVerbPlugIn plug(0);
    plug.setParam(0, 9.0f);
    std::string text = "x";
    EXPECT_TRUE(plug.paramToText(1, text, 0.5f));
    EXPECT_EQ(text, "");
}

TEST(PSPVerbPlugInTest, ValueTextsUnderACommaLocale)
{
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    const pAEPlug plug = createAEPlug("hallVerb");
    std::string text;
    EXPECT_TRUE(plug->paramToText(1, text, 0.5f));
    EXPECT_EQ(text, "1.181");
}

TEST(PSPVerbPlugInTest, InternalRateAndResampling)
{
    struct cCase
    {
        float host;
        float internal;
        int32_t decimation;
    };
    for (const auto& c : std::vector<cCase>{{44100.0f, 44100.0f, 0},
                                            {48000.0f, 48000.0f, 0},
                                            {66150.0f, 66150.0f, 0},
                                            {88200.0f, 44100.0f, 1},
                                            {96000.0f, 48000.0f, 1},
                                            {176400.0f, 44100.0f, 2},
                                            {192000.0f, 48000.0f, 2},
                                            {16000.0f, 32000.0f, 0},
                                            {8000.0f, 32000.0f, 0},
                                            {384000.0f, 48000.0f, 2},
                                            {768000.0f, 48000.0f, 2}})
    {
        const auto plug = makeVerb(0, c.host);
        EXPECT_EQ(plug->getInternalRate(), c.internal) << c.host;
        EXPECT_EQ(plug->getDecimation(), c.decimation) << c.host;
    }
    // A rate that is no positive number falls back to the usual one instead of looping.
    const auto broken = makeVerb(0, 0.0f);
    EXPECT_EQ(broken->getInternalRate(), 44100.0f);
}

// The line lengths are made for the internal rate, so a network that runs
// slower or faster plays every time stretched: the ambience's first tap
// (0.00723 s at the ambience size) tells.
TEST(PSPVerbPlugInTest, NetworkRunsWithLengthsForTheInternalRate)
{
    const auto low = makeVerb(0, 16000.0f);
    const cStereo lowResponse = impulseResponse(*low, 2048);
    const double lowFirst = std::trunc(0.00723 * 32000.0 * 1.8428364);
    EXPECT_NEAR(static_cast<double>(firstAbove(lowResponse.left, 1e-6f)), lowFirst, 8.0);

    // At 384000 Hz the network runs at 96000 Hz with lengths for 48000: four host samples per internal one.
    const auto high = makeVerb(0, 384000.0f);
    const cStereo highResponse = impulseResponse(*high, 4096);
    const double highFirst = 4.0 * std::trunc(0.00723 * 48000.0 * 1.8428364);
    EXPECT_NEAR(static_cast<double>(firstAbove(highResponse.left, 1e-6f)), highFirst, 4.0 * 8.0 + 16.0);
}

TEST(PSPVerbPlugInTest, SkipsFlaggedSilenceOnlyAfterAQuietRun)
{
    const auto plug = makeVerb(0, 44100.0f);
    EXPECT_EQ(plug->getSilentRun(), plug->getQuietRunToSkip()) << "a resume starts the run full";
    EXPECT_GT(plug->getQuietRunToSkip(), PSPVerbPlugIn::kSilentRunLength) << "the network's lines add to it";

    impulseResponse(*plug, 256);
    EXPECT_LT(plug->getSilentRun(), plug->getQuietRunToSkip());

    // A flagged block while the tail still rings is processed and comes back unflagged.
    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    bool silent = true;
    plug->process(64, false, silent, left.data(), right.data());
    EXPECT_FALSE(silent);

    // Unflagged blocks restart the count each time, so they never reach a skip.
    for (int block = 0; block < 10 * 44100 / 64; ++block)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        silent = false;
        plug->process(64, false, silent, left.data(), right.data());
    }
    EXPECT_EQ(plug->getSilentRun(), 64);

    // Flagged silent blocks, as a chain passes them, until the output has been quiet for the quiet run.
    int processed = 0;
    for (; processed < 1000 && plug->getSilentRun() < plug->getQuietRunToSkip(); ++processed)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        silent = true;
        plug->process(64, false, silent, left.data(), right.data());
        EXPECT_FALSE(silent);
    }
    EXPECT_EQ(processed, (plug->getQuietRunToSkip() - 64 + 63) / 64);
    ASSERT_EQ(plug->getSilentRun(), plug->getQuietRunToSkip());

    // Now a flagged block is skipped: buffers and flag untouched (what is in them is not looked at).
    std::fill(left.begin(), left.end(), 0.25f);
    std::fill(right.begin(), right.end(), -0.25f);
    silent = true;
    plug->process(64, false, silent, left.data(), right.data());
    EXPECT_TRUE(silent);
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_EQ(left[i], 0.25f);
        ASSERT_EQ(right[i], -0.25f);
    }

    // An unflagged block restarts the count, so the next flagged one is processed again.
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    silent = false;
    plug->process(64, false, silent, left.data(), right.data());
    EXPECT_EQ(plug->getSilentRun(), 64);
    silent = true;
    plug->process(64, false, silent, left.data(), right.data());
    EXPECT_FALSE(silent);
    EXPECT_EQ(plug->getSilentRun(), 128);
}

// A short hit, then silence flagged as a chain flags it: the network runs until the hit has rung out, also
// where its lines hold it longer than the quiet run before anything comes out (long lines without
// diffusion, high rates where every internal sample is several host samples). Its tail is the one heard
// without flags, and when audio comes back nothing of an old tail is left to play.
TEST(PSPVerbPlugInTest, ShortHitIntoFlaggedSilenceRingsOut)
{
    struct cCase
    {
        int32_t algorithm;
        float rate;
        float diffusion;
        float hitSeconds;
    };
    const std::vector<cCase> cases{{2, 192000.0f, 0.0f, 0.038f}, {2, 96000.0f, 0.0f, 0.027f},
                                   {1, 96000.0f, 0.0f, 0.010f},  {1, 192000.0f, 0.0f, 0.010f},
                                   {0, 192000.0f, 0.5f, 0.003f}, {2, 192000.0f, 0.5f, 0.003f},
                                   {2, 44100.0f, 0.0f, 0.0029f}, {1, 44100.0f, 0.5f, 0.003f},
                                   {3, 192000.0f, 0.0f, 0.003f}, {0, 44100.0f, 0.0f, 0.003f}};
    for (const cCase& c : cases)
    {
        SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + " at " + std::to_string(c.rate) + " Diffusion " +
                     std::to_string(c.diffusion) + " hit " + std::to_string(c.hitSeconds));
        const auto hit = static_cast<size_t>(c.hitSeconds * c.rate);
        const size_t hitBlocks = (hit + 63) / 64;
        const size_t tailBlocks = static_cast<size_t>(2.0f * c.rate) / 64;
        const size_t resumeBlocks = static_cast<size_t>(0.5f * c.rate) / 64;
        // Renders the hit, the tail (flagged silent or not) and the resumed audio (unflagged zeros).
        struct cRender
        {
            cStereo output;
            bool skipped = false;
        };
        const auto render = [&](bool flagged) {
            const auto plug = makeVerb(c.algorithm, c.rate, 0.0f, 0.5f, c.diffusion);
            std::mt19937 random(3);
            std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
            cRender r;
            const size_t total = 64 * (hitBlocks + tailBlocks + resumeBlocks);
            r.output = {std::vector<float>(total, 0.0f), std::vector<float>(total, 0.0f)};
            for (size_t i = 0; i < hit; ++i)
            {
                const float window = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i) / static_cast<float>(hit));
                r.output.left[i] = window * noise(random);
                r.output.right[i] = window * noise(random);
            }
            for (size_t block = 0; block < hitBlocks + tailBlocks + resumeBlocks; ++block)
            {
                const bool tail = block >= hitBlocks && block < hitBlocks + tailBlocks;
                bool silent = flagged && tail;
                plug->process(64, false, silent, r.output.left.data() + 64 * block, r.output.right.data() + 64 * block);
                r.skipped = r.skipped || (tail && silent);
            }
            return r;
        };
        const cRender plain = render(false);
        const cRender flagged = render(true);
        ASSERT_FALSE(plain.skipped);

        const size_t tailStart = 64 * hitBlocks;
        const size_t second = tailStart + static_cast<size_t>(c.rate);
        const double expected = energy(plain.output.left, tailStart, second) + energy(plain.output.right, tailStart, second);
        const double heard =
            energy(flagged.output.left, tailStart, second) + energy(flagged.output.right, tailStart, second);
        ASSERT_GT(expected, 1e-3);
        EXPECT_NEAR(heard / expected, 1.0, 1e-3) << "the tail of the first second";
        EXPECT_TRUE(flagged.skipped) << "once the tail has rung out, flagged silence is skipped";

        const size_t resume = 64 * (hitBlocks + tailBlocks);
        const std::vector<float> resumedLeft(flagged.output.left.begin() + static_cast<std::ptrdiff_t>(resume),
                                             flagged.output.left.end());
        const std::vector<float> resumedRight(flagged.output.right.begin() + static_cast<std::ptrdiff_t>(resume),
                                              flagged.output.right.end());
        EXPECT_LT(std::max(peak(resumedLeft), peak(resumedRight)), 1e-5f) << "an old tail plays when audio resumes";
    }
}

TEST(PSPVerbPlugInTest, BypassLeavesAudioAndClearsTheTailOnReturn)
{
    const auto plug = makeVerb(0, 44100.0f, 1.0f);
    impulseResponse(*plug, 1024);

    std::vector<float> left(64, 0.5f), right(64, -0.5f);
    bool silent = false;
    plug->process(64, true, silent, left.data(), right.data());
    EXPECT_TRUE(plug->isSuspended());
    EXPECT_FALSE(silent);
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_EQ(left[i], 0.5f);
        ASSERT_EQ(right[i], -0.5f);
    }
    silent = true;
    plug->process(64, true, silent, left.data(), right.data());
    EXPECT_TRUE(silent) << "a bypassed call leaves the flag as well";

    // Back on: a full resume, nothing of the tail is left.
    const cStereo after = run(*plug, {std::vector<float>(44100, 0.0f), std::vector<float>(44100, 0.0f)});
    EXPECT_FALSE(plug->isSuspended());
    EXPECT_LT(peak(after.left), 1e-9f);
    EXPECT_LT(peak(after.right), 1e-9f);
}

TEST(PSPVerbPlugInTest, AlgorithmChangeWhileRunningCutsTheTail)
{
    const auto plug = makeVerb(0, 44100.0f, 1.0f);
    impulseResponse(*plug, 1024);
    plug->setParam(0, 0.7f); // trunc gives 0: no change, the tail goes on
    const cStereo kept = run(*plug, {std::vector<float>(4096, 0.0f), std::vector<float>(4096, 0.0f)});
    EXPECT_GT(peak(kept.left), 1e-3f);

    // Away to an algorithm without a network (no setup) and back (a setup, which clears the memory).
    plug->setParam(0, 7.0f);
    EXPECT_EQ(plug->getAlgorithm(), 7);
    plug->setParam(0, 0.0f);
    const cStereo cut = run(*plug, {std::vector<float>(44100, 0.0f), std::vector<float>(44100, 0.0f)});
    EXPECT_LT(peak(cut.left), 1e-9f);
    EXPECT_LT(peak(cut.right), 1e-9f);

    // While suspended a change only stores the algorithm; the resume sets it up.
    PSPVerbPlugIn idle(0);
    idle.setParam(0, 2.0f);
    EXPECT_EQ(idle.getAlgorithm(), 2);
}

// An algorithm change while a tail rings: the old tail fades out within a few milliseconds instead of
// stopping from one sample to the next, then the new algorithm starts from silence. The tail of a
// 200 Hz tone moves little from sample to sample, so a cut would be many times its own largest step.
TEST(PSPVerbPlugInTest, AlgorithmChangeWhileRunningFadesTheTail)
{
    const auto largestStep = [](const cStereo& s, size_t from, size_t to) {
        float step = 0.0f;
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
            step = std::max({step, std::fabs(s.left[i] - s.left[i - 1]), std::fabs(s.right[i] - s.right[i - 1])});
        return step;
    };
    constexpr double kPi = 3.14159265358979323846;
    struct cCase
    {
        int32_t from;
        int32_t to;
    };
    for (float rate : {44100.0f, 96000.0f, 192000.0f})
    {
        for (const cCase c : {cCase{0, 1}, cCase{1, 3}, cCase{2, 0}, cCase{3, 2}})
        {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(c.from) + " to " + std::to_string(c.to));
            const auto plug = makeVerb(c.from, rate, 1.0f);
            // 0.4 s of the tone, eased out over 20 ms, then 30 ms of the tail before the change.
            const auto tone = static_cast<size_t>(0.4f * rate);
            const auto ease = static_cast<size_t>(0.02f * rate);
            const size_t change = (tone + ease + static_cast<size_t>(0.03f * rate)) / 64 * 64;
            cStereo input{std::vector<float>(change, 0.0f), std::vector<float>(change, 0.0f)};
            for (size_t i = 0; i < tone + ease; ++i)
            {
                const double t = static_cast<double>(i) / rate;
                const double envelope =
                    i < tone ? 1.0 : 0.5 + 0.5 * std::cos(kPi * static_cast<double>(i - tone) / ease);
                input.left[i] = static_cast<float>(0.5 * envelope * std::sin(2.0 * kPi * 200.0 * t));
            }
            const cStereo before = run(*plug, input);
            const float ownStep = largestStep(before, static_cast<size_t>(0.2f * rate), change);
            const float tail = std::max(peak({before.left.end() - 64, before.left.end()}),
                                        peak({before.right.end() - 64, before.right.end()}));
            ASSERT_GT(tail, 10.0f * ownStep) << "the tail is loud when the algorithm changes";

            plug->setParam(0, static_cast<float>(c.to));
            EXPECT_EQ(plug->getAlgorithm(), c.to);
            const auto span = static_cast<size_t>(0.1f * rate);
            cStereo after = run(*plug, {std::vector<float>(span, 0.0f), std::vector<float>(span, 0.0f)});
            // The step across the change as well: the last sample before it leads.
            after.left.insert(after.left.begin(), before.left.back());
            after.right.insert(after.right.begin(), before.right.back());
            EXPECT_LT(largestStep(after, 1, after.left.size()), 1.5f * ownStep);
            // The old tail is gone after the fade.
            const auto faded = static_cast<size_t>(0.01f * rate);
            EXPECT_LT(peak({after.left.begin() + faded, after.left.end()}), 1e-9f);
            EXPECT_LT(peak({after.right.begin() + faded, after.right.end()}), 1e-9f);

            // The new algorithm plays as a freshly prepared one.
            const auto length = static_cast<size_t>(2.0f * rate);
            const cStereo response = impulseResponse(*plug, length);
            const cStereo expected = impulseResponse(*makeVerb(c.to, rate, 1.0f), length);
            EXPECT_EQ(firstAbove(response.left, 1e-6f), firstAbove(expected.left, 1e-6f));
            const double level = energy(response.left, 0, length) + energy(response.right, 0, length);
            const double expectedLevel = energy(expected.left, 0, length) + energy(expected.right, 0, length);
            EXPECT_NEAR(10.0 * std::log10(level / expectedLevel), 0.0, 0.01);
        }
    }
}

TEST(PSPVerbPlugInTest, UnknownAlgorithmLeavesTheBuffersInEveryDecimationMode)
{
    for (float rate : {44100.0f, 96000.0f, 192000.0f})
    {
        auto plug = makeVerb(0, rate);
        impulseResponse(*plug, 512);
        plug->setParam(0, 7.0f);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        std::vector<float> left(256), right(256);
        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = noise(random);
            right[i] = noise(random);
        }
        std::vector<float> l = left, r = right;
        for (int block = 0; block < 4; ++block)
        {
            bool silent = true;
            plug->process(64, false, silent, l.data() + 64 * block, r.data() + 64 * block);
            EXPECT_FALSE(silent) << rate;
        }
        EXPECT_EQ(l, left) << rate;
        EXPECT_EQ(r, right) << rate;
    }
}

// Any block length works, in pieces the network and the scratch buffers can
// take; the output does not depend on how the input was cut.
TEST(PSPVerbPlugInTest, BlocksOfAnyLengthGiveTheSameOutput)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    cStereo input{std::vector<float>(8192), std::vector<float>(8192)};
    for (size_t i = 0; i < input.left.size(); ++i)
    {
        // A burst, then a tail.
        const float envelope = i < 2048 ? 1.0f : 0.0f;
        input.left[i] = envelope * noise(random);
        input.right[i] = envelope * noise(random);
    }
    for (int32_t algorithm = 0; algorithm < 4; ++algorithm)
    {
        for (float rate : {22050.0f, 44100.0f, 96000.0f, 192000.0f})
        {
            auto reference = makeVerb(algorithm, rate, 0.8f);
            const cStereo expected = run(*reference, input, 64);
            for (const float s : expected.left)
                ASSERT_TRUE(std::isfinite(s));
            EXPECT_GT(peak(expected.left), 1e-3f);
            for (uint32_t block : {100u, 256u, 1024u, 4096u})
            {
                auto plug = makeVerb(algorithm, rate, 0.8f);
                const cStereo output = run(*plug, input, block);
                EXPECT_EQ(output.left, expected.left) << algorithm << " " << rate << " " << block;
                EXPECT_EQ(output.right, expected.right) << algorithm << " " << rate << " " << block;
            }
        }
    }
}

// In a one-channel chain both pointers are one buffer: the network hears the
// channel twice and the right output, written last, stays.
TEST(PSPVerbPlugInTest, OneBufferHoldsTheRightOutput)
{
    for (float rate : {44100.0f, 96000.0f})
    {
        std::vector<float> mono(4096, 0.0f);
        mono[3] = 0.5f;
        auto stereo = makeVerb(0, rate);
        const cStereo expected = run(*stereo, {mono, mono});
        auto single = makeVerb(0, rate);
        for (size_t done = 0; done < mono.size(); done += 64)
        {
            bool silent = false;
            single->process(64, false, silent, mono.data() + done, mono.data() + done);
        }
        EXPECT_EQ(mono, expected.right) << rate;
    }
}

TEST(PSPVerbPlugInTest, ResetClearsTheTailOnlyWhenRunning)
{
    const auto plug = makeVerb(0, 44100.0f, 1.0f);
    impulseResponse(*plug, 1024);
    plug->reset();
    const cStereo after = run(*plug, {std::vector<float>(44100, 0.0f), std::vector<float>(44100, 0.0f)});
    EXPECT_LT(peak(after.left), 1e-9f);

    PSPVerbPlugIn suspended(0);
    suspended.reset();
    suspended.prepare(64, true, 96000.0f);
    EXPECT_TRUE(suspended.isSuspended());
    EXPECT_EQ(suspended.getDecimation(), 0) << "nothing is worked out before the first resume";
}

TEST(PSPVerbPlugInTest, ParameterLawsPerAlgorithm)
{
    // Feedback gains against their closed forms; the ambience does not use one.
    struct cCase
    {
        int32_t algorithm;
        float decay;
        double feedback;
    };
    for (const auto& c : std::vector<cCase>{{1, 0.0f, std::pow(1.0 / 1.0205, 32.0 * 0.92658806)},
                                            {1, 1.0f, std::pow(std::exp(0.019312328) / 1.0205, 32.0 * 0.92658806)},
                                            {2, 0.0f, std::pow(1.0 / 1.0205, 4.0 / 0.12762651)},
                                            {2, 0.25f, std::pow(std::exp(0.5 * 0.019606479) / 1.0205, 4.0 / 0.12762651)},
                                            {3, 0.0f, std::pow(1.0 / 1.7, 0.83314586 / 2.0)},
                                            {3, 1.0f, std::pow(std::exp(0.5007753) / 1.7, 0.83314586 / 2.0)}})
    {
        const auto plug = makeVerb(c.algorithm, 44100.0f, c.decay);
        EXPECT_NEAR(plug->getContext().feedback, c.feedback, 2e-6) << c.algorithm << " " << c.decay;
    }

    const auto room = makeVerb(1, 44100.0f, 0.5f, 0.0f, 0.5f);
    EXPECT_FLOAT_EQ(room->getContext().damping, 1.0f);
    EXPECT_FLOAT_EQ(room->getContext().diffusion, 0.35f);
    room->setParam(2, 1.0f);
    EXPECT_FLOAT_EQ(room->getContext().damping, 0.2f);
    room->setParam(2, 0.5f);
    EXPECT_FLOAT_EQ(room->getContext().damping, 0.6f);
    // The damping coefficient follows the internal rate: 0.6^(48000 / 44100) at 96 kHz.
    const auto fast = makeVerb(1, 96000.0f, 0.5f, 0.5f);
    EXPECT_NEAR(fast->getContext().damping, std::pow(0.6, 48000.0 / 44100.0), 1e-6);

    const auto hall = makeVerb(2, 44100.0f, 0.5f, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(hall->getContext().diffusion, 0.63f);
    const auto plate = makeVerb(3, 44100.0f, 0.5f, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(plate->getContext().diffusion, 0.42f);

    // Ambience: damping gains q^1..q^6 twice, q = (0.5 + 0.5 (1 - Damp))^(size / 5), and the output gains.
    const auto ambience = makeVerb(0, 44100.0f, 0.25f, 0.5f);
    const double q = std::pow(0.75, 1.8428364 / 5.0);
    for (int k = 0; k < 6; ++k)
    {
        EXPECT_NEAR(ambience->getContext().dampingGains[k], std::pow(q, k + 1), 1e-6) << k;
        EXPECT_NEAR(ambience->getContext().dampingGains[k + 6], std::pow(q, k + 1), 1e-6) << k;
        EXPECT_NEAR(ambience->getContext().tapGains[k], 0.2 * std::pow(2.0, -0.75 * k), 1e-6) << k;
    }
}

// Decay time T60 of an impulse response: the backward-integrated energy of both channels, a line
// fitted to it from −5 to −25 dB, extended to −60 dB.
double measuredT60(const cStereo& response, float rate)
{
    const size_t n = response.left.size();
    std::vector<double> remaining(n);
    double sum = 0.0;
    for (size_t i = n; i-- > 0;)
    {
        sum += static_cast<double>(response.left[i]) * response.left[i] +
               static_cast<double>(response.right[i]) * response.right[i];
        remaining[i] = sum;
    }
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    double count = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double db = 10.0 * std::log10(remaining[i] / remaining[0]);
        if (db < -25.0)
            break;
        if (db > -5.0)
            continue;
        const double t = static_cast<double>(i) / rate;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        count += 1.0;
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    return -60.0 / slope;
}

// The Decay readout tells the decay time the network makes with the Damp in use, for every algorithm at
// the rates the plug runs its networks at (96 kHz runs at half rate): within 5 % of the time measured on
// impulse responses, tight enough that loops 8 % longer or shorter fail.
TEST(PSPVerbPlugInTest, DecayReadoutIsTheMeasuredDecayTime)
{
    const char* names[] = {"ambience", "room", "hall", "plate"};
    for (int32_t algorithm = 0; algorithm < 4; ++algorithm)
        for (const float decay : {0.0f, 0.25f, 0.75f})
            for (const float damp : {0.0f, 0.25f, 0.5f, 1.0f})
                for (const float rate : {44100.0f, 48000.0f, 96000.0f})
                {
                    const auto plug = makeVerb(algorithm, rate, decay, damp, 0.5f);
                    std::string text;
                    plug->paramToText(1, text, decay);
                    const double readout = std::stod(text);
                    const auto length = static_cast<size_t>((readout + 0.3) * rate);
                    const double t60 = measuredT60(impulseResponse(*plug, length), rate);
                    EXPECT_NEAR(t60, readout, 0.05 * readout) << names[algorithm] << " Decay " << decay << " Damp "
                                                              << damp << " at " << rate << " reads " << text;
                }
}

// Damp changes what Decay reads: more damping, a shorter decay, as measured.
TEST(PSPVerbPlugInTest, DecayReadoutFollowsDamp)
{
    for (int32_t algorithm = 1; algorithm < 4; ++algorithm)
    {
        PSPVerbPlugIn plug(algorithm);
        std::string open;
        std::string damped;
        plug.setParam(2, 0.0f);
        plug.paramToText(1, open, 0.5f);
        plug.setParam(2, 1.0f);
        plug.paramToText(1, damped, 0.5f);
        EXPECT_LT(std::stod(damped), 0.8 * std::stod(open)) << algorithm;
    }
}

} // namespace
