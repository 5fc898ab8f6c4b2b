// Every block type the engine's factory can make, run in an engine graph while
// each of its float parameters is written a value from outside its range
// (NaN, ±inf, -1, 0, 1e9, the metadata's bounds) mid-stream and then put
// back. A second engine renders the same input untouched beside it. The
// output must stay finite in every batch after the write and come back to the
// untouched render's level once the old value is back and the block's tail
// has played out. A call that never returns fails through CTest's time-out.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"
#include "platform/model/ModelParamMeta.h"
#include "tamber/engine/BlockSystemStandardTypes.h"

namespace
{

using namespace EngineTest;

constexpr int32_t kBatch = 64;
constexpr float kRate = 44100.0f;

// The block under test "B" where its ports let it (blockUnderTestGraph); without a type, the graph around it
// alone.
std::string graphScript(const char* typeName)
{
    if (typeName != nullptr)
        return blockUnderTestGraph(typeName, "");
    return "cpp:proc('createBlock', 'Trig', 'cTransientTrig', '', 'Trig_')\n"
           "cpp:proc('createBlock', 'Synth', 'cSimpleSynth', '', 'Synth_')\n"
           "cpp:proc('connect', 'inAudio', 'Trig.in')\n";
}

// One engine on its own store, run one batch at a time.
struct cRig : cEngineOnItsOwnStore
{
    float left[kBatch] = {};
    float right[kBatch] = {};

    explicit cRig(const std::string& script) : cEngineOnItsOwnStore(script)
    {
        engine->prepare(2, 2, kRate, kBatch, false);
    }

    /** Runs the batch starting at sample n of the test input (quiet noise under decaying hits). */
    void run(int64_t n)
    {
        for (int32_t i = 0; i < kBatch; ++i)
        {
            const int64_t t = n + i;
            const auto k = static_cast<float>(t % 8820);
            const auto hash = static_cast<uint32_t>(t) * 2654435761u;
            const float noise = (static_cast<float>(hash >> 8) / 16777216.0f - 0.5f) * 0.1f;
            const float hit = 0.7f * std::exp(-k / 441.0f) * std::sin(k * 0.06f);
            left[i] = noise + hit;
            right[i] = 0.9f * noise + hit;
        }
        float* channels[2] = {left, right};
        engine->process(kBatch, channels, 2, 2, 0, nullptr);
    }

    bool finite() const
    {
        for (int32_t i = 0; i < kBatch; ++i)
            if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
                return false;
        return true;
    }

    double energy() const
    {
        double sum = 0.0;
        for (int32_t i = 0; i < kBatch; ++i)
            sum += double(left[i]) * left[i] + double(right[i]) * right[i];
        return sum;
    }
};

// What the table knows of a type beyond its name.
struct cTypeCase
{
    const char* name;
    // Batches after the old value is back before the level must match: the block's tail.
    int32_t tailBatches = 16;
    // Parameters whose write starts something that plays on (a recorded take, a note the mode let through):
    // only finiteness is asked of them.
    std::set<std::string> lasting = {};
    // How far the level may lie from the untouched render's: a modulation whose phase moved on differs by
    // up to its depth.
    double toleranceDb = 3.0;
};

// Types with a tail longer than the default, lasting parameters or a deep modulation.
const cTypeCase kTypeCases[] = {
    {"cSimpleReverb", 700},
    {"cReso1", 700},
    {"cReso12", 700},
    {"cResoX", 700},
    {"cDelay", 1400},
    {"cPitchShifter", 80},
    {"cClickFix", 100},                   // the fade a trigger starts
    {"cGain", 300},                       // the ramp back from a huge gain
    {"cTremolo", 16, {}, 6.0},            // the LFO's phase after a rate or sync change
    {"cAudioRecorderAndPlayback", 16, {"B_PlayTrig"}}, // any write plays the recording
};

cTypeCase caseOf(const char* name)
{
    for (const cTypeCase& c : kTypeCases)
        if (std::strcmp(c.name, name) == 0)
            return c;
    return {name};
}

// The values written: everything a script or preset can hold that is not a plain in-range number, and the
// range's own ends.
std::vector<float> valuesFor(const Model::pStore& store, int id)
{
    std::vector<float> values = {std::nanf(""), INFINITY, -INFINITY, -1.0f, 0.0f, 1e9f};
    Model::cMetaData meta;
    if (Model::loadMeta(store, id, meta))
    {
        values.push_back(meta.scale.min);
        values.push_back(meta.scale.max);
    }
    return values;
}

// Float keys of the rig that the graph without "B" lacks: what B made or reads.
std::vector<std::string> keysOfTheBlock(const Model::pStore& store, const Model::pStore& without)
{
    std::vector<std::string> keys;
    for (int id = 0; id < store->getObjectCount(); ++id)
    {
        const char* name = store->getName(id);
        if (store->getType(id) != Model::kTypeFloat || std::strstr(name, ".AudioToGui") || without->find(name) >= 0)
            continue;
        keys.emplace_back(name);
    }
    return keys;
}

// One case per type: a type's whole run is long (a reverb's tail after each of hundreds of writes), and as
// cases of their own the types spread over the processes and cores a run has.
class BlockSystemStandardTypesEngineTest : public EngineFixture, public ::testing::WithParamInterface<std::string>
{
};

std::vector<std::string> standardTypeNames()
{
    std::vector<std::string> names;
    for (const Block::tBlockTypes family : Block::standardBlockFamilies())
        for (const Block::cBlockType& type : family)
            names.emplace_back(type.fName);
    return names;
}

// Level of a window of batches in dB, with a floor far below anything heard.
double levelDb(double energy)
{
    return 10.0 * std::log10(energy + 1e-9);
}

} // namespace

TEST_P(BlockSystemStandardTypesEngineTest, EveryParameterSurvivesAnyFloatAndRecoversWhenPutBack)
{
    const std::unique_ptr<cRig> bare = std::make_unique<cRig>(graphScript(nullptr));
    for (const Block::tBlockTypes family : Block::standardBlockFamilies())
        for (const Block::cBlockType& type : family)
        {
            if (GetParam() != type.fName)
                continue;
            const cTypeCase typeCase = caseOf(type.fName);
            std::unique_ptr<cRig> reference;
            std::unique_ptr<cRig> rig;
            std::vector<std::string> keys;
            int64_t n = 0;
            const auto step = [&] {
                reference->run(n);
                rig->run(n);
                n += kBatch;
            };
            // Both engines from scratch, every switch of the block on, run in.
            const auto fresh = [&] {
                reference = std::make_unique<cRig>(graphScript(type.fName));
                rig = std::make_unique<cRig>(graphScript(type.fName));
                keys = keysOfTheBlock(rig->store, bare->store);
                for (const std::string& key : keys)
                    if (key.ends_with("Enable"))
                        for (cRig* r : {reference.get(), rig.get()})
                            r->store->setFloat(r->store->find(key.c_str()), 1.0f);
                n = 0;
                for (int i = 0; i < 32; ++i)
                    step();
            };
            fresh();
            // Keys the block writes itself (meters, published latency) are outputs, not parameters.
            std::vector<std::pair<std::string, float>> parameters;
            for (const std::string& key : keys)
            {
                const float before = rig->store->getFloat(rig->store->find(key.c_str()));
                step();
                if (rig->store->getFloat(rig->store->find(key.c_str())) == before)
                    parameters.emplace_back(key, before);
            }
            for (const auto& [key, old] : parameters)
            {
                SCOPED_TRACE(key);
                for (const float value : valuesFor(rig->store, rig->store->find(key.c_str())))
                {
                    SCOPED_TRACE(value);
                    const int id = rig->store->find(key.c_str());
                    rig->store->setFloat(id, value);
                    bool finite = true;
                    for (int i = 0; i < 8; ++i)
                    {
                        step();
                        finite = finite && rig->finite();
                    }
                    rig->store->setFloat(id, old);
                    for (int i = 0; i < typeCase.tailBatches; ++i)
                    {
                        step();
                        finite = finite && rig->finite();
                    }
                    // The level of a short window, and where a modulation's phase or a hit's timing makes that
                    // differ, of a window long enough to hold several hits.
                    const auto levels = [&](int batches) {
                        double mine = 0.0;
                        double theirs = 0.0;
                        for (int i = 0; i < batches; ++i)
                        {
                            step();
                            finite = finite && rig->finite();
                            mine += rig->energy();
                            theirs += reference->energy();
                        }
                        return std::pair{levelDb(mine), levelDb(theirs)};
                    };
                    auto [mine, theirs] = levels(16);
                    if (!(std::fabs(mine - theirs) < typeCase.toleranceDb))
                        std::tie(mine, theirs) = levels(400);
                    const bool back = typeCase.lasting.contains(key) || std::fabs(mine - theirs) < typeCase.toleranceDb;
                    EXPECT_TRUE(finite) << "the output went non-finite";
                    EXPECT_TRUE(back) << "the level did not come back: " << mine << " dB against " << theirs << " dB";
                    if (!finite || !back)
                        fresh(); // the next case starts from a sound block
                }
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Types, BlockSystemStandardTypesEngineTest, ::testing::ValuesIn(standardTypeNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
