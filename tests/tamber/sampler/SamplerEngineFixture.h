#pragma once
// Fixture of the sampler tests that need real sample files: the services'
// temporary domains with the production sample-set scanners installed, a
// stereo float WAV writer, and an audio engine booted from a script whose
// blocks get the services (and so the sample manager) through their create
// arguments. Batches are pulled one host block of 64 frames at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/ModelSets.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "tamber/engine/TamberAudioEngineEnvironment.h"
#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/globals/SampleSetScanners.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "tamber/samples/AEStackScanner.h"

namespace SamplerTest
{

/** The boot script and one stereo layout from the test; the services from the fixture. */
class cServicesEnvironment final : public iAudioEngineEnvironment
{
public:
    std::optional<cAudioBootScript> fBootScript;
    pTamberGlobals fGlobals;

    std::optional<cAudioBootScript> readBootScript() override { return fBootScript; }
    pBusLayoutList getBusLayouts() override
    {
        cBusLayout layout;
        layout.inputChannels = 2;
        layout.outputChannels = 2;
        return std::make_shared<const cBusLayoutList>(cBusLayoutList{layout});
    }
    bool shouldWaitForLoadingData() override { return false; }
    pTamberGlobals getGlobals() override { return fGlobals; }
};

/** Bytes of a stereo 32-bit float WAV file of the two channels at rate. */
inline std::string floatWav(const std::vector<float>& left, const std::vector<float>& right, int32_t rate)
{
    std::vector<float> interleaved;
    for (size_t k = 0; k < left.size(); ++k)
    {
        interleaved.push_back(left[k]);
        interleaved.push_back(right[k]);
    }
    WAVTest::cFormat format;
    format.tag = 3;
    format.bits = 32;
    format.rate = rate;
    const std::vector<uint8_t> bytes = WAVTest::wav(format, WAVTest::samplesFloat(interleaved));
    return std::string(bytes.begin(), bytes.end());
}

class SamplerEngineFixture : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        installSampleSetScanners();
        // The services live while somebody holds them: the fixture does, for the whole test.
        services = getTamberGlobals();
    }
    void TearDown() override
    {
        engine.reset();
        if (services && services->getSampleManager())
            services->getSampleManager()->Stop();
        services.reset();
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }

    /** Scans the app domain's sample sets (once per services object); a kit-piece file makes the scan register the samples. */
    void scan()
    {
        write("app", "000001.kpinfo", "");
        getTamberGlobals()->scanSampleSets({"app"});
    }
    /** The scanned supplier of name (null when unknown). */
    iAESampleDataSupplier* find(const std::string& name)
    {
        const auto manager = getTamberGlobals()->getSampleManager();
        return manager ? manager->FindSample(name) : nullptr;
    }
    /** Waits up to ten seconds until frames 0 .. count - 1 of supplier are resident. */
    static bool waitResident(iAESampleDataSupplier* supplier, int32_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!supplier->IsRangeReady(0, count) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return supplier->IsRangeReady(0, count);
    }

    /**
     * Builds the engine on a fresh store with boot and prepares it for rate (two in, two out, 64-frame blocks);
     * registerTypes adds test-only block types to the engine's factory before the boot script runs.
     */
    void boot(const std::string& script, float rate = 44100.0f,
              void (*registerTypes)(Block::cBlockFactory&) = nullptr)
    {
        store = Model::createStore(2000);
        observerHandle = store->createObserverHandle(nullptr, false, -1);
        paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
        driveManager = std::make_shared<Block::cDriveManager>();
        environment = std::make_shared<cServicesEnvironment>();
        environment->fBootScript = cAudioBootScript{script, "/app/AudioBoot.lua"};
        environment->fGlobals = getTamberGlobals();
        engine.reset(static_cast<cTamberAudioEngine*>(AudioEngine_createInstance(environment).release()));
        if (registerTypes)
            registerTypes(static_cast<Block::cBlockFactory&>(*engine->getBlockFactory()));
        engine->init(store, observerHandle, paramObserverHandle, driveManager);
        engine->prepare(2, 2, rate, 64, false);
        pull(); // the engine runs a batch behind the host: the first host block only fills its input
    }

    /** One host block of 64 frames with the given input (silence when empty); the two output channels. */
    std::vector<std::vector<float>> pull(const std::vector<float>& inLeft = {}, const std::vector<float>& inRight = {})
    {
        std::vector<std::vector<float>> channels(2, std::vector<float>(64, 0.0f));
        if (!inLeft.empty())
            channels[0] = inLeft;
        if (!inRight.empty())
            channels[1] = inRight;
        float* pointers[2] = {channels[0].data(), channels[1].data()};
        engine->process(64, pointers, 2, 2, 0, nullptr);
        return channels;
    }

    float value(const char* name) { return store->getFloat(Model::getIdOrThrow(store, name)); }
    void set(const char* name, float v) { store->setFloat(store->create(name, Model::kTypeFloat), v); }
    void setText(const char* name, const std::string& t)
    {
        store->setString(store->create(name, Model::kTypeString), t.c_str(), -1);
    }

    pTamberGlobals services;
    Model::pStore store;
    Model::ObserverHandle observerHandle;
    Model::ObserverHandle paramObserverHandle;
    Block::pDriveManager driveManager;
    std::shared_ptr<cServicesEnvironment> environment;
    std::unique_ptr<cTamberAudioEngine> engine;
};

} // namespace SamplerTest
