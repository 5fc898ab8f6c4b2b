// The audio recorder's take for scripts: saved as a 24-bit stereo WAV file
// in a resource domain, reduced to waveform points (a float array in a store
// object and a waveform entry the draw lists paint by that object's id), and
// an entry rescaled. All run on the message thread.
//
// The recorder is reached only inside `Model::useAudioScratchPad`, so it
// cannot be reallocated or destroyed while it is read. The waveform entries
// are also drawn on the paint or drawer thread: an entry is refilled only
// under the window's waveform lock, and the new samples and their level
// pyramid are built before the lock is taken.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/ModelAudioScratchPad.h"
#include "platform/model/ModelSets.h"
#include "tamber/gui/DrawListStoreData.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/WaveFormDrawer.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValueList;

constexpr const char* kSaveError = "Error in saveWaveFileFromAudioRecorder:";

/** Argument n as a number, fallback when the list is too short. */
double optionalNumber(const LuaValueList& args, size_t n, double fallback)
{
    return args.size() > n ? args[n].asNumber() : fallback;
}

/** Argument n as an integer held in the int32 range, fallback when the list is too short. */
int32_t optionalInt32(const LuaValueList& args, size_t n, int32_t fallback)
{
    return args.size() > n ? saturatedInt32(args[n].asInteger()) : fallback;
}

/** Argument n as a boolean, false when the list is too short. */
bool optionalBoolean(const LuaValueList& args, size_t n)
{
    return args.size() > n && args[n].asBoolean();
}

/**
 * Locks the recorder's file image, writes it and unlocks it again, also after a failed write. Answers the error
 * text, empty when the file was written.
 */
std::string saveImage(Model::iAudioScratchPad* recorder, iTamberGlobals& globals, const std::string& domain,
                      const std::string& path, int32_t first, int32_t end, float fadeSeconds, float gain, bool flag)
{
    // No recording, or another reader holds the image: the script learns that no file was written.
    if (recorder == nullptr || !recorder->hasData())
        return std::string(kSaveError) + "nothing to save";
    uint32_t size = 0;
    const uint8_t* image = recorder->lockWavData(size, first, end, fadeSeconds, gain, flag);
    if (image == nullptr)
        return std::string(kSaveError) + "nothing to save";
    struct cUnlock
    {
        Model::iAudioScratchPad* recorder;
        const uint8_t* image;
        ~cUnlock() { recorder->unlockWavData(image); }
    } unlock{recorder, image};
    globals.saveRawResource(domain.c_str(), path.c_str(), false, reinterpret_cast<const char*>(image), size);
    return {};
}

/**
 * Calls use with the recorder registered under name (null when it was withdrawn), as useAudioScratchPad does. A
 * name no recorder ever registered raises std::out_of_range naming procedure and name.
 */
void useRecorder(Model::iStore& store, const char* procedure, const std::string& name,
                 const std::function<void(Model::iAudioScratchPad*)>& use)
{
    bool found = false;
    try
    {
        Model::useAudioScratchPad(store, name, [&](Model::iAudioScratchPad* recorder) {
            found = true;
            use(recorder);
        });
    }
    catch (const std::out_of_range&)
    {
        if (found)
            throw;
        TRACED_THROW(std::out_of_range(std::string(procedure) + ": no audio recorder named " + name));
    }
}

/** Where a take's points come from: frames [first, end) of the recorder, 0 as end meaning its length. */
struct cPointRange
{
    int32_t first = 0;
    int32_t end = 0;
};

/** The frame range of start and end: frames with absolute, else fractions of length frames. */
cPointRange pointRange(double start, double end, bool absolute, int32_t length)
{
    if (absolute)
        return {truncatedInt32(start), truncatedInt32(end)};
    return {truncatedInt32(start * length), truncatedInt32(end * length)};
}

/** The largest value of points (signed, the first of equal ones); 0 for none. */
float signedPeak(const std::vector<float>& points)
{
    float peak = 0.0f;
    for (size_t i = 0; i < points.size(); ++i)
        if (i == 0 || points[i] > peak)
            peak = points[i];
    return peak;
}

/** The largest magnitude of points; 0 for none. */
float largestMagnitude(const std::vector<float>& points)
{
    float magnitude = 0.0f;
    for (float p : points)
        magnitude = std::max(magnitude, std::fabs(p));
    return magnitude;
}
} // namespace

void cLuaGGUIWindow::registerRecorderProcs()
{
    registerMemberProc("saveWaveFileFromAudioRecorder", &cLuaGGUIWindow::procSaveWaveFileFromAudioRecorder, false);
    registerMemberProc("getWavePointsFromAudioRecorder", &cLuaGGUIWindow::procGetWavePointsFromAudioRecorder, false);
    registerMemberProc("scaleWaveFormDrawer", &cLuaGGUIWindow::procScaleWaveFormDrawer, false);
}

void cLuaGGUIWindow::procSaveWaveFileFromAudioRecorder(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* procedure = "saveWaveFileFromAudioRecorder";
    requireArgument(procedure, args, 3);
    const std::string name = args[1].asString();
    const std::string domain = args[2].asString();
    const std::string path = args[3].asString();
    const auto fadeSeconds = static_cast<float>(optionalNumber(args, 4, 0.0));
    const int32_t first = optionalInt32(args, 5, 0);
    const int32_t end = optionalInt32(args, 6, 0);
    const bool flag = optionalBoolean(args, 7);
    const auto gain = static_cast<float>(optionalNumber(args, 8, 1.0));
    const pTamberGlobals globals = requireTamberGlobals(procedure);

    std::string error;
    // A name no recorder registered leaves the procedure with the lookup error; what fails while saving becomes
    // the script's error text.
    useRecorder(*fState->fStore, procedure, name, [&](Model::iAudioScratchPad* recorder) {
        try
        {
            error = saveImage(recorder, *globals, domain, path, first, end, fadeSeconds, gain, flag);
        }
        catch (const std::exception& e)
        {
            error = std::string(kSaveError) + e.what();
        }
        catch (...)
        {
            error = "Unknown error in saveWaveFileFromAudioRecorder (...)";
        }
    });
    if (!error.empty())
        results.emplace_back(error);
}

void cLuaGGUIWindow::procGetWavePointsFromAudioRecorder(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* procedure = "getWavePointsFromAudioRecorder";
    requireArgument(procedure, args, 3);
    const std::string name = args[1].asString();
    const int64_t asked = args[2].asInteger();
    const std::string objectName = args[3].asString();
    const double start = optionalNumber(args, 4, 0.0);
    const double end = optionalNumber(args, 5, 0.0);
    const bool absolute = optionalBoolean(args, 6);
    const bool normalise = optionalBoolean(args, 7);

    if (asked > kMaxWavePoints)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": at most " + std::to_string(kMaxWavePoints) +
                                        " points, not " + std::to_string(asked)));
    const Model::pStore& store = fState->fStore;
    const int id = Model::getIdOrThrow(store, objectName.c_str());
    const auto count = static_cast<int32_t>(std::max<int64_t>(asked, 0));

    std::vector<float> points;
    useRecorder(*store, procedure, name, [&](Model::iAudioScratchPad* recorder) {
        // A withdrawn recorder or an empty take has no points (the recorder would answer one silent point).
        if (recorder == nullptr || count == 0)
            return;
        const int32_t length = recorder->getNumFrames();
        if (length <= 0)
            return;
        const cPointRange range = pointRange(start, end, absolute, length);
        recorder->getWavePoints(range.first, range.end, absolute, count, points);
    });

    // The store object takes the points as they came, before any normalising.
    if (points.empty())
        store->setString(id, "", 0);
    else
        store->setString(id, reinterpret_cast<const char*>(points.data()), static_cast<int>(points.size() * 4));

    const float peak = signedPeak(points);
    // Scaled by the largest magnitude, so a take whose largest value is negative keeps its polarity and stays
    // within ±1 as well.
    const float magnitude = largestMagnitude(points);
    std::vector<float> samples(static_cast<size_t>(count), 0.0f);
    const size_t produced = std::min(points.size(), samples.size());
    const bool scale = normalise && magnitude > 0.0f && std::isfinite(magnitude);
    for (size_t i = 0; i < produced; ++i)
        samples[i] = scale ? points[i] / magnitude : points[i];
    refillWaveFormDrawer(id, std::move(samples));
    results.emplace_back(peak);
}

void cLuaGGUIWindow::procScaleWaveFormDrawer(const LuaValueList& args, LuaValueList&)
{
    requireArgument("scaleWaveFormDrawer", args, 2);
    const auto factor = static_cast<float>(args[1].asNumber());
    const int id = Model::getIdOrThrow(fState->fStore, args[2].asString().c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(fState->fWavePointCacheLock);
        if (fState->fWavePointCache.count(id) == 0)
            return;
    }
    std::vector<float> values;
    readStoreArray(fState->fStore.get(), id, values);
    for (float& v : values)
        v *= factor;
    refillWaveFormDrawer(id, std::move(values), false);
}

void cLuaGGUIWindow::refillWaveFormDrawer(int32_t id, std::vector<float> samples, bool create)
{
    cWaveFormDrawer built;
    built.channels = 1;
    built.frames = samples.size();
    built.samples = std::move(samples);
    buildWaveformLevels(built);
    storeWaveFormDrawer(id, std::move(built), create);
}

void cLuaGGUIWindow::storeWaveFormDrawer(int32_t id, cWaveFormDrawer built, bool create)
{
    std::lock_guard<std::recursive_mutex> lock(fState->fWavePointCacheLock);
    auto found = fState->fWavePointCache.find(id);
    if (found == fState->fWavePointCache.end())
    {
        if (!create)
            return;
        // A new entry starts with the default drawing style; drawWaveform sets the style each time it draws.
        found = fState->fWavePointCache.emplace(id, cWaveFormDrawer{}).first;
    }
    cWaveFormDrawer& entry = found->second;
    entry.channels = built.channels;
    entry.frames = built.frames;
    entry.samples = std::move(built.samples);
    entry.levels = std::move(built.levels);
    entry.lastUse = stampWaveformUse();
    // Every entry holds a whole copy of its samples: a script that fills an entry per sample it lists must not keep
    // them all. The ones neither filled nor drawn for longest go; a dropped one draws nothing until filled again.
    const size_t dropped = trimWaveformCache(fState->fWavePointCache, id, fState->fWavePointMaxEntries,
                                             fState->fWavePointMaxBytes);
    if (dropped == 0)
        return;
    if (fState->fDroppedWavePoints == 0 || gTraceFlag)
        trace("waveform cache: past %zu entries or %llu bytes, the least recently used let go (%llu so far)",
              fState->fWavePointMaxEntries, static_cast<unsigned long long>(fState->fWavePointMaxBytes),
              static_cast<unsigned long long>(fState->fDroppedWavePoints + dropped));
    fState->fDroppedWavePoints += dropped;
}
