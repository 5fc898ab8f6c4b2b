// The kit-piece and stack scanners of the sample-set scan, and its factory.

#include "tamber/samples/AEStackScanner.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "tamber/samples/AESampleManager.h"
#include "tamber/samples/AEStack.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
// Behind a prefix the id fills characters 12 to 17 and the stroke 19 to 21; without one they are 0
// to 5 and 7 to 9. The stroke offset counts from the start of the id, so it steps over six id
// characters and one separator.
constexpr size_t kPrefixLength = 12;
constexpr size_t kIdLength = 6;
constexpr size_t kStrokeOffset = 7;
constexpr size_t kStrokeLength = 3;
/** Keys below the first recorded one start here; above the last, ranges end at most here. */
constexpr int32_t kLowestRangedKey = 12;
constexpr int32_t kHighestRangedKey = 120;
// A highest recorded key of 60 is stretched up to 105; one of 90 stops at 120, because the cap
// comes before 135.
constexpr int32_t kKeysAboveLast = 45;
constexpr double kNearerKeyShare = 0.34;

bool hasPrefix(const std::string& name)
{
    // The length test guards the two index reads. It does not prove that a whole prefix is there:
    // a shorter name passes here and fails later, when the id is cut out behind it.
    return name.size() >= 4 && name[2] == '-' && name[3] == '-';
}

// The whole stack file through its handle.
std::string readWhole(const std::string& name, const cResourceFileHandle& handle)
{
    const std::unique_ptr<iRZResourceInputStream> stream(handle.openStream());
    if (!stream)
        throw xRZException("Could not open file (" + name + ")");
    const int64_t size = stream->getSize();
    // The size is checked before the buffer is allocated, so an oversized file costs no memory and
    // the later narrowing to 32 bits follows the limit.
    if (size < 0 || static_cast<uint64_t>(size) > scAEStack::kMaxTextBytes)
        throw xRZFormatException("Invalid stack file (" + name + ", file too large)");
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0)
    {
        // Reading starts at the beginning wherever the opened stream stands. An empty file skips
        // the read and gives an empty text.
        stream->setPosition(0);
        stream->read(static_cast<int32_t>(size), text.data());
    }
    return text;
}
} // namespace

int32_t parseStackFileId(const std::string& name)
{
    const size_t start = hasPrefix(name) ? kPrefixLength : 0;
    const std::string digits = name.substr(start, kIdLength); // past the end: std::out_of_range
    int32_t id = 0;
    if (!stringToInt(digits, id))
        throw xRZException("Invalid id in stack file name: " + name);
    return id;
}

namespace
{
// One file that cannot be used costs that file only: the scan goes on with the rest of the set.
void traceLeftOut(const std::string& folder, const std::string& name, const std::exception& e)
{
    const std::string error = folder + "/" + name + ": " + e.what();
    trace("Stack file left out: %s", error.c_str());
}
} // namespace

void cKPInfoScanner::onResourceFound(const std::string& folder, const std::string& name, const cResourceFileHandle&)
{
    try
    {
        // An id that cannot be parsed throws before the insert, so the set is left as it was and
        // the scan continues.
        kitPieceIds->insert(parseStackFileId(name));
    }
    catch (const std::exception& e)
    {
        traceLeftOut(folder, name, e);
    }
}

void cAEStackScanner::onResourceFound(const std::string& folder, const std::string& name,
                                      const cResourceFileHandle& handle)
{
    if (name.empty())
        return;
    try
    {
        const int32_t id = parseStackFileId(name);
        const size_t strokeAt = (hasPrefix(name) ? kPrefixLength : 0) + kStrokeOffset;
        // The stroke is cut out before the kit piece is looked up, so a name too short to hold one
        // is traced even when its id is not wanted.
        const std::string stroke = name.substr(strokeAt, kStrokeLength);
        int32_t key = 0;
        const bool isKey = stringToInt(stroke, key);
        // Files of other kit pieces are dropped before their content is read.
        if (kitPieceIds->count(id) == 0)
            return;
        sFileRecord record{name, stroke, readWhole(name, handle)};
        if (!isKey)
        {
            // A named stroke depends on no other file and can be built now. A key's range depends
            // on its neighbours, which are known only after the scan.
            insertStack(record, id, 0);
            return;
        }
        // The record is complete before either map changes, so a failed read leaves no key without
        // its file. Both maps must be filled together, because the finishing step looks up a file
        // for each key in the set.
        keysById[id].insert(key);
        filesById[id][key] = std::move(record);
    }
    catch (const std::exception& e)
    {
        traceLeftOut(folder, name, e);
    }
}

void cAEStackScanner::insertStack(const sFileRecord& record, int32_t id, int32_t keyOffset)
{
    // A stroke without a number cannot have a stored stack yet, so the duplicate check below
    // applies to known strokes. The first stack stored for an id and stroke is kept.
    auto stroke = strokeTypeMap->find(record.stroke);
    if (stroke != strokeTypeMap->end())
    {
        const auto kitPiece = stackMap->find(id);
        if (kitPiece != stackMap->end() && kitPiece->second.count(stroke->second) != 0)
        {
            if (gTraceFlag)
                trace("Skipping already inserted multisample %d", static_cast<int>(id));
            return;
        }
    }
    auto stack = std::make_shared<scAEStack>(record.name, record.text, 1, keyOffset, manager.get(), kMaxPitch);
    // A new stroke type gets its number only once its stack is built: a file left out must not move the numbers
    // of the strokes after it, which tuning files and kits address.
    if (stroke == strokeTypeMap->end())
    {
        // The number is the table's current size: with three strokes known, the fourth gets 3.
        // This stays unique only as long as entries are not removed.
        const int32_t next = static_cast<int32_t>(strokeTypeMap->size());
        stroke = strokeTypeMap->emplace(record.stroke, next).first;
    }
    (*stackMap)[id][stroke->second] = std::move(stack);
}

void cAEStackScanner::insertRangedStack(int32_t sourceKey, int32_t targetKey, int32_t id)
{
    // Works on a copy, because one recorded file serves many target keys. For source 36 and target
    // 40 the copy becomes stroke "040" with an offset of 4; the source key itself keeps its own
    // name and stroke text.
    sFileRecord record = filesById.at(id).at(sourceKey);
    if (targetKey != sourceKey)
    {
        char stroke[16];
        // Padding to three digits gives key 12 the text "012", the form that three-character
        // strokes have in file names, so generated and recorded keys share stroke numbers.
        std::snprintf(stroke, sizeof(stroke), "%03d", static_cast<int>(targetKey));
        record.stroke = stroke;
        record.name += " Ranged generated";
    }
    insertStack(record, id, targetKey - sourceKey);
}

// Catches per key, so that one stack that cannot be built does not end the loops over the
// remaining keys.
void cAEStackScanner::tryInsertRangedStack(int32_t sourceKey, int32_t targetKey, int32_t id) noexcept
{
    try
    {
        insertRangedStack(sourceKey, targetKey, id);
    }
    catch (const std::exception& e)
    {
        trace("Skipping the stack of key %d of kit piece %d: %s", static_cast<int>(targetKey), static_cast<int>(id),
              e.what());
    }
    catch (...)
    {
        trace("Skipping the stack of key %d of kit piece %d", static_cast<int>(targetKey), static_cast<int>(id));
    }
}

void cAEStackScanner::insertKeyStacks()
{
    // Both containers are sorted, so key strokes that are new get their numbers by kit piece and
    // then by rising key, whatever order the files were heard in.
    for (const auto& [id, keys] : keysById)
    {
        if (keys.empty())
            continue;
        // Keys under the first one are transposed downwards, with negative offsets. The loop is
        // empty when the first key is 12 or lower.
        const int32_t first = *keys.begin();
        for (int32_t target = kLowestRangedKey; target < first; ++target)
            tryInsertRangedStack(first, target, id);
        for (auto a = keys.begin(), b = std::next(keys.begin()); b != keys.end(); ++a, ++b)
        {
            // Each gap includes its lower key and leaves out the upper one, which the next gap or
            // the final loop handles, so no key is visited twice.
            for (int32_t target = *a; target < *b; ++target)
            {
                // Between keys 36 and 48, target 40 has share 0.333 and uses 36, while target 41
                // has 0.417 and uses 48. The upper recording therefore covers about two thirds of
                // a gap.
                const float share = static_cast<float>(target - *a) / static_cast<float>(*b - *a);
                tryInsertRangedStack(static_cast<double>(share) < kNearerKeyShare ? *a : *b, target, id);
            }
        }
        const int32_t last = *keys.rbegin();
        const int32_t end = static_cast<int32_t>(
            std::min<int64_t>(int64_t{last} + kKeysAboveLast, int64_t{kHighestRangedKey}));
        for (int32_t target = last; target <= end; ++target)
            tryInsertRangedStack(last, target, id);
    }
}

// The key stacks appear in the table only here, so the scanner must be destroyed before the table
// is read for them, and the tables it points to must still exist at that moment.
cAEStackScanner::~cAEStackScanner()
{
    // Runs also while an exception of the scan leaves it: nothing may escape.
    try
    {
        insertKeyStacks();
    }
    catch (...)
    {
        trace("cAEStackScanner: the key stacks could not be completed");
    }
}

std::shared_ptr<iAESampleManager> cAESampleSetScannerFactory::createSampleManager()
{
    return std::make_shared<scAESampleManager>();
}

std::shared_ptr<iScanForResourcesAction> cAESampleSetScannerFactory::createKitPieceScanner(tKitPieceIds& ids)
{
    return std::make_shared<cKPInfoScanner>(&ids);
}

std::shared_ptr<iScanForResourcesAction> cAESampleSetScannerFactory::createStackScanner(
    tStackTable& stacks, tStrokeTypes& strokeTypes, const std::shared_ptr<iAESampleManager>& manager,
    const tKitPieceIds& ids)
{
    // The scanner keeps the addresses of the tables and ids passed by reference; they must outlive
    // it, including its destructor.
    return std::make_shared<cAEStackScanner>(&stacks, &strokeTypes, manager, &ids);
}

void cAESampleSetScannerFactory::scanFinished()
{
    showCollectedStackAlerts();
}

void installSampleSetScanners()
{
    // A factory installed before (a test's) stays.
    if (!getSampleSetScannerFactory())
        setSampleSetScannerFactory(std::make_shared<cAESampleSetScannerFactory>());
}
