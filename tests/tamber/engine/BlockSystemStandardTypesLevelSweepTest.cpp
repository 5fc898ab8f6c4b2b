// Every level a block of the engine's factory offers (a gain, a level, a mix,
// a feedback, a drive, an output), moved in one write while the block still
// rings from a few drum hits and its input is silent: from high to low and
// from low to high. Whatever the block keeps (a delay line, a reverb network,
// a resonator, a filter's history, a smoothing ramp) was stored before the write; a
// block that applied the level on the way into its memory and undoes it on the
// way out multiplies what it stored by the ratio of the two settings, and the
// tail jumps by that much. What comes out in the 300 ms after the write may
// be no louder (by peak, with 1 dB of room) than the louder of two twins that
// played the same hits held at the old and at the new setting all along.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"
#include "platform/model/ModelParamMeta.h"
#include "tamber/engine/BlockSystemStandardTypes.h"

namespace
{

using namespace EngineTest;

constexpr double kPi = 3.14159265358979323846;
constexpr float kRate = 44100.0f;
constexpr int32_t kHostBlock = 64;
// The sound ends at 0.2 s (whole host blocks); the window after the write is 0.3 s long.
constexpr size_t kSoundEnd = 138 * 64;
constexpr size_t kWindow = 207 * 64;
// The engine runs a batch when the host block after it comes: the write goes in once the last batch of sound
// has run, so the block meets it at its first batch of silence, and what comes out from then on is the window.
constexpr size_t kWriteAt = kSoundEnd + 64;

// A stereo signal, channel after channel.
struct cSignal
{
    std::vector<float> left;
    std::vector<float> right;
};

// Three drum-like hits 70 ms apart (a falling sine under a short click of noise, each dying away in tens of
// milliseconds) over a bed of noise, 0.2 s in all, cut off at the write so that every memory of the block, the
// shortest too, is full of sound then; digital silence through the window.
cSignal hitsThenSilence()
{
    const size_t length = kWriteAt + kWindow;
    cSignal s{std::vector<float>(length), std::vector<float>(length)};
    uint32_t state = 12345u;
    const auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2.0;
    };
    for (size_t i = 0; i < kSoundEnd; ++i)
    {
        s.left[i] = static_cast<float>(0.15 * noise());
        s.right[i] = static_cast<float>(0.15 * noise());
    }
    for (const double start : {0.0, 0.07, 0.14})
    {
        double phase = 0.0;
        const auto first = static_cast<size_t>(start * kRate);
        for (size_t i = first; i < std::min(first + static_cast<size_t>(0.07 * kRate), kSoundEnd); ++i)
        {
            const double t = static_cast<double>(i - first) / kRate;
            phase += 2.0 * kPi * 110.0 * (1.0 + 2.0 * std::exp(-t / 0.01)) / kRate;
            const double hit = std::exp(-t / 0.02) * (0.8 * std::sin(phase) + 0.2 * noise() * std::exp(-t / 0.004));
            s.left[i] += static_cast<float>(0.6 * hit);
            s.right[i] += static_cast<float>(0.5 * hit);
        }
    }
    return s;
}

// One engine on its own store with B in its graph, at 44.1 kHz in host blocks of 64.
struct cRig : cEngineOnItsOwnStore
{

    cRig(const std::string& typeName, const std::string& argument)
        : cEngineOnItsOwnStore(blockUnderTestGraph(typeName, argument))
    {
        // Every switch of the block on, as a user who hears it has it.
        for (int id = 0; id < store->getObjectCount(); ++id)
        {
            const std::string name = store->getName(id);
            if (name.starts_with("B_") && name.ends_with("Enable") && store->getType(id) == Model::kTypeFloat)
                store->setFloat(id, 1.0f);
        }
        engine->prepare(2, 2, kRate, kHostBlock, false);
    }

    /** Runs samples [begin, end) of in through the engine; returns what came out of them. */
    cSignal run(const cSignal& in, size_t begin, size_t end)
    {
        cSignal out{std::vector<float>(in.left.begin() + static_cast<std::ptrdiff_t>(begin),
                                       in.left.begin() + static_cast<std::ptrdiff_t>(end)),
                    std::vector<float>(in.right.begin() + static_cast<std::ptrdiff_t>(begin),
                                       in.right.begin() + static_cast<std::ptrdiff_t>(end))};
        for (size_t start = 0; start < out.left.size(); start += kHostBlock)
        {
            const auto n = static_cast<int32_t>(std::min(out.left.size() - start, static_cast<size_t>(kHostBlock)));
            float* channels[2] = {out.left.data() + start, out.right.data() + start};
            engine->process(n, channels, 2, 2, 0, nullptr);
        }
        return out;
    }
};

double peak(const cSignal& a)
{
    double most = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
        most = std::max({most, std::fabs(double(a.left[i])), std::fabs(double(a.right[i]))});
    return most;
}

double dB(double level)
{
    return 20.0 * std::log10(std::max(level, 1e-12));
}

// Plug chains: one chain per plug, its levels bound to keys of the block over the ranges a user moves them in.
constexpr const char* kGainChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                   "gain\tdb\tLevel\t-40\t12\n";
constexpr const char* kRZGainChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                     "rzgain\tx\tLevel\t0\t1\n";
constexpr const char* kPeakChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                   "bpPeak\tfreq\t200\n"
                                   "-\tq\t2\n"
                                   "-\tdb\tLevel\t-24\t24\n";
constexpr const char* kLowShelfChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                       "lpShelf\tfreq\t200\n"
                                       "-\tq\t0.7\n"
                                       "-\tdb\tLevel\t-24\t24\n";
constexpr const char* kHighShelfChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                        "hpShelf\tfreq\t200\n"
                                        "-\tq\t0.7\n"
                                        "-\tdb\tLevel\t-24\t24\n";
constexpr const char* kDistortChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                      "distort\tamount\tAmount\t0\t100\n"
                                      "-\tmix\tMix\t0\t100\n"
                                      "-\tdistDB\tDistLevel\t-40\t12\n"
                                      "-\tpassDB\tPassLevel\t-40\t12\n";
constexpr const char* kMagicDistortChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                           "magicDistort\tamount\tAmount\t0\t100\n"
                                           "-\tmix\tMix\t0\t100\n"
                                           "-\tdistDB\tDistLevel\t-40\t12\n"
                                           "-\tpassDB\tPassLevel\t-40\t12\n";
constexpr const char* kCompChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                   "modernSoftComp\tThreshold\t-20\n"
                                   "-\tRatio\t4\n"
                                   "-\tOutput\tOutput\t-40\t12\n";
constexpr const char* kTapeChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                   "tapeSat\tDrive\tDrive\t0\t1\n";
constexpr const char* kSatLimitChain = "stereo,plug\tparam\tvalue\tmin\tmax\n"
                                       "satLimit\tthreshold\tThreshold\t-40\t0\n";
constexpr const char* kAmbienceChain = "stereo,plug\tparam\tvalue\n"
                                       "ambienceVerb\tDecay\tDecay\n";
constexpr const char* kRoomChain = "stereo,plug\tparam\tvalue\n"
                                   "roomVerb\tDecay\tDecay\n";
constexpr const char* kHallChain = "stereo,plug\tparam\tvalue\n"
                                   "hallVerb\tDecay\tDecay\n";
constexpr const char* kPlateChain = "stereo,plug\tparam\tvalue\n"
                                    "plateVerb\tDecay\tDecay\n";

struct cLevelRow
{
    const char* type;
    /** The key under the block's prefix "B_". */
    const char* param;
    const char* argument = "";
    /** What the store holds at the two settings: the parameter's normalised positions. */
    float low = 0.1f;
    float high = 1.0f;
    /** A switch of the block turned on besides its "…Enable" ones, or null. */
    const char* mode = nullptr;
};

// The levels swept. Names come from the blocks' parameter metadata (a gain, level, mix, wet, dry, feedback, send,
// input, output, drive, amount or amplitude: the coverage case below finds any new one), plus the transient
// shapers' boost and cut, which scale the level under other names, and the reverb plugs' decay, their feedback.
const std::vector<cLevelRow>& levelRows()
{
    static const std::vector<cLevelRow> rows = {
        {"cGain", "Gain"},
        {"cTransientShaperFX", "Attack"},
        {"cTransientShaperFX", "Sustain"},
        {"cTransientShaperFX", "Attack", "", 0.1f, 1.0f, "Natural"},
        {"cTransientShaperFX", "Sustain", "", 0.1f, 1.0f, "Natural"},
        {"cTransientShaper", "Attack"},
        {"cTransientShaper", "Decay"},
        {"cSimpleComp", "GainComp"},
        {"cSimpleComp", "Threshold"},
        {"cLimiter", "Threshold"},
        {"cAudioWaveViz", "GainOutput"},
        {"cFlutter", "WearGain"},
        {"cFlutter", "DropOutsAmount"},
        {"cSimpleReverb", "Mix"},
        {"cReso1", "Level"},
        {"cReso12", "Level"},
        {"cResoX", "Level"},
        {"cResoX", "PreWobbleNoiseAmount"},
        {"cChorus", "Mix"},
        {"cChorus", "XMod2Mix"},
        {"cWobbler", "Mix"},
        {"cPhaser", "Feedback"},
        {"cPhaser", "XMod2Feedback"},
        {"cPhaser", "Level"},
        {"cPhaser", "XMod2Level"},
        {"cBitColor", "Mix"},
        {"cBitColor", "Feedback"},
        {"cDelay", "Level"},
        {"cPitchShifter", "Mix"},
        {"cTransientTrig", "InternalInputGain"},
        {"cPlugChain", "Level", kGainChain},
        {"cPlugChain", "Level", kRZGainChain},
        {"cPlugChain", "Level", kPeakChain},
        {"cPlugChain", "Level", kLowShelfChain},
        {"cPlugChain", "Level", kHighShelfChain},
        {"cPlugChain", "Amount", kDistortChain},
        {"cPlugChain", "Mix", kDistortChain},
        {"cPlugChain", "DistLevel", kDistortChain},
        {"cPlugChain", "PassLevel", kDistortChain},
        {"cPlugChain", "Amount", kMagicDistortChain},
        {"cPlugChain", "Mix", kMagicDistortChain},
        {"cPlugChain", "DistLevel", kMagicDistortChain},
        {"cPlugChain", "PassLevel", kMagicDistortChain},
        {"cPlugChain", "Output", kCompChain},
        {"cPlugChain", "Drive", kTapeChain},
        {"cPlugChain", "Threshold", kSatLimitChain},
        {"cPlugChain", "Decay", kAmbienceChain},
        {"cPlugChain", "Decay", kRoomChain},
        {"cPlugChain", "Decay", kHallChain},
        {"cPlugChain", "Decay", kPlateChain},
    };
    return rows;
}

// Rows that still fail, with the reason ("known: …").
const std::map<std::string, std::string> kExempt = {};

// Parameters whose names match the pattern but that scale no level of the block's sound, with the reason.
const std::map<std::pair<std::string, std::string>, std::string> kNotALevel = {
    {{"cTransientTrig", "HPFilterInputEnable"}, "a switch of the detector's input filter"},
    {{"cTransientTrig", "storeTrigCurvesInOutput"}, "a switch that writes the detector's curves to the output"},
    {{"cMidiFilterMap", "MAP_CCHihat_ReverseInput"}, "a switch that reverses a controller's MIDI values"},
    {{"cMidiFilterMap", "MAP_PosSnare_ReverseInput"}, "a switch that reverses a controller's MIDI values"},
    {{"cMidiFilterMap", "MAP_PosRide1_ReverseInput"}, "a switch that reverses a controller's MIDI values"},
    {{"cMidiFilterMap", "MAP_PosRide2_ReverseInput"}, "a switch that reverses a controller's MIDI values"},
    {{"cResoX", "EnableFeedBacks"}, "a switch between the comb network's two structures"},
    {{"cTransientTrig", "AutoLearnFingerprintAndGain"}, "a trigger that starts learning"},
    {{"cMidiTool", "ParamOutput"}, "a MIDI value written to a key, no audio"},
};

// Types whose levels cannot be heard here, with the reason.
const std::map<std::string, std::string> kTypesOutside = {
    {"cAudioPlayer", "plays a file: without one it is silent"},
    {"cKTSampler", "plays sample files: without them it is silent"},
    {"cBasicSampler", "plays sample sources: without one it is silent"},
    {"cGranularSampler", "plays a sample source: without one it is silent"},
    {"cNoise", "adds noises of the sample set: without one it adds nothing"},
    {"cNoiseFX", "adds noises of the sample set: without one it adds nothing"},
    {"cPlugChain", "its parameters are its chain's: its rows name a chain of each plug with a level (the delay, "
                   "pan-width and plain filter plugs have none)"},
};

// Level-like names among a block's parameters (those that carry metadata, so a user can move them).
const std::regex& levelPattern()
{
    static const std::regex pattern("gain|level|mix|wet|dry|feedback|send|input|output|drive|amount|amplitude",
                                    std::regex::icase);
    return pattern;
}

// The row's name: type, parameter and, for a plug chain, its plug.
std::string rowName(const cLevelRow& row)
{
    std::string name = std::string(row.type) + "_" + row.param;
    const std::string argument = row.argument;
    const size_t header = argument.find('\n');
    if (header != std::string::npos)
        name += "_" + argument.substr(header + 1, argument.find('\t', header) - header - 1);
    if (row.mode)
        name += std::string("_") + row.mode;
    std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '_'; });
    return name;
}

// A failure names the row, not its bytes.
void PrintTo(const cLevelRow& row, std::ostream* out)
{
    *out << rowName(row);
}

class BlockSystemStandardTypesLevelSweepTest : public EngineFixture, public ::testing::WithParamInterface<cLevelRow>
{
};

class BlockSystemStandardTypesLevelSweepCoverageTest : public EngineFixture
{
};

} // namespace

TEST_P(BlockSystemStandardTypesLevelSweepTest, ALevelMovedWhileTheBlockRingsIsNoLouderThanEitherSetting)
{
    const cLevelRow row = GetParam();
    SCOPED_TRACE(rowName(row));
    if (kExempt.contains(rowName(row)))
        GTEST_SKIP() << kExempt.at(rowName(row));

    const cSignal hits = hitsThenSilence();
    const std::string key = std::string("B_") + row.param;

    // The two twins, each held at one setting; the two rigs, each moved from one to the other at the write.
    struct cRun
    {
        float before;
        float after;
        std::unique_ptr<cRig> rig;
        cSignal window;
    };
    std::vector<cRun> runs;
    for (const auto& [before, after] : {std::pair{row.low, row.low}, std::pair{row.high, row.high},
                                        std::pair{row.high, row.low}, std::pair{row.low, row.high}})
        runs.push_back({before, after, std::make_unique<cRig>(row.type, row.argument), {}});
    for (cRun& run : runs)
    {
        const int id = run.rig->store->find(key.c_str());
        ASSERT_GE(id, 0) << key << " is no key of the block";
        ASSERT_EQ(run.rig->store->getType(id), Model::kTypeFloat);
        if (row.mode)
            run.rig->store->setFloat(Model::getIdOrThrow(run.rig->store, (std::string("B_") + row.mode).c_str()), 1.0f);
        run.rig->store->setFloat(id, run.before);
        run.rig->run(hits, 0, kWriteAt);
        run.rig->store->setFloat(id, run.after);
        run.window = run.rig->run(hits, kWriteAt, hits.left.size());
    }

    const double atLow = peak(runs[0].window);
    const double atHigh = peak(runs[1].window);
    const double louder = std::max(atLow, atHigh);
    for (size_t moved : {size_t{2}, size_t{3}})
    {
        const double heard = peak(runs[moved].window);
        EXPECT_LE(heard, louder * std::pow(10.0, 1.0 / 20.0) + 1e-6)
            << key << " moved from " << runs[moved].before << " to " << runs[moved].after << ": peak " << dB(heard)
            << " dB after the write, where the twin held at " << row.low << " peaks at " << dB(atLow)
            << " dB and the twin held at " << row.high << " at " << dB(atHigh) << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockSystemStandardTypesLevelSweepTest, ::testing::ValuesIn(levelRows()),
                         [](const ::testing::TestParamInfo<cLevelRow>& info) { return rowName(info.param); });

// A level a block type gains joins the sweep or says why it stays out: every parameter with metadata whose name
// matches the pattern has a row or a reason, and every type whose levels cannot be heard here says why.
TEST_F(BlockSystemStandardTypesLevelSweepCoverageTest, EveryLevelOfEveryTypeIsSweptOrListed)
{
    std::set<std::pair<std::string, std::string>> swept;
    for (const cLevelRow& row : levelRows())
        swept.insert({row.type, row.param});
    for (const auto& [typeAndParam, reason] : kNotALevel)
        EXPECT_EQ(swept.count(typeAndParam), 0u) << typeAndParam.first << " " << typeAndParam.second
                                                 << " is swept and listed as no level";
    for (const Block::tBlockTypes family : Block::standardBlockFamilies())
        for (const Block::cBlockType& type : family)
        {
            if (kTypesOutside.contains(type.fName))
                continue;
            cRig rig(type.fName, "");
            for (int id = 0; id < rig.store->getObjectCount(); ++id)
            {
                const std::string name = rig.store->getName(id);
                if (!name.starts_with("B_") || name.find('.') != std::string::npos ||
                    rig.store->getType(id) != Model::kTypeFloat)
                    continue;
                Model::cMetaData meta;
                const std::string param = name.substr(2);
                if (!Model::loadMeta(rig.store, id, meta) || !std::regex_search(param, levelPattern()))
                    continue;
                EXPECT_TRUE(swept.count({type.fName, param}) != 0 || kNotALevel.contains({type.fName, param}))
                    << type.fName << " " << param << " (" << meta.scale.to(0.0f) << " … " << meta.scale.to(1.0f)
                    << ") is neither swept nor listed as no level";
            }
        }
}
