#pragma once
// A plug chain: the plugs of one plug-chain block run in series over a batch,
// with store values bound to plug parameters through value curves, enable
// switches, and plug meters read back as feedback values in 0..1. The chain
// is built from a plug-chain table by createAEPlugChain.
//
// Table format (tab table, see cRZTable): the first line is a header and is
// never read; rows without cells are skipped. Columns: plug name or "-" (the
// current plug), param (name, index, "[enabled]" or "<n" for meter n), value
// (a constant or a store key), min, max, curve ("", "-", "lin", "log",
// "plog", "sqr", "cube", "sym", "logcut") and the "sym" shape value. A key
// "(k)" is read as k; a key starting with "^" is global (the "^" dropped),
// any other key gets the prefix.
//
// Threads: the build runs on the thread that makes the block; afterwards
// objectChanged (through the block's queued handle), process, reset, apply
// and getFeedback run on the audio thread one after another. None of those
// allocates, locks or throws.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "platform/plugs/AEPlug.h"
#include "platform/plugs/AEPlugRegistry.h"

/** One store value bound to one plug parameter (or to the plug's enable switch). */
struct cAEPlugBinding
{
    int32_t plug = 0;
    /** Parameter index, or -1 for the enable switch. */
    int32_t param = 0;
    /** The parameter's own range (0..1 for the enable switch). */
    float rangeMin = 0.0f;
    float rangeMax = 1.0f;
    /** The row's range after defaults. */
    float min = 0.0f;
    float max = 1.0f;
    /** 0 lin, 1 log, 2 plog, 3 sqr, 4 cube, 5 sym, 6 logcut. */
    int32_t curve = 0;
    float curveValue = 0.0f;
    /** Enable switch only: this binding currently holds its plug off. */
    bool disabled = false;
};

/** One plug meter routed to a store value, normalised from min..max to 0..1. */
struct cAEPlugFeedback
{
    int32_t id = -1;
    int32_t plug = 0;
    int32_t meter = 0;
    float min = 0.0f;
    float max = 1.0f;
};

class scAEPlugChain : public Model::iObserver
{
public:
    /** An empty chain listening through handle on store. */
    scAEPlugChain(Model::pStore store, Model::ObserverHandle handle);
    /** Withdraws every listener the chain registered, so no queued notification reaches it afterwards. */
    ~scAEPlugChain() override;

    scAEPlugChain(const scAEPlugChain&) = delete;
    scAEPlugChain& operator=(const scAEPlugChain&) = delete;

    /** Prepares every plug in table order, each followed by its separate right instance. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate);
    /** Resets every plug's processing state; enable states stay. */
    void reset() noexcept;
    /**
     * Runs the plugs in table order over the buffers in place; equal pointers
     * are one mono buffer. A plug is bypassed when bypassAll is set or while
     * something disables it. silent is read and updated by the plugs.
     */
    void process(uint32_t frames, bool bypassAll, bool& silent, float* left, float* right) noexcept;

    /** Number of feedback records. */
    int32_t getNumFeedbacks() const noexcept { return static_cast<int32_t>(feedbacks.size()); }
    /** Store id and current value (0..1) of feedback index < getNumFeedbacks(). */
    void getFeedback(int32_t index, int32_t& id, float& value) noexcept;

    /** A bound store value changed: its value is applied. */
    void objectChanged(int id, int userId) override;
    /** Applies value to every binding of store id, in the order they were added. */
    void apply(int32_t id, float value) noexcept;
    /** The binding's curve applied to curve position x. */
    static float mapValue(const cAEPlugBinding& binding, float x) noexcept;
    /** True when value switches a plug on under an enable range min..max. */
    static bool isEnabledBy(float value, float min, float max) noexcept;

    /** Number of plugs. */
    int32_t getNumPlugs() const noexcept { return static_cast<int32_t>(leftPlugs.size()); }
    /** The plug at index (its left instance) and its right instance (the same one unless separate). */
    const pAEPlug& getLeftPlug(int32_t index) const { return leftPlugs.at(static_cast<size_t>(index)); }
    const pAEPlug& getRightPlug(int32_t index) const { return rightPlugs.at(static_cast<size_t>(index)); }
    /** True while plug index is switched off. */
    bool isPlugDisabled(int32_t index) const { return disableCounters.at(static_cast<size_t>(index)) > 0; }

private:
    friend class cAEPlugChainBuilder;

    std::vector<int32_t> disableCounters;
    std::vector<pAEPlug> leftPlugs;
    std::vector<pAEPlug> rightPlugs;
    std::multimap<int32_t, cAEPlugBinding> bindings;
    std::vector<cAEPlugFeedback> feedbacks;
    Model::ObserverHandle handle;
    Model::pStore store;
    /** Ids the chain listens to, withdrawn by the destructor. */
    std::vector<int32_t> listenedIds;
};

using pAEPlugChain = std::shared_ptr<scAEPlugChain>;

/** Makes the plug registered under a name, or an empty pointer. */
using tAEPlugCreator = std::function<pAEPlug(const std::string& name)>;

/**
 * Builds a chain from a plug-chain table. sourceName names the table in
 * messages; stereo asks for two-channel processing (a mono-only plug then gets
 * a second instance for the right channel); prefix goes before every key not
 * starting with "^"; the chain listens through handle; prefixed keys are
 * registered as parameters of set "prefix minus its last character" with the
 * two flags. Plugs come from createPlug (the plug registry unless a caller
 * supplies its own maker). Any error throws one xRZFormatException
 * "Invalid plug-chain file: <sourceName> <message>"; listeners registered
 * before it are withdrawn, store objects made before it stay.
 */
pAEPlugChain createAEPlugChain(const std::wstring& sourceName, const std::string& text, bool stereo,
                               const std::string& prefix, const Model::pStore& store,
                               const Model::ObserverHandle& handle, bool addToPrefixSet, bool addToStateSet,
                               const tAEPlugCreator& createPlug = &createAEPlug);
