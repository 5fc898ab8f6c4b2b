/*
 * Builds a table row for each member of a store set and uses the rows to translate between host
 * indices and store objects. Host calls come in by index, are brought into range, and read or
 * write the store; script gestures come in by store id and are searched back to an index. Store
 * changes return through a listener whose user id is the host index, and are passed on to the host
 * unless this thread is itself inside a host write. The tables are parallel, so one index must
 * mean the same parameter in all of them, and build must run before the other calls have anything
 * to answer.
 */
#include "tamber/instance/TamberHostParams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/model/ModelSets.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
// How deep the calling thread is in host writes (setParam): the store's listeners run on the thread that
// changed a value, so a change seen there during the write is the host's own.
thread_local int tHostWriteDepth = 0;


const char* const kHostExposedSet = "Set_HostExposed";
const char* const kAutomationMirrorSet = "Set_AutomationMirror";
const char* const kBlockAutomationFromHost = "BlockAutomationFromHost";
const char* const kAlwaysPushAutomationToHost = "AlwaysPushAutomationToHost";
const char* const kUseLegacyAutomationParamIds = "UseLegacyAutomationParamIds";
const char* const kBinaryType = "BinaryType";
const char* const kHostNameAttribute = ".HostName";
constexpr int32_t kContinuousStepCount = std::numeric_limits<int32_t>::max();
// Only this many leading characters of "BinaryType" decide whether the wrapper is AAX.
constexpr int kBinaryTypeLength = 31;

// The match is by substring and case-sensitive: "Track1_Mute" and "SoloBus" match, "mute" does
// not. Readout and step count both rely on it, so a parameter's store name affects how an AAX host
// sees it.
bool isSoloOrMute(const std::string& name)
{
    return name.find("Solo") != std::string::npos || name.find("Mute") != std::string::npos;
}

// Readouts print in the C locale: a host under a comma locale still reads "-12.0 dB".
std::string printOne(const char* format, float value)
{
    return formatDoubleC(format, static_cast<double>(value));
}

} // namespace

// A scope whose title is written only in verbose mode.
#define VERBOSE_SCOPE(...)                                                                                   \
    cTraceScope verboseScope(gTraceFlag);                                                                    \
    if (gTraceFlag)                                                                                          \
    verboseScope.enter(__VA_ARGS__)


// Codes are compared exactly and v is taken as normalised, 0 to 1, without clamping here. The laws
// below affect text alone; they never change the value that is stored or sent.
std::string formatHostTextStyle(const std::string& code, float v)
{
    if (code == "%")
        return printOne("%.0f%%", 100.0f * v);
    // Centred at 0.5: 0.25 gives 200 * -0.25, shown as "-50%", and 1 gives "100%".
    if (code == "+-%")
        return printOne("%.0f%%", 200.0f * (v - 0.5f));
    // The 1/v term pulls the curve steeply down near zero, so zero and below must be caught before
    // the division. At 1 it gives 40 - 29 - 1 = "10.00 dB", at 0.5 it gives 20 - 29 - 2 = "-11.00
    // dB".
    if (code == "sdb")
        return v <= 0.0f ? std::string("-inf") : printOne("%.2f dB", 40.0f * v - 29.0f - 1.0f / v);
    // Same shape as "sdb" with a flatter slope: 1 gives 18 - 7 - 1 = "10.00 dB", 0.5 gives 9 - 7 -
    // 2 = "0.00 dB".
    if (code == "kdb")
        return v <= 0.0f ? std::string("-inf") : printOne("%.2f dB", 18.0f * v - 7.0f - 1.0f / v);
    // Logarithmic: the exponential runs from 1 to 1000, so 0 reads "20 Hz", 0.5 reads "632 Hz" and
    // 1 reads "20000 Hz".
    if (code == "lhz")
        return printOne("%.0f Hz", 20.0f * std::exp(6.9077554f * v));
    if (code == "swi")
        return v >= 0.5f ? "on" : "off";
    if (code == "pan")
    {
        // The arrow shows the side and the number the distance from the centre: 0.25 reads "<50",
        // 0.75 reads ">50". Just off centre the number rounds down but the arrow stays, so 0.499
        // reads "<0"; exactly 0.5 reads "0".
        if (v < 0.5f)
            return printOne("<%.0f", 200.0f * (0.5f - v));
        if (v > 0.5f)
            return printOne(">%.0f", 200.0f * (v - 0.5f));
        return "0";
    }
    // Falls as v rises: 0 reads "12.00 st" and 1 reads "-12.00 st". "eqg" below runs the same way,
    // from 24 dB down to -24 dB.
    if (code == "st")
        return printOne("%.2f st", 24.0f * (0.5f - v));
    if (code == "eqg")
        return printOne("%.2f dB", 48.0f * (0.5f - v));
    // The exponential runs from 1 to 100, so 0 reads "0.10", 0.5 reads "1.00" and 1 reads "10.00".
    if (code == "eqq")
        return printOne("%.2f", 0.1f * std::exp(4.6051702f * v));
    if (code == "idb")
        return printOne("%.1f dB", 24.0f * (v - 0.5f));
    if (code == "rdb")
        return printOne("%.2f dB", 36.0f * (v - 0.5f));
    // Tops out at 0 dB: 0 reads "-50 dB", 0.5 reads "-25 dB".
    if (code == "tdb")
        return printOne("%.0f dB", 50.0f * (v - 1.0f));
    if (code == "hms")
        return printOne("%.0f ms", 10.0f + 90.0f * v);
    return printOne("%.2f", v);
}

cTamberHostParams::cTamberHostParams(Model::pStore store, PlugWrap::iHost* host) : store(std::move(store)), host(host)
{
}

// Appends one row per set member across all tables. The order inside the loop matters, because a
// throw part-way leaves the earlier tables one entry longer than the later ones, and getParamCount
// relies on that to hide the unfinished row.
void cTamberHostParams::build(const Model::ObserverHandle& directHandle)
{
    // The boot creates this object before it calls build, so the id can be kept. The text behind
    // it is read again at each use, not here.
    fBinaryTypeId = store->find(kBinaryType);
    const int setId = store->find(kHostExposedSet);
    if (setId < 0)
        return;
    const std::vector<int32_t> members = Model::readSetMembers(store, setId);
    for (size_t position = 0; position < members.size(); ++position)
    {
        // The position in the set becomes the host index, so reordering the set's members changes
        // which parameter a host index addresses.
        const int32_t index = static_cast<int32_t>(position);
        const int32_t id = members[position];
        std::string name;
        store->getName(id, name);
        fParamNames.push_back(name);
        fDisplayNames.push_back(readDisplayName(name));
        fHostExposedParamIdToModelId.push_back(id);
        // The backup starts at the value the parameter has now, so pushing automation right after boot gives
        // the host what the plug-in holds instead of zeroing every parameter.
        fAutomationBackup.emplace_back(store->getFloat(id));

        auto style = std::make_shared<cHostExposedParamTextStyle>();
        std::string readout;
        if (Model::loadMeta(store, id, style->fMetaData))
        {
            // A format takes precedence over a value list, and either one switches off the host
            // text style. Only a parameter with neither needs a ".HostTextStyle" attribute.
            if (style->fMetaData.format)
            {
                style->fUseHostTextStyle = false;
                readout = *style->fMetaData.format;
            }
            else if (style->fMetaData.scale.valueList)
            {
                style->fUseHostTextStyle = false;
                readout = "<options>";
            }
        }
        if (style->fUseHostTextStyle)
        {
            const int styleId = store->find((name + ".HostTextStyle").c_str());
            if (styleId < 0)
                TRACED_THROW(std::runtime_error("Automation parameter has no readout spec: " + name));
            store->getString(styleId, style->fHostTextStyle);
        }
        fTextStyles.push_back(style);
        // An atomic can be neither copied nor moved, which rules out growing a std::vector of
        // them; a std::deque appends without moving the elements it already has.
        fEditFlags.emplace_back(false);
        // Listening starts once the row is complete, since a change leads to
        // hostExposedObjectChanged, which indexes the tables. The user id is the host index and so
        // never negative; the instance keeps negative ids for its own switches.
        store->addListener(directHandle, id, index, nullptr, false);
        if (gTraceFlag)
            trace("HostExposed parameter: %d: %s: %s", static_cast<int>(index), name.c_str(), readout.c_str());
    }
}

// For a member "Gain" this looks up "Gain.HostName". An attribute that exists but is empty counts
// as absent, so the host is not given a blank name.
std::string cTamberHostParams::readDisplayName(const std::string& name) const
{
    const int attributeId = store->find((name + kHostNameAttribute).c_str());
    if (attributeId < 0)
        return name;
    std::string shown;
    store->getString(attributeId, shown);
    return shown.empty() ? name : shown;
}

// Runs after build. If build throws, this is not reached and both switches read as 0: host writes
// go through, and changes outside a gesture are sent without begin and end.
void cTamberHostParams::bindAutomationSwitches()
{
    fBlockAutomationFromHost.init(store, findOrCreateParam(store, kBlockAutomationFromHost, 0.0f, false), nullptr);
    fAlwaysPushAutomationToHost.init(store, findOrCreateParam(store, kAlwaysPushAutomationToHost, 0.0f, false),
                                     nullptr);
    if (gTraceFlag)
        trace("BlockAutomationFromHost = %d; AlwaysPushAutomationToHost = %d",
              static_cast<int>(readSwitch(fBlockAutomationFromHost)),
              static_cast<int>(readSwitch(fAlwaysPushAutomationToHost)));
}

// If the third member has no readout spec, names, shown names, ids and backup hold 3 entries but
// styles and flags hold 2. The minimum is 2, so the two finished parameters keep working and the
// third stays out of reach.
int32_t cTamberHostParams::getParamCount() const noexcept
{
    size_t count = fParamNames.size();
    count = std::min(count, fDisplayNames.size());
    count = std::min(count, fHostExposedParamIdToModelId.size());
    count = std::min(count, fTextStyles.size());
    count = std::min(count, fEditFlags.size());
    count = std::min(count, fAutomationBackup.size());
    return static_cast<int32_t>(count);
}

// An index out of range goes to 0, not to the nearest end: with 5 parameters, 7 becomes 0, not 4.
// As -1 comes back only when there are no parameters, callers need no check beyond a negative
// result.
int32_t cTamberHostParams::clampIndex(int32_t index) const noexcept
{
    const int32_t count = getParamCount();
    if (count == 0)
        return -1;
    return index < 0 || index >= count ? 0 : index;
}

// A linear search that answers the first match, so if an id were listed twice, gestures would go
// to the lower index. Stopping at getParamCount keeps the ids of unfinished rows from being found.
int32_t cTamberHostParams::findHostIndex(int32_t storeId) const noexcept
{
    const int32_t count = getParamCount();
    for (int32_t k = 0; k < count; ++k)
        if (fHostExposedParamIdToModelId[static_cast<size_t>(k)] == storeId)
            return k;
    return -1;
}

float cTamberHostParams::readSwitch(const Model::cFloatWrap& wrap) const
{
    // Read from the store at each use: the wrapper's cache is not shared safely between host threads.
    return wrap.getId() < 0 ? 0.0f : store->getFloat(wrap.getId());
}

const char* cTamberHostParams::getParamName(int32_t index)
{
    const int32_t i = clampIndex(index);
    return i < 0 ? "" : fParamNames[static_cast<size_t>(i)].c_str();
}

const char* cTamberHostParams::getParamDisplayName(int32_t index)
{
    const int32_t i = clampIndex(index);
    return i < 0 ? "" : fDisplayNames[static_cast<size_t>(i)].c_str();
}

float cTamberHostParams::getParamDefault(int32_t index)
{
    const int32_t i = clampIndex(index);
    if (i < 0)
        return 0.0f;
    // The macro declares a local variable, so it can stand once per block and cannot be the
    // unbraced body of an if. The scope it opens lasts until the function returns.
    VERBOSE_SCOPE("getParamDefault %d: %s", static_cast<int>(i), fParamNames[static_cast<size_t>(i)].c_str());
    return store->getFloat(fHostExposedParamIdToModelId[static_cast<size_t>(i)]);
}

float cTamberHostParams::getParam(int32_t index)
{
    const int32_t i = clampIndex(index);
    if (i < 0)
        return 0.0f;
    // Read once, so the traced value and the returned one are the same even if another thread
    // writes in between.
    const float value = store->getFloat(fHostExposedParamIdToModelId[static_cast<size_t>(i)]);
    VERBOSE_SCOPE("getParam %d: %s (%f)", static_cast<int>(i), fParamNames[static_cast<size_t>(i)].c_str(),
                  static_cast<double>(value));
    return value;
}

void cTamberHostParams::setParam(int32_t index, float value) noexcept
{
    // Marks this thread as writing for the host however the write ends.
    struct cHostWriteGuard
    {
        // A counter, not a flag: if a listener leads to another setParam on this thread, the inner
        // guard ends at depth 1 and the outer write is still recognised as the host's.
        cHostWriteGuard() { ++tHostWriteDepth; }
        ~cHostWriteGuard() { --tHostWriteDepth; }
    };
    try
    {
        const int32_t i = clampIndex(index);
        if (i < 0)
            return;
        // A host value is a normalised one: NaN (which a host's own range clamp lets through) would reach every
        // law the parameter drives, and be saved as text no restore reads back.
        if (!std::isfinite(value))
            return;
        // Clamping comes after the finite check because std::clamp passes NaN through. A value of
        // 1.2 becomes 1, while an infinity has already been dropped rather than clamped.
        value = std::clamp(value, 0.0f, 1.0f);
        const int32_t id = fHostExposedParamIdToModelId[static_cast<size_t>(i)];
        // Must be alive across setFloat below: the listener runs inside that call, and
        // hostExposedObjectChanged sees the raised depth and returns without echoing the value to
        // the host.
        const cHostWriteGuard guard;
        // Any value but 0 blocks, NaN included.
        const bool blocked = readSwitch(fBlockAutomationFromHost) != 0.0f;
        // Traced ahead of the write, so that "was" shows the old value.
        VERBOSE_SCOPE("setParam %d: %s to %f (was %f) %s", static_cast<int>(i),
                      fParamNames[static_cast<size_t>(i)].c_str(), static_cast<double>(value),
                      static_cast<double>(store->getFloat(id)), blocked ? "BLOCKED" : "");
        if (!blocked)
            store->setFloat(id, value);
    }
    catch (...)
    {
        // The trace call could throw as well, and an exception leaving a noexcept function ends
        // the process through std::terminate.
        try
        {
            trace("cTamberInstance::setParam unknown exception");
        }
        catch (...)
        {
        }
    }
}

// Formats the value passed in, not the one in the store, so a host can ask how any position would
// read. The AAX solo and mute case comes first and overrides the parameter's own style; exactly
// 0.5 reads "Off" there.
std::string cTamberHostParams::getParamAsText(int32_t index, float value)
{
    const int32_t i = clampIndex(index);
    if (i < 0)
        return std::string();
    const std::string& name = fParamNames[static_cast<size_t>(i)];
    if (host && isSoloOrMute(name) && host->getWrapperType() == "AAX")
        return value > 0.5f ? "On" : "Off";
    const cHostExposedParamTextStyle& style = *fTextStyles[static_cast<size_t>(i)];
    if (!style.fUseHostTextStyle)
    {
        char buffer[Model::cMetaData::kFormatSize];
        style.fMetaData.formatValue(buffer, value);
        return buffer;
    }
    return formatHostTextStyle(style.fHostTextStyle, value);
}

int32_t cTamberHostParams::getParamStepCount(int32_t index)
{
    const int32_t i = clampIndex(index);
    if (i < 0)
        return 0;
    if (fBinaryTypeId >= 0 && isSoloOrMute(fParamNames[static_cast<size_t>(i)]))
    {
        // One byte longer than the length passed to copyString and filled with zeros, so the text
        // stays terminated when it fills the whole length.
        char binaryType[kBinaryTypeLength + 1] = {};
        store->copyString(fBinaryTypeId, binaryType, kBinaryTypeLength);
        if (std::string(binaryType).find("AAX") != std::string::npos)
            return 2;
    }
    // Checked whether or not the metadata also has a format: such a parameter reads by its format
    // but still steps through its list, so 4 entries give 4 steps.
    const auto& list = fTextStyles[static_cast<size_t>(i)]->fMetaData.scale.valueList;
    if (list)
        return static_cast<int32_t>(list->size());
    return kContinuousStepCount;
}

// Only exactly 1 counts; 0.5, 2 or a missing object mean no. The object is looked up at each call,
// so one created after the boot is noticed.
bool cTamberHostParams::isUsingLegacyAutomationParamIds()
{
    const int id = store->find(kUseLegacyAutomationParamIds);
    return id >= 0 && store->getFloat(id) == 1.0f;
}

// The exchange tests and sets the flag in one step, so a repeated begin is ignored and the host
// gets one begin per gesture. The index test has to come first, as -1 must not reach the table.
void cTamberHostParams::beginEditAutomationParam(int32_t storeId)
{
    const int32_t k = findHostIndex(storeId);
    if (k < 0 || fEditFlags[static_cast<size_t>(k)].exchange(true))
        return;
    VERBOSE_SCOPE("beginEditAutomationParam %d %s", static_cast<int>(k), fParamNames[static_cast<size_t>(k)].c_str());
    if (host)
        host->beginEditParam(k);
}

// Ignored unless beginEditAutomationParam has opened the gesture. The store is not written here; a
// store write made during the gesture reaches the host through hostExposedObjectChanged.
void cTamberHostParams::setEditAutomationParam(int32_t storeId, float value)
{
    const int32_t k = findHostIndex(storeId);
    if (k < 0 || !fEditFlags[static_cast<size_t>(k)].load())
        return;
    VERBOSE_SCOPE("setEditAutomationParam %d %s to %f", static_cast<int>(k),
                  fParamNames[static_cast<size_t>(k)].c_str(), static_cast<double>(value));
    if (host)
        host->setEditParam(k, value);
}

// An end without a begin sends nothing, so begin, begin, end, end reaches the host as one begin
// and one end.
void cTamberHostParams::endEditAutomationParam(int32_t storeId)
{
    const int32_t k = findHostIndex(storeId);
    // The flag is cleared before the host hears the end, so a listener on another thread never sends a value
    // after the gesture ended.
    if (k < 0 || !fEditFlags[static_cast<size_t>(k)].exchange(false))
        return;
    VERBOSE_SCOPE("endEditAutomationParam %d %s", static_cast<int>(k), fParamNames[static_cast<size_t>(k)].c_str());
    if (host)
        host->endEditParam(k);
}

// The backup wins over the current value: with 0.3 in the backup and 0.7 in the store, both store
// and host end up at 0.3. The backup is filled by build and refillAutomationBackup, not by
// ordinary parameter changes.
void cTamberHostParams::pushAutomationToHost()
{
    const int32_t count = getParamCount();
    for (int32_t k = 0; k < count; ++k)
    {
        const int32_t id = fHostExposedParamIdToModelId[static_cast<size_t>(k)];
        store->setFloat(id, fAutomationBackup[static_cast<size_t>(k)].load());
        // Read back after the write, which has run the listeners, so the host is told what the
        // store now holds.
        const float value = store->getFloat(id);
        VERBOSE_SCOPE("pushAutomationToHost: (%3d) %s = %f", static_cast<int>(k),
                      fParamNames[static_cast<size_t>(k)].c_str(), static_cast<double>(value));
        if (host)
        {
            host->beginEditParam(k);
            host->setEditParam(k, value);
            host->endEditParam(k);
        }
    }
}

// An index out of range is dropped here, not sent to 0 as clampIndex would do, since that would
// report a change of the first parameter that never happened.
void cTamberHostParams::hostExposedObjectChanged(int32_t hostIndex)
{
    if (hostIndex < 0 || hostIndex >= getParamCount())
        return;
    const size_t k = static_cast<size_t>(hostIndex);
    const float value = store->getFloat(fHostExposedParamIdToModelId[k]);
    VERBOSE_SCOPE("cTamberInstance::objectChanged %d %s to %f", static_cast<int>(hostIndex), fParamNames[k].c_str(),
                  static_cast<double>(value));
    // The host's own write (on this thread) is no change to tell it of. Changes other threads make meanwhile
    // (a preset a script loads while the host automates) are.
    if (tHostWriteDepth > 0)
        return;
    // Loaded once, so the trace and the choice below agree even if another thread ends the gesture
    // meanwhile.
    const bool editing = fEditFlags[k].load();
    if (gTraceFlag)
        trace("setEditParam %d %s to %f (is editing: %s)", static_cast<int>(hostIndex), fParamNames[k].c_str(),
              static_cast<double>(value), editing ? "Yes" : "No");
    if (!host)
        return;
    // The begin has already been sent by beginEditAutomationParam, so the value goes out alone;
    // another begin and end here would break up the gesture.
    if (editing)
        host->setEditParam(hostIndex, value);
    else if (readSwitch(fAlwaysPushAutomationToHost) != 0.0f)
    {
        host->beginEditParam(hostIndex);
        host->setEditParam(hostIndex, value);
        host->endEditParam(hostIndex);
    }
    else
    {
        // A change the host did not make and no gesture carries: the host must still show the
        // value the plug-in plays, or its next write-back undoes the change. Outside a gesture
        // the wrapper shows it as a display update, not as the user's automation.
        host->setEditParam(hostIndex, value);
    }
}

// The mirror set serves as a check by size alone; the values come from the host-exposed ids. When
// the set is missing or its size differs, the backup keeps all its earlier values.
void cTamberHostParams::refillAutomationBackup()
{
    const int setId = store->find(kAutomationMirrorSet);
    if (setId < 0)
        return;
    const std::vector<int32_t> mirror = Model::readSetMembers(store, setId);
    if (mirror.size() != fHostExposedParamIdToModelId.size())
    {
        if (gTraceFlag)
            trace("WARNING Set_AutomationMirror: params.size() != fHostExposedParamIdToModelId.size()");
        return;
    }
    // Runs over the ids rather than getParamCount. Build adds name, id and backup entry before its
    // readout check, so a row that failed that check still has all three.
    for (size_t k = 0; k < fHostExposedParamIdToModelId.size(); ++k)
    {
        const float value = store->getFloat(fHostExposedParamIdToModelId[k]);
        fAutomationBackup[k].store(value);
        if (gTraceFlag)
            trace("Set_AutomationMirror: backup (%3d) %s = %f", static_cast<int>(k), fParamNames[k].c_str(),
                  static_cast<double>(value));
    }
}

// Checks against its own table and does not redirect a bad index to parameter 0, so a 0 can mean
// either a stored zero or an index out of range.
float cTamberHostParams::getAutomationBackup(int32_t index) const noexcept
{
    if (index < 0 || static_cast<size_t>(index) >= fAutomationBackup.size())
        return 0.0f;
    return fAutomationBackup[static_cast<size_t>(index)].load();
}

int32_t cTamberHostParams::getModelId(int32_t index) const noexcept
{
    if (index < 0 || static_cast<size_t>(index) >= fHostExposedParamIdToModelId.size())
        return -1;
    return fHostExposedParamIdToModelId[static_cast<size_t>(index)];
}
