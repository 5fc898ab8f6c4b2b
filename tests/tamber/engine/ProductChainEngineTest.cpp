// The product chain as Brindle's own "AudioBoot.lua" wires it, run through the
// audio engine: Auto -> MaShaper -> Crossover -> LoShaper/HiShaper -> LoGain ->
// OutGain -> Limiter -> outAudio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../products/BrindleProductFiles.h"
#include "TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;


/** Samples of two renders whose bits differ, and the first of them (b.size() when none). */
struct cChainBitDiff
{
    size_t count = 0;
    size_t first = 0;
};
cChainBitDiff chainBitDiff(const std::vector<float>& a, const std::vector<float>& b)
{
    cChainBitDiff diff{0, b.size()};
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
        {
            ++diff.count;
            diff.first = std::min(diff.first, i);
        }
    return diff;
}

/** A synthetic kick: a decaying 60 Hz sine burst every quarter second, at a modest level. */
std::vector<float> makeKicks(size_t length, float sampleRate)
{
    std::vector<float> samples(length, 0.0f);
    const auto period = static_cast<size_t>(sampleRate / 4.0f);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i % period) / sampleRate;
        samples[i] = static_cast<float>(0.25 * std::exp(-t * 18.0) * std::sin(2.0 * M_PI * 60.0 * t));
    }
    return samples;
}

/** Ratio of the peak in the first 10 ms of each hit to the mean level 60..160 ms after it. */
double transientToBodyRatio(const std::vector<float>& signal, size_t offset, float sampleRate)
{
    const auto period = static_cast<size_t>(sampleRate / 4.0f);
    const auto attack = static_cast<size_t>(0.010f * sampleRate);
    const auto bodyStart = static_cast<size_t>(0.060f * sampleRate);
    const auto bodyEnd = static_cast<size_t>(0.160f * sampleRate);
    double peaks = 0.0;
    double bodies = 0.0;
    // Skip the first hit: the detectors settle on it.
    for (size_t hit = period; hit + period + offset <= signal.size(); hit += period)
    {
        double peak = 0.0;
        for (size_t i = 0; i < attack; ++i)
            peak = std::max(peak, static_cast<double>(std::fabs(signal[hit + offset + i])));
        double body = 0.0;
        for (size_t i = bodyStart; i < bodyEnd; ++i)
            body += std::fabs(signal[hit + offset + i]);
        peaks += peak;
        bodies += body / static_cast<double>(bodyEnd - bodyStart);
    }
    return peaks / bodies;
}

/** Half a second of kick, snare and hi-hat, repeated, peaking at 0.65: a 50 Hz kick with a falling
    pitch on each beat, a snare (180 Hz and noise) on the off-beat, a hi-hat every eighth. */
std::vector<float> makeDrumLoop(size_t length, float sampleRate)
{
    std::vector<float> samples(length);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / sampleRate;
        const double tk = std::fmod(t, 0.5), ts = std::fmod(t + 0.25, 0.5), th = std::fmod(t, 0.125);
        const double kick = 0.6 * std::exp(-tk * 12) * std::sin(2 * M_PI * (50 * tk + 2 * (1 - std::exp(-tk * 30))));
        const double snare = 0.3 * std::exp(-ts * 25) * (0.5 * std::sin(2 * M_PI * 180 * ts) + noise(generator));
        const double hat = 0.08 * std::exp(-th * 60) * noise(generator);
        samples[i] = static_cast<float>(kick + snare + hat);
    }
    return samples;
}

/** A steady sine. */
std::vector<float> makeTone(size_t length, float sampleRate, double hertz, double amplitude)
{
    std::vector<float> samples(length);
    for (size_t i = 0; i < length; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hertz * static_cast<double>(i) / sampleRate));
    return samples;
}

/** Largest magnitude in [from, to). */
double peakOf(const std::vector<float>& signal, size_t from, size_t to)
{
    double peak = 0.0;
    for (size_t i = from; i < to; ++i)
        peak = std::max(peak, static_cast<double>(std::fabs(signal[i])));
    return peak;
}

/** Two kicks from a 24-bit file, two seconds apart: a falling 150 to 50 Hz body with a click of noise,
    decaying from 0.9 to -140 dBFS in 1.6 s, so its tail ends in lone least significant bits of 2^-23
    between runs of exact zeros, then digital silence until the next kick. */
std::vector<float> makeKickTails(size_t length, float sampleRate)
{
    std::vector<float> samples(length, 0.0f);
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double decay = 1.6 / std::log(0.9 / 1e-7); // seconds per neper: -140 dBFS after 1.6 s
    const auto period = static_cast<size_t>(sampleRate * 2.0f);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i % period) / sampleRate;
        if (t > 1.7)
            continue;
        const double phase = 50.0 * t + 100.0 / 30.0 * (1.0 - std::exp(-30.0 * t));
        const double click = 0.3 * std::exp(-t * 400.0) * noise(generator);
        const double v = 0.9 * std::exp(-t / decay) * std::sin(2.0 * M_PI * phase) + click;
        samples[i] = static_cast<float>(std::round(v * 8388608.0) / 8388608.0);
    }
    return samples;
}

/** Macro values to set, in order. */
using cMacros = std::vector<std::pair<const char*, float>>;

/** A macro change while audio plays: the macros set from the start, then those the change sets. */
struct cMacroChange
{
    const char* name;
    cMacros before; // on top of the defaults: bus mode, natural algorithm
    cMacros change;
};

class ProductChainEngineTest : public EngineFixture
{
protected:
    void bootChain(float sampleRate)
    {
        for (const char* key : {"MaShaper_Enable", "LoShaper_Enable", "HiShaper_Enable"})
            set(key, 1.0f);
        boot(readBrindleProductFile("AudioBoot.lua").c_str());
        engine->prepare(2, 2, sampleRate, 512, false);
    }

    /** A new instance's store, engine and drive list, the macros set before the chain boots. */
    void bootFresh(float sampleRate, const cMacros& macros)
    {
        engine.reset();
        store = Model::createStore(500);
        observerHandle = store->createObserverHandle(nullptr, false, -1);
        paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
        driveManager = std::make_shared<Block::cDriveManager>();
        for (const auto& [name, value] : macros)
            set(name, value);
        bootChain(sampleRate);
    }

    /** The left output of a mono input played on both channels in host blocks of 256 samples,
        with the macros of change set (as a host does) once the first `at` samples have played. */
    std::vector<float> render(float sampleRate, const std::vector<float>& input, const cMacros& initial,
                              const cMacros& change = {}, size_t at = 0)
    {
        bootFresh(sampleRate, initial);
        const auto split = input.begin() + static_cast<std::ptrdiff_t>(at);
        const std::vector<float> first(input.begin(), split), second(split, input.end());
        std::vector<float> output;
        if (!first.empty())
            output = run({first, first}, 2, 256)[0];
        for (const auto& [name, value] : change)
            set(name, value);
        const std::vector<float> rest = run({second, second}, 2, 256)[0];
        output.insert(output.end(), rest.begin(), rest.end());
        return output;
    }

    /** What an instance reports: both shapers' latency and the engine's batch. */
    static size_t chainLatency(float sampleRate) { return 2 * static_cast<size_t>(0.004f * sampleRate + 0.5f) + 64; }
};

/** The chain at each of the sample rates hosts commonly run. */
class ProductChainAtRateTest : public ProductChainEngineTest, public ::testing::WithParamInterface<float>
{
};

TEST_F(ProductChainEngineTest, BypassDelaysTheInputBitForBitByBothShapersAndOneBatch)
{
    set("sfx_Bypass", 1.0f);
    bootChain(44100.0f);
    const std::vector<float> left = makeNoise(44100, 1);
    const std::vector<float> right = makeNoise(44100, 2);
    const auto output = run({left, right}, 2, 512);
    // Main shaper 176 + band shaper 176 + the engine's one batch of 64.
    EXPECT_EQ(countDelayMismatches(left, output[0], 416), 0u);
    EXPECT_EQ(countDelayMismatches(right, output[1], 416), 0u);
}

TEST_F(ProductChainEngineTest, KickModeWithFullAttackRaisesTheTransients)
{
    const float sampleRate = 44100.0f;
    const std::vector<float> kicks = makeKicks(static_cast<size_t>(sampleRate * 3), sampleRate);

    set("sfx_Bypass", 1.0f);
    bootChain(sampleRate);
    const auto neutral = run({kicks, kicks}, 2, 256);
    const double neutralRatio = transientToBodyRatio(neutral[0], 416, sampleRate);

    engine.reset();
    store = Model::createStore(500);
    observerHandle = store->createObserverHandle(nullptr, false, -1);
    paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
    driveManager = std::make_shared<Block::cDriveManager>();
    set("sfx_Mode", 0.0f);
    set("sfx_Attack", 1.0f);
    bootChain(sampleRate);
    const auto shaped = run({kicks, kicks}, 2, 256);
    const double shapedRatio = transientToBodyRatio(shaped[0], 416, sampleRate);

    EXPECT_GT(shapedRatio, neutralRatio * 1.2) << "neutral " << neutralRatio << " shaped " << shapedRatio;
}

// A macro moved while audio plays must not burst: over the half second after the change the
// output peaks within 1 dB of the larger of the steady states before and after it, on a bass note,
// a tone and a drum loop. (The steady states are the same settings played from the start.) Leaving
// bypass in a band mode starts the band shapers on a band that is new to them (they prime from it
// alone), so they shape it as a signal that starts: there the new settings' own first half second
// bounds the change too (the band's plain sustain cut at its fullest lifts a held note by 1.2 dB
// over its first 200 ms, wherever the note starts).
TEST_P(ProductChainAtRateTest, MacroChangesStayWithinTheirSteadyStates)
{
    const float rate = GetParam();
    const cMacroChange cases[] = {
        {"plain to natural, attack 1", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 1.0f}}, {{"sfx_Algo", 0.5f}}},
        {"natural to plain, attack 1", {{"sfx_Attack", 1.0f}}, {{"sfx_Algo", 0.0f}}},
        {"natural to natural slow, attack 1", {{"sfx_Attack", 1.0f}}, {{"sfx_Algo", 1.0f}}},
        {"plain to natural, sustain 1", {{"sfx_Algo", 0.0f}, {"sfx_Sustain", 1.0f}}, {{"sfx_Algo", 0.5f}}},
        {"natural to plain, sustain 0", {{"sfx_Sustain", 0.0f}}, {{"sfx_Algo", 0.0f}}},
        {"attack 0.5 to 1", {}, {{"sfx_Attack", 1.0f}}},
        {"attack 0.5 to 1, plain", {{"sfx_Algo", 0.0f}}, {{"sfx_Attack", 1.0f}}},
        {"attack 0 to 1, plain", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 0.0f}}, {{"sfx_Attack", 1.0f}}},
        {"attack 1 to 0", {{"sfx_Attack", 1.0f}}, {{"sfx_Attack", 0.0f}}},
        {"sustain 0.5 to 1", {}, {{"sfx_Sustain", 1.0f}}},
        {"sustain 0.5 to 0, plain", {{"sfx_Algo", 0.0f}}, {{"sfx_Sustain", 0.0f}}},
        {"kick tightness 0.5 to 0", {{"sfx_Mode", 0.0f}}, {{"sfx_KickTightness", 0.0f}}},
        {"kick tightness 0.5 to 1", {{"sfx_Mode", 0.0f}}, {{"sfx_KickTightness", 1.0f}}},
        {"snare body 0.5 to 1", {{"sfx_Mode", 0.5f}}, {{"sfx_SnareBody", 1.0f}}},
        {"snare body 0.5 to 0", {{"sfx_Mode", 0.5f}}, {{"sfx_SnareBody", 0.0f}}},
        {"bus presence 0.5 to 1", {}, {{"sfx_BusPresence", 1.0f}}},
        {"bus presence 0.5 to 0", {}, {{"sfx_BusPresence", 0.0f}}},
        {"bypass off, attack 1", {{"sfx_Bypass", 1.0f}, {"sfx_Attack", 1.0f}}, {{"sfx_Bypass", 0.0f}}},
        {"bypass off, plain sustain 1", {{"sfx_Bypass", 1.0f}, {"sfx_Algo", 0.0f}, {"sfx_Sustain", 1.0f}},
         {{"sfx_Bypass", 0.0f}}},
        // Leaving bypass wakes the band split and the band shapers while the input plays on.
        {"bypass off, kick tightness 0", {{"sfx_Bypass", 1.0f}, {"sfx_Mode", 0.0f}, {"sfx_KickTightness", 0.0f}},
         {{"sfx_Bypass", 0.0f}}},
        {"bypass off, kick tightness 1", {{"sfx_Bypass", 1.0f}, {"sfx_Mode", 0.0f}, {"sfx_KickTightness", 1.0f}},
         {{"sfx_Bypass", 0.0f}}},
        {"bypass off, snare body 1", {{"sfx_Bypass", 1.0f}, {"sfx_Mode", 0.5f}, {"sfx_SnareBody", 1.0f}},
         {{"sfx_Bypass", 0.0f}}},
        {"bypass off, snare body 0", {{"sfx_Bypass", 1.0f}, {"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.0f}},
         {{"sfx_Bypass", 0.0f}}},
        {"bypass off, bus presence 1", {{"sfx_Bypass", 1.0f}, {"sfx_BusPresence", 1.0f}}, {{"sfx_Bypass", 0.0f}}},
    };
    const size_t at = static_cast<size_t>(rate * 1.0f) / 256 * 256; // between two host blocks
    const size_t until = at + static_cast<size_t>(rate * 0.5f);
    const std::vector<std::pair<const char*, std::vector<float>>> signals = {
        {"55 Hz bass note", makeTone(until, rate, 55.0, 0.4)},
        {"220 Hz tone", makeTone(until, rate, 220.0, 0.3)},
        {"drum loop", makeDrumLoop(until, rate)},
    };
    // Several cases share a steady state: each is played once per signal, and its peak kept both over
    // the span after the change and over as long a span from the start.
    struct cPeaks
    {
        double steady;
        double start;
    };
    std::map<std::pair<size_t, std::string>, cPeaks> steadyPeaks;
    auto steadyPeak = [&](size_t signal, const cMacros& macros) {
        std::string key;
        for (const auto& [name, value] : macros)
            key += std::string(name) + "=" + std::to_string(value) + ";";
        const auto found = steadyPeaks.find({signal, key});
        if (found != steadyPeaks.end())
            return found->second;
        const std::vector<float> played = render(rate, signals[signal].second, macros);
        const cPeaks peaks{peakOf(played, at, until), peakOf(played, 0, until - at)};
        steadyPeaks[{signal, key}] = peaks;
        return peaks;
    };
    // Whether a change leaves bypass while a band mode's macro has the band shapers shape.
    const auto startsTheBands = [](const cMacroChange& c) {
        const auto sets = [](const cMacros& macros, const std::string& name) {
            return std::any_of(macros.begin(), macros.end(), [&](const auto& macro) { return macro.first == name; });
        };
        return sets(c.change, "sfx_Bypass") &&
               (sets(c.before, "sfx_KickTightness") || sets(c.before, "sfx_SnareBody") || sets(c.before, "sfx_BusPresence"));
    };
    for (const cMacroChange& c : cases)
        for (size_t k = 0; k < signals.size(); ++k)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", " << signals[k].first);
            cMacros after = c.before;
            after.insert(after.end(), c.change.begin(), c.change.end());
            const double before = steadyPeak(k, c.before).steady;
            const cPeaks afterPeaks = steadyPeak(k, after);
            const double settled = startsTheBands(c) ? std::max(afterPeaks.steady, afterPeaks.start) : afterPeaks.steady;
            const double changed = peakOf(render(rate, signals[k].second, c.before, c.change, at), at, until);
            EXPECT_LE(20.0 * std::log10(changed / std::max(before, settled)), 1.0)
                << "steady before " << before << ", after " << settled << ", across the change " << changed;
        }
}

// Wherever a change lands in a hit (before it, in its attack, at its peak, in its decay, after it)
// the output moves from the gain in use to the new one without a burst: over the quarter second
// after the change it peaks within 1 dB of the larger of the two steady states over the same span.
TEST_P(ProductChainAtRateTest, MacroChangesAtEveryInstantOfAHitStayWithinTheirSteadyStates)
{
    const float rate = GetParam();
    const cMacroChange cases[] = {
        {"attack 0.5 to 1, plain", {{"sfx_Algo", 0.0f}}, {{"sfx_Attack", 1.0f}}},
        {"attack 0 to 1, plain", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 0.0f}}, {{"sfx_Attack", 1.0f}}},
        {"attack 1 to 0, plain", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 1.0f}}, {{"sfx_Attack", 0.0f}}},
        {"attack 0 to 1, natural", {{"sfx_Attack", 0.0f}}, {{"sfx_Attack", 1.0f}}},
        {"sustain 0.5 to 1, plain", {{"sfx_Algo", 0.0f}}, {{"sfx_Sustain", 1.0f}}},
        {"sustain 0 to 1, natural", {{"sfx_Sustain", 0.0f}}, {{"sfx_Sustain", 1.0f}}},
        {"kick mode, attack 1, plain", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 1.0f}}, {{"sfx_Mode", 0.0f}}},
        {"kick mode to snare, attack 1", {{"sfx_Mode", 0.0f}, {"sfx_Attack", 1.0f}}, {{"sfx_Mode", 0.5f}}},
        {"plain to natural, attack 1", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 1.0f}}, {{"sfx_Algo", 0.5f}}},
        {"natural to plain, attack 1", {{"sfx_Attack", 1.0f}}, {{"sfx_Algo", 0.0f}}},
    };
    // Hits every quarter second; the change lands around the third, from 6 ms before it starts to
    // 160 ms after (its level has fallen by 25 dB by then).
    const std::vector<float> kicks = makeKicks(static_cast<size_t>(rate * 1.0f), rate);
    const size_t hit = static_cast<size_t>(rate / 4.0f) * 2;
    const std::vector<double> offsetsMs = {-6, -3, -1.5, 0, 1.5, 3, 4.5, 6, 8, 10, 14, 20, 35, 60, 100, 160};
    const auto span = static_cast<size_t>(rate / 4.0f);
    for (const cMacroChange& c : cases)
    {
        cMacros after = c.before;
        after.insert(after.end(), c.change.begin(), c.change.end());
        const std::vector<float> before = render(rate, kicks, c.before);
        const std::vector<float> settled = render(rate, kicks, after);
        for (const double offset : offsetsMs)
        {
            const auto at = static_cast<size_t>(static_cast<double>(hit) + offset * 0.001 * rate);
            SCOPED_TRACE(testing::Message() << c.name << ", " << offset << " ms from the hit");
            const double steady = std::max(peakOf(before, at, at + span), peakOf(settled, at, at + span));
            const double changed = peakOf(render(rate, kicks, c.before, c.change, at), at, at + span);
            EXPECT_LE(20.0 * std::log10(changed / steady), 1.0) << "steady " << steady << ", across " << changed;
        }
    }
}

// A drum loop at full scale through the limiter never leaves above 0 dBFS, however far the output
// level drives it, so a fixed-point export does not clip.
TEST_P(ProductChainAtRateTest, LimiterHoldsTheCeilingAtEveryOutputLevel)
{
    const float rate = GetParam();
    std::vector<float> loop = makeDrumLoop(static_cast<size_t>(rate * 2.0f), rate);
    const double loopPeak = peakOf(loop, 0, loop.size());
    for (float& sample : loop)
        sample = static_cast<float>(sample / loopPeak);
    for (const float level : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f})
    {
        SCOPED_TRACE(level);
        const std::vector<float> out =
            render(rate, loop, {{"sfx_Limiter", 1.0f}, {"sfx_Attack", 1.0f}, {"sfx_OutLevel", level}});
        const double peak = peakOf(out, 0, out.size());
        EXPECT_LE(peak, 1.0);
        if (level >= 0.5f)
        {
            EXPECT_GT(peak, 0.999) << "driven into the ceiling";
        }
    }
}

// Switching the limiter on or off while a sine plays cross-fades: no sample steps further than 1.5
// times the largest step of the still sine, and after the switch the level is the switched state's.
TEST_P(ProductChainAtRateTest, LimiterSwitchCrossFadesWithoutAStep)
{
    const float rate = GetParam();
    const std::vector<float> sine = makeTone(static_cast<size_t>(rate * 0.6f), rate, 100.0, 0.3);
    auto largestStep = [](const std::vector<float>& signal, size_t from, size_t to) {
        double largest = 0.0;
        for (size_t i = from + 1; i < to; ++i)
            largest = std::max(largest, static_cast<double>(std::fabs(signal[i] - signal[i - 1])));
        return largest;
    };
    const size_t latency = chainLatency(rate);
    const size_t at = static_cast<size_t>(rate * 0.3f) + 37; // not on a batch boundary
    for (const float from : {0.0f, 1.0f})
    {
        SCOPED_TRACE(testing::Message() << "limiter " << from << " to " << 1.0f - from);
        const std::vector<float> still = render(rate, sine, {{"sfx_Limiter", from}});
        const std::vector<float> other = render(rate, sine, {{"sfx_Limiter", 1.0f - from}});
        const std::vector<float> switched =
            render(rate, sine, {{"sfx_Limiter", from}}, {{"sfx_Limiter", 1.0f - from}}, at);
        const double stillStep = std::max(largestStep(still, latency + 64, sine.size()),
                                          largestStep(other, latency + 64, sine.size()));
        EXPECT_LE(largestStep(switched, latency + 64, sine.size()), 1.5 * stillStep);
        // Settled after the switch: the other state's output (the sine's small-signal gain differs by 0.96 dB).
        const size_t settled = at + static_cast<size_t>(rate * 0.05f);
        double difference = 0.0;
        for (size_t i = settled; i < sine.size(); ++i)
            difference = std::max(difference, static_cast<double>(std::fabs(switched[i] - other[i])));
        EXPECT_LT(difference, 1e-6);
    }
}

// With the limiter on the chain keeps its timing: bypassed it is the input delayed by the latency
// an instance reports, bit for bit; shaping, nothing leaves before that latency, and a kick's first
// sounding sample (the sine starts at 0, so sample 1) leaves exactly that many samples later.
TEST_P(ProductChainAtRateTest, LatencyAndBypassWithTheLimiterOn)
{
    const float rate = GetParam();
    const size_t latency = chainLatency(rate);
    const std::vector<float> left = makeNoise(static_cast<size_t>(rate / 2), 11);
    const std::vector<float> right = makeNoise(static_cast<size_t>(rate / 2), 12);
    bootFresh(rate, {{"sfx_Limiter", 1.0f}, {"sfx_Bypass", 1.0f}});
    const auto bypassed = run({left, right}, 2, 512);
    EXPECT_EQ(countDelayMismatches(left, bypassed[0], latency), 0u);
    EXPECT_EQ(countDelayMismatches(right, bypassed[1], latency), 0u);

    const std::vector<float> kicks = makeKicks(static_cast<size_t>(rate), rate);
    const std::vector<float> shaped =
        render(rate, kicks, {{"sfx_Limiter", 1.0f}, {"sfx_Mode", 0.0f}, {"sfx_Attack", 1.0f}});
    EXPECT_EQ(peakOf(shaped, 0, latency), 0.0);
    EXPECT_NE(shaped[latency + 1], 0.0f);
}

// Kick mode with full attack raises a kick's crest factor (its transient against its body) through
// the whole chain, limiter on, at every rate.
TEST_P(ProductChainAtRateTest, KickModeWithFullAttackRaisesTheCrestFactorWithTheLimiterOn)
{
    const float rate = GetParam();
    const size_t latency = chainLatency(rate);
    const std::vector<float> kicks = makeKicks(static_cast<size_t>(rate * 3), rate);
    const std::vector<float> neutral = render(rate, kicks, {{"sfx_Limiter", 1.0f}, {"sfx_Bypass", 1.0f}});
    const std::vector<float> shaped =
        render(rate, kicks, {{"sfx_Limiter", 1.0f}, {"sfx_Mode", 0.0f}, {"sfx_Attack", 1.0f}});
    const double neutralRatio = transientToBodyRatio(neutral, latency, rate);
    const double shapedRatio = transientToBodyRatio(shaped, latency, rate);
    EXPECT_GT(shapedRatio, neutralRatio * 1.2) << "neutral " << neutralRatio << " shaped " << shapedRatio;
}

// "Natural Slow" is the natural algorithm with a slower envelope fall; chosen while audio plays it
// must take effect: after a second the output is that of "Natural Slow" played from the start.
TEST_P(ProductChainAtRateTest, NaturalSlowChosenWhilePlayingTakesEffect)
{
    const float rate = GetParam();
    const std::vector<float> loop = makeDrumLoop(static_cast<size_t>(rate * 3.0f), rate);
    const size_t at = static_cast<size_t>(rate * 1.0f) / 256 * 256;
    const std::vector<float> natural = render(rate, loop, {{"sfx_Attack", 1.0f}});
    const std::vector<float> slow = render(rate, loop, {{"sfx_Attack", 1.0f}, {"sfx_Algo", 1.0f}});
    const std::vector<float> switched = render(rate, loop, {{"sfx_Attack", 1.0f}}, {{"sfx_Algo", 1.0f}}, at);
    double fromSlow = 0.0, naturalFromSlow = 0.0;
    for (size_t i = static_cast<size_t>(rate * 2.0f); i < loop.size(); ++i)
    {
        fromSlow = std::max(fromSlow, static_cast<double>(std::fabs(switched[i] - slow[i])));
        naturalFromSlow = std::max(naturalFromSlow, static_cast<double>(std::fabs(natural[i] - slow[i])));
    }
    EXPECT_GT(naturalFromSlow, 0.1) << "the two algorithms sound different";
    EXPECT_LT(fromSlow, naturalFromSlow * 0.01);
}

// Neutral is the delayed input, down to the last bit of a kick's tail: at every rate, in host blocks of
// 64 and 512, each output sample is its input sample delayed by the chain's latency to within float
// rounding (1e-7), and no sample that was not 0 comes out as 0, however quiet. Through the limiter,
// where it stays below its threshold (the tail under -60 dBFS) the same holds with its small-signal
// gain of +0.95 dB. (Sample tails were lost where a band shaper fell asleep on an all-zero batch of the
// main shaper's delay and heard of the next one too late, and the limiter rounded its input to 2^-20.)
TEST_P(ProductChainAtRateTest, NeutralAndTheQuietLimiterPassEveryQuietSampleOfAKickTail)
{
    const float rate = GetParam();
    const size_t latency = chainLatency(rate);
    const std::vector<float> kicks = makeKickTails(static_cast<size_t>(rate * 4.0f), rate);
    for (const int32_t block : {64, 512})
        for (const bool limiter : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "blocks of " << block << (limiter ? ", limiter on" : ""));
            bootFresh(rate, {{"sfx_Limiter", limiter ? 1.0f : 0.0f}});
            const std::vector<float> out = run({kicks, kicks}, 2, block)[0];
            // The small-signal gain, measured where the tail lies between -80 and -60 dBFS.
            double gain = 1.0;
            if (limiter)
            {
                double inOut = 0.0, inIn = 0.0;
                for (size_t i = latency; i < out.size(); ++i)
                {
                    const double x = kicks[i - latency];
                    if (std::fabs(x) > 1e-4 && std::fabs(x) < 1e-3)
                    {
                        inOut += x * out[i];
                        inIn += x * x;
                    }
                }
                gain = inOut / inIn;
                EXPECT_NEAR(20.0 * std::log10(gain), 0.95, 0.01);
            }
            size_t zeroed = 0, compared = 0;
            double worst = 0.0;
            for (size_t i = 0; i < out.size(); ++i)
            {
                const float x = i < latency ? 0.0f : kicks[i - latency];
                if (x != 0.0f && out[i] == 0.0f)
                    ++zeroed;
                if (limiter && !(std::fabs(x) < 1e-3f))
                    continue;
                worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - gain * x));
                ++compared;
            }
            EXPECT_EQ(zeroed, 0u);
            EXPECT_LE(worst, 1e-7);
            EXPECT_GT(compared, static_cast<size_t>(rate * 2.0f));
        }
}

// A drum bus falls silent (between songs, a muted track): once the input has been digital silence for
// longer than the chain's delay and tails, the engine leaves the graph out, and wakes it at the first
// sound with every sample the running graph would have played, in every setting, for long and short
// silences, in host blocks that meet the batches and in blocks that do not.
TEST_P(ProductChainAtRateTest, SilenceRestsTheGraphAndChangesNoSample)
{
    const float rate = GetParam();
    const cMacros settings[] = {
        {{"sfx_Attack", 0.7f}},
        {{"sfx_Algo", 0.0f}, {"sfx_Attack", 1.0f}, {"sfx_Sustain", 0.2f}},
        {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 0.9f}, {"sfx_Limiter", 1.0f}},
        {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.1f}, {"sfx_Algo", 1.0f}, {"sfx_Sustain", 0.8f}},
    };
    // Silences of 1.5 s (rests), 50 ms (does not) and 0.7 s (rests), the first sound after each a hit.
    const auto length = static_cast<size_t>(rate * 5.0f);
    std::vector<float> input = makeDrumLoop(length, rate);
    for (const auto& [from, to] : {std::pair{1.0f, 2.5f}, {3.0f, 3.05f}, {4.0f, 4.7f}})
        std::fill(input.begin() + static_cast<std::ptrdiff_t>(rate * from),
                  input.begin() + static_cast<std::ptrdiff_t>(rate * to), 0.0f);
    const size_t restsFrom = static_cast<size_t>(rate * (1.0f + 0.6f));
    const size_t restsTo = static_cast<size_t>(rate * 2.5f);
    for (const cMacros& macros : settings)
        for (const size_t block : {size_t{256}, size_t{100}})
        {
            SCOPED_TRACE(testing::Message() << macros.front().first << " " << macros.front().second << ", blocks of " << block);
            // Without the latency an instance reports the engine knows no delay to play for the graph.
            auto play = [&](bool allowRest, size_t& restedBlocks) {
                cMacros initial = macros;
                initial.emplace_back("PluginLatencySamples", allowRest ? static_cast<float>(chainLatency(rate)) : 0.0f);
                bootFresh(rate, initial);
                std::vector<float> output;
                restedBlocks = 0;
                for (size_t start = 0; start < input.size(); start += block)
                {
                    const size_t n = std::min(block, input.size() - start);
                    const std::vector<float> part(input.begin() + static_cast<std::ptrdiff_t>(start),
                                                  input.begin() + static_cast<std::ptrdiff_t>(start + n));
                    const auto out = run({part, part}, 2, static_cast<int32_t>(n));
                    output.insert(output.end(), out[0].begin(), out[0].end());
                    if (engine->isGraphResting())
                    {
                        // After half a second of silence, while it lasts (the batch with the first sound
                        // wakes the graph when it is complete, in the next host block).
                        const size_t end = start + n;
                        const auto within = [&](float from, float to) {
                            return end > static_cast<size_t>(rate * from) && end <= static_cast<size_t>(rate * to) + 64;
                        };
                        EXPECT_TRUE(within(1.5f, 2.5f) || within(4.5f, 4.7f)) << "rests at " << start;
                        if (start >= restsFrom && start + n <= restsTo)
                            ++restedBlocks;
                    }
                }
                return output;
            };
            size_t restedWithout = 0;
            size_t restedWith = 0;
            const std::vector<float> reference = play(false, restedWithout);
            const std::vector<float> rested = play(true, restedWith);
            EXPECT_EQ(restedWithout, 0u);
            EXPECT_GE(restedWith, (restsTo - restsFrom) / block - 1) << "every block of the long silence rests";
            const cChainBitDiff diff = chainBitDiff(reference, rested);
            EXPECT_EQ(diff.count, 0u) << "first at sample " << diff.first;
        }
}

// The engine leaves the graph out while bypass holds it at rest, and that changes no sample: each
// timeline of macro changes plays the same, bit for bit, with the resting graph allowed and without
// it, including the replay when bypass ends (also after more than the replay's half second, across a
// silence that puts the shapers to sleep, and with macros moved while bypassed). Without bypass the
// graph never rests, not even where the neutral chain's output happens to equal its delayed input.
TEST_P(ProductChainAtRateTest, RestingGraphChangesNoSample)
{
    const float rate = GetParam();
    struct cStep
    {
        float seconds;
        cMacros macros;
    };
    struct cCase
    {
        const char* name;
        cMacros initial;
        std::vector<cStep> steps;
        bool rests;
    };
    const cCase cases[] = {
        {"bypassed from the start, then off", {{"sfx_Bypass", 1.0f}, {"sfx_Attack", 1.0f}}, {{1.0f, {{"sfx_Bypass", 0.0f}}}},
         true},
        {"bypass on while shaping, then off",
         {{"sfx_Mode", 0.0f}, {"sfx_Attack", 1.0f}},
         {{0.5f, {{"sfx_Bypass", 1.0f}}}, {1.6f, {{"sfx_Bypass", 0.0f}}}},
         true},
        {"off after longer than the replay",
         {{"sfx_Bypass", 1.0f}, {"sfx_Mode", 0.5f}, {"sfx_SnareBody", 1.0f}},
         {{2.2f, {{"sfx_Bypass", 0.0f}}}},
         true},
        {"macros moved while bypassed",
         {{"sfx_Bypass", 1.0f}, {"sfx_Algo", 0.0f}},
         {{0.7f, {{"sfx_Attack", 0.2f}, {"sfx_Sustain", 0.9f}}}, {1.3f, {{"sfx_Bypass", 0.0f}}}},
         true},
        {"on, off, on again",
         {{"sfx_Attack", 0.8f}, {"sfx_Limiter", 1.0f}},
         {{0.3f, {{"sfx_Bypass", 1.0f}}}, {1.0f, {{"sfx_Bypass", 0.0f}}}, {1.4f, {{"sfx_Bypass", 1.0f}}},
          {2.3f, {{"sfx_Bypass", 0.0f}}}},
         true},
        {"attack 0.7, never bypassed", {{"sfx_Attack", 0.7f}}, {}, false},
        {"every macro neutral", {}, {}, false},
    };
    const size_t length = static_cast<size_t>(rate * 2.8f);
    std::vector<float> gapped = makeDrumLoop(length, rate);
    std::fill(gapped.begin() + static_cast<std::ptrdiff_t>(rate * 0.8f),
              gapped.begin() + static_cast<std::ptrdiff_t>(rate * 1.2f), 0.0f);
    const std::vector<std::pair<const char*, std::vector<float>>> signals = {
        {"drum loop", makeDrumLoop(length, rate)},
        {"drum loop with a silence", gapped},
        {"55 Hz bass note", makeTone(length, rate, 55.0, 0.4)},
    };
    constexpr size_t kBlock = 256;
    // Plays the timeline in host blocks; notes whether the graph rested at any block's end.
    auto play = [&](const cCase& c, const std::vector<float>& input, bool allowRest, bool& rested) {
        // Without the latency an instance reports the engine knows no delay to play for the graph.
        cMacros initial = c.initial;
        initial.emplace_back("PluginLatencySamples", allowRest ? static_cast<float>(chainLatency(rate)) : 0.0f);
        bootFresh(rate, initial);
        std::vector<float> output;
        size_t step = 0;
        rested = false;
        for (size_t start = 0; start < input.size(); start += kBlock)
        {
            while (step < c.steps.size() && start >= static_cast<size_t>(c.steps[step].seconds * rate))
            {
                for (const auto& [name, value] : c.steps[step].macros)
                    set(name, value);
                ++step;
            }
            const size_t n = std::min(kBlock, input.size() - start);
            const std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(start),
                                           input.begin() + static_cast<std::ptrdiff_t>(start + n));
            const auto out = run({block, block}, 2, static_cast<int32_t>(n));
            output.insert(output.end(), out[0].begin(), out[0].end());
            rested = rested || engine->isGraphResting();
        }
        return output;
    };
    for (const cCase& c : cases)
        for (const auto& [signalName, input] : signals)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", " << signalName);
            bool restedWithout = false;
            bool restedWith = false;
            const std::vector<float> reference = play(c, input, false, restedWithout);
            const std::vector<float> skipped = play(c, input, true, restedWith);
            EXPECT_FALSE(restedWithout);
            EXPECT_EQ(restedWith, c.rests);
            const cChainBitDiff diff = chainBitDiff(reference, skipped);
            EXPECT_EQ(diff.count, 0u) << "first at sample " << diff.first;
        }
}

// While the graph rests its batches go from the host straight into the ring of recent input and the
// delayed input straight back out, a whole host block at once or, while the transport plays, batch by
// batch. Host blocks of odd and changing lengths, different signals left and right, a transport that
// starts and stops, and blocks that need the batches' own road (one output, the two sides mixed; one
// input, fed to both sides) while the graph rests must all play as the graph that never rests does,
// bit for bit.
TEST_P(ProductChainAtRateTest, RestingGraphOnTheRingRoadChangesNoSample)
{
    const float rate = GetParam();
    const size_t length = static_cast<size_t>(rate * 2.4f);
    const std::vector<float> left = makeDrumLoop(length, rate);
    const std::vector<float> right = makeTone(length, rate, 97.0, 0.3);
    const size_t sizes[] = {37, 256, 100, 1, 64, 500, 63, 129, 512, 7};
    struct cShape
    {
        int32_t numIn;
        int32_t numOut;
    };
    // The shape of each block: mostly stereo, a run of mono-out and of mono-in blocks inside the rest.
    auto shapeAt = [&](size_t start) {
        const float t = static_cast<float>(start) / rate;
        if (t >= 0.7f && t < 0.8f)
            return cShape{2, 1};
        if (t >= 1.0f && t < 1.1f)
            return cShape{1, 2};
        return cShape{2, 2};
    };
    auto play = [&](bool allowRest, bool& rested) {
        bootFresh(rate, {{"sfx_Bypass", 1.0f},
                         {"sfx_Attack", 0.9f},
                         {"PluginLatencySamples", allowRest ? static_cast<float>(chainLatency(rate)) : 0.0f}});
        std::vector<float> output;
        std::vector<float> blockLeft, blockRight;
        rested = false;
        bool bypassOff = false;
        size_t k = 0;
        for (size_t start = 0; start < length; start += blockLeft.size())
        {
            if (!bypassOff && static_cast<float>(start) >= 1.6f * rate)
            {
                set("sfx_Bypass", 0.0f);
                bypassOff = true;
            }
            const size_t n = std::min(sizes[k++ % std::size(sizes)], length - start);
            const cShape shape = shapeAt(start);
            const float t = static_cast<float>(start) / rate;
            if (t >= 0.3f && t < 1.3f)
                engine->setHostTransport(120.0f, 4, 4, true, static_cast<double>(start) / rate * 2.0, false);
            else if (t >= 1.3f && t < 1.4f)
                engine->setHostTransport(120.0f, 4, 4, false, 2.6, false);
            blockLeft.assign(left.begin() + static_cast<std::ptrdiff_t>(start),
                             left.begin() + static_cast<std::ptrdiff_t>(start + n));
            blockRight.assign(right.begin() + static_cast<std::ptrdiff_t>(start),
                              right.begin() + static_cast<std::ptrdiff_t>(start + n));
            float* channels[] = {blockLeft.data(), blockRight.data()};
            engine->process(static_cast<int32_t>(n), channels, shape.numIn, shape.numOut, 0, nullptr);
            output.insert(output.end(), blockLeft.begin(), blockLeft.end());
            output.insert(output.end(), blockRight.begin(), blockRight.end());
            rested = rested || engine->isGraphResting();
        }
        return output;
    };
    bool restedWithout = false;
    bool restedWith = false;
    const std::vector<float> reference = play(false, restedWithout);
    const std::vector<float> skipped = play(true, restedWith);
    EXPECT_FALSE(restedWithout);
    EXPECT_TRUE(restedWith);
    ASSERT_EQ(reference.size(), skipped.size());
    const cChainBitDiff diff = chainBitDiff(reference, skipped);
    EXPECT_EQ(diff.count, 0u) << "first at output sample " << diff.first;
}

INSTANTIATE_TEST_SUITE_P(Rates, ProductChainAtRateTest, ::testing::Values(44100.0f, 48000.0f, 96000.0f),
                         [](const ::testing::TestParamInfo<float>& info) {
                             return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

} // namespace

namespace
{
/** The neutral chain worked out on its own: both bands of a two-stage one-pole split at "Crossover_Freq"
    0.66 (bus mode, "Steepness" 0), each value flushed as the filter does, summed again and delayed by the
    chain's latency. Unity gains and a disabled limiter change no sample. */
std::vector<float> neutralChainReference(const std::vector<float>& input, float sampleRate, size_t latency)
{
    const auto flush = [](float v) { return (v + 0.0001f) - 0.0001f; };
    const float hertz = std::exp(0.66f * 6.9077554f) * 20.0f;
    const float pole = std::exp(hertz / sampleRate * -6.2831855f);
    const float gain = 1.0f - pole;
    std::vector<float> output(input.size(), 0.0f);
    float first = 0.0f, second = 0.0f;
    for (size_t n = 0; n + latency < input.size(); ++n)
    {
        const float x = input[n];
        first = flush(pole * first + gain * x);
        second = flush(pole * second + gain * first);
        const float low = first + (second - first) * 0.0f; // the blend of one stage, as the slope 0 asks
        output[n + latency] = low + (x - low);
    }
    return output;
}
} // namespace

// Every macro neutral, the chain plays both bands of the split, delayed, summed; moving a macro off
// neutral and back must not leave anything behind: once the shaper's gain is back at exactly 1 the
// output is again the neutral chain's, sample for sample, with the split's memory carried through.
TEST_P(ProductChainAtRateTest, NeutralChainIsTheDelayedBandSumBeforeAndAfterAMacroMovesOffNeutral)
{
    const float rate = GetParam();
    const size_t latency = chainLatency(rate);
    const auto second = static_cast<size_t>(rate);
    const size_t length = 6 * second;
    std::vector<float> left = makeDrumLoop(length, rate);
    const std::vector<float> noise = makeNoise(length, 5);
    std::vector<float> right(length);
    for (size_t i = 0; i < length; ++i)
        right[i] = 0.8f * left[(i + 101) % length] + 0.03f * noise[i];

    // The main shaper's attack, and the high band's (through the bus presence). (A sustain cut takes
    // seconds longer to smooth back to a gain of exactly 1 at high rates.)
    for (const cMacros& shaping : {cMacros{{"sfx_Attack", 0.7f}}, cMacros{{"sfx_BusPresence", 0.9f}}})
    {
        SCOPED_TRACE(testing::Message() << "rate " << rate << ", off neutral with " << shaping.front().first);
        bootFresh(rate, {});
        // Host blocks of an odd size, so macro changes land inside engine batches.
        const int32_t block = 77;
        const size_t offAt = second / 77 * 77, backAt = 2 * second / 77 * 77;
        const auto slice = [](const std::vector<float>& v, size_t from, size_t to) {
            return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                      v.begin() + static_cast<std::ptrdiff_t>(to));
        };
        std::vector<std::vector<float>> out(2);
        const auto play = [&](size_t from, size_t to) {
            const auto part = run({slice(left, from, to), slice(right, from, to)}, 2, block);
            for (size_t c = 0; c < 2; ++c)
                out[c].insert(out[c].end(), part[c].begin(), part[c].end());
        };
        play(0, offAt);
        for (const auto& [name, value] : shaping)
            set(name, value);
        play(offAt, backAt);
        for (const auto& [name, value] : shaping)
            set(name, 0.5f);
        play(backAt, length);

        const std::vector<std::vector<float>> expected = {neutralChainReference(left, rate, latency),
                                                          neutralChainReference(right, rate, latency)};
        for (size_t c = 0; c < 2; ++c)
        {
            size_t before = 0, shaped = 0, after = 0;
            for (size_t i = 0; i < length; ++i)
            {
                const bool same = std::memcmp(&out[c][i], &expected[c][i], sizeof(float)) == 0;
                if (i < offAt)
                    before += same ? 0 : 1;
                else if (i < backAt)
                    shaped += same ? 0 : 1;
                else if (i >= 5 * second)
                    after += same ? 0 : 1;
            }
            EXPECT_EQ(before, 0u) << "channel " << c;
            EXPECT_GT(shaped, 1000u) << "channel " << c;
            EXPECT_EQ(after, 0u) << "channel " << c;

        }
    }
}

// One sample from the host that is no number (NaN, +inf or -inf, at the first, a middle or the last place of
// an engine batch, on either side) costs that batch and nothing more: the chain plays on from the next batch,
// every output sample finite. At neutral the output is the neutral chain of the input with that batch (both
// sides) put to 0, bit for bit; shaping (attack 0.7, the limiter on) the output is back to the level of the
// clean render (within 3 dB: the detectors answer the gap's edges) two batches after the lost one, and once
// the detectors have had half a second to settle it is the clean render again, so no filter or envelope kept
// anything of the bad sample.
TEST_P(ProductChainAtRateTest, NonFiniteHostSampleCostsOnlyItsBatch)
{
    const float rate = GetParam();
    const size_t latency = chainLatency(rate);
    const size_t length = static_cast<size_t>(rate * 1.6f);
    const std::vector<float> left = makeDrumLoop(length, rate);
    std::vector<float> right(length);
    for (size_t i = 0; i < length; ++i)
        right[i] = 0.7f * left[(i + 211) % length];
    // The batch hit lies just after a snare hit, where the shapers' detectors are busiest.
    const size_t batch = static_cast<size_t>(rate * 0.255f) / 64 * 64;
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    const std::pair<const char*, cMacros> settings[] = {
        {"neutral", {}}, {"attack 0.7, limiter on", {{"sfx_Attack", 0.7f}, {"sfx_Limiter", 1.0f}}}};
    const auto play = [&](const cMacros& macros, const std::vector<float>& l, const std::vector<float>& r) {
        bootFresh(rate, macros);
        return run({l, r}, 2, 256);
    };
    const auto rms = [](const std::vector<float>& v, size_t from, size_t to) {
        double sum = 0.0;
        for (size_t i = from; i < to; ++i)
            sum += static_cast<double>(v[i]) * v[i];
        return std::sqrt(sum / static_cast<double>(to - from));
    };
    for (const auto& [settingName, macros] : settings)
    {
        const bool neutral = macros.empty();
        const auto clean = play(macros, left, right);
        std::vector<std::vector<float>> expected;
        if (neutral)
        {
            std::vector<float> lostLeft = left, lostRight = right;
            std::fill_n(lostLeft.begin() + static_cast<std::ptrdiff_t>(batch), 64, 0.0f);
            std::fill_n(lostRight.begin() + static_cast<std::ptrdiff_t>(batch), 64, 0.0f);
            expected = {neutralChainReference(lostLeft, rate, latency),
                        neutralChainReference(lostRight, rate, latency)};
        }
        for (const float value : values)
            for (const size_t place : {size_t{0}, size_t{31}, size_t{63}})
                for (const size_t side : {size_t{0}, size_t{1}})
                {
                    SCOPED_TRACE(testing::Message() << settingName << ", " << value << " at place " << place
                                                    << " of the batch, side " << side);
                    std::vector<float> in[2] = {left, right};
                    in[side][batch + place] = value;
                    const auto out = play(macros, in[0], in[1]);
                    const size_t lostStart = batch + latency;
                    for (size_t c = 0; c < 2; ++c)
                    {
                        SCOPED_TRACE(testing::Message() << "output side " << c);
                        const auto firstBad = std::find_if(out[c].begin(), out[c].end(),
                                                           [](float x) { return !std::isfinite(x); });
                        EXPECT_EQ(firstBad, out[c].end()) << "at " << (firstBad - out[c].begin());
                        if (neutral)
                        {
                            const cChainBitDiff diff = chainBitDiff(out[c], expected[c]);
                            EXPECT_EQ(diff.count, 0u)
                                << "first at " << diff.first << ", the lost batch at " << lostStart;
                            continue;
                        }
                        // Two batches after the lost one, for 20 ms: the level of the clean render.
                        const size_t from = lostStart + 128, to = from + static_cast<size_t>(rate * 0.02f);
                        const double level = rms(out[c], from, to), cleanLevel = rms(clean[c], from, to);
                        EXPECT_NEAR(20.0 * std::log10(level / cleanLevel), 0.0, 3.0);
                        const size_t settled = lostStart + static_cast<size_t>(rate * 0.5f);
                        double worst = 0.0;
                        for (size_t i = settled; i < length; ++i)
                            worst = std::max(worst, std::fabs(static_cast<double>(out[c][i]) - clean[c][i]));
                        EXPECT_LE(worst, 1e-6) << "half a second after the lost batch";
                    }
                }
    }
}

namespace
{
/** Largest sample-to-sample step of signal within [from, to). */
double largestStepOf(const std::vector<float>& signal, size_t from, size_t to)
{
    double largest = 0.0;
    for (size_t i = from + 1; i < to; ++i)
        largest = std::max(largest, std::fabs(static_cast<double>(signal[i]) - signal[i - 1]));
    return largest;
}
} // namespace

// Bypass switched on or off while a tone or a loop plays: the high band's content moves to the low
// path (or back) while the band shapers and the low band's gain are still on their way, so the split
// must hand it over gradually. Over the 100 ms after the switch no sample steps further than the larger
// of the two steady states' own largest step over the same span, within 10 %.
TEST_P(ProductChainAtRateTest, BypassSwitchStepsNoFurtherThanItsSteadyStates)
{
    const float rate = GetParam();
    const std::pair<const char*, cMacros> settings[] = {
        {"kick tightness 1", {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 1.0f}}},
        {"snare body 0", {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.0f}}},
        {"bus presence 1", {{"sfx_BusPresence", 1.0f}}},
    };
    const size_t at = static_cast<size_t>(rate * 0.5f) / 256 * 256; // between two host blocks
    const size_t until = at + static_cast<size_t>(rate * 0.1f);
    const std::pair<const char*, std::vector<float>> signals[] = {
        {"1 kHz tone", makeTone(until, rate, 1000.0, 0.3)},
        {"3 kHz tone", makeTone(until, rate, 3000.0, 0.3)},
        {"drum loop", makeDrumLoop(until, rate)},
    };
    for (const auto& [settingName, shaping] : settings)
        for (const auto& [signalName, signal] : signals)
        {
            cMacros bypassed = shaping;
            bypassed.emplace_back("sfx_Bypass", 1.0f);
            const std::vector<float> shaped = render(rate, signal, shaping);
            const std::vector<float> neutral = render(rate, signal, bypassed);
            const double steady = std::max(largestStepOf(shaped, at, until), largestStepOf(neutral, at, until));
            for (const float bypass : {1.0f, 0.0f})
            {
                SCOPED_TRACE(testing::Message() << settingName << ", " << signalName << ", bypass "
                                                << (bypass > 0.5f ? "on" : "off"));
                const std::vector<float> switched =
                    render(rate, signal, bypass > 0.5f ? shaping : bypassed, {{"sfx_Bypass", bypass}}, at);
                const double step = largestStepOf(switched, at, until);
                EXPECT_LE(step, 1.1 * steady) << "steady " << steady << ", across the switch " << step;
            }
        }
}

// A host prepares again mid-stream (a new block size, before a bounce) at the same rate: the chain
// must start over as a new instance does, keeping no filter memory of what played before. Silence after
// the prepare stays digital silence, and a loop after it plays bit for bit as on a new instance.
TEST_P(ProductChainAtRateTest, PrepareAgainMidStreamPlaysAsANewInstance)
{
    const float rate = GetParam();
    const std::pair<const char*, cMacros> settings[] = {
        {"kick tightness 1", {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 1.0f}}},
        {"snare body 0", {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.0f}}},
        {"attack 0.7, limiter on", {{"sfx_Attack", 0.7f}, {"sfx_Limiter", 1.0f}}},
        {"every macro neutral", {}},
    };
    const auto length = static_cast<size_t>(rate * 0.6f);
    const std::vector<float> loop = makeDrumLoop(length, rate);
    // Prepared again 30 ms after a kick, in its body.
    const size_t stopAt = static_cast<size_t>(rate * 0.53f) / 256 * 256;
    const std::vector<float> played(loop.begin(), loop.begin() + static_cast<std::ptrdiff_t>(stopAt));
    const std::vector<float> silence(static_cast<size_t>(rate * 0.2f), 0.0f);
    for (const auto& [name, macros] : settings)
    {
        SCOPED_TRACE(name);
        bootFresh(rate, macros);
        run({played, played}, 2, 256);
        engine->prepare(2, 2, rate, 512, false);
        const auto afterSilence = run({silence, silence}, 2, 256);
        for (size_t c = 0; c < 2; ++c)
            EXPECT_EQ(peakOf(afterSilence[c], 0, silence.size()), 0.0) << "channel " << c;

        bootFresh(rate, macros);
        run({played, played}, 2, 256);
        engine->prepare(2, 2, rate, 512, false);
        const auto again = run({loop, loop}, 2, 256);
        bootFresh(rate, macros);
        const auto fresh = run({loop, loop}, 2, 256);
        for (size_t c = 0; c < 2; ++c)
        {
            const cChainBitDiff diff = chainBitDiff(again[c], fresh[c]);
            EXPECT_EQ(diff.count, 0u) << "channel " << c << ", first at " << diff.first;
        }
    }
}

namespace
{
/** The level of signal in dB against reference, window by window of 25 ms from `from` on: how long after
    `from` the last window ends that is more than 1 dB off (0 when none is). */
double secondsUntilWithinOneDb(const std::vector<float>& signal, const std::vector<float>& reference, size_t from,
                               float sampleRate)
{
    const auto window = static_cast<size_t>(sampleRate * 0.025f);
    size_t lastOff = from;
    for (size_t start = from; start + window <= std::min(signal.size(), reference.size()); start += window)
    {
        double energy = 0.0, referenceEnergy = 0.0;
        for (size_t i = start; i < start + window; ++i)
        {
            energy += static_cast<double>(signal[i]) * signal[i];
            referenceEnergy += static_cast<double>(reference[i]) * reference[i];
        }
        if (!(std::fabs(10.0 * std::log10(energy / referenceEnergy)) <= 1.0))
            lastOff = start + window;
    }
    return static_cast<double>(lastOff - from) / sampleRate;
}
} // namespace

// One sample far beyond full scale (a host's overflow, a stray 1e30) among kicks at -6 dBFS costs what a
// loud hit costs, however far it is: from where it leaves the chain, the level (25 ms at a time) is back
// within 1 dB of the render without it after at most 1 s, or 3 s where the natural sustain is raised (its
// follower lets go of a full-scale snare hit over 2.5 s too). Both algorithms, boosts and cuts, the limiter
// on and off; every output sample stays a number.
TEST_P(ProductChainAtRateTest, AFarSampleCostsNoLongerThanALoudHit)
{
    const float rate = GetParam();
    std::vector<float> kicks = makeKicks(static_cast<size_t>(rate * 4.5f), rate);
    for (float& sample : kicks)
        sample *= 2.0f;
    const size_t at = static_cast<size_t>(rate * 1.0f) + 1000; // in a kick's decay
    struct cCase
    {
        const char* name;
        cMacros macros;
        double seconds;
    };
    const cCase cases[] = {
        {"natural, sustain +100%", {{"sfx_Sustain", 1.0f}}, 3.0},
        {"natural, sustain +100%, limiter on", {{"sfx_Sustain", 1.0f}, {"sfx_Limiter", 1.0f}}, 3.0},
        {"natural, sustain -100%", {{"sfx_Sustain", 0.0f}}, 1.0},
        {"natural, attack +100%, limiter on", {{"sfx_Attack", 1.0f}, {"sfx_Limiter", 1.0f}}, 1.0},
        {"plain, sustain +100%", {{"sfx_Algo", 0.0f}, {"sfx_Sustain", 1.0f}}, 1.0},
        {"plain, sustain -100%, limiter on", {{"sfx_Algo", 0.0f}, {"sfx_Sustain", 0.0f}, {"sfx_Limiter", 1.0f}}, 1.0},
        {"plain, attack +100%", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 1.0f}}, 1.0},
        {"plain, attack -100%", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 0.0f}}, 1.0},
        {"kick mode, tightness 100%, sustain +100%",
         {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 1.0f}, {"sfx_Sustain", 1.0f}},
         3.0},
    };
    const float farValues[] = {100.0f, 1e6f, 1e30f, -1e30f};
    for (const cCase& c : cases)
    {
        const std::vector<float> clean = render(rate, kicks, c.macros);
        for (const float far : farValues)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", one sample of " << far);
            std::vector<float> input = kicks;
            input[at] = far;
            const std::vector<float> out = render(rate, input, c.macros);
            const auto firstBad =
                std::find_if(out.begin(), out.end(), [](float x) { return !std::isfinite(x); });
            EXPECT_EQ(firstBad, out.end()) << "at " << (firstBad - out.begin());
            EXPECT_LE(secondsUntilWithinOneDb(out, clean, at + chainLatency(rate), rate), c.seconds);
        }
    }
}

namespace
{
/** The mean magnitude 60 ... 160 ms into each hit of makeKicks after the first, the chain's latency on. */
double kickBody(const std::vector<float>& signal, float sampleRate)
{
    const auto period = static_cast<size_t>(sampleRate / 4.0f);
    const size_t latency = 2 * static_cast<size_t>(0.004f * sampleRate + 0.5f) + 64;
    const auto from = static_cast<size_t>(0.060f * sampleRate), to = static_cast<size_t>(0.160f * sampleRate);
    double sum = 0.0;
    size_t count = 0;
    for (size_t hit = period + latency; hit + to <= signal.size(); hit += period)
        for (size_t i = hit + from; i < hit + to; ++i, ++count)
            sum += std::fabs(signal[i]);
    return sum / static_cast<double>(count);
}
} // namespace

// Kick tightness turned from 0 to 100 % in steps of 1 %: the kick's body (60 ... 160 ms into each hit, against
// bypass) moves by no more than 1 dB a step, and once tightening has cut it by 1 dB, tightening further never
// turns the cut into a boost.
TEST_P(ProductChainAtRateTest, KickTightnessMovesTheBodyWithoutAJumpOrAReversal)
{
    const float rate = GetParam();
    const std::vector<float> kicks = makeKicks(static_cast<size_t>(rate * 2.0f), rate);
    const double bypassed = kickBody(render(rate, kicks, {{"sfx_Mode", 0.0f}, {"sfx_Bypass", 1.0f}}), rate);
    double previous = 0.0;
    bool cut = false;
    for (int percent = 0; percent <= 100; ++percent)
    {
        const float tightness = static_cast<float>(percent) / 100.0f;
        SCOPED_TRACE(testing::Message() << "tightness " << percent << " %");
        const std::vector<float> out = render(rate, kicks, {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", tightness}});
        const double body = 20.0 * std::log10(kickBody(out, rate) / bypassed);
        if (percent > 0)
            EXPECT_LE(std::fabs(body - previous), 1.0) << "from " << previous << " dB to " << body << " dB";
        if (cut)
            EXPECT_LT(body, 0.0) << "the body cut turned into a boost";
        cut = cut || body < -1.0;
        previous = body;
    }
    EXPECT_TRUE(cut) << "tightening cuts the body";
}

// A 40 Hz note cut off at its crest, a second of digital silence, then a quiet hi-hat tick: after the silence
// the chain plays exactly what a new instance plays that heard the silence alone, bit for bit. Nothing of the
// note may ring on in a filter while the chain rests (the split's stages, the shapers' side chains), or the
// tick would come out with the note's tail or shaped by it.
TEST_P(ProductChainAtRateTest, SoundAfterASilencePlaysAsOnANewInstance)
{
    const float rate = GetParam();
    const size_t noteLength = static_cast<size_t>(rate * 0.5f) / 256 * 256;
    const size_t silent = noteLength + static_cast<size_t>(rate); // the input's first sample after the silence
    std::vector<float> played(silent, 0.0f);
    for (size_t i = 0; i < noteLength; ++i) // the last sample of the note is its crest
        played[i] = static_cast<float>(0.8 * std::cos(2 * M_PI * 40.0 * (static_cast<double>(i) + 1.0 -
                                                                           static_cast<double>(noteLength)) / rate));
    std::vector<float> heardSilenceOnly(silent, 0.0f);
    std::mt19937 generator(9);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (size_t i = 0; i < static_cast<size_t>(rate * 0.05f); ++i)
    {
        const auto tick = static_cast<float>(0.011 * std::exp(-static_cast<double>(i) / rate * 200.0) * noise(generator));
        played.push_back(tick);
        heardSilenceOnly.push_back(tick);
    }
    const std::pair<const char*, cMacros> settings[] = {
        {"kick tightness 100%", {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 1.0f}}},
        {"snare body 0%", {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.0f}}},
        {"bus presence 100%", {{"sfx_BusPresence", 1.0f}}},
        {"plain, attack 70%, limiter on", {{"sfx_Algo", 0.0f}, {"sfx_Attack", 0.7f}, {"sfx_Limiter", 1.0f}}},
    };
    for (const auto& [name, macros] : settings)
    {
        SCOPED_TRACE(name);
        const std::vector<float> afterNote = render(rate, played, macros);
        const std::vector<float> fresh = render(rate, heardSilenceOnly, macros);
        const std::vector<float> tail(afterNote.begin() + static_cast<std::ptrdiff_t>(silent), afterNote.end());
        const std::vector<float> freshTail(fresh.begin() + static_cast<std::ptrdiff_t>(silent), fresh.end());
        EXPECT_GT(peakOf(freshTail, 0, freshTail.size()), 0.005) << "the tick is heard";
        double worst = 0.0;
        for (size_t i = 0; i < tail.size(); ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(tail[i]) - freshTail[i]));
        const cChainBitDiff diff = chainBitDiff(tail, freshTail);
        EXPECT_EQ(diff.count, 0u) << "first at " << diff.first << " after the silence, largest difference " << worst;
    }
}
