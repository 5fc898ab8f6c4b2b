// The sample-set scan (kit pieces, samples, stacks and their tunings), the
// lookups of stacks and stroke codes it serves, and the model dump.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tamber/globals/TamberGlobalsServices.h"
#include "platform/model/ModelSets.h"
#include "utilities/Alerts.h"
#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

constexpr int32_t kPredefinedStrokeTypes = 127; // "000" to "126"
constexpr int32_t kHighestTunedStroke = 127;
constexpr int kModelDebugValueLength = 127;
constexpr const char* kModelDebugFile = "Settings/model_debug.txt";

std::mutex gSampleSetFactoryMutex;
std::shared_ptr<iSampleSetScannerFactory> gSampleSetFactory;

// Publishes the end of the scan (also when it ends by an exception) with release order.
class cSampleSetScanEnd
{
public:
    explicit cSampleSetScanEnd(std::atomic<int32_t>& state, int32_t complete) : state(state), complete(complete) {}
    ~cSampleSetScanEnd() { state.store(complete, std::memory_order_release); }

    cSampleSetScanEnd(const cSampleSetScanEnd&) = delete;
    cSampleSetScanEnd& operator=(const cSampleSetScanEnd&) = delete;

private:
    std::atomic<int32_t>& state;
    int32_t complete;
};

// A stroke index field read as atoi reads it (leading digits), without atoi's overflow for long digit runs.
int64_t strokeIndexOf(const char* text)
{
    return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

} // namespace

void setSampleSetScannerFactory(std::shared_ptr<iSampleSetScannerFactory> factory)
{
    std::lock_guard<std::mutex> lock(gSampleSetFactoryMutex);
    gSampleSetFactory = std::move(factory);
}

std::shared_ptr<iSampleSetScannerFactory> getSampleSetScannerFactory()
{
    std::lock_guard<std::mutex> lock(gSampleSetFactoryMutex);
    return gSampleSetFactory;
}

void cTamberGlobals::scanSampleSets(const std::vector<std::string>& domains)
{
    std::shared_ptr<iSampleSetScannerFactory> factory;
    // What the scan collected for the user (alerts) is shown once the lock is released, also after a failure:
    // a modal alert must not hold the scan's lock.
    struct cFinish
    {
        std::shared_ptr<iSampleSetScannerFactory>* factory;
        ~cFinish()
        {
            try
            {
                if (*factory)
                    (*factory)->scanFinished();
            }
            catch (const std::exception& e)
            {
                trace("scanSampleSets: finishing failed: %s", e.what());
            }
            catch (...)
            {
                trace("scanSampleSets: finishing failed");
            }
        }
    } finish{&factory};
    // A lock of the scan's own, not the resource mutex: the scan reads whole domains, and meanwhile the other
    // threads' resource calls (a second instance's store, the consent check) must go on. The registry takes the
    // resource mutex per entry; the tables are published through the scan state.
    OrboThreads::MutexLock lock(sampleSetScanMutex);
    if (getSampleManager())
        return;
    factory = getSampleSetScannerFactory();
    if (!factory)
    {
        trace("scanSampleSets: no sample-set scanners are installed; nothing scanned");
        return;
    }

    sampleSetScanThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    sampleSetScanState.store(kSampleSetScanRunning, std::memory_order_release);
    cSampleSetScanEnd end(sampleSetScanState, kSampleSetScanComplete);

    std::shared_ptr<iAESampleManager> manager = factory->createSampleManager();
    {
        std::lock_guard<std::mutex> managerLock(sampleManagerMutex);
        sampleManager = manager;
    }
    for (const std::string& domain : domains)
    {
        // A domain that cannot be scanned costs its own kit pieces only: the other domains are still scanned and
        // the manager is still started, since a second call finds it made and returns at once.
        try
        {
            {
                cRegistryAction registry(*this, domain);
                const std::shared_ptr<iScanForResourcesAction> kitPieces = factory->createKitPieceScanner(kitPieceIds);
                std::shared_ptr<iScanForResources> scanner = createScanForResources();
                scanner->addAction(&registry, nullptr);
                scanner->addAction(kitPieces.get(), "kpinfo");
                scanner->scan(getIOResourceInstance(), domain.c_str(), false, false);
            }
            if (kitPieceIds.empty())
                continue;

            std::shared_ptr<iScanForResources> scanner = createScanForResources();
            scanner->addAction(manager->GetScanAction(), nullptr);
            if (strokeTypes.count("000") == 0)
            {
                for (int32_t index = 0; index < kPredefinedStrokeTypes; ++index)
                {
                    char code[16];
                    std::snprintf(code, sizeof(code), "%03d", static_cast<int>(index));
                    strokeTypes[code] = index;
                }
            }
            std::shared_ptr<iScanForResourcesAction> stacks =
                factory->createStackScanner(stackTable, strokeTypes, manager, kitPieceIds);
            scanner->addAction(stacks.get(), "stackv3");
            scanner->addAction(stacks.get(), "stackdata");
            scanner->scan(getIOResourceInstance(), domain.c_str(), false, false);
            // The stack scanner completes the stacks of this scan as it goes.
            stacks.reset();
        }
        catch (const std::exception& e)
        {
            trace("scanSampleSets: domain %s left out: %s", domain.c_str(), e.what());
        }
        catch (...)
        {
            trace("scanSampleSets: domain %s left out", domain.c_str());
        }
    }
    if (kitPieceIds.empty())
        return;
    applyTuningFiles();
    manager->Start();
}

void cTamberGlobals::startSampleSetScan(const std::vector<std::string>& domains)
{
    std::lock_guard<std::mutex> lock(backgroundScanMutex);
    if (backgroundScan.joinable() || getSampleManager())
        return;
    // The thread runs inside the services' life: the destructor joins it before anything it uses goes.
    backgroundScan = std::thread([this, domains] {
        try
        {
            scanSampleSets(domains);
        }
        catch (const std::exception& e)
        {
            trace("Sample-set scan failed: %s", e.what());
        }
        catch (...)
        {
            trace("Sample-set scan failed");
        }
    });
}

void cTamberGlobals::applyTuningFiles()
{
    for (const int32_t id : kitPieceIds)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "%d_mods.txt", static_cast<int>(id));
        // A file that cannot be read leaves its own kit piece untuned; the others are still tuned and the kit
        // still loads.
        std::optional<cCSVParser> parsed;
        try
        {
            if (!resourceExists("app", name, true))
                continue;
            std::string text;
            getTextResource("app", name, true, text, false);
            parsed.emplace(text.c_str(), static_cast<int>(text.size()), ',', '"', '\r', '\n');
        }
        catch (const std::exception& e)
        {
            trace("scanSampleSets: tuning file %s left out: %s", name, e.what());
            continue;
        }
        catch (...)
        {
            trace("scanSampleSets: tuning file %s left out", name);
            continue;
        }
        const cCSVParser& table = *parsed;
        if (table.rows.empty() || table.rows.front().size() < 2)
            continue;
        for (size_t row = 1; row < table.rows.size(); ++row)
        {
            const char* stroke = table.getCell(row, 0);
            const char* cents = table.getCell(row, 1);
            if (*cents == '\0' || *stroke == '\0')
                continue;
            const double offset = parseLeadingDoubleC(cents);
            // "nan" and "inf" read as numbers: a stack tuned by them would play no pitch at all.
            if (offset == 0.0 || !std::isfinite(offset))
                continue;
            const int64_t index = strokeIndexOf(stroke);
            if (index < 0 || index > kHighestTunedStroke)
                continue;
            if (const std::shared_ptr<iMultiSample> stack = getStackData(id, static_cast<int32_t>(index)))
            {
                // So are offsets far beyond any audible range: the pitch would be infinite or 0.
                const double pitch = stack->GetPitch() * std::pow(2.0, offset / 1200.0);
                if (std::isfinite(pitch) && pitch > 0.0)
                    stack->SetPitch(pitch);
            }
        }
    }
}

std::shared_ptr<iAESampleManager> cTamberGlobals::getSampleManager()
{
    std::lock_guard<std::mutex> lock(sampleManagerMutex);
    return sampleManager;
}

bool cTamberGlobals::isSampleSetScanComplete()
{
    return sampleSetScanState.load(std::memory_order_acquire) == kSampleSetScanComplete;
}

bool cTamberGlobals::mayReadSampleSetTables() const
{
    switch (sampleSetScanState.load(std::memory_order_acquire))
    {
    case kSampleSetScanComplete:
        return true;
    case kSampleSetScanRunning:
        // The scanning thread reads its own tables (the tuning step looks stacks up).
        return sampleSetScanThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    default:
        return false; // empty tables, but a scan may start writing them at any moment
    }
}

std::shared_ptr<iMultiSample> cTamberGlobals::getStackData(int32_t kitPieceId, int32_t strokeIndex)
{
    if (!mayReadSampleSetTables())
        return nullptr;
    const auto kitPiece = stackTable.find(kitPieceId);
    if (kitPiece == stackTable.end())
        return nullptr;
    const auto stack = kitPiece->second.find(strokeIndex);
    return stack != kitPiece->second.end() ? stack->second : nullptr;
}

int32_t cTamberGlobals::strokeTypeNameToId(const std::string& name)
{
    cTraceScope scope(gTraceFlag);
    if (gTraceFlag)
        scope.enter("virtual int32_t cTamberGlobals::strokeTypeNameToId(const std::string &)");
    if (!mayReadSampleSetTables())
        return -1;
    const auto found = strokeTypes.find(name);
    return found != strokeTypes.end() ? found->second : -1;
}

void cTamberGlobals::modelDebug(const Model::pStore& store, bool force, std::vector<int32_t>* ids)
{
    const int count = store->getObjectCount();
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int id = 0; id < count; ++id)
        names.emplace_back(textOrEmpty(store->getName(id)));
    if (names.empty() && !force)
        return;

    std::string text;
    std::string value;
    for (const std::string& name : names)
    {
        const int id = store->find(name.c_str());
        if (id == -1)
            continue; // a freed id: it names nothing
        if (ids != nullptr)
            ids->push_back(id);
        Model::getValueAsString(store, id, value, kModelDebugValueLength);
        replaceAll(value, "\n", "");
        text.append(name).append(",").append(value).append("\n");
    }

    try
    {
        removeResource("user", kModelDebugFile, false);
    }
    catch (...)
    {
        // A missing file is the usual case; whatever stops the removal shows up in the write below.
    }
    try
    {
        saveTextResource("user", kModelDebugFile, false, text, false);
    }
    catch (const std::bad_alloc& e)
    {
        showAlert(getFatalErrorMessage(true) + "modelDebug() exception: " + e.what());
    }
    catch (const std::exception& e)
    {
        showAlert(getFatalErrorMessage(false) + "modelDebug() exception: " + e.what());
    }
    catch (...)
    {
        showAlert(getFatalErrorMessage(false) + "modelDebug()unknown exception");
    }
}
