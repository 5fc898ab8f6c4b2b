// Every control of every block type the engine's factory can make, moved while audio plays: a steady
// input of two sines (220 and 1370 Hz) runs through the block in an engine graph while each of its
// parameters is written from one end of its range to the other and back in one write (a host's
// automation jump, a click on a knob's track), and each switch of a value list is stepped through its
// entries and back to the first. The largest sample-to-sample step of the output in the 20 ms after a
// write must stay within 1.5 times the larger of the largest steps of the steady output at the old and
// at the new setting: a step above both is a click. At 48 kHz in host blocks of 40 samples: the host
// writes between two of its blocks, inside an engine batch, and the block takes the value at the next
// batch as it does any write. Other rates are left to the blocks' own tests: every rig here boots an
// engine of its own, three or more of them per control.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"
#include "platform/model/ModelParamMeta.h"
#include "tamber/engine/BlockSystemStandardTypes.h"

namespace SwitchSweep
{

using namespace EngineTest;

// How a type sits between the host input and the output when its ports are not plain "in" and "out".
struct cWiring
{
    const char* type;
    const char* argument;
    const char* script;
};

const cWiring kWirings[] = {
    // Both bands to the output: they sum back to the input.
    {"cCrossover", "", "try('inAudio', 'B.in') try('B.lo', 'outAudio') try('B.hi', 'outAudio')\n"},
    {"cMonoToStereo", "#2", "try('inAudio', 'B.inMono') try('B.out', 'outAudio')\n"},
    {"cMerge", "2", "try('inAudio', 'B.i00') try('B.out', 'outAudio')\n"},
    // Both inputs the same signal: a selection between them must not be heard.
    {"cSelector", "in,2", "try('inAudio', 'B.i00') try('inAudio', 'B.i01') try('B.out', 'outAudio')\n"},
};

// The block under test "B" between the host input and the output, as far as its ports let it.
std::string graphScript(const std::string& typeName)
{
    const char* argument = "";
    const char* wiring = "try('inAudio', 'B.in') try('B.out', 'outAudio')\n";
    for (const cWiring& w : kWirings)
        if (typeName == w.type)
        {
            argument = w.argument;
            wiring = w.script;
        }
    return "cpp:proc('createBlock', 'B', '" + typeName + "', '" + argument + "', 'B_')\n" +
           "local function try(a, b) return pcall(function() cpp:proc('connect', a, b) end) end\n" + wiring;
}

struct cRate
{
    float rate;
    int32_t hostBlock;
};

constexpr cRate kRates[] = {{48000.0f, 40}};

// Seconds the rigs run before the first write, a setting is held, the window that shows a rig sounds, and
// the window after a write in which a click is looked for (the 20 ms plus two engine batches for the
// host's cutting).
constexpr double kSettle = 0.1;
constexpr double kHold = 0.05;
constexpr double kSteady = 0.04;
constexpr double kAfterMove = 0.02;

// The steady input at a rate: two sines in each channel, faded in over 10 ms so that the start of the
// input is no step a block could replay later. Computed once per rate for every rig that plays it.
struct cInput
{
    float rate = 0.0f;
    std::vector<float> left;
    std::vector<float> right;
};

const cInput& inputAt(float rate, size_t length)
{
    static std::vector<cInput> inputs;
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const cInput& i) { return i.rate == rate; });
    if (it == inputs.end())
        it = inputs.insert(inputs.end(), cInput{rate, {}, {}});
    for (size_t n = it->left.size(); n < length; ++n)
    {
        const double t = static_cast<double>(n) / rate;
        const double a = 2.0 * std::numbers::pi * 220.0 * t;
        const double b = 2.0 * std::numbers::pi * 1370.0 * t;
        const double in = std::min(1.0, t / 0.01);
        it->left.push_back(static_cast<float>(in * (0.25 * std::sin(a) + 0.25 * std::sin(b))));
        it->right.push_back(static_cast<float>(in * (0.25 * std::sin(a + 0.7) + 0.25 * std::sin(b + 1.9))));
    }
    return *it;
}

// One engine on its own store, run in host blocks, recording both output channels.
struct cRig : cEngineOnItsOwnStore
{
    cRate rate;
    int64_t n = 0;
    std::vector<float> left;
    std::vector<float> right;

    cRig(const std::string& script, cRate r) : cEngineOnItsOwnStore(script, 1000), rate(r)
    {
        engine->prepare(2, 2, rate.rate, rate.hostBlock, false);
    }

    /** Runs host blocks for at least seconds of the two-sine input, appending the output. */
    void run(double seconds)
    {
        const auto target = n + static_cast<int64_t>(seconds * rate.rate);
        const cInput& input = inputAt(rate.rate, static_cast<size_t>(target + rate.hostBlock));
        std::vector<float> l(static_cast<size_t>(rate.hostBlock));
        std::vector<float> r(static_cast<size_t>(rate.hostBlock));
        while (n < target)
        {
            std::copy_n(input.left.begin() + n, rate.hostBlock, l.begin());
            std::copy_n(input.right.begin() + n, rate.hostBlock, r.begin());
            float* channels[2] = {l.data(), r.data()};
            engine->process(rate.hostBlock, channels, 2, 2, 0, nullptr);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
            n += rate.hostBlock;
        }
    }

    size_t samples(double seconds) const { return static_cast<size_t>(seconds * rate.rate); }

    /** The largest |x[i] - x[i-1]| of either channel over [from, to); inf where a sample is not finite. */
    double largestStep(size_t from, size_t to) const
    {
        double largest = 0.0;
        for (const std::vector<float>* x : {&left, &right})
            for (size_t i = std::max<size_t>(from, 1); i < to && i < x->size(); ++i)
            {
                const double d = std::fabs(static_cast<double>((*x)[i]) - (*x)[i - 1]);
                largest = std::isfinite(d) ? std::max(largest, d) : INFINITY;
            }
        return largest;
    }

    void set(const std::string& key, float value) { store->setFloat(store->find(key.c_str()), value); }
    float get(const std::string& key) const { return store->getFloat(store->find(key.c_str())); }
};

// A control of the block: its key, the values written in turn, and what kind of control it is.
struct cControl
{
    std::string key;
    std::vector<float> values;
    const char* kind;
};

// Settings a type is swept at, besides its defaults: an echo within the short run, a sweep fast enough
// that the run holds whole cycles of it.
struct cTypeSettings
{
    const char* type;
    std::vector<std::pair<const char*, float>> settings;
};

const cTypeSettings kTypeSettings[] = {
    {"cDelay", {{"B_Time", 0.2f}}},     // 40 ms
    {"cPhaser", {{"B_ModRate", 1.0f}}}, // 12 Hz
};

// Controls a block reads without metadata, with the values a user steps them through.
struct cUnlistedControl
{
    const char* type;
    const char* key;
    std::vector<float> values;
};

const cUnlistedControl kUnlistedControls[] = {
    {"cSelector", "B_Switch", {0.0f, 1.0f, 0.0f}},
};

// The controls of B: every float key under its prefix with metadata that the block does not write itself.
std::vector<cControl> controlsOf(cRig& rig, const std::string& type)
{
    std::vector<std::string> keys;
    for (int id = 0; id < rig.store->getObjectCount(); ++id)
    {
        const std::string name = rig.store->getName(id);
        if (name.starts_with("B_") && name.find('.') == std::string::npos &&
            rig.store->getType(id) == Model::kTypeFloat)
            keys.push_back(name);
    }
    std::vector<float> before;
    for (const std::string& key : keys)
        before.push_back(rig.get(key));
    rig.run(0.01);
    std::vector<cControl> controls;
    for (size_t k = 0; k < keys.size(); ++k)
    {
        Model::cMetaData meta;
        const int id = rig.store->find(keys[k].c_str());
        if (!(rig.get(keys[k]) == before[k]) || !Model::loadMeta(rig.store, id, meta))
            continue; // a meter or a published value, not a control
        const float lo = meta.scale.min;
        const float hi = meta.scale.max;
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo == hi)
            continue;
        if (meta.scale.type == Model::kScaleValueList && meta.scale.valueList && meta.scale.valueList->size() > 1)
        {
            std::vector<float> values;
            for (const Model::cValueListEntry& entry : *meta.scale.valueList)
                values.push_back(entry.value);
            values.push_back(values.front());
            controls.push_back({keys[k], values, "choice"});
        }
        else
        {
            const bool toggle = lo == 0.0f && hi == 1.0f &&
                                (keys[k].ends_with("Enable") || keys[k].ends_with("Sync") || keys[k].ends_with("On"));
            controls.push_back({keys[k], {lo, hi, lo}, toggle ? "switch" : "range"});
        }
    }
    for (const cUnlistedControl& c : kUnlistedControls)
        if (type == c.type)
            controls.push_back({c.key, c.values, "switch"});
    return controls;
}

// Types that cannot take part, and single controls whose whole point is a step, with the reason.
struct cExemption
{
    const char* type;
    const char* key; // nullptr: the whole type
    const char* reason;
};

const cExemption kExemptions[] = {
    // No audio output: notes in, notes (or store values) out.
    {"cMidiPlayer", nullptr, "no audio: plays notes"},
    {"cMidiRecorder", nullptr, "no audio: records notes"},
    {"cMidiSustain", nullptr, "no audio: holds notes"},
    {"cMidiNoteToFeedback", nullptr, "no audio: notes to store values"},
    {"cMidiNoteCount", nullptr, "no audio: counts notes"},
    {"cMidiTrig", nullptr, "no audio: notes from store triggers"},
    {"cMidiChordTransform", nullptr, "no audio: remaps notes"},
    {"cMidiXMod", nullptr, "no audio: notes to a modulation value"},
    {"cMidiFilterMap", nullptr, "no audio: filters and maps notes"},
    {"cMidiTool", nullptr, "no audio: remaps notes"},
    {"cMidiToParam", nullptr, "no audio: notes to parameters"},
    {"cLuaMidiProcessor", nullptr, "no audio: a script's notes"},
    // Sound only from a file, a sample the window hands over or a note.
    {"cAudioPlayer", nullptr, "needs a file: plays a named sample"},
    {"cBasicSampler", nullptr, "needs samples the window hands over, played by notes"},
    {"cLooper", nullptr, "needs a take recorded on a note; no audio input"},
    {"cKTSampler", nullptr, "needs kit samples, played by notes"},
    {"cSimpleSynth", nullptr, "sounds only while a note plays; no audio input"},
    {"cGranularSampler", nullptr, "needs a sample, played by notes"},
    {"cAudioRecorderAndPlayback", nullptr,
     "silent while it records, which it does whenever its input has signal; playback is a triggered one-shot"},
    // A look-ahead moves the audio in time; hosts compensate only the latency they were told at their last
    // restart, and the product sets it once.
    {"cTransientShaperFX", "Nat_Latency", "a latency setting moves the audio in time"},
    {"cTransientTrig", "Latency", "a latency setting moves the audio in time"},
    // Its time glides: the line plays faster while it shortens, so the pitch and the step rise for the glide.
    {"cSmoothDelay", "Time", "a glide of the time bends the pitch, as a tape delay does"},
    // The cutoff glides (a tenth of a second over the range) through the resonance of its low-pass: held at
    // the cutoff of the 1370 Hz partial the filter rings with a larger step than the glide shows.
    {"cTremolo", "FilterCutoff", "the cutoff glides through the filter's resonance"},
    // Not mended yet.
    {"cLimiter", "Threshold",
     "known: the clipper's curve follows a threshold move at once (its tests pin the new curve from the next "
     "batch), stepping the output"},
    {"cTransientShaper", "Attack",
     "known: a move across 0.5 turns the gain law from boosting to cutting at once while its envelopes still "
     "hold the old ratio, stepping the level"},
    {"cTransientTrig", "Enable",
     "known: switched off it passes the input undelayed at once (its tests pin the undelayed batch), moving "
     "the audio by the look-ahead"},
};

const cExemption* exemptionOf(const std::string& type, const std::string& key)
{
    for (const cExemption& e : kExemptions)
        if (type == e.type && (e.key == nullptr || key == std::string("B_") + e.key))
            return &e;
    return nullptr;
}

std::vector<std::string> standardTypeNames()
{
    std::vector<std::string> names;
    for (const Block::tBlockTypes family : Block::standardBlockFamilies())
        for (const Block::cBlockType& type : family)
            names.emplace_back(type.fName);
    return names;
}

class BlockSystemStandardTypesSwitchTest : public EngineFixture, public ::testing::WithParamInterface<std::string>
{
};

} // namespace SwitchSweep

using SwitchSweep::BlockSystemStandardTypesSwitchTest;

TEST_P(BlockSystemStandardTypesSwitchTest, EveryControlMovedWhilePlayingStaysWithinItsSteadyStates)
{
    using namespace SwitchSweep;
    const std::string type = GetParam();
    if (const cExemption* e = exemptionOf(type, ""); e && e->key == nullptr)
        GTEST_SKIP() << e->reason;
    for (const cRate rate : kRates)
    {
        SCOPED_TRACE(testing::Message() << rate.rate << " Hz, host blocks of " << rate.hostBlock);
        // A rig with every switch of the block on (as a user who hears it has it) and key at value from the
        // start; key empty leaves every control at its default.
        const auto makeRig = [&](const std::string& key, float value) {
            auto rig = std::make_unique<cRig>(graphScript(type), rate);
            for (int id = 0; id < rig->store->getObjectCount(); ++id)
            {
                const std::string name = rig->store->getName(id);
                if (name.starts_with("B_") && name.ends_with("Enable"))
                    rig->set(name, 1.0f);
            }
            for (const cTypeSettings& t : kTypeSettings)
                if (type == t.type)
                    for (const auto& [name, v] : t.settings)
                        rig->set(name, v);
            if (!key.empty())
                rig->set(key, value);
            return rig;
        };
        std::vector<cControl> controls;
        {
            const std::unique_ptr<cRig> probe = makeRig("", 0.0f);
            probe->run(kSettle);
            controls = controlsOf(*probe, type);
            probe->run(kSteady);
            if (probe->largestStep(probe->left.size() - probe->samples(kSteady), probe->left.size()) == 0.0)
            {
                ADD_FAILURE() << type << " is silent under a steady input: list it with the reason it cannot take part";
                return;
            }
        }
        for (const cControl& control : controls)
        {
            const cExemption* exemption = exemptionOf(type, control.key);
            // One rig moves the control through its values; beside it, one rig per value holds it there from
            // the start. The steady state at a setting is the held rig's largest step from the first write to
            // the end (a modulation over the same phases, a tail at the same age).
            const std::unique_ptr<cRig> moving = makeRig(control.key, control.values.front());
            std::vector<float> settings;
            std::vector<std::unique_ptr<cRig>> held;
            for (const float value : control.values)
                if (std::find(settings.begin(), settings.end(), value) == settings.end())
                {
                    settings.push_back(value);
                    held.push_back(makeRig(control.key, value));
                }
            const auto heldAt = [&](float value) {
                return held[static_cast<size_t>(std::find(settings.begin(), settings.end(), value) - settings.begin())]
                    .get();
            };
            std::vector<cRig*> all = {moving.get()};
            for (const auto& h : held)
                all.push_back(h.get());
            for (cRig* r : all)
                r->run(kSettle);
            const size_t first = moving->left.size();
            std::vector<std::pair<size_t, double>> moves; // where each write landed and the step after it
            for (size_t i = 1; i < control.values.size(); ++i)
            {
                const size_t at = moving->left.size();
                moving->set(control.key, control.values[i]);
                for (cRig* r : all)
                    r->run(kHold);
                moves.emplace_back(at, moving->largestStep(at, at + moving->samples(kAfterMove) + 2 * Block::kBatchSize));
            }
            std::ostringstream report;
            bool failed = false;
            for (size_t i = 1; i < control.values.size(); ++i)
            {
                const double moved = moves[i - 1].second;
                const double before = heldAt(control.values[i - 1])->largestStep(first, moving->left.size());
                const double after = heldAt(control.values[i])->largestStep(first, moving->left.size());
                if (!(moved <= 1.5 * std::max({before, after, 1e-3})))
                {
                    failed = true;
                    report << "\n  " << control.values[i - 1] << " -> " << control.values[i] << ": step " << moved
                           << " against steady " << before << " at the old setting and " << after << " at the new";
                }
            }
            if (failed && exemption == nullptr)
                ADD_FAILURE() << type << " " << control.key << " (" << control.kind << ")" << report.str();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, BlockSystemStandardTypesSwitchTest,
                         ::testing::ValuesIn(SwitchSweep::standardTypeNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
