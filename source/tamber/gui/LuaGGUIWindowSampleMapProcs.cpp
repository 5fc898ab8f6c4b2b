// The sample map for scripts: the columns and colours the sample database
// reads, its loads and filters from SQL queries over a database file of the
// script's choice, similarity search and coordinates by name, the grid the
// window draws the dots in, and the sample folders of the Splice desktop
// application.
//
// The grid is touched only under the window's recursive fStatePointLock, which
// is always taken before any lock of the sample database; the database guards
// itself. Loads, filters, searches and the space rectangle may also run on a
// script job's thread. A load holds no lock while it reads, ends at the
// window's time bound, and a job that runs one can be stopped mid-query.

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "tamber/globals/SpliceFolders.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

/** The opacity of the dots of samples in the filter, and of the others. */
constexpr float kFilteredOpacity = 1.0f;
constexpr float kUnfilteredOpacity = 0.1f;

/** Throws "wrong argument count when calling <procedure>" unless the script passed exactly n arguments. */
void requireExactly(const char* procedure, const LuaValueList& args, size_t n)
{
    if (args.size() != n + 1)
        TRACED_THROW(std::runtime_error(std::string("wrong argument count when calling ") + procedure));
}

/** Throws "wrong argument count when calling <procedure>" unless the script passed at least n arguments. */
void requireAtLeast(const char* procedure, const LuaValueList& args, size_t n)
{
    if (args.size() < n + 1)
        TRACED_THROW(std::runtime_error(std::string("wrong argument count when calling ") + procedure));
}

/** A script's count or setting as a non-negative number (a negative one counts as 0), held in the int32 range. */
uint32_t nonNegative(const LuaValue& value)
{
    return uint32_t(clampedInt32(value.asInteger(), 0, INT32_MAX));
}

/** A script's number rounded to float; beyond the float range it becomes an infinity of its sign. */
float narrowed(double number)
{
    if (number > double(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (number < -double(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return float(number);
}

/** {sampleCount = ..., filterCount = ...} of the database now. */
LuaValue countsTable(const cSampleDatabase& database)
{
    LuaValueMap table;
    table[LuaValue("sampleCount")] = LuaValue(double(database.fSampleCount.load()));
    table[LuaValue("filterCount")] = LuaValue(double(database.fFilterCount.load()));
    return LuaValue(std::move(table));
}

/** A connection from the pool of the database file (domain, path); it goes back when the handle goes. */
tPooledDatabase pooledDatabase(const char* procedure, const std::string& domain, const std::string& path)
{
    return requireTamberGlobals(procedure)->acquirePooledDatabase(domain.c_str(), path.c_str());
}
} // namespace

void cLuaGGUIWindow::registerSampleMapProcs()
{
    registerMemberProc("setCategoryColor", &cLuaGGUIWindow::procSetCategoryColor, false);
    registerMemberProc("setGridSettings", &cLuaGGUIWindow::procSetGridSettings, false);
    registerMemberProc("setSampleDatabaseColumns", &cLuaGGUIWindow::procSetSampleDatabaseColumns, false);
    registerMemberProc("loadSampleDatabase", &cLuaGGUIWindow::procLoadSampleDatabase, true);
    registerMemberProc("setSampleDatabaseFilter", &cLuaGGUIWindow::procSetSampleDatabaseFilter, true);
    registerMemberProc("getSampleSimilarityList", &cLuaGGUIWindow::procGetSampleSimilarityList, true);
    registerMemberProc("getSampleCoordinates", &cLuaGGUIWindow::procGetSampleCoordinates, true);
    registerMemberProc("setSpaceRect", &cLuaGGUIWindow::procSetSpaceRect, true);
    registerMemberProc("findSpliceFolders", &cLuaGGUIWindow::procFindSpliceFolders, true);
    // The name of the sample whose drawn dot lies nearest a map position, for hovering and clicking; "" for none.
    registerProc(
        "getNearestStatePoint",
        [this](const LuaValueList& args, LuaValueList& results) {
            const auto number = [&args](size_t n) {
                return narrowed((args.size() > n ? args[n] : LuaBind::nilValue()).asNumber());
            };
            const float x = number(1);
            const float y = number(2);
            const float minimum = number(3);
            std::lock_guard<std::recursive_mutex> lock(fState->fStatePointLock);
            if (gTraceFlag)
                trace("getNearestStatePoint(%f, %f, %f)", double(x), double(y), double(minimum));
            const int32_t k = fState->fStatePointGrid.findNearest(x, y, minimum);
            if (k >= 0)
            {
                const auto names = fState->fSampleDatabase.getNames();
                const std::vector<std::string>& drawn = fState->fStatePointNames;
                // The grid may still hold the dots of an older load: a dot names its sample only while its row
                // still holds that sample, else (a row gone, or another sample there) it is no hit.
                if (size_t(k) < names->size() && size_t(k) < drawn.size() && (*names)[size_t(k)] == drawn[size_t(k)])
                {
                    if (gTraceFlag)
                        trace("Found state point: %s", (*names)[size_t(k)].c_str());
                    results.emplace_back((*names)[size_t(k)]);
                    return;
                }
            }
            if (gTraceFlag)
                trace("Failed to find state point");
            results.emplace_back(std::string());
        },
        false);
}

void cLuaGGUIWindow::procSetCategoryColor(const LuaValueList& args, LuaValueList&)
{
    requireAtLeast("setCategoryColor", args, 2);
    const std::string& category = args[1].asString();
    // The low 32 bits of the number's (saturated) 64-bit truncation: colours above 2^31 stay whole.
    const auto colour = uint32_t(uint64_t(args[2].asInteger()));
    fState->fSampleDatabase.setCategoryColor(category, colour);
}

void cLuaGGUIWindow::procSetGridSettings(const LuaValueList& args, LuaValueList&)
{
    requireAtLeast("setGridSettings", args, 2);
    const uint32_t steps = nonNegative(args[1]);
    const uint32_t maxPerCell = nonNegative(args[2]);
    std::lock_guard<std::recursive_mutex> lock(fState->fStatePointLock);
    fState->fStatePointGrid.setGridSettings(steps, maxPerCell);
}

void cLuaGGUIWindow::procSetSampleDatabaseColumns(const LuaValueList& args, LuaValueList&)
{
    if (args.size() != 10)
        TRACED_THROW(std::runtime_error("wrong argument count to setSampleDatabaseColumns"));
    std::vector<std::string> text;
    for (size_t k = 1; k < 10; ++k)
        text.push_back(args[k].asString());
    cSampleDatabase& database = fState->fSampleDatabase;
    database.setColumns(text[0], text[1], text[2], text[3], {text[5], text[6], text[7], text[8]});
    database.setFactoryDomain(text[4]);
}

void cLuaGGUIWindow::procLoadSampleDatabase(const LuaValueList& args, LuaValueList& results)
{
    if (args.size() < 4)
        TRACED_THROW(std::runtime_error("not enough arguments to loadSampleDatabase"));
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const std::string& query = args[3].asString();
    cSampleDatabase::cLoadBounds bounds;
    bounds.timeLimitMs = fState->fSampleMapLoadTimeLimitMs;
    bounds.shouldStop = [this] { return fState->fCheckStop.shouldStop(); };
    try
    {
        const tPooledDatabase connection = pooledDatabase("loadSampleDatabase", domain, path);
        fState->fSampleDatabase.load(*connection, query, bounds);
    }
    catch (...)
    {
        getCheckStop().checkStop(); // a job asked to stop ends as stopped, not as failed
        throw;
    }
    results.push_back(countsTable(fState->fSampleDatabase));
}

void cLuaGGUIWindow::procSetSampleDatabaseFilter(const LuaValueList& args, LuaValueList& results)
{
    requireExactly("setSampleDatabaseFilter", args, 3);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const std::string& query = args[3].asString();
    cSampleDatabase& database = fState->fSampleDatabase;
    {
        const tPooledDatabase connection = pooledDatabase("setSampleDatabaseFilter", domain, path);
        database.setFilter(*connection, query);
    }
    refillStatePoints();
    results.push_back(countsTable(database));
}

void cLuaGGUIWindow::refillStatePoints()
{
    // The window's lock first, then the database's shared locks (the views).
    std::lock_guard<std::recursive_mutex> lock(fState->fStatePointLock);
    cStatePointGrid& grid = fState->fStatePointGrid;
    {
        cSampleDatabase& database = fState->fSampleDatabase;
        const auto coordinates = database.getCoordinates();
        const auto colours = database.getColors();
        const auto filtered = database.getFilteredSamples();
        const auto names = database.getNames();
        if (coordinates->size() != colours->size() || coordinates->size() != filtered->size() ||
            coordinates->size() != names->size())
            TRACED_THROW(std::runtime_error("mismatched count"));
        // Copied only when the load changed: filters over one load keep the snapshot.
        if (fState->fStatePointNames != *names)
            fState->fStatePointNames = *names;
        grid.clear();
        for (size_t i = 0; i < coordinates->size(); ++i)
            grid.addStatePoint((*colours)[i], uint32_t(i), (*coordinates)[i].x, (*coordinates)[i].y,
                               (*filtered)[i] ? kFilteredOpacity : kUnfilteredOpacity);
    }
    grid.sortIntoCells();
}

void cLuaGGUIWindow::procGetSampleSimilarityList(const LuaValueList& args, LuaValueList& results)
{
    VantorMicroprofile::cScope scope("draw", "procGetSampleSimilarityList");
    requireExactly("getSampleSimilarityList", args, 8);
    // A count outside 0 .. 2^31 - 1 reaches the search as one it refuses with its length error.
    const int64_t requested = args[1].asInteger();
    const uint32_t count = requested < 0 || requested > INT32_MAX ? uint32_t(1) << 31 : uint32_t(requested);
    const auto maxDistance = narrowed(args[2].asNumber());
    const bool onlyFiltered = args[3].asBoolean();
    const bool onlyFactory = args[4].asBoolean();
    const glm::vec4 query(narrowed(args[5].asNumber()), narrowed(args[6].asNumber()), narrowed(args[7].asNumber()),
                          narrowed(args[8].asNumber()));

    cSampleDatabase& database = fState->fSampleDatabase;
    const auto filtered = database.getFilteredSamples();
    const auto factory = database.getFactorySamples();
    const kdTree::tRowFilter filter = [&](uint32_t row) {
        if (row >= filtered->size() || row >= factory->size())
            return false;
        if (onlyFiltered && !(*filtered)[row])
            return false;
        return !onlyFactory || bool((*factory)[row]);
    };
    const std::vector<cSampleDatabase::tSimilar> similar = database.getSimilar(count, filter, query, maxDistance);
    LuaValueMap list;
    for (size_t i = 0; i < similar.size(); ++i)
    {
        LuaValueMap entry;
        entry[LuaValue("name")] = LuaValue(similar[i].first);
        entry[LuaValue("distance")] = LuaValue(double(similar[i].second));
        list[LuaValue(double(i + 1))] = LuaValue(std::move(entry));
    }
    results.push_back(LuaValue(std::move(list)));
}

void cLuaGGUIWindow::procGetSampleCoordinates(const LuaValueList& args, LuaValueList& results)
{
    if (args.size() < 2 || args[1].type() != LUA_TSTRING)
        return;
    const std::optional<glm::vec4> coordinates = fState->fSampleDatabase.findCoordinates(args[1].asString());
    if (!coordinates)
        return;
    for (int k = 0; k < 4; ++k)
        results.emplace_back(double((*coordinates)[k]));
}

void cLuaGGUIWindow::procSetSpaceRect(const LuaValueList& args, LuaValueList&)
{
    requireExactly("setSpaceRect", args, 4);
    double number[4];
    for (size_t k = 0; k < 4; ++k)
        number[k] = args[k + 1].asNumber();
    if (gTraceFlag)
        trace("setSpaceRect: %f %f %f %f", number[0], number[1], number[2], number[3]);
    // Each number rounded to float, then truncated into the int32 range (NaN gives 0).
    int32_t rect[4];
    for (size_t k = 0; k < 4; ++k)
        rect[k] = truncatedInt32(narrowed(number[k]));
    std::lock_guard<std::recursive_mutex> lock(fState->fStatePointLock);
    fState->fStatePointGrid.setSpaceRect(rect[0], rect[1], rect[2], rect[3]);
}

void cLuaGGUIWindow::procFindSpliceFolders(const LuaValueList&, LuaValueList& results)
{
    const std::vector<std::string> folders = findSpliceFolders();
    LuaValueMap list;
    for (size_t i = 0; i < folders.size(); ++i)
        list[LuaValue(double(i + 1))] = LuaValue(folders[i]);
    results.push_back(LuaValue(std::move(list)));
}
