// The window's wave-data procedures: a table of loaded samples that scripts
// address by index (length, rate, peak overview, mixing one into another,
// handing one to the audio side), and procedures on a wave resource named by
// domain and path (file facts, comparison, the transient analysis of a loop,
// the numbered kit folder it lies under, copying it and exporting it as a
// 24-bit WAV file).
//
// All run on the thread that runs the window's scripts. The waveform cache is
// also read by the draw pass (possibly on the background drawer's thread), so
// an entry is created or refilled only under fWavePointCacheLock, and only
// after everything it receives has been computed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/ModelPtrSlot.h"
#include "tamber/gui/SampleBufferEntry.h"
#include "tamber/gui/WaveFormDrawer.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "tamber/sampler/SampleSourceHandOver.h"
#include "tamber/samples/TamberSampleData.h"
#include "tamber/samples/TransientAnalysis.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

/** The most points a peak overview may ask for: far more than any display has pixels. */
constexpr int64_t kMaxPeakPoints = int64_t{1} << 24;

/** Whether the call carries position n (a nil stands for a position not given). */
bool carries(const LuaValueList& args, size_t n)
{
    return args.size() > n && args[n].type() != LUA_TNIL;
}

/** Throws "<procedure>: <what>" as a runtime error. */
[[noreturn]] void refuse(const char* procedure, const std::string& what)
{
    TRACED_THROW(std::runtime_error(std::string(procedure) + ": " + what));
}

/** The path with its extension replaced by ".obac" (appended when its file name has none). */
std::string obacTwin(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // Only a dot in the file name starts an extension: "Kits.v2/kick" has none.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? path.substr(0, dot) : path) + ".obac";
}

/** The path itself when it exists, else its ".obac" twin when that exists; nothing when neither does. */
std::optional<std::string> resolveWavePath(iTamberGlobals& globals, const std::string& domain,
                                           const std::string& path, bool flat)
{
    if (globals.resourceExists(domain.c_str(), path.c_str(), flat))
        return path;
    const std::string twin = obacTwin(path);
    if (globals.resourceExists(domain.c_str(), twin.c_str(), flat))
        return twin;
    return std::nullopt;
}

/** The entry's sample, held for the caller's scope; the cache's loader errors pass on. */
cSampleDataHolder holdSample(const char* procedure, const cSampleBufferEntry& entry, bool reload)
{
    cSampleDataHolder holder(entry.fEntry, reload);
    if (!holder)
        refuse(procedure, "the cache holds no sample for " + entry.fDomain + "," + entry.fPath);
    return holder;
}

/** A number for a Lua-table text: format in the C locale; a value that is not finite as a Lua expression. */
std::string luaNumber(const char* format, double value)
{
    if (std::isnan(value))
        return "(0/0)";
    if (std::isinf(value))
        return value > 0 ? "(1/0)" : "(-1/0)";
    return formatDoubleC(format, value);
}

/** Sets store object id (when it exists) to the bytes of values. */
template <typename T>
void setBytes(const Model::pStore& store, int32_t id, const std::vector<T>& values)
{
    if (id == -1)
        return;
    const size_t size = values.size() * sizeof(T);
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        TRACED_THROW(std::runtime_error("The list is too large for a store object"));
    store->setString(id, reinterpret_cast<const char*>(values.data()), static_cast<int32_t>(size));
}

/** The spliceLoop text: one Lua table constructor of the records, indexed from 1. */
std::string transientText(const cTransientAnalysis& analysis)
{
    const std::vector<cTransientRecord>& records = analysis.getRecords();
    std::string text = "{";
    for (size_t i = 0; i < records.size(); ++i)
    {
        const cTransientRecord& r = records[i];
        const int32_t index = static_cast<int32_t>(i);
        text += "[" + std::to_string(i + 1) + "] = { peakVal=" + luaNumber("%.7f", r.peakVal) +
                ", transVal=" + luaNumber("%.7f", r.transVal) + ", samplePos=" + std::to_string(r.samplePos) +
                ", samplePosFrac=" + luaNumber("%.7f", r.samplePosFrac) +
                ", spectralCentroid=" + luaNumber("%.7f", r.spectralCentroid) +
                ", halfAmpPos=" + luaNumber("%.7f", analysis.halfAmplitudePosition(index)) +
                ", transientLength=" + luaNumber("%.7f", analysis.transientLength(index)) +
                ", fpEnergy=" + luaNumber("%.7f", r.fpEnergy) + ", fingerPrint={ ";
        for (float value : r.fingerPrint)
            text += luaNumber("%.7f", value) + ", ";
        text.resize(text.size() - 2);
        text += " } },";
    }
    return text + "}";
}

/** A sample's values as the waveform cache and the peak overview take them. */
struct cWaveData
{
    int32_t channels = 1;
    int32_t frames = 0;
    std::vector<float> samples; // channel after channel, frames values each
};

cWaveData waveDataOf(const Vantor::cAudioSample& sample)
{
    cWaveData data;
    data.channels = sample.fNumChannels;
    data.frames = std::max(sample.fNumFrames, 0);
    const size_t count = std::min(sample.fData.size(), static_cast<size_t>(data.channels) * data.frames);
    data.samples.assign(sample.fData.begin(), sample.fData.begin() + static_cast<std::ptrdiff_t>(count));
    return data;
}

/**
 * points values: the largest absolute value (of the first two channels) over consecutive runs of about
 * frames / points frames. The last run may take the remainder; missing values are filled with the last maximum.
 */
std::vector<float> peaksOf(const cWaveData& data, int64_t points)
{
    std::vector<float> peaks;
    peaks.reserve(static_cast<size_t>(points));
    if (points == 0)
        return peaks;
    const bool stereo = data.channels >= 2 && data.samples.size() >= 2 * static_cast<size_t>(data.frames);
    const float step = static_cast<float>(data.frames) / static_cast<float>(points);
    float accumulated = 0.0f;
    float maximum = 0.0f;
    for (int32_t i = 0; i < data.frames && static_cast<size_t>(i) < data.samples.size(); ++i)
    {
        maximum = std::max(maximum, std::fabs(data.samples[static_cast<size_t>(i)]));
        if (stereo)
            maximum = std::max(maximum, std::fabs(data.samples[static_cast<size_t>(data.frames + i)]));
        accumulated += 1.0f;
        if (accumulated > step)
        {
            // Rounding never makes more runs than points: an extra one joins the last.
            if (static_cast<int64_t>(peaks.size()) < points)
                peaks.push_back(maximum);
            else
                peaks.back() = std::max(peaks.back(), maximum);
            accumulated -= step;
            maximum = 0.0f;
        }
    }
    while (static_cast<int64_t>(peaks.size()) < points)
        peaks.push_back(maximum);
    return peaks;
}
} // namespace

void cLuaGGUIWindow::registerSampleProcs()
{
    registerMemberProc("scanAndManageSamples", &cLuaGGUIWindow::procScanAndManageSamples, false);
    registerMemberProc("spliceLoop", &cLuaGGUIWindow::procSpliceLoop, false);
    registerMemberProc("compareWavFiles", &cLuaGGUIWindow::procCompareWavFiles, false);
    registerMemberProc("getWaveFileInfo", &cLuaGGUIWindow::procGetWaveFileInfo, false);
    registerMemberProc("loadWavFile", &cLuaGGUIWindow::procLoadWavFile, false);
    registerMemberProc("addSampleData", &cLuaGGUIWindow::procAddSampleData, false);
    registerMemberProc("getWavLength", &cLuaGGUIWindow::procGetWavLength, false);
    registerMemberProc("getWavRate", &cLuaGGUIWindow::procGetWavRate, false);
    registerMemberProc("getWavPeaks", &cLuaGGUIWindow::procGetWavPeaks, false);
    registerMemberProc("getSampleParent", &cLuaGGUIWindow::procGetSampleParent, false);
    registerMemberProc("swapWavData", &cLuaGGUIWindow::procSwapWavData, false);
    registerMemberProc("copyResource", &cLuaGGUIWindow::procCopyResource, false);
    registerMemberProc("exportSampleResource", &cLuaGGUIWindow::procExportSampleResource, false);
}

cSampleBufferEntry cLuaGGUIWindow::sampleBufferEntry(const char* procedure, const LuaValueList& args, size_t position)
{
    requireArgument(procedure, args, position);
    const int64_t index = args[position].asInteger();
    const std::vector<cSampleBufferEntry>& table = fState->fSampleBuffers;
    if (index < 0 || index >= static_cast<int64_t>(table.size()))
        refuse(procedure, "no loaded sample at index " + std::to_string(index) + " (the table holds " +
                              std::to_string(table.size()) + ")");
    return table[static_cast<size_t>(index)];
}

void cLuaGGUIWindow::procScanAndManageSamples(const LuaValueList& args, LuaValueList&)
{
    requireArgument("scanAndManageSamples", args, 1);
    std::vector<std::string> folders;
    for (const auto& [key, value] : args[1].asTable())
        folders.push_back(value.asString());
    requireTamberGlobals("scanAndManageSamples")->scanSampleSets(folders);
}

void cLuaGGUIWindow::procSpliceLoop(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* kProc = "spliceLoop";
    requireArgument(kProc, args, 10);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const bool flat = args[3].asBoolean();
    const int64_t slices = args[4].asInteger();
    const std::string& recordsName = args[5].asString();
    const std::string& peaksName = args[6].asString();
    const std::string& strengthsName = args[7].asString();
    const float cutoff = saturatedFloat(args[8].asNumber());
    const float sensitivity = saturatedFloat(args[9].asNumber());
    const float spacing = saturatedFloat(args[10].asNumber());
    if (slices < 0 || slices > std::numeric_limits<int32_t>::max())
        refuse(kProc, "the slice count " + std::to_string(slices) + " is not between 0 and 2147483647");

    const Model::pStore& store = fState->fStore;
    const int32_t recordsId = store->find(recordsName.c_str());
    const int32_t peaksId = store->find(peaksName.c_str());
    const int32_t strengthsId = store->find(strengthsName.c_str());

    const std::shared_ptr<Vantor::cAudioSample> sample = loadSampleObject(domain, path, flat);
    const std::vector<float> mono = sample->getMonoData();
    const float* channels[2] = {mono.data(), mono.data()};
    cTransientAnalysis& analysis = fState->fTransientAnalysis;
    analyzeTransients(analysis, channels, 1, saturatedInt32(int64_t{sample->fSampleRate}),
                      static_cast<int32_t>(mono.size()), static_cast<int32_t>(slices), cutoff, sensitivity, spacing);
    // Built before anything is written: a failure leaves the store as it was.
    std::string text = transientText(analysis);

    setBytes(store, recordsId, analysis.getRecords());
    setBytes(store, peaksId, analysis.getSlicePeaks());
    setBytes(store, strengthsId, analysis.getSliceStrengths());
    results.emplace_back(std::move(text));
    results.emplace_back(sample->fNumFrames);
}

void cLuaGGUIWindow::procCompareWavFiles(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("compareWavFiles", args, 6);
    const std::string& domainA = args[1].asString();
    const std::string& pathA = args[2].asString();
    const bool flatA = args[3].asBoolean();
    const std::string& domainB = args[4].asString();
    const std::string& pathB = args[5].asString();
    const bool flatB = args[6].asBoolean();
    const std::shared_ptr<Vantor::cAudioSample> a = loadSampleObject(domainA, pathA, flatA);
    const std::shared_ptr<Vantor::cAudioSample> b = loadSampleObject(domainB, pathB, flatB);
    double difference = 1.0;
    if (a->fNumFrames > 0 && a->fNumFrames == b->fNumFrames && a->fNumChannels == b->fNumChannels)
    {
        // The first frame-count values: the first channel of both.
        float largest = 0.0f;
        for (int32_t i = 0; i < a->fNumFrames; ++i)
            largest = std::max(largest, std::fabs(a->fData[static_cast<size_t>(i)] - b->fData[static_cast<size_t>(i)]));
        difference = largest;
    }
    results.emplace_back(difference);
}

void cLuaGGUIWindow::procGetWaveFileInfo(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("getWaveFileInfo", args, 3);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const bool flat = args[3].asBoolean();
    const std::shared_ptr<Vantor::cAudioSample> sample = loadSampleObject(domain, path, flat);
    LuaBind::LuaValueMap info;
    info[LuaValue("samplerate")] = LuaValue(sample->fSampleRate);
    info[LuaValue("channels")] = LuaValue(sample->fNumChannels);
    info[LuaValue("numsamples")] = LuaValue(sample->fNumFrames);
    results.emplace_back(std::move(info));
}

void cLuaGGUIWindow::procLoadWavFile(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("loadWavFile", args, 3);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const bool flat = args[3].asBoolean();
    const pTamberGlobals globals = requireTamberGlobals("loadWavFile");
    const std::optional<std::string> resolved = resolveWavePath(*globals, domain, path, flat);
    if (!resolved)
    {
        results.emplace_back(-1);
        return;
    }
    // The sample decodes when first acquired; equal arguments share the cache's entry.
    std::shared_ptr<iSharedUserResource> entry =
        globals->getUserResource(kUserResourceSample, domain.c_str(), resolved->c_str(), flat, "");
    std::vector<cSampleBufferEntry>& table = fState->fSampleBuffers;
    // A script that loads the sample it shows each time it shows it must not add a row each time: the same
    // resource answers its row (which takes the entry just given, the same one unless the services were made
    // anew), so the table holds one row per resource loaded.
    const auto same = std::find_if(table.begin(), table.end(), [&](const cSampleBufferEntry& row) {
        return row.fFlat == flat && row.fDomain == domain && row.fPath == *resolved;
    });
    if (same != table.end())
    {
        same->fEntry = std::move(entry);
        results.emplace_back(static_cast<double>(same - table.begin()));
        return;
    }
    table.push_back(cSampleBufferEntry{std::move(entry), domain, *resolved, flat});
    results.emplace_back(static_cast<double>(table.size() - 1));
}

void cLuaGGUIWindow::procAddSampleData(const LuaValueList& args, LuaValueList&)
{
    constexpr const char* kProc = "addSampleData";
    showAlert("DEPRECATED, is this used? addSampleData");
    requireArgument(kProc, args, 7);
    const cSampleBufferEntry sourceEntry = sampleBufferEntry(kProc, args, 1);
    const int64_t sourceOffset = args[2].asInteger();
    const int64_t sourceChannel = args[3].asInteger();
    const int64_t count = args[4].asInteger();
    const cSampleBufferEntry targetEntry = sampleBufferEntry(kProc, args, 5);
    const int64_t targetOffset = args[6].asInteger();
    const int64_t targetChannel = args[7].asInteger();
    const double mode = carries(args, 8) ? args[8].asNumber() : 0.0;
    const double gain = carries(args, 9) ? args[9].asNumber() : 1.0;
    if (!std::isfinite(gain))
        refuse(kProc, "the gain is not a finite number");

    const cSampleDataHolder source = holdSample(kProc, sourceEntry, false);
    const cSampleDataHolder target = holdSample(kProc, targetEntry, false);
    const auto checkSpan = [&](const char* side, const cTamberSampleData& sample, int64_t offset, int64_t channel) {
        if (channel < 0 || channel >= sample.fNumChannels)
            refuse(kProc, std::string("the ") + side + " sample has no channel " + std::to_string(channel));
        if (count < 0 || offset < 0 || offset > sample.fNumFrames - count)
            refuse(kProc, std::string("the ") + side + " span of " + std::to_string(count) + " frames at " +
                              std::to_string(offset) + " leaves its sample of " + std::to_string(sample.fNumFrames) +
                              " frames");
    };
    checkSpan("source", *source.get(), sourceOffset, sourceChannel);
    checkSpan("target", *target.get(), targetOffset, targetChannel);
    // Sampler blocks read a published sample on the audio thread, which counts on it never changing.
    if (Block::cSampleSourceHandOver::instance().holds(target.get()))
        refuse(kProc, "the target sample is handed to the audio side and cannot change");

    const float* from = source->fChannelRanges[static_cast<size_t>(2 * sourceChannel)] + sourceOffset;
    float* to = target->fChannelRanges[static_cast<size_t>(2 * targetChannel)] + targetOffset;
    const double faded = gain * 0.001;
    for (int64_t i = 0; i < count; ++i)
    {
        double weight = gain;
        if (mode > 0.0)
            weight = faded * std::pow(10.0, 3.0 * static_cast<double>(i + 1) / static_cast<double>(count));
        else if (mode < 0.0)
            weight = faded * std::pow(10.0, 3.0 * static_cast<double>(count - 1 - i) / static_cast<double>(count));
        // A sample's values stay within -16..16, as its decoders promise its readers.
        const double sum = static_cast<double>(to[i]) + static_cast<double>(from[i]) * weight;
        to[i] = static_cast<float>(std::clamp(sum, -16.0, 16.0));
    }
}

void cLuaGGUIWindow::procGetWavLength(const LuaValueList& args, LuaValueList& results)
{
    const cSampleDataHolder sample = holdSample("getWavLength", sampleBufferEntry("getWavLength", args, 1), false);
    results.emplace_back(sample->fNumFrames);
}

void cLuaGGUIWindow::procGetWavRate(const LuaValueList& args, LuaValueList& results)
{
    const cSampleDataHolder sample = holdSample("getWavRate", sampleBufferEntry("getWavRate", args, 1), false);
    results.emplace_back(sample->fSampleRate);
}

void cLuaGGUIWindow::procGetWavPeaks(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* kProc = "getWavPeaks";
    requireArgument(kProc, args, 3);
    const int64_t index = args[1].asInteger();
    const int64_t points = args[2].asInteger();
    const std::string& name = args[3].asString();
    const bool asText = carries(args, 4) && args[4].asBoolean();
    if (points < 0 || points > kMaxPeakPoints)
        refuse(kProc, "the point count " + std::to_string(points) + " is not between 0 and " +
                          std::to_string(kMaxPeakPoints));
    const bool inTable = index >= 0 && index < static_cast<int64_t>(fState->fSampleBuffers.size());

    cWaveData data;
    if (inTable)
        data = waveDataOf(*holdSample(kProc, fState->fSampleBuffers[static_cast<size_t>(index)], false).get());
    else
    {
        // Outside the table the resource is named by the optional arguments.
        requireArgument(kProc, args, 7);
        const std::string& domain = args[5].asString();
        const std::string& path = args[6].asString();
        const bool flat = args[7].asBoolean();
        const std::optional<std::string> resolved =
            resolveWavePath(*requireTamberGlobals(kProc), domain, path, flat);
        if (resolved)
            data = waveDataOf(*loadSampleObject(domain, *resolved, flat));
    }
    const std::vector<float> peaks = peaksOf(data, points);

    const Model::pStore& store = fState->fStore;
    const int32_t id = store->find(name.c_str());
    // The levels are built outside the lock; the entry takes everything in one step.
    cWaveFormDrawer filled;
    filled.channels = data.channels;
    filled.frames = static_cast<uint64_t>(data.frames);
    filled.samples = std::move(data.samples);
    buildWaveformLevels(filled);
    storeWaveFormDrawer(id, std::move(filled), true);
    setBytes(store, id, peaks);

    if (asText)
    {
        std::string text = "{";
        for (float peak : peaks)
            text += luaNumber("%.5f", peak) + ",";
        results.emplace_back(text + "}");
    }
}

void cLuaGGUIWindow::procGetSampleParent(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* kMarker = "Core 0";
    requireArgument("getSampleParent", args, 2);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    std::string parent = kMarker;
    if (domain == "sound")
    {
        const pTamberGlobals globals = requireTamberGlobals("getSampleParent");
        if (globals->resourceExists("sound", path.c_str(), true))
        {
            const std::string full = globals->getFullPath("sound", path.c_str(), true);
            const size_t at = full.find(kMarker);
            const size_t next = at == std::string::npos ? at : at + std::strlen(kMarker);
            if (next != std::string::npos && next < full.size())
                parent += full[next];
        }
    }
    results.emplace_back(std::move(parent));
}

void cLuaGGUIWindow::procSwapWavData(const LuaValueList& args, LuaValueList&)
{
    constexpr const char* kProc = "swapWavData";
    requireArgument(kProc, args, 2);
    const int64_t index = args[1].asInteger();
    const std::string& name = args[2].asString();
    const bool reload = carries(args, 3) && args[3].asBoolean();
    auto holder = std::make_shared<cSampleDataHolder>();
    if (index != -1)
        *holder = holdSample(kProc, sampleBufferEntry(kProc, args, 1), reload);
    handOverSampleData(name, std::move(holder));
}

void cLuaGGUIWindow::procCopyResource(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* kProc = "copyResource";
    requireArgument(kProc, args, 6);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const std::string& sourceDomain = args[3].asString();
    const std::string& sourcePath = args[4].asString();
    const bool skipExisting = args[5].asBoolean();
    const bool flat = args[6].asBoolean();
    const bool sourceFlat = carries(args, 7) ? args[7].asBoolean() : flat;
    if (domain.empty())
        TRACED_THROW(std::runtime_error("cGGUI::proc('copyResource') : no domain!"));
    const pTamberGlobals globals = requireTamberGlobals(kProc);
    try
    {
        if (flat == sourceFlat)
        {
            globals->copyResource(domain.c_str(), path.c_str(), sourceDomain.c_str(), sourcePath.c_str(),
                                  skipExisting, flat);
            return;
        }
        // Each side looked up its own way; an existing destination is kept when asked, as on the other path.
        if (skipExisting && globals->resourceExists(domain.c_str(), path.c_str(), flat))
            return;
        std::vector<uint8_t> bytes;
        globals->getRawResource(sourceDomain.c_str(), sourcePath.c_str(), sourceFlat, bytes, true);
        if (bytes.size() > std::numeric_limits<uint32_t>::max())
            TRACED_THROW(std::runtime_error("copyResource: the source is larger than 4 GiB: " + sourcePath));
        globals->saveRawResource(domain.c_str(), path.c_str(), flat, reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
    }
    catch (const std::exception& e)
    {
        results.emplace_back(std::string(e.what()));
    }
    catch (...)
    {
        results.emplace_back("copyResource: unknown exception");
    }
}

void cLuaGGUIWindow::procExportSampleResource(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* kProc = "exportSampleResource";
    requireArgument(kProc, args, 6);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const std::string& sourceDomain = args[3].asString();
    std::string sourcePath = args[4].asString();
    const bool skipExisting = args[5].asBoolean();
    const bool sourceFlat = args[6].asBoolean();
    const float gain = carries(args, 7) ? saturatedFloat(args[7].asNumber()) : 1.0f;
    // An existing file is replaced in one step once the new one is encoded, so asking for its removal first
    // changes nothing: the argument is read only for its type.
    if (carries(args, 8))
        static_cast<void>(args[8].asBoolean());
    if (domain.empty())
        TRACED_THROW(std::runtime_error("cGGUI::proc('procExportSampleResource') : no domain!"));
    const pTamberGlobals globals = requireTamberGlobals(kProc);
    // Sounds may ship compressed only: "kick.wav" is then read from "kick.obac".
    if (sourceDomain == "sound" && !globals->resourceExists("sound", sourcePath.c_str(), true))
        sourcePath = obacTwin(sourcePath);
    try
    {
        iIOResourceInstance* resources = globals->getIOResourceInstance();
        if (resources == nullptr)
            refuse(kProc, "no resource instance");
        if (resources->fileExists(domain.c_str(), path.c_str()))
        {
            if (skipExisting)
                return;
            // A folder is never removed to make room for a file.
            if (resources->isFolder(domain.c_str(), path.c_str()))
                TRACED_THROW(std::runtime_error("the destination is a folder: " + domain + "," + path));
        }
        if (!std::isfinite(gain))
            TRACED_THROW(std::runtime_error("the gain is not a finite number"));
        const std::shared_ptr<Vantor::cAudioSample> sample = loadSampleObject(sourceDomain, sourcePath, sourceFlat);
        if (gain != 1.0f)
            for (float& value : sample->fData)
                value *= gain;
        const std::vector<char> wav = Vantor::encodeWav24(*sample);
        // Written only now: a failure before this leaves the destination as it was.
        globals->saveRawResource(domain.c_str(), path.c_str(), false, wav.data(), static_cast<uint32_t>(wav.size()));
    }
    catch (const std::exception& e)
    {
        results.emplace_back("Error in procExportSampleResource:" + std::string(e.what()));
    }
    catch (...)
    {
        results.emplace_back("Unknown error in procExportSampleResource (...)");
    }
}
