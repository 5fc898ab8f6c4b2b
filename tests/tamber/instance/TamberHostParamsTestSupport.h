#pragma once
// Test support for the host parameters: a host that records every call, an
// observer standing in for the instance's listener, and a store holding a
// few host-exposed parameters with different readout specs.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/model/Model.h"
#include "platform/model/ModelSets.h"
#include "tamber/instance/TamberHostParams.h"

/** A host that records its parameter calls as "begin 0", "set 0 0.500", "end 0" (any thread)
    and the mode of the last reboot request. */
class cRecordingHost : public PlugWrap::iHost
{
public:
    bool beginEditParam(int32_t index) override
    {
        record("begin " + std::to_string(index));
        return true;
    }
    void setEditParam(int32_t index, float value) override
    {
        char text[64];
        std::snprintf(text, sizeof text, "set %d %.3f", static_cast<int>(index), static_cast<double>(value));
        record(text);
    }
    void endEditParam(int32_t index) override { record("end " + std::to_string(index)); }
    std::string getWrapperType() override { return wrapperType; }
    std::string getHostName() override { return "Test Host"; }
    std::string getCommandLine() override { return std::string(); }
    void requestReboot(int32_t mode) override { rebootMode = mode; }
    iHost* getHost() override { return this; }
    void latencyChanged() override { record("latency"); }

    /** The calls so far. */
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    /** Forgets the calls so far. */
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
    }

    std::string wrapperType = "VST";
    /** The mode of the last reboot request, -1 before any. */
    std::atomic<int32_t> rebootMode{-1};

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(call);
    }

    std::mutex mutex;
    std::vector<std::string> recorded;
};

/** Stands in for the instance's listener: user ids 0 and above go to the host parameters. */
class cHostParamsForwarder : public Model::iObserver
{
public:
    void objectChanged(int, int userId) override
    {
        if (params && userId >= 0)
            params->hostExposedObjectChanged(userId);
    }
    cTamberHostParams* params = nullptr;
};

/** Adds a host-exposed float to the store with an optional metadata text and host text style. */
inline int addHostExposed(const Model::pStore& store, const char* name, float value, const char* meta,
                          const char* hostTextStyle)
{
    const int id = findOrCreateParam(store, name, value, false);
    if (meta)
        Model::createStringAttribute(store, name, "meta", meta);
    if (hostTextStyle)
        Model::createStringAttribute(store, name, "HostTextStyle", hostTextStyle);
    Model::addToSet(store, "HostExposed", name);
    return id;
}

/**
 * A booted set of host parameters over a fresh store: "Gain" (display format "%.1f"), "Mode" (four value
 * names), "Pan" (host text style "pan") and "DrumSolo" (host text style "swi"), in that order.
 */
struct cHostParamsRig
{
    explicit cHostParamsRig(bool withParams = true, const char* binaryType = "VST")
    {
        store = Model::createStore(1000);
        const int binaryId = store->create("BinaryType", Model::kTypeString);
        store->setString(binaryId, binaryType, -1);
        if (withParams)
        {
            gain = addHostExposed(store, "Gain", 0.7f, "{ 0.5, 24, 0, 1, 0.5, \"@format,%.1f\" }", nullptr);
            mode = addHostExposed(store, "Mode", 0.0f, "{ 0, 28, 0, 3, 0.5, \"A,0\nB,1\nC,2\nD,3\" }", nullptr);
            pan = addHostExposed(store, "Pan", 0.5f, nullptr, "pan");
            solo = addHostExposed(store, "DrumSolo", 0.0f, nullptr, "swi");
        }
        handle = store->createObserverHandle(&forwarder, true, -1);
        params = std::make_unique<cTamberHostParams>(store, &host);
        forwarder.params = params.get();
        params->build(handle);
        params->bindAutomationSwitches();
    }
    ~cHostParamsRig()
    {
        forwarder.params = nullptr;
        params.reset();
        handle.reset();
    }

    /** Sets a float object by name. */
    void set(const char* name, float value) { store->setFloat(store->find(name), value); }
    /** Reads a float object by name. */
    float get(const char* name) { return store->getFloat(store->find(name)); }

    cRecordingHost host;
    cHostParamsForwarder forwarder;
    Model::pStore store;
    Model::ObserverHandle handle;
    std::unique_ptr<cTamberHostParams> params;
    int gain = -1, mode = -1, pan = -1, solo = -1;
};
