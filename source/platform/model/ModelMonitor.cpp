// The model monitor: a debug aid that logs and counts reads, writes and
// listener changes of the objects whose names contain a watched text.

#include <cstdio>

#include "platform/model/ModelStore.h"
#include "platform/model/ModelString.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace Model
{
namespace
{
constexpr size_t kMaxValueText = 63;

std::string valueText(const cValueHolder& value)
{
    if (!value.isReference)
    {
        return formatDoubleC("%g", static_cast<double>(value.asFloat()));
    }
    const auto* string = static_cast<const iString*>(value.asReference());
    std::string text = std::to_string(string->size()) + " ";
    // The length prefix counts towards the limit: a string of 100 bytes starts with "100 ", four
    // characters, so at most 59 of its bytes follow.
    if (text.size() < kMaxValueText)
    {
        char bytes[kMaxValueText];
        const int n = string->copy(bytes, static_cast<int>(kMaxValueText - text.size()));
        text.append(bytes, static_cast<size_t>(n));
    }
    return text;
}
} // namespace

void cStore::setMonitor(bool on, const std::vector<std::string>* watch)
{
    std::lock_guard<std::mutex> hold(monitorMutex);
    if (on && watch != nullptr)
    {
        // A new list and an empty cache replace the old pair instead of being edited. A thread
        // still searching the old list outside the mutex keeps it alive through its own pointer,
        // and answers cached for the old texts are dropped.
        watchList = std::make_shared<std::vector<std::string>>(*watch);
        watchCache = std::make_shared<std::map<int, bool>>();
    }
    else
    {
        // With no list, isWatched answers true for every id.
        watchList.reset();
        watchCache.reset();
    }
    monitorEnabled.store(on);
}

bool cStore::enableMonitor(bool on)
{
    // Leaves the watch list and cache as they are and returns the previous state, so a caller can
    // restore it.
    return monitorEnabled.exchange(on);
}

bool cStore::isMonitored(int id)
{
    record(id);
    if (!monitorEnabled.load(std::memory_order_relaxed))
        return false;
    return isWatched(id, true);
}

bool cStore::isMonitorOn() noexcept
{
    return monitorEnabled.load(std::memory_order_relaxed);
}

bool cStore::isWatched(int id, bool useCache)
{
    std::shared_ptr<std::vector<std::string>> list;
    {
        std::lock_guard<std::mutex> hold(monitorMutex);
        if (!watchList)
            return true;
        if (useCache && watchCache)
        {
            const auto it = watchCache->find(id);
            if (it != watchCache->end())
                return it->second;
        }
        // Sharing ownership here lets the name lookup and text search run without holding the
        // mutex.
        list = watchList;
    }
    std::string name;
    getName(id, name);
    bool watched = false;
    for (const std::string& text : *list)
        if (name.find(text) != std::string::npos)
        {
            watched = true;
            break;
        }
    if (useCache)
    {
        std::lock_guard<std::mutex> hold(monitorMutex);
        // setMonitor may have swapped the list during the search; an answer for the old texts must
        // not enter the new cache.
        if (watchCache && watchList == list)
            (*watchCache)[id] = watched;
    }
    return watched;
}

void cStore::monitorGet(int id)
{
    // Searches the name on each call, neither reading nor filling the cache.
    if (!isWatched(id, false))
        return;
    monitorGetCount.fetch_add(1);
    trace("Model Monitor get:  %s", getName(id));
}

std::string cStore::monitorValueText(const cValueHolder& value)
{
    return valueText(value);
}

std::string cStore::monitorValueText(int id)
{
    cObjectRecord& r = record(id);
    // The cell stays pinned while its value is turned into text. Building the text can throw, so
    // both ways out unpin.
    cValueCell& cell = pin(r);
    try
    {
        std::string text = valueText(cell.value);
        unpin(cell);
        return text;
    }
    catch (...)
    {
        unpin(cell);
        throw;
    }
}

int cStore::getMonitorSetCount()
{
    return monitorSetCount.load();
}

int cStore::getMonitorGetCount()
{
    return monitorGetCount.load();
}

void cStore::resetMonitorSetCount()
{
    monitorSetCount.store(0);
}

void cStore::resetMonitorGetCount()
{
    monitorGetCount.store(0);
}

} // namespace Model
