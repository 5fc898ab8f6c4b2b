// Controls turned while audio plays: a 220 Hz sine runs through each block while one control (or two,
// for the biquad) moves from one end of its range to the other between two batches. The largest
// sample-to-sample step around the move (the second difference for the biquad, whose glide bends the
// waveform rather than stepping it) must stay close to the largest step of the same render with the
// control held at either end, at 44.1 and 96 kHz.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "platform/dynamics/MonoToStereoBlock.h"
#include "platform/dynamics/SimpleCompBlock.h"
#include "platform/effects/BitColorBlock.h"
#include "platform/effects/DelayBlock.h"
#include "platform/effects/EffectBlocks.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/effects/FlutterBlock.h"
#include "platform/effects/PhaserBlock.h"
#include "platform/effects/PitchShifterBlock.h"
#include "platform/effects/Reso12Block.h"
#include "platform/effects/ResoXBlock.h"
#include "platform/effects/SimpleReverbBlock.h"
#include "platform/effects/TremoloBlock.h"
#include "platform/plugs/BiQuadPlug.h"

namespace
{

using EffectTest::cEffectBench;

constexpr double kRate = 44100.0;

// A 220 Hz sine at rate.
std::function<float(int64_t, int32_t)> toneAt(double rate)
{
    return [rate](int64_t n, int32_t) {
        return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(n) / rate));
    };
}

float tone(int64_t n, int32_t)
{
    return toneAt(kRate)(n, 0);
}

// Renders batches of a block, the control at from for settle batches, then at to for after batches.
struct cBlockCase
{
    const char* name;
    EffectTest::tBlockFactory create;
    const char* prefix;
    const char* argument;
    std::vector<std::pair<const char*, float>> settings;
    std::vector<const char*> keys;
    float from;
    float to;
    int32_t channel;
    int32_t settle;
    int32_t after;
};

std::vector<float> renderBlock(const cBlockCase& c, float from, float to, double rate)
{
    cEffectBench bench(static_cast<float>(rate));
    auto key = [&](const char* name) { return std::string(c.prefix) + name; };
    for (const auto& [name, value] : c.settings)
        bench.set(key(name).c_str(), value);
    for (const char* name : c.keys)
        bench.set(key(name).c_str(), from);
    if (c.create == &Block::createMonoToStereoBlock)
    {
        // Its input port is "inMono", and its gain keys must exist before it reads its argument.
        bench.source =
            std::make_shared<ChainTest::cFunctionSource>(bench.args("cSource", "Root/Source"), toneAt(rate), 1);
        bench.block = c.create(bench.args("cEffect", "Root/Effect", "", c.argument));
        bench.block->getPortManager()->addConnection(
            Block::cConnection(bench.source, "out", bench.block, "inMono", true));
        bench.block->prepare(bench.rate);
        bench.output.setNumChannels(2);
    }
    else
    {
        bench.make(c.create, c.prefix, c.argument, toneAt(rate));
        for (const auto& [name, value] : c.settings)
            bench.set(key(name).c_str(), value);
        for (const char* name : c.keys)
            bench.set(key(name).c_str(), from);
    }
    const auto scale = [&](int32_t batches) { return static_cast<int32_t>(batches * rate / kRate); };
    std::vector<float> out = bench.run(scale(c.settle), c.channel);
    for (const char* name : c.keys)
        bench.set(key(name).c_str(), to);
    const std::vector<float> rest = bench.run(scale(c.after), c.channel);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The biquad low-pass with its frequency (1 to 2 kHz) and Q (0.707 to 1) moved together (fraction 0 or
// 1 of the way). Its glide steps the coefficients once per call, which bends a sine a little by itself on
// wider moves; the moves here show whether the glide starts from the coefficients in use.
std::vector<float> renderBiQuad(float from, float to, int32_t settle, int32_t after)
{
    cAEBiQuadPlug plug(0);
    auto apply = [&](float t) {
        plug.setParam(0, 1000.0f + t * 1000.0f);
        plug.setParam(1, 0.707f + t * 0.293f);
    };
    apply(from);
    plug.prepare(64, false, static_cast<float>(kRate));
    std::vector<float> out;
    float left[64];
    float right[64];
    int64_t n = 0;
    for (int32_t b = 0; b < settle + after; ++b)
    {
        if (b == settle)
            apply(to);
        for (int32_t i = 0; i < 64; ++i, ++n)
            left[i] = right[i] = tone(n, 0);
        bool silent = false;
        plug.process(64, false, silent, left, right);
        out.insert(out.end(), left, left + 64);
    }
    return out;
}

// The largest |difference| of the given order over [from, to).
double largestStep(const std::vector<float>& x, size_t from, size_t to, int order)
{
    double largest = 0.0;
    for (size_t n = std::max<size_t>(from, 2); n < to && n < x.size(); ++n)
    {
        const double d = order == 1 ? static_cast<double>(x[n]) - x[n - 1]
                                    : static_cast<double>(x[n]) - 2.0 * x[n - 1] + x[n - 2];
        largest = std::max(largest, std::fabs(d));
    }
    return largest;
}

} // namespace

TEST(EffectBlocksTest, ControlMovesDoNotStepTheSignal)
{
    const std::vector<cBlockCase> cases = {
        {"reverb Mix", &Block::createSimpleReverbBlock, "Rv_", "", {{"RoomSize", 0.8f}}, {"Mix"}, 0.0f, 1.0f, 0, 400,
         100},
        {"ResoX Level to 0", &Block::createResoXBlock, "Rx_", "", {{"Enable", 1.0f}}, {"Level"}, 1.0f, 0.0f, 0, 200,
         100},
        {"Reso12 Soften from 0", &Block::createReso12Block, "R12_", "", {{"Enable", 1.0f}, {"HiddenEnable", 1.0f},
         {"Level", 1.0f}}, {"Soften"}, 0.0f, 1.0f, 0, 200, 100},
        {"tremolo filter in", &Block::createTremoloBlock, "Tr_", "", {{"Enable", 1.0f}, {"Depth", 0.0f}},
         {"FilterEnable"}, 0.0f, 1.0f, 0, 100, 100},
        {"tremolo filter out", &Block::createTremoloBlock, "Tr_", "", {{"Enable", 1.0f}, {"Depth", 0.0f}},
         {"FilterEnable"}, 1.0f, 0.0f, 0, 100, 100},
        {"flutter WearPanEnable off", &Block::createFlutterBlock, "Fl_", "", {{"Depth", 0.0f}, {"WearPan", 1.0f}},
         {"WearPanEnable"}, 1.0f, 0.0f, 1, 100, 100},
        {"compressor Threshold with GainComp", &Block::createSimpleCompBlock, "Co_", "",
         {{"Enable", 1.0f}, {"GainComp", 1.0f}, {"Ratio", 1.0f}}, {"Threshold"}, 0.0f, 1.0f, 0, 100, 100},
        {"mono to stereo gain keys", &Block::createMonoToStereoBlock, "", "#1Ms_GainL,Ms_GainR", {},
         {"Ms_GainL", "Ms_GainR"}, 1.0f, 0.1f, 1, 100, 100},
        {"delay Time", &Block::createDelayBlock, "De_", "", {{"Enable", 1.0f}}, {"Time"}, 0.3f, 1.0f, 0, 1500, 100},
        {"delay Swing", &Block::createDelayBlock, "De_", "", {{"Enable", 1.0f}}, {"Swing"}, 0.0f, 1.0f, 0, 1500, 100},
        {"delay TempoSync", &Block::createDelayBlock, "De_", "", {{"Enable", 1.0f}, {"Time", 0.5f}}, {"TempoSync"},
         0.0f, 1.0f, 0, 1500, 100},
    };
    for (const double rate : {44100.0, 96000.0})
    {
        for (const cBlockCase& c : cases)
        {
            const auto settle = static_cast<size_t>(c.settle * rate / kRate);
            const size_t from = (settle - 4) * 64;
            const size_t to = (settle + static_cast<size_t>(c.after * rate / kRate)) * 64;
            const double still = std::max(largestStep(renderBlock(c, c.from, c.from, rate), from, to, 1),
                                          largestStep(renderBlock(c, c.to, c.to, rate), from, to, 1));
            const std::vector<float> moving = renderBlock(c, c.from, c.to, rate);
            const double moved = largestStep(moving, from, to, 1);
            ASSERT_GT(still, 0.0) << c.name;
            EXPECT_LT(moved, 1.5 * still) << c.name << " at " << rate << ": " << moved << " against " << still;
            // The delay's echoes go on through a new spacing: the line keeps playing what it holds.
            if (std::string(c.name).starts_with("delay"))
            {
                double level = 0.0;
                for (size_t n = from + 4 * 64; n < to; ++n)
                    level = std::max(level, std::fabs(static_cast<double>(moving[n])));
                EXPECT_GT(level, 0.1) << c.name << ": the echoes go on";
            }
        }
    }

    // The biquad glides from the coefficients in use when two parameters change in one batch.
    const int32_t settle = 100;
    const int32_t after = 200;
    const size_t from = static_cast<size_t>(settle - 4) * 64;
    const size_t to = static_cast<size_t>(settle + after) * 64;
    const double still = std::max(largestStep(renderBiQuad(0.0f, 0.0f, settle, after), from, to, 2),
                                  largestStep(renderBiQuad(1.0f, 1.0f, settle, after), from, to, 2));
    const double moved = largestStep(renderBiQuad(0.0f, 1.0f, settle, after), from, to, 2);
    EXPECT_LT(moved, 1.5 * still) << "biquad frequency and Q: " << moved << " against " << still;
}

namespace
{

// Every parameter key a block made under prefix (those with metadata), in store order.
std::vector<std::string> controlKeys(cEffectBench& bench, const std::string& prefix)
{
    std::vector<std::string> keys;
    for (int id = 0; id < bench.store->getObjectCount(); ++id)
    {
        const std::string name = bench.store->getName(id);
        Model::cMetaData meta;
        if (name.starts_with(prefix) && name.find('.') == std::string::npos && bench.store->getType(id) == Model::kTypeFloat &&
            Model::loadMeta(bench.store, id, meta))
            keys.push_back(name);
    }
    return keys;
}

// A stereo 220 Hz sine at 0.5 through a block of a registered type, switched on; key at from for settle
// batches, then at to. Both channels, one after the other.
std::vector<float> renderControl(EffectTest::tBlockFactory create, const std::string& key, float from, float to,
                                 double rate, int32_t settle, int32_t after)
{
    cEffectBench bench(static_cast<float>(rate));
    bench.set("Fx_HiddenEnable", 1.0f);
    bench.make(create, "Fx_", "", toneAt(rate));
    bench.set("Fx_Enable", 1.0f);
    bench.set(key.c_str(), from);
    std::vector<float> left;
    std::vector<float> right;
    for (int32_t b = 0; b < settle + after; ++b)
    {
        if (b == settle)
            bench.set(key.c_str(), to);
        const Block::cAudioBatchBuffer& batch = bench.step();
        for (int32_t i = 0; i < Block::kBatchSize; ++i)
        {
            left.push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[0][i] * batch.fGain);
            right.push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[1][i] * batch.fGain);
        }
    }
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

} // namespace

// Every control of every effect block, moved from one end of its range to the other and back between two
// batches while a 220 Hz sine at 0.5 plays: the largest sample step around the move stays within twice the
// largest step of the still renders at either end (switches cross-fade, filters switched in start from the
// running signal, levels ramp), at 44.1 and 96 kHz. Where a block steps the signal by itself more at
// settings between the ends (a sample-rate reduction holding longer), the still renders along the way
// count too: a move may step as much as the control held anywhere on its way does.
TEST(EffectBlocksTest, EveryControlMovesWithoutAClick)
{
    for (const double rate : {44100.0, 96000.0})
    {
        const auto settle = static_cast<int32_t>(300 * rate / kRate);
        const auto after = static_cast<int32_t>(200 * rate / kRate);
        const size_t length = static_cast<size_t>(settle + after) * Block::kBatchSize;
        const size_t from = static_cast<size_t>(settle - 4) * Block::kBatchSize;
        // The largest step within the window of both channels.
        const auto step = [&](const std::vector<float>& x) {
            return std::max(largestStep(x, from, length, 1), largestStep(x, length + from, 2 * length, 1));
        };
        for (const Block::cBlockType& type : Block::effectBlockTypes())
        {
            cEffectBench probe(static_cast<float>(rate));
            probe.make(type.fCreate, "Fx_", "", toneAt(rate));
            for (const std::string& key : controlKeys(probe, "Fx_"))
            {
                const double still = std::max(step(renderControl(type.fCreate, key, 0.0f, 0.0f, rate, settle, after)),
                                              step(renderControl(type.fCreate, key, 1.0f, 1.0f, rate, settle, after)));
                double along = -1.0;
                for (const auto& [a, b] : {std::pair{0.0f, 1.0f}, std::pair{1.0f, 0.0f}})
                {
                    const double moved = step(renderControl(type.fCreate, key, a, b, rate, settle, after));
                    if (moved > 2.0 * still && along < 0.0)
                    {
                        along = still;
                        for (const float between : {0.25f, 0.5f, 0.75f})
                            along = std::max(
                                along, step(renderControl(type.fCreate, key, between, between, rate, settle, after)));
                    }
                    EXPECT_LE(moved, 2.0 * std::max(still, along))
                        << type.fName << " " << key << " " << a << " -> " << b << " at " << rate << " Hz: step "
                        << moved << ", still " << still << ", along the way " << along;
                }
            }
        }
    }
}

namespace
{

// A stereo 220 Hz sine at 0.5 through a block of a registered type, switched on, with bad in place of
// one sample of each channel in batch badBatch (none when badBatch < 0); channel 0's samples with gains.
std::vector<float> renderPastABadSample(EffectTest::tBlockFactory create, float bad, int32_t badBatch,
                                        int32_t batches, double rate)
{
    const int64_t badAt = static_cast<int64_t>(badBatch) * Block::kBatchSize + 17;
    const auto sine = toneAt(rate);
    cEffectBench bench(static_cast<float>(rate));
    bench.set("Fx_HiddenEnable", 1.0f);
    bench.make(create, "Fx_", "", [=](int64_t n, int32_t c) { return badBatch >= 0 && n == badAt ? bad : sine(n, c); });
    bench.set("Fx_Enable", 1.0f);
    return bench.run(batches);
}

double rmsOver(const std::vector<float>& x, size_t from)
{
    double sum = 0.0;
    for (size_t n = from; n < x.size(); ++n)
        sum += static_cast<double>(x[n]) * x[n];
    return std::sqrt(sum / static_cast<double>(x.size() - from));
}

} // namespace

// One input sample that is no number or infinite costs the batches it reaches, not the block: in the
// fifth second after it, every effect block plays the sine as loud as where the sample never came, and
// drops no batch (its largest sample step is the sine's own).
TEST(EffectBlocksTest, ABadInputSampleCostsNoMoreThanItsEchoes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const double rate : {44100.0, 96000.0})
    {
        const auto batches = static_cast<int32_t>(rate * 5.0 / Block::kBatchSize);
        const auto lastSecond = static_cast<size_t>(batches) * Block::kBatchSize - static_cast<size_t>(rate);
        for (const Block::cBlockType& type : Block::effectBlockTypes())
        {
            const std::vector<float> untouched = renderPastABadSample(type.fCreate, 0.0f, -1, batches, rate);
            const double clean = rmsOver(untouched, lastSecond);
            const double cleanStep = largestStep(untouched, lastSecond, untouched.size(), 1);
            ASSERT_GT(clean, 0.01) << type.fName;
            for (const float bad : {nan, inf, -inf})
            {
                const std::vector<float> out = renderPastABadSample(type.fCreate, bad, 100, batches, rate);
                ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return std::isfinite(s); }))
                    << type.fName << " " << bad;
                const double level = rmsOver(out, lastSecond);
                EXPECT_NEAR(20.0 * std::log10(level / clean), 0.0, 1.0)
                    << type.fName << " after " << bad << " at " << rate << " Hz: " << level << " against " << clean;
                // A batch dropped for an echo of the bad sample cuts the sine: a step far above its own.
                const double step = largestStep(out, lastSecond, out.size(), 1);
                EXPECT_LE(step, 1.5 * cleanStep)
                    << type.fName << " after " << bad << " at " << rate << " Hz: step " << step << " against "
                    << cleanStep;
            }
        }
    }
}

namespace
{

// A block with memory of what it played: noise through it, switched on, then the input falls to zeros (not
// flagged silence) as the block is switched off.
struct cSwitchCase
{
    const char* name;
    EffectTest::tBlockFactory create;
    std::vector<std::pair<const char*, float>> settings;
};

// Channel 0's then channel 1's samples (with gains) of the batches after the switch-on again: noise for 0.2 s, then zeros
// with the block switched off for offBatches (never switched off when below 0), then switched on for 0.2 s.
std::vector<float> renderSwitchedBackOn(const cSwitchCase& c, double rate, int32_t offBatches)
{
    const auto playing = std::make_shared<bool>(true);
    cEffectBench bench(static_cast<float>(rate));
    bench.make(c.create, "Fx_", "",
               [playing](int64_t n, int32_t ch) { return *playing ? 0.5f * EffectTest::noise(n, ch) : 0.0f; });
    for (const auto& [name, value] : c.settings)
        bench.set((std::string("Fx_") + name).c_str(), value);
    bench.set("Fx_Enable", 1.0f);
    const auto batches = [rate](double seconds) { return static_cast<int32_t>(rate * seconds) / Block::kBatchSize; };
    for (int32_t b = 0; b < batches(0.2); ++b)
        bench.step();
    *playing = false;
    if (offBatches >= 0)
    {
        bench.set("Fx_Enable", 0.0f);
        for (int32_t b = 0; b < offBatches; ++b)
            bench.step();
        bench.set("Fx_Enable", 1.0f);
    }
    std::vector<float> back[2];
    for (int32_t b = 0; b < batches(0.2); ++b)
    {
        const Block::cAudioBatchBuffer& batch = bench.step();
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                back[ch].push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[ch][i] * batch.fGain);
    }
    back[0].insert(back[0].end(), back[1].begin(), back[1].end());
    return back[0];
}

double rmsOf(const std::vector<float>& x)
{
    double sum = 0.0;
    for (const float s : x)
        sum += static_cast<double>(s) * s;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

} // namespace

// Switched off while it sounds and on again once the fade-out (10 ms) has finished, a block with memory
// starts from empty memory: over a silent input it stays exactly silent instead of playing again what it
// held. Switched back on while the fade-out still runs, what is sounding goes on: it plays at least half as
// loud as where the block was never switched off.
TEST(EffectBlocksTest, SwitchedBackOnAfterTheFadeOutStartsFromEmptyMemory)
{
    const std::vector<cSwitchCase> cases = {
        {"bit colour", &Block::createBitColorBlock, {{"Mix", 1.0f}, {"Feedback", 0.9f}}},
        {"pitch shifter", &Block::createPitchShifterBlock, {{"Mix", 1.0f}, {"Pitch", 1.5f}}},
        {"phaser", &Block::createPhaserBlock, {{"Level", 1.0f}, {"Feedback", 0.9f}}},
    };
    for (const double rate : {44100.0, 96000.0})
        for (const cSwitchCase& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << " at " << rate << " Hz");
            // Longer than the fade-out and than any latency or window the block delays its input by.
            const auto finished = static_cast<int32_t>(rate * 0.15) / Block::kBatchSize;
            const std::vector<float> afterFade = renderSwitchedBackOn(c, rate, finished);
            float peak = 0.0f;
            for (const float s : afterFade)
                peak = std::max(peak, std::fabs(s));
            EXPECT_EQ(peak, 0.0f);

            // The first 20 ms after the switch-on, both channels.
            const auto span = static_cast<size_t>(rate * 0.02);
            const auto head = [span](const std::vector<float>& x) {
                const size_t perChannel = x.size() / 2;
                std::vector<float> h(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(span));
                h.insert(h.end(), x.begin() + static_cast<std::ptrdiff_t>(perChannel),
                         x.begin() + static_cast<std::ptrdiff_t>(perChannel + span));
                return h;
            };
            const double uninterrupted = rmsOf(head(renderSwitchedBackOn(c, rate, -1)));
            ASSERT_GT(uninterrupted, 1e-3);
            const double duringFade = rmsOf(head(renderSwitchedBackOn(c, rate, 1)));
            EXPECT_GT(duringFade, 0.5 * uninterrupted);
        }
}
