#pragma once
// Fixture of the audio-engine tests: an engine on a small store with a boot
// script given as text, one stereo bus layout, a drive manager and the
// engine's two queued observer handles, plus helpers that run signals through
// it in host blocks of any size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/ModelSets.h"
#include "tamber/engine/TamberAudioEngine.h"

namespace EngineTest
{

/** A boot script that wires the host input straight to the output. */
inline constexpr const char* kPassThroughBoot = "cpp:proc('connect', 'inAudio', 'outAudio')\n";

/** The engine's world outside the store, given by the test. */
class cTestEnvironment final : public iAudioEngineEnvironment
{
public:
    std::optional<cAudioBootScript> fBootScript;
    cBusLayoutList fLayouts;
    bool fWaitForLoadingData = false;

    std::optional<cAudioBootScript> readBootScript() override { return fBootScript; }
    pBusLayoutList getBusLayouts() override { return std::make_shared<const cBusLayoutList>(fLayouts); }
    bool shouldWaitForLoadingData() override { return fWaitForLoadingData; }
    pTamberGlobals getGlobals() override { return {}; }
};

/** Halves whatever reaches it through its lazy gain only, leaving the samples alone. */
class cHalfGainTestBlock final : public Block::abcFilter
{
public:
    using abcFilter::abcFilter;

protected:
    void processAudio(Block::cAudioBatchBuffer& batch) noexcept override { batch.fGain *= 0.5f; }
};

/** Makes a cHalfGainTestBlock. */
inline Block::pBlock createHalfGainTestBlock(const Block::cCreateArguments& args)
{
    return std::make_shared<cHalfGainTestBlock>(args);
}

/** A layout with the given channel totals. */
inline cBusLayout makeLayout(int32_t inputs, int32_t outputs)
{
    cBusLayout layout;
    layout.inputChannels = inputs;
    layout.outputChannels = outputs;
    return layout;
}

/** Deterministic noise in -1..1 with no exact zeros, so every batch counts as signal. */
inline std::vector<float> makeNoise(size_t length, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(0.01f, 1.0f);
    std::vector<float> samples(length);
    for (size_t i = 0; i < length; ++i)
        samples[i] = (i % 2 == 0 ? 1.0f : -1.0f) * distribution(generator);
    return samples;
}

class EngineFixture : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        environment = std::make_shared<cTestEnvironment>();
        environment->fLayouts = {makeLayout(2, 2)};
        startOver();
    }

    /** No engine, a fresh store with its two handles, a new drive manager and no boot script: for table cases. */
    void startOver()
    {
        engine.reset();
        observerHandle.reset();
        paramObserverHandle.reset();
        store = Model::createStore(1000); // room for a transient trigger with its peak window
        observerHandle = store->createObserverHandle(nullptr, false, -1);
        paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
        driveManager = std::make_shared<Block::cDriveManager>();
        environment->fBootScript.reset();
    }

    void TearDown() override
    {
        engine.reset();
        TraceFixture::TearDown();
    }

    /** Builds and inits the engine with boot (no boot script when null). */
    void boot(const char* bootScript) { boot(bootScript, nullptr); }
    /** The same, with test-only block types added to the engine's factory before the boot script runs. */
    void boot(const char* bootScript, void (*registerTypes)(Block::cBlockFactory&))
    {
        if (bootScript)
            environment->fBootScript = cAudioBootScript{bootScript, "/app/AudioBoot.lua"};
        engine.reset(static_cast<cTamberAudioEngine*>(AudioEngine_createInstance(environment).release()));
        if (registerTypes)
            registerTypes(static_cast<Block::cBlockFactory&>(*engine->getBlockFactory()));
        engine->init(store, observerHandle, paramObserverHandle, driveManager);
    }

    /** The float value of key name. */
    float value(const char* name) { return store->getFloat(Model::getIdOrThrow(store, name)); }
    /** The text value of key name. */
    std::string text(const char* name)
    {
        std::string out;
        store->getString(Model::getIdOrThrow(store, name), out);
        return out;
    }
    /** Writes a float key, made when absent. */
    void set(const char* name, float v) { store->setFloat(store->create(name, Model::kTypeFloat), v); }
    /** Writes a text key, made when absent. */
    void setText(const char* name, const std::string& t)
    {
        store->setString(store->create(name, Model::kTypeString), t.c_str(), -1);
    }

    /** Runs input (one vector per host channel) through the engine in blocks of blockSize; numOut outputs. */
    std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& input, int32_t numOut,
                                        int32_t blockSize)
    {
        const size_t length = input.front().size();
        const auto numIn = static_cast<int32_t>(input.size());
        const int32_t channels = std::max(numIn, numOut);
        std::vector<std::vector<float>> output(static_cast<size_t>(numOut), std::vector<float>(length));
        std::vector<std::vector<float>> block(static_cast<size_t>(channels));
        std::vector<float*> pointers(static_cast<size_t>(channels));
        for (size_t start = 0; start < length; start += static_cast<size_t>(blockSize))
        {
            const size_t n = std::min(length - start, static_cast<size_t>(blockSize));
            for (int32_t c = 0; c < channels; ++c)
            {
                block[c].assign(n, 0.0f);
                if (c < numIn)
                    std::copy_n(input[c].begin() + static_cast<std::ptrdiff_t>(start), n, block[c].begin());
                pointers[c] = block[c].data();
            }
            engine->process(static_cast<int32_t>(n), pointers.data(), numIn, numOut, 0, nullptr);
            for (int32_t c = 0; c < numOut; ++c)
                std::copy_n(block[c].begin(), n, output[c].begin() + static_cast<std::ptrdiff_t>(start));
        }
        return output;
    }

    /** Number of samples where output differs from input delayed by delay samples (zeros before). */
    static size_t countDelayMismatches(const std::vector<float>& input, const std::vector<float>& output,
                                       size_t delay, float gain = 1.0f)
    {
        size_t mismatches = 0;
        for (size_t i = 0; i < output.size(); ++i)
        {
            const float expected = i < delay ? 0.0f : input[i - delay] * gain;
            if (output[i] != expected)
                ++mismatches;
        }
        return mismatches;
    }

    Model::pStore store;
    Model::ObserverHandle observerHandle;
    Model::ObserverHandle paramObserverHandle;
    Block::pDriveManager driveManager;
    std::shared_ptr<cTestEnvironment> environment;
    std::unique_ptr<cTamberAudioEngine> engine;
};

/** One engine on its own store, booted from script on a stereo layout and initialised: the rig the sweeps
    over every block type build on (each adds how it runs and what it records). */
struct cEngineOnItsOwnStore
{
    Model::pStore store;
    Model::ObserverHandle observerHandle;
    Model::ObserverHandle paramObserverHandle;
    Block::pDriveManager driveManager = std::make_shared<Block::cDriveManager>();
    std::shared_ptr<cTestEnvironment> environment = std::make_shared<cTestEnvironment>();
    std::unique_ptr<cTamberAudioEngine> engine;

    explicit cEngineOnItsOwnStore(const std::string& script, int32_t storeSize = 4000)
        : store(Model::createStore(storeSize)),
          observerHandle(store->createObserverHandle(nullptr, false, -1)),
          paramObserverHandle(store->createObserverHandle(nullptr, false, 20000))
    {
        environment->fLayouts = {makeLayout(2, 2)};
        environment->fBootScript = cAudioBootScript{script, "/app/AudioBoot.lua"};
        engine.reset(static_cast<cTamberAudioEngine*>(AudioEngine_createInstance(environment).release()));
        engine->init(store, observerHandle, paramObserverHandle, driveManager);
    }
};

/** A boot script with the block under test "B" (made with argument) where its ports let it: an audio filter
    between the host input and the output; a MIDI block between a transient trigger (fed the input) and a
    synth; a sound source after the trigger. */
inline std::string blockUnderTestGraph(const std::string& typeName, const std::string& argument)
{
    return "cpp:proc('createBlock', 'Trig', 'cTransientTrig', '', 'Trig_')\n"
           "cpp:proc('createBlock', 'Synth', 'cSimpleSynth', '', 'Synth_')\n"
           "cpp:proc('connect', 'inAudio', 'Trig.in')\n"
           "cpp:proc('createBlock', 'B', '" +
           typeName + "', [==[" + argument + "]==], 'B_')\n" +
           "local function try(a, b) return pcall(function() cpp:proc('connect', a, b) end) end\n"
           "try('inAudio', 'B.in')\n"
           "try('B.out', 'outAudio')\n"
           "try('Trig.outMidi', 'B.inMidi')\n"
           "if try('B.outMidi', 'Synth.inMidi') then try('Synth.out', 'outAudio') end\n";
}

} // namespace EngineTest
