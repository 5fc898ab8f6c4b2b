#pragma once
// What the kit-piece slot and drum sampler engine tests share: a multisample
// that records use counts, range requests and readiness tests; a sample
// manager whose idleness the test sets; a sample-set factory that puts given
// stacks into the services' table on the next scan; and an owner that does
// what the engine does with its slots (idle tick on "IdleTimerTick",
// OnStacksChanged through publishStacksChanged).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/Model.h"
#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/globals/SampleSetScanners.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/sampler/KPSlotParams.h"

namespace KPSlotTest
{
/** A layer of one round-robin slot whose suppliers the test gives; it counts round-robin commits. */
class cRecordingLayer : public iSampleDataLayer
{
public:
    const tAESampleSlot* GetCurrentSlot() override { return &slot; }
    const tAESampleSlot* GetSlot(uint32_t index) override
    {
        slotAsked.push_back(index);
        return &slot;
    }
    int32_t CommitRoundRobin() override { return ++commits; }
    float GetAmpEnvLevel(float) override { return envLevel; }
    float GetPeakAmpEnvLevel() override { return envLevel; }

    tAESampleSlot slot = tAESampleSlot(9, nullptr);
    std::vector<uint32_t> slotAsked;
    int32_t commits = 0;
    float envLevel = 0.0f;
};

/** A multisample that records what is asked of it. Its readiness is set by the test. */
class cRecordingMultiSample : public iMultiSample
{
public:
    struct cRequest
    {
        int32_t priority;
        int32_t offset;
        int32_t count;
        std::vector<int32_t> players;
        bool operator==(const cRequest& other) const
        {
            return priority == other.priority && offset == other.offset && count == other.count &&
                   players == other.players;
        }
    };

    bool SelectLayerByLevel(float level, iSampleDataLayer** chosen, float* offsetDb, float* inLayerDb) override
    {
        levels.push_back(level);
        if (offsetDb != nullptr)
            *offsetDb = layerOffsetDb;
        if (inLayerDb != nullptr)
            *inLayerDb = 0.0f;
        *chosen = layer.get();
        return layer != nullptr;
    }
    bool SelectLayerByVelocity(int32_t velocity, bool, float* gain, iSampleDataLayer** chosen) override
    {
        velocities.push_back(velocity);
        *gain = 1.0f;
        *chosen = layer.get();
        return layer != nullptr;
    }
    bool SelectLayerByVelocityPair(int32_t layerVelocity, int32_t, bool, float* gain, iSampleDataLayer** chosen,
                                   float) override
    {
        velocities.push_back(layerVelocity);
        *gain = 1.0f;
        *chosen = layer.get();
        return layer != nullptr;
    }
    void ChangeUseCount(int32_t delta, const int32_t* mask) override
    {
        for (size_t c = 0; c < 9; ++c)
            if (mask == nullptr || mask[c] != 0)
                useCount[c] += delta;
        ++useCountCalls;
    }
    void GetLoadState(int32_t* heads, int32_t* whole, int32_t* examined, const int32_t*, bool) override
    {
        ++loadStateCalls;
        *heads = headsReady.load();
        *whole = wholeReady.load();
        *examined = total;
    }
    void RequestRange(int32_t priority, int32_t offset, int32_t count, const int32_t* mask) override
    {
        requests.push_back({priority, offset, count, std::vector<int32_t>(mask, mask + 9)});
    }
    const std::vector<float>& GetChannelGains() override { return gains; }
    double GetPitch() override { return pitch; }
    void SetPitch(double) override {}
    bool HasAmpEnv() override { return hasAmpEnv; }
    float GetFirstLayerEnvLevel() override { return firstEnv; }
    float GetLastLayerEnvLevel() override { return lastEnv; }

    /** Net use count per channel place. */
    int32_t useCount[9] = {};
    int32_t useCountCalls = 0;
    std::vector<cRequest> requests;
    std::atomic<int32_t> loadStateCalls{0};
    /** What GetLoadState answers: suppliers counted, and how many have their heads or all resident. */
    int32_t total = 1;
    std::atomic<int32_t> headsReady{0};
    std::atomic<int32_t> wholeReady{0};
    std::vector<float> gains = std::vector<float>(9, 1.0f);
    /** The layer every selection answers (none: selections fail); what they were asked. */
    std::shared_ptr<cRecordingLayer> layer;
    float layerOffsetDb = 0.0f;
    std::vector<float> levels;
    std::vector<int32_t> velocities;
    double pitch = 1.0;
    bool hasAmpEnv = false;
    float firstEnv = 0.0f;
    float lastEnv = 0.0f;

    bool netZero() const
    {
        return std::all_of(std::begin(useCount), std::end(useCount), [](int32_t n) { return n == 0; });
    }
};

class cNothingFound final : public iScanForResourcesAction
{
public:
    void onResourceFound(const std::string&, const std::string&, const cResourceFileHandle&) override {}
};

/** A sample manager that only answers IsIdle as the test says. */
class cIdleSwitchManager : public iAESampleManager
{
public:
    iScanForResourcesAction* GetScanAction() override { return &scanAction; }
    iAESampleDataSupplier* FindSample(const std::string&) override { return nullptr; }
    iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*, int32_t) override
    {
        return nullptr;
    }
    iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier*, int32_t, int32_t) override { return nullptr; }
    void PushJobs(int32_t, const cAESampleLoadJob*) override {}
    bool PushUnload(iAESampleDataSupplier*, int32_t*) override { return false; }
    void RequestYield() override {}
    void Start() override {}
    void Stop() override {}
    bool IsIdle() override { return idle.load(); }

    std::atomic<bool> idle{false};
    cNothingFound scanAction;
};

/** Puts the given stacks (kit piece -> stroke -> stack) into the services' table when a scan makes its scanners. */
class cGivenStacksFactory : public iSampleSetScannerFactory
{
public:
    std::shared_ptr<iAESampleManager> createSampleManager() override { return manager; }
    std::shared_ptr<iScanForResourcesAction> createKitPieceScanner(tKitPieceIds& ids) override
    {
        // The scan makes stack scanners only once it knows a kit piece.
        ids.insert(1);
        for (const auto& [id, strokes] : stacks)
            ids.insert(id);
        return std::make_shared<cNothingFound>();
    }
    std::shared_ptr<iScanForResourcesAction> createStackScanner(tStackTable& table, tStrokeTypes&,
                                                                const std::shared_ptr<iAESampleManager>&,
                                                                const tKitPieceIds&) override
    {
        for (const auto& [id, strokes] : stacks)
            for (const auto& [stroke, stack] : strokes)
                table[id][stroke] = stack;
        return std::make_shared<cNothingFound>();
    }

    /** Adds a recording stack for (kit piece, stroke) and returns it. */
    std::shared_ptr<cRecordingMultiSample> add(int32_t id, int32_t stroke)
    {
        auto stack = std::make_shared<cRecordingMultiSample>();
        stacks[id][stroke] = stack;
        return stack;
    }

    std::shared_ptr<cIdleSwitchManager> manager = std::make_shared<cIdleSwitchManager>();
    std::map<int32_t, std::map<int32_t, std::shared_ptr<iMultiSample>>> stacks;
};

/**
 * An owner of slots that behaves as the engine does: it makes "FX_ResetCounter", prefix + "LoadingProgress" and
 * prefix + "LoadingData", runs the idle tick on every change of "IdleTimerTick" (direct listener), and counts
 * its callbacks.
 */
class cSlotOwner : public Block::iOwnerCallbacks, public Model::iObserver
{
public:
    cSlotOwner(Model::pStore store, const std::string& prefix, std::shared_ptr<iTamberGlobals> globals)
        : store(std::move(store)), globals(std::move(globals))
    {
        ids.fResetCounterId = findOrCreate("FX_ResetCounter", 0.0f);
        ids.fLoadingProgressId = findOrCreate(prefix + "LoadingProgress", 0.0f);
        ids.fLoadingDataId = findOrCreate(prefix + "LoadingData", 0.0f);
        tickId = findOrCreate("IdleTimerTick", 0.0f);
        handle = this->store->createObserverHandle(this, true, -1);
        this->store->addListener(handle, tickId, 0, this, false);
    }
    ~cSlotOwner() override
    {
        store->removeListener(handle, tickId, 0, this);
        std::lock_guard<std::mutex> lock(tickMutex); // a tick of another thread ends first
        slots.clear();                               // their destructors still call back
    }

    bool UpdateAnySlotActive() override
    {
        ++anySlotActiveCalls;
        bool any = false;
        for (const auto& slot : slots)
            any = any || slot->fSolo;
        return any;
    }
    int32_t GetFilterEnvUpdateRate() override { return filterInterval; }
    void OnStacksChanged() override
    {
        ++stacksChangedCalls;
        Block::publishStacksChanged(*store, ids);
    }
    void objectChanged(int, int) override
    {
        Block::runKitPieceIdleTick(tickMutex, slots, *store, ids, globals.get());
    }

    /** Changes "IdleTimerTick", which runs the idle tick on this thread. */
    void tick() { store->setFloat(tickId, store->getFloat(tickId) + 1.0f); }
    float get(int32_t id) const { return store->getFloat(id); }

    Model::pStore store;
    std::shared_ptr<iTamberGlobals> globals;
    Block::cAEStackStatusIds ids;
    int32_t tickId = -1;
    Model::ObserverHandle handle;
    std::mutex tickMutex;
    Block::tKPSlotList slots;
    int32_t filterInterval = 2;
    std::atomic<int32_t> anySlotActiveCalls{0};
    std::atomic<int32_t> stacksChangedCalls{0};

private:
    int32_t findOrCreate(const std::string& name, float value)
    {
        int32_t id = store->find(name.c_str());
        if (id < 0)
        {
            id = store->create(name.c_str(), Model::kTypeFloat);
            store->setFloat(id, value);
        }
        return id;
    }
};
} // namespace KPSlotTest
