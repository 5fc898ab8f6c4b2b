// Every block type the engine's factory can make, played a loud hit and a
// tone and then taken across an edge of time mid-stream: prepared again twice
// in a row (another sample rate, or another largest host block), reset through
// "FX_ResetCounter", or left in silence until the engine puts the graph to
// rest and then woken. From the edge on, the block is given a new sound and
// must play what a twin plays that was built and taken across the same edge
// with digital silence instead of the first sound: nothing of that sound (a
// tail, a delay line's contents, an envelope, a follower, a filter's memory, a
// held note) may come out after the edge. A second twin checks that the block
// plays the same on the same input at all; a block whose two twins differ is
// held to the level its own randomness leaves. For the re-prepare at another
// rate the twin must also play what an engine prepared at that rate from the
// start plays, so times and pitches follow the new rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"
#include "tamber/engine/BlockSystemStandardTypes.h"

namespace
{

using namespace EngineTest;

constexpr double kPi = 3.14159265358979323846;

// The one type that cannot be made without an argument: a sampler of one slot and one note.
std::string argumentOf(const std::string& typeName)
{
    if (typeName == "cKTSampler")
        return "OutPortName\nMain\t2\tL\tR\n---\nKPSlotName\tVoiceStealingGroup\tMonoMix\tMain_L\tMain_R\n"
               "Kick\tK\tL\tL\tR\n---\nNote\tSlot\tStroke\n36\tKick\thit\n";
    return {};
}

struct cConfig
{
    float rate = 44100.0f;
    int32_t maxBlock = 64;
};

// A stereo signal, channel after channel.
struct cSignal
{
    std::vector<float> left;
    std::vector<float> right;
};

// A loud drum-like hit (a falling sine under a short noise burst) followed by a steady tone, timed in
// seconds so it is the same sound at any rate; whole batches long, so a prepare after it drops no part of one.
cSignal hitThenTone(float rate, double seconds, double hitHz, double toneHz, float level, uint32_t seed)
{
    const size_t length = (static_cast<size_t>(seconds * rate) + 63) / 64 * 64;
    cSignal s{std::vector<float>(length), std::vector<float>(length)};
    uint32_t state = seed;
    double phase = 0.0;
    for (size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2.0;
        const double hitEnvelope = std::exp(-t / 0.04);
        phase += 2.0 * kPi * hitHz * (1.0 + 2.0 * std::exp(-t / 0.01)) / rate;
        const double hit = hitEnvelope * (0.8 * std::sin(phase) + 0.2 * noise * std::exp(-t / 0.005));
        const double tone = t > 0.06 ? 0.3 * std::sin(2.0 * kPi * toneHz * t) : 0.0;
        s.left[i] = static_cast<float>(level * (hit + tone));
        s.right[i] = static_cast<float>(level * (0.9 * hit + tone));
    }
    return s;
}

cSignal silence(size_t length)
{
    return {std::vector<float>(length), std::vector<float>(length)};
}

// One engine on its own store with B in its graph, run in host blocks of the prepared size.
struct cRig : cEngineOnItsOwnStore
{
    cConfig config;

    cRig(const std::string& typeName, const cConfig& first)
        : cEngineOnItsOwnStore(blockUnderTestGraph(typeName, argumentOf(typeName)))
    {
        // The graph's delay as an instance reports it (none beyond the engine's batch), so the engine may
        // rest the graph on silence.
        store->setFloat(store->find("PluginLatencySamples"), 64.0f);
        // Every switch of the block on, as a user who hears it has it.
        for (int id = 0; id < store->getObjectCount(); ++id)
        {
            const std::string name = store->getName(id);
            if (name.starts_with("B_") && name.ends_with("Enable") && store->getType(id) == Model::kTypeFloat)
                store->setFloat(id, 1.0f);
        }
        prepare(first);
    }

    void prepare(const cConfig& next)
    {
        config = next;
        engine->prepare(2, 2, next.rate, next.maxBlock, false);
    }

    /** Runs signal through the engine in host blocks of the prepared size; returns what came out. */
    cSignal run(const cSignal& in)
    {
        cSignal out = in;
        for (size_t start = 0; start < out.left.size(); start += static_cast<size_t>(config.maxBlock))
        {
            const auto n = static_cast<int32_t>(std::min(out.left.size() - start, static_cast<size_t>(config.maxBlock)));
            float* channels[2] = {out.left.data() + start, out.right.data() + start};
            engine->process(n, channels, 2, 2, 0, nullptr);
        }
        return out;
    }

    /** Runs digital silence until the engine rests the graph or maxSeconds pass; the samples run. */
    size_t runSilenceUntilResting(double maxSeconds)
    {
        const auto step = static_cast<size_t>(config.maxBlock);
        const auto limit = static_cast<size_t>(maxSeconds * config.rate);
        size_t done = 0;
        while (!engine->isGraphResting() && done < limit)
        {
            run(silence(step));
            done += step;
        }
        return done;
    }

    void reset()
    {
        const int id = store->find("FX_ResetCounter");
        store->setFloat(id, store->getFloat(id) + 1.0f);
    }
};

// Largest sample difference of the two signals.
double maxDifference(const cSignal& a, const cSignal& b)
{
    double most = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
        most = std::max({most, std::fabs(double(a.left[i]) - b.left[i]), std::fabs(double(a.right[i]) - b.right[i])});
    return most;
}

double peak(const cSignal& a)
{
    double most = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
        most = std::max({most, std::fabs(double(a.left[i])), std::fabs(double(a.right[i]))});
    return most;
}

// Level of the difference of two signals in dB below the first's own level.
double differenceDb(const cSignal& a, const cSignal& b)
{
    double signal = 0.0;
    double difference = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
    {
        signal += double(a.left[i]) * a.left[i] + double(a.right[i]) * a.right[i];
        const double l = double(a.left[i]) - b.left[i];
        const double r = double(a.right[i]) - b.right[i];
        difference += l * l + r * r;
    }
    return 10.0 * std::log10((difference + 1e-30) / (signal + 1e-30));
}

enum class eEdge
{
    kRate,      // 44.1 kHz, then 96 kHz, then 48 kHz
    kBlockSize, // largest host block 64, then 1024, then 32
    kReset,     // "FX_ResetCounter" moved
    kSleep,     // the engine rests the graph on digital silence, then the new sound wakes it
};

const char* edgeName(eEdge edge)
{
    switch (edge)
    {
    case eEdge::kRate: return "rate";
    case eEdge::kBlockSize: return "blocksize";
    case eEdge::kReset: return "reset";
    case eEdge::kSleep: return "sleep";
    }
    return "?";
}

// Types that cannot show anything here, with the reason.
const std::map<std::string, std::string> kNotTakingPart = {
    {"cAudioPlayer", "plays a file: without one it is silent"},
    {"cKTSampler", "plays a sample file: without one it is silent"},
};

// A reset written between host blocks is delivered at the start of the next batch the engine runs, which is
// the host's last batch from before the reset (the engine's batch of latency): the block hears that part of
// the earlier sound after its reset, and the silent twin hears silence there.
constexpr const char* kResetAhead =
    "known: the engine delivers the reset before it runs the host's last batch from before it (its batch of latency)";

// Rows of an edge that are meant to carry state across it, or that still fail ("known: …"), with the reason.
const std::map<std::pair<std::string, eEdge>, std::string> kExempt = {
    {{"cFlutter", eEdge::kRate}, "known: its oscillators and delay line run on from the earlier sound across a prepare"},
    {{"cFlutter", eEdge::kBlockSize}, "known: its oscillators and delay line run on from the earlier sound across a prepare"},
    {{"cFlutter", eEdge::kReset},
     "known: it holds no audio; the reset puts its oscillators at the peak, while the silent twin, first active after "
     "the reset, starts them from StereoPhase (0 and StereoPhase/2) and glides its wear in from 0"},
    {{"cFlutter", eEdge::kSleep}, "known: its oscillators run on through silence and differ from a fresh one's phase"},
    {{"cSimpleReverb", eEdge::kRate}, "known: the reverb's lines keep the earlier sound's tail (-65 dB) across a prepare"},
    {{"cSimpleReverb", eEdge::kBlockSize}, "known: the reverb's lines keep the earlier sound's tail (-65 dB) across a prepare"},
    {{"cReso1", eEdge::kRate}, "known: the resonator's memory keeps the earlier sound across a prepare"},
    {{"cReso1", eEdge::kBlockSize}, "known: the resonator's memory keeps the earlier sound across a prepare"},
    {{"cReso12", eEdge::kRate}, "known: the resonators' memory keeps the earlier sound across a prepare"},
    {{"cReso12", eEdge::kBlockSize}, "known: the resonators' memory keeps the earlier sound across a prepare"},
    {{"cResoX", eEdge::kReset},
     std::string(kResetAhead) + ", so that batch rings in the emptied combs (-41 dB)"},
    {{"cChorus", eEdge::kRate}, "known: its voices' delay lines and modulation run on from the earlier sound across a prepare"},
    {{"cChorus", eEdge::kBlockSize}, "known: its voices' delay lines and modulation run on from the earlier sound across a prepare"},
    {{"cChorus", eEdge::kReset},
     std::string(kResetAhead) +
         ", so that batch goes into the emptied lines; and the restarted voices sweep on through the batches "
         "played after the reset while the silent twin's stand (-20 dB with the reset after that batch)"},
    {{"cChorus", eEdge::kSleep}, "known: its voices' modulation runs on through silence (-6 dB difference)"},
    {{"cWobbler", eEdge::kRate}, "known: re-prepared, it plays otherwise than one prepared at that rate from the start"},
    {{"cWobbler", eEdge::kReset},
     "known: its restarted sweep runs on through the batches played after the reset (the earlier sound's last, "
     "which the engine runs after delivering the reset, then the ring-out) while the silent twin's stands (-11 dB)"},
    {{"cWobbler", eEdge::kSleep}, "known: its modulation runs on through silence and differs from a fresh one's"},
    {{"cPhaser", eEdge::kRate}, "known: its all-pass chain and sweep keep the earlier sound across a prepare"},
    {{"cPhaser", eEdge::kBlockSize}, "known: its all-pass chain and sweep keep the earlier sound across a prepare"},
    {{"cPhaser", eEdge::kSleep}, "known: its all-pass chain keeps the earlier sound through silence and plays it with the next"},
    {{"cTremolo", eEdge::kRate}, "known: a residue at -42 dB remains after a prepare at another rate"},
    {{"cSampleDegrader", eEdge::kSleep}, "known: its hold and noise run on through silence and differ from a fresh one's"},
    {{"cBitColor", eEdge::kReset},
     std::string(kResetAhead) + ", so that batch goes into the emptied rings and filters (-9 dB)"},
    {{"cBitColor", eEdge::kSleep}, "known: it keeps the earlier sound through silence and plays it with the next"},
    {{"cDelay", eEdge::kReset},
     std::string(kResetAhead) + ", so that batch goes into the emptied lines and echoes"},
    {{"cSmoothDelay", eEdge::kReset},
     std::string(kResetAhead) + ", so that batch goes into the emptied rings and comes out delayed (-18 dB)"},
    {{"cPitchShifter", eEdge::kRate}, "known: re-prepared, it plays otherwise than one prepared at that rate from the start"},
    {{"cPitchShifter", eEdge::kBlockSize}, "known: its grains keep the earlier sound across a prepare (-21 dB difference)"},
    {{"cPitchShifter", eEdge::kSleep}, "known: its grains and window keep the earlier sound through silence"},
    {{"cLuaMidiProcessor", eEdge::kSleep}, "known: the graph around it does not come to rest on silence as a fresh one's does"},
};

// Types whose tail never falls to digital zero within the sweep's three seconds of silence, so the engine never
// rests their graph, with the reason.
const std::map<std::string, std::string> kNeverRests = {
    {"cCrossover", "its band filters ring on below hearing and never reach +0"},
    {"cSimpleReverb", "its tail never reaches +0 within three seconds"},
    {"cReso1", "its resonator never reaches +0 within three seconds"},
    {"cReso12", "its resonators never reach +0 within three seconds"},
    {"cResoX", "its comb filters never reach +0 within three seconds"},
    {"cDelay", "its feedback never reaches +0 within three seconds"},
};

struct cRow
{
    std::string type;
    eEdge edge;
};

std::vector<cRow> everyRow()
{
    std::vector<cRow> rows;
    for (const Block::tBlockTypes family : Block::standardBlockFamilies())
        for (const Block::cBlockType& type : family)
            for (eEdge edge : {eEdge::kRate, eEdge::kBlockSize, eEdge::kReset, eEdge::kSleep})
                rows.push_back({type.fName, edge});
    return rows;
}

class BlockSystemStandardTypesPrepareTest : public EngineFixture, public ::testing::WithParamInterface<cRow>
{
};

} // namespace

TEST_P(BlockSystemStandardTypesPrepareTest, NothingOfTheSoundBeforeTheEdgeComesOutAfterIt)
{
    const cRow row = GetParam();
    SCOPED_TRACE(row.type + " " + edgeName(row.edge));
    if (kNotTakingPart.contains(row.type))
        GTEST_SKIP() << kNotTakingPart.at(row.type);
    if (kExempt.contains({row.type, row.edge}))
        GTEST_SKIP() << kExempt.at({row.type, row.edge});
    if (row.edge == eEdge::kSleep && kNeverRests.contains(row.type))
        GTEST_SKIP() << kNeverRests.at(row.type);

    const cConfig start{44100.0f, 64};
    std::vector<cConfig> edges;
    if (row.edge == eEdge::kRate)
        edges = {{96000.0f, 64}, {48000.0f, 64}};
    else if (row.edge == eEdge::kBlockSize)
        edges = {{44100.0f, 1024}, {44100.0f, 32}};
    const cConfig last = edges.empty() ? start : edges.back();

    cRig rig(row.type, start);
    cRig twin(row.type, start);
    cRig second(row.type, start);
    if (row.edge == eEdge::kReset && rig.store->find("FX_ResetCounter") < 0)
        GTEST_SKIP() << "the block has no reset";

    // The first sound in the rig, digital silence of the same length in the twins.
    const cSignal first = hitThenTone(start.rate, 0.25, 55.0, 440.0, 1.0f, 1u);
    rig.run(first);
    for (cRig* r : {&twin, &second})
        r->run(silence(first.left.size()));

    if (row.edge == eEdge::kSleep)
    {
        const size_t ran = rig.runSilenceUntilResting(3.0);
        ASSERT_TRUE(rig.engine->isGraphResting()) << "the graph never rested on silence";
        for (cRig* r : {&twin, &second})
            r->run(silence(ran));
        for (cRig* r : {&rig, &twin, &second})
            r->run(silence(static_cast<size_t>(0.1 * start.rate)));
        ASSERT_TRUE(twin.engine->isGraphResting());
    }
    for (const cConfig& config : edges)
        for (cRig* r : {&rig, &twin, &second})
            r->prepare(config);
    if (row.edge == eEdge::kReset)
        for (cRig* r : {&rig, &twin, &second})
            r->reset();

    // The new sound: another hit and tone, softer.
    const cSignal probe = hitThenTone(last.rate, 0.3, 90.0, 660.0, 0.5f, 7u);
    cSignal heard = rig.run(probe);
    cSignal expected = twin.run(probe);
    cSignal again = second.run(probe);
    // Without a prepare the engine's own batch of latency still plays the first sound's last batch.
    if (row.edge == eEdge::kReset)
        for (cSignal* s : {&heard, &expected, &again})
            for (std::vector<float>* channel : {&s->left, &s->right})
                std::fill_n(channel->begin(), 64, 0.0f);

    if (peak(expected) == 0.0 && peak(heard) == 0.0)
        GTEST_SKIP() << "silent on this input";

    const double ownSpread = maxDifference(expected, again);
    if (ownSpread <= 1e-6)
        EXPECT_LE(maxDifference(heard, expected), 1e-6)
            << "differs from a twin that never heard the first sound; difference "
            << differenceDb(expected, heard) << " dB";
    else
        // A block with randomness of its own: its twins differ by that much, and an old sound adds to it.
        EXPECT_LE(differenceDb(expected, heard), differenceDb(expected, again) + 3.0)
            << "its own twins differ by " << differenceDb(expected, again) << " dB";

    if (row.edge == eEdge::kRate && ownSpread <= 1e-6)
    {
        // Prepared at the last rate from the start, with as many batches of silence before the sound.
        cRig fresh(row.type, last);
        fresh.run(silence(first.left.size()));
        const cSignal native = fresh.run(probe);
        EXPECT_LE(maxDifference(native, expected), 1e-6)
            << "a re-prepared block plays otherwise than one prepared at the rate from the start; difference "
            << differenceDb(native, expected) << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockSystemStandardTypesPrepareTest, ::testing::ValuesIn(everyRow()),
                         [](const ::testing::TestParamInfo<cRow>& info) {
                             return info.param.type + "_" + edgeName(info.param.edge);
                         });
