#pragma once
// The instance's host parameters: one automatable parameter per member of the
// store set "Set_HostExposed", in set order, whose store value is the
// normalised value the host sees. Each is known to hosts and states by its
// store name and shown under the name its "HostName" attribute gives (the one
// the editor shows), so that a name can read well without moving sessions
// and automation saved under the store name. This class holds the tables
// behind them (names, shown names, store ids, readout styles, gesture flags,
// automation backup),
// answers the host's parameter questions, writes host automation into the
// store, and sends changes made inside the plug-in back to the host as edit
// gestures. The instance owns one and forwards its iPlug parameter slots,
// its script gesture calls and its listener calls for host indices to it.
//
// Threads: build and bindAutomationSwitches run once at boot, before any other
// thread sees the object; the tables never change afterwards. setParam runs on
// any host thread, the gesture calls on the message thread, and
// hostExposedObjectChanged on whichever thread changed a value, so the flags
// those share are atomic.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/model/Model.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelWraps.h"

/** How one host parameter's value reads as text: its metadata, or a host text style code when the flag is set. */
class cHostExposedParamTextStyle
{
public:
    bool fUseHostTextStyle = true;
    std::string fHostTextStyle;
    Model::cMetaData fMetaData;
};

/**
 * Readout of a value under a host text style code ("%", "+-%", "sdb", "kdb", "lhz", "swi", "pan", "st", "eqg",
 * "eqq", "idb", "rdb", "tdb", "hms"; other codes "%.2f").
 */
std::string formatHostTextStyle(const std::string& code, float value);

class cTamberHostParams
{
public:
    /** Keeps the store and the host face; host may be null (then the host is never called). */
    cTamberHostParams(Model::pStore store, PlugWrap::iHost* host);

    /**
     * Reads "Set_HostExposed" and builds the tables; listens to each member on directHandle with its host index
     * as user id. A member without readout spec throws std::runtime_error("Automation parameter has no readout
     * spec: " + name), leaving it in the names, ids and backup but not in the styles and edit flags.
     */
    void build(const Model::ObserverHandle& directHandle);
    /** Finds or creates "BlockAutomationFromHost" and "AlwaysPushAutomationToHost" (0) and binds the switches. */
    void bindAutomationSwitches();

    /** Number of host parameters (the shortest table, so a failed build never exposes a half-built entry). */
    int32_t getParamCount() const noexcept;
    /** Parameter name (its store name, the identifier hosts and states know); valid while this object lives; ""
        without parameters. Bad indices address 0. */
    const char* getParamName(int32_t index);
    /** The name hosts show: the member's attribute "HostName" when it has a non-empty one, else its store name; valid
        while this object lives; "" without parameters. Bad indices address 0. */
    const char* getParamDisplayName(int32_t index);
    /** The parameter's current store value (the host asks right after boot). Bad indices address 0. */
    float getParamDefault(int32_t index);
    /** The parameter's store value; 0 without parameters. Bad indices address 0. */
    float getParam(int32_t index);
    /** Host automation: writes value into the store unless "BlockAutomationFromHost" is set; never throws. */
    void setParam(int32_t index, float value) noexcept;
    /** Readout text of value for the parameter; "" without parameters. Bad indices address 0. */
    std::string getParamAsText(int32_t index, float value);
    /** Number of steps (value-list size, 2 for AAX solo/mute, else 2147483647); 0 without parameters. */
    int32_t getParamStepCount(int32_t index);
    /** True exactly when "UseLegacyAutomationParamIds" is 1. */
    bool isUsingLegacyAutomationParamIds();

    /** A script starts a gesture on the host parameter behind store id (ignored when not host-exposed). */
    void beginEditAutomationParam(int32_t storeId);
    /** A script moves the parameter inside its gesture; only the host is told. */
    void setEditAutomationParam(int32_t storeId, float value);
    /** A script ends its gesture on the parameter. */
    void endEditAutomationParam(int32_t storeId);
    /** Writes the automation backup into the store and reports every parameter to the host as one gesture each. */
    void pushAutomationToHost();

    /** The instance's listener got user id hostIndex >= 0 (a host-exposed object changed, on the changing thread). */
    void hostExposedObjectChanged(int32_t hostIndex);
    /** State restore: refills the automation backup from the store when "Set_AutomationMirror" fits. */
    void refillAutomationBackup();

    /** The value pushAutomationToHost gives back for a host index (0 when out of range). */
    float getAutomationBackup(int32_t index) const noexcept;
    /** The store id behind a host index (-1 when out of range). */
    int32_t getModelId(int32_t index) const noexcept;

    cTamberHostParams(const cTamberHostParams&) = delete;
    cTamberHostParams& operator=(const cTamberHostParams&) = delete;

private:
    // The index clamped into 0 … count-1, or -1 when there are no parameters.
    int32_t clampIndex(int32_t index) const noexcept;
    // The host index of a store id, or -1.
    int32_t findHostIndex(int32_t storeId) const noexcept;
    // The name hosts show for the member named name (its "HostName" attribute, else the name).
    std::string readDisplayName(const std::string& name) const;
    // The current value of a bound switch (0 when unbound).
    float readSwitch(const Model::cFloatWrap& wrap) const;

    Model::pStore store;
    PlugWrap::iHost* host;
    std::vector<std::string> fParamNames;
    std::vector<std::string> fDisplayNames;
    std::vector<int32_t> fHostExposedParamIdToModelId;
    std::vector<std::shared_ptr<cHostExposedParamTextStyle>> fTextStyles;
    std::deque<std::atomic<bool>> fEditFlags;
    std::deque<std::atomic<float>> fAutomationBackup;
    Model::cFloatWrap fBlockAutomationFromHost;
    Model::cFloatWrap fAlwaysPushAutomationToHost;
    int32_t fBinaryTypeId = -1;
};
