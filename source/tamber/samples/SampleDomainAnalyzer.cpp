/*
 * Turns the argument list of a script into a ready analyser: a sorted work list, checked settings,
 * a loaded map model and the sizes derived from them. The constructor hands everything to
 * readArguments, which lists the sounds first and then calls one reader per group of settings.
 * Those readers share state through the members, so their order matters: the axis step needs the
 * loaded model and the calibration axes. Missing optional values leave the member defaults in
 * place, while bad required ones throw and end construction. At the end stand small helpers that
 * read store values and setting names.
 */
#include "tamber/samples/SampleDomainAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tamber/globals/TamberGlobals.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;

namespace
{
// pi / 180 as the single-precision constant the angle is scaled by.
constexpr float kDegreesToRadians = 0.0174532924f;

// Narrows a Lua integer to 32 bits by saturating, so a huge script value ends at the limit instead
// of wrapping to an unrelated number.
int32_t toInt32(const LuaValue& value)
{
    return saturatedInt32(value.asInteger());
}

/** The values of a Lua table in key order, each converted by convert. */
template <typename T, typename Convert>
std::vector<T> listOf(const LuaValue& table, Convert convert)
{
    std::vector<T> out;
    for (const auto& [key, value] : table.asTable())
        out.push_back(convert(value));
    return out;
}

std::vector<int32_t> intList(const LuaValue& table)
{
    return listOf<int32_t>(table, toInt32);
}

std::vector<float> floatList(const LuaValue& table)
{
    return listOf<float>(table, [](const LuaValue& v) { return static_cast<float>(v.asNumber()); });
}

/** Byte-wise comparison as unsigned bytes, a prefix first. */
bool lessBytes(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    // With n at 0 the sizes alone decide and memcmp is not called. "Kick" against "Kick2" compares
    // 4 equal bytes, then 4 < 5 puts "Kick" first.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

// Never returns, so code after a failed check can rely on the checked condition without a return
// of its own.
[[noreturn]] void refuse(const std::string& text)
{
    TRACED_THROW(std::invalid_argument("cSampleDomainAnalyzer: " + text));
}

/** The string at key of table into out when it is a string; any other value leaves out alone. */
void readOptionalName(const LuaValue& table, const char* key, std::string& out)
{
    const LuaValue& value = table[key];
    if (value.type() == LUA_TSTRING)
        out = value.asString();
}
} // namespace

const std::vector<std::string>& cSampleDomainAnalyzer::categoryList()
{
    // The position in this list is the category index, so the order is part of the contract:
    // "Unknown" has to stay at index 9 to match kUnknownCategory.
    static const std::vector<std::string> names = {"Kick", "Snare", "Clap", "HHO",  "HHC",
                                                   "Cymbal", "Tom", "FX",  "Perc", "Unknown"};
    return names;
}

// A negative size becomes 0 before the cast; converted directly to size_t it would ask for an
// enormous vector.
cSampleDomainAnalyzer::cSampleRecord::cSampleRecord(const cWorkItem& item, int32_t spectrogramSize)
    : domain(item.domain), path(item.path), flat(item.flat),
      spectrogram(static_cast<size_t>(std::max(spectrogramSize, 0)), 0.0f)
{
    if (item.flat)
        filename = item.path;
    else
    {
        // Works on a copy, because path has to keep the separators of the work item. For example
        // "kits\808/kick.wav" gives the file name "kick.wav".
        std::string slashed = item.path;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        const size_t slash = slashed.rfind('/');
        filename = slash == std::string::npos ? slashed : slashed.substr(slash + 1);
    }
}

// Neither sorts nor looks for duplicates; readArguments sorts once after its last append.
void cSampleDomainAnalyzer::cWorkList::append(const std::string& domain, const std::string& path, bool flat)
{
    items.push_back(cWorkItem{domain, path, flat});
}

cSampleDomainAnalyzer::cSampleDomainAnalyzer(const LuaValueList& arguments, Model::iProgress& progress,
                                             Model::pStore store, Model::iCheckStop* stopChecker)
    : progress(progress), store(std::move(store)), stopChecker(stopChecker)
{
    // Members own everything they hold, so a throw below releases what was built.
    readArguments(arguments);
}

cSampleDomainAnalyzer::~cSampleDomainAnalyzer() = default;

// Lists all sounds before it reads any setting. A missing or mistyped argument throws before the
// file listing starts, since the accessors for settings, name and batch size run first.
void cSampleDomainAnalyzer::readArguments(const LuaValueList& arguments)
{
    // The list holds the procedure's name first, then the script's six arguments.
    if (arguments.size() < 7)
        refuse("6 arguments expected (options, domains, sounds, settings, output name, batch size), got " +
               std::to_string(arguments.empty() ? 0 : arguments.size() - 1));
    const LuaValue& domains = arguments[2];
    const LuaValue& sounds = arguments[3];
    const LuaValue& settingsArgument = arguments[4];
    // Called only for its type check; the result is not needed.
    settingsArgument.asTable();
    const std::string& name = arguments[5].asString();
    const double batch = arguments[6].asNumber();

    // Anything but a table means no domains, and the same holds for the sounds below. If neither
    // is a table, the work list stays empty and construction goes on.
    if (domains.type() == LUA_TTABLE)
    {
        pTamberGlobals globals = getTamberGlobals();
        for (const auto& [key, value] : domains.asTable())
        {
            const std::string& domain = value.asString();
            const bool flat = domain == "sound";
            std::vector<std::string> names;
            globals->getFlatFileList(domain.c_str(), "wav;wave;aif;aiff", flat, true, false, names);
            for (const std::string& file : names)
                workList.append(domain, file, flat);
        }
    }
    if (sounds.type() == LUA_TTABLE)
    {
        for (const auto& [key, value] : sounds.asTable())
        {
            // Each entry is a pair {domain, path}, indexed from 1 as in Lua.
            const std::string& domain = value[1].asString();
            workList.append(domain, value[2].asString(), domain == "sound");
        }
    }
    // Sorting by domain first puts the sounds of one domain next to each other, which closing a
    // batch at a domain's end depends on. A sound that is both listed by its domain and named
    // explicitly stays in the list twice.
    std::stable_sort(workList.items.begin(), workList.items.end(), [](const cWorkItem& a, const cWorkItem& b) {
        if (a.domain != b.domain)
            return lessBytes(a.domain, b.domain);
        if (a.path != b.path)
            return lessBytes(a.path, b.path);
        return !a.flat && b.flat;
    });

    const LuaValue settings = settingsArgument; // a private copy
    readSpectrogramSettings(settings);
    readModelSettings(settings);
    readCalibrationSettings(settings);
    // Has to follow the model and calibration readers: it sizes its defaults by the model's last
    // layer and checks the calibration axes too.
    readAxisTransformations(settings);
    readLoudnessSettings(settings);
    readTrimSettings(settings);

    outputName = name;
    // Batches divide the work list: fewer than one sound per batch cannot be handed over.
    if (!(batch >= 1.0))
        refuse("batch size must be at least 1");
    // The negated test above also refuses NaN. The cap is applied while the value is still a
    // double, because converting something like 1e300 to an integer is undefined. Fractions are
    // cut: 2.9 gives 2.
    batchSize = saturatedInt32(static_cast<int64_t>(std::min(batch, 2147483647.0)));
}

void cSampleDomainAnalyzer::readSpectrogramSettings(const LuaValue& settings)
{
    nFFTBuckets = toInt32(settings["nFFTBuckets"]);
    fftCropLength = toInt32(settings["fftCropLength"]);
    const LuaValue& hop = settings["fftHopSize"];
    // The hop is either one number or a table. A table with a single entry counts as one plain
    // hop, not as the start of a pair.
    if (hop.type() == LUA_TTABLE)
        hops = intList(hop);
    else
        hops = {toInt32(hop)};
    multipleHops = hops.size() > 1;
    if (const LuaValue& v = settings["weightToHumanHearingFactor"]; v.type() != LUA_TNIL)
        weightToHumanHearingFactor = static_cast<float>(v.asNumber());
    // Like the axes' numbers: one that is no float would make every spectrogram, and so every sound's place, NaN.
    if (!std::isfinite(weightToHumanHearingFactor))
        refuse("\"weightToHumanHearingFactor\" must be a finite number");
    if (const LuaValue& v = settings["usePlainNormalization"]; v.type() != LUA_TNIL)
        usePlainNormalization = v.asBoolean();
    if (const LuaValue& v = settings["useLaplacianPyramid"]; v.type() != LUA_TNIL)
        useLaplacianPyramid = v.asBoolean();
    // The weights are required only when the flag is on.
    if (useLaplacianPyramid)
        laplacianWeights = floatList(settings["laplacianWeights"]);
    // The band record is sized by the bucket count and the slice count divides by the hop.
    if (nFFTBuckets < 1)
        refuse("\"nFFTBuckets\" must be at least 1, got " + std::to_string(nFFTBuckets));
    deriveSizes();
}

// Uses hops, multipleHops, nFFTBuckets and fftCropLength, so it runs after they are read and the
// bucket count is known to be positive. The arithmetic is 64-bit and is narrowed only after the
// limits are checked.
void cSampleDomainAnalyzer::deriveSizes()
{
    if (hops.empty())
        refuse("\"fftHopSize\" gives no hop");
    int64_t slices = 0;
    int64_t crop = fftCropLength;
    if (!multipleHops)
    {
        if (hops[0] < 1)
            refuse("\"fftHopSize\" must be at least 1, got " + std::to_string(hops[0]));
        // The division drops the remainder: a crop of 4100 with hop 512 gives 8 slices. A crop
        // shorter than the hop gives 0 and is refused below.
        slices = fftCropLength / hops[0];
    }
    else
    {
        int64_t covered = 0;
        // The list holds pairs of slice count and hop. {10, 128, 5, 256} gives 15 slices and
        // covers 1280 + 1280 = 2560 samples; an unpaired last entry is ignored.
        for (size_t i = 0; i + 1 < hops.size(); i += 2)
        {
            if (hops[i] < 0)
                refuse("\"fftHopSize\" counts must not be negative, got " + std::to_string(hops[i]));
            if (hops[i + 1] < 1)
                refuse("\"fftHopSize\" hops must be at least 1, got " + std::to_string(hops[i + 1]));
            slices += hops[i];
            covered += int64_t{hops[i]} * hops[i + 1];
        }
        // Replaces the crop length from the settings: the covered length less the first hop, 2560
        // - 128 = 2432 in the example above.
        crop = covered - hops[1];
    }
    // With at least one bucket the slice count cannot exceed this product, so the one size limit
    // bounds both.
    const int64_t size = slices * nFFTBuckets;
    // Every sound holds one spectrogram, and the map model takes no more inputs than this.
    if (slices < 1 || size > cNetworkModel::kMaxInputSize || crop > std::numeric_limits<int32_t>::max())
        refuse("the spectrogram settings give " + std::to_string(slices) + " time slices of " +
               std::to_string(nFFTBuckets) + " bands");
    sliceCount = static_cast<int32_t>(slices);
    spectrogramSize = static_cast<int32_t>(size);
    fftCropLength = static_cast<int32_t>(crop);
}

// Both names are required. A blob that does not load is only recorded in mapModelLoaded, so
// construction continues, and the drum model is only named here.
void cSampleDomainAnalyzer::readModelSettings(const LuaValue& settings)
{
    tsneWeightsFilename = settings["tsneWeightsFilename"].asString();
    drumWeightsFilename = settings["drumWeightsFilename"].asString();
    std::vector<uint8_t> blob;
    getTamberGlobals()->getRawResource("app", tsneWeightsFilename.c_str(), true, blob, false);
    // Whether the model is usable is judged when a run that places sounds on the map starts.
    mapModelLoaded = mapModel.load(blob.data(), blob.size());
}

void cSampleDomainAnalyzer::readCalibrationSettings(const LuaValue& settings)
{
    if (const LuaValue& v = settings["recalculateCalibrationSettings"]; v.type() != LUA_TNIL)
        recalculateCalibrationSettings = v.asBoolean();
    // A value that is not a table is ignored without an error. The indices are checked later, in
    // checkAxesAgainstModel, once the axis count is known.
    if (const LuaValue& v = settings["calibrateBasedOnAxes"]; v.type() == LUA_TTABLE)
        calibrationAxes = intList(v);
}

// Reads the optional per-axis lists, prepares the rotation and fills empty lists with neutral
// values before checking them against the model.
void cSampleDomainAnalyzer::readAxisTransformations(const LuaValue& settings)
{
    if (const LuaValue& axes = settings["axisTransformations"]; axes.type() != LUA_TNIL)
    {
        axes.asTable();
        if (const LuaValue& v = axes["shiftCoordinatesBy"]; v.type() != LUA_TNIL)
            shiftPerAxis = floatList(v);
        if (const LuaValue& v = axes["scaleCoordinatesBy"]; v.type() != LUA_TNIL)
            scalePerAxis = floatList(v);
        if (const LuaValue& v = axes["logCapFactor"]; v.type() != LUA_TNIL)
            logCapPerAxis = floatList(v);
        if (const LuaValue& v = axes["flipAxisIdx"]; v.type() != LUA_TNIL)
            flipAxes = intList(v);
        if (const LuaValue& v = axes["rotateAxisIdx"]; v.type() != LUA_TNIL)
            rotationAxes = intList(v);
        // Given in degrees, so 90 becomes about 1.5708. Unlike the lists above it has no nil
        // check: once the table is present, the angle must be too.
        rotationAngle = static_cast<float>(axes["rotationAngle"].asNumber()) * kDegreesToRadians;
    }
    // Any number of rotation axes other than two switches the rotation off rather than being
    // refused.
    rotationOn = rotationAxes.size() == 2 && rotationAngle != 0.0f;
    // Computed even when the rotation is off; an angle of 0 then gives the identity.
    const float c = std::cos(rotationAngle);
    const float s = std::sin(rotationAngle);
    rotationMatrix[0] = c;
    rotationMatrix[1] = -s;
    rotationMatrix[2] = s;
    rotationMatrix[3] = c;

    const auto& layers = mapModel.getLayers();
    if (layers.empty())
        return; // no axis count to size the defaults by
    const size_t axisCount = static_cast<size_t>(std::max(layers.back().outputs, 0));
    // Only an empty list takes defaults, whether its key is missing or its table has no entries. A
    // list that is too short is not padded but refused by the check below.
    if (shiftPerAxis.empty())
        shiftPerAxis.assign(axisCount, 0.0f);
    if (scalePerAxis.empty())
        scalePerAxis.assign(axisCount, 1.0f);
    if (logCapPerAxis.empty())
        logCapPerAxis.assign(axisCount, 1.0f);
    checkAxesAgainstModel();
}

// Needs a model with at least one layer, since it takes the axis count from the last one; the
// caller returns early otherwise.
void cSampleDomainAnalyzer::checkAxesAgainstModel() const
{
    const int32_t axisCount = mapModel.getLayers().back().outputs;
    auto checkList = [&](const std::vector<float>& list, const char* key) {
        // Longer lists pass; only missing values are refused. Widening to a signed type keeps the
        // comparison from turning a negative axis count into a huge unsigned one.
        if (static_cast<int64_t>(list.size()) < axisCount)
            refuse(std::string("\"") + key + "\" holds " + std::to_string(list.size()) +
                   " values for a map of " + std::to_string(axisCount) + " axes");
    };
    auto checkAxes = [&](const std::vector<int32_t>& list, const char* key) {
        // Axis indices count from 0, so a map of 2 axes accepts 0 and 1. An empty list passes.
        for (int32_t axis : list)
            if (axis < 0 || axis >= axisCount)
                refuse(std::string("\"") + key + "\" names axis " + std::to_string(axis) + " of a map of " +
                       std::to_string(axisCount) + " axes");
    };
    checkList(shiftPerAxis, "shiftCoordinatesBy");
    checkList(scalePerAxis, "scaleCoordinatesBy");
    checkList(logCapPerAxis, "logCapFactor");
    // Every sound's coordinates pass through these values: one that cannot map a number to a number would put
    // every sound at infinity or NaN on that axis.
    auto checkValues = [&](const std::vector<float>& list, const char* key, bool (*usable)(float), const char* rule) {
        // Checks surplus entries as well. The message counts from 1 as Lua does, so the first
        // entry is reported as value 1.
        for (size_t k = 0; k < list.size(); ++k)
            if (!usable(list[k]))
                refuse(std::string("\"") + key + "\" value " + std::to_string(k + 1) + " must be " + rule);
    };
    checkValues(shiftPerAxis, "shiftCoordinatesBy", [](float v) { return std::isfinite(v); }, "a finite number");
    checkValues(scalePerAxis, "scaleCoordinatesBy", [](float v) { return std::isfinite(v) && v != 0.0f; },
                "a finite number other than 0");
    checkValues(logCapPerAxis, "logCapFactor", [](float v) { return std::isfinite(v) && v > 0.0f; },
                "a finite number above 0");
    if (!std::isfinite(rotationAngle))
        refuse("\"rotationAngle\" must be a finite number");
    checkAxes(rotationAxes, "rotateAxisIdx");
    checkAxes(flipAxes, "flipAxisIdx");
    checkAxes(calibrationAxes, "calibrateBasedOnAxes");
}

// The factor applies only to a value found in the store; the fallback is returned as it is, so a
// caller has to pass it already in the target unit. With factor 0.001 a stored 50 gives 0.05, and
// the matching fallback is 0.05, not 50.
float cSampleDomainAnalyzer::storeSetting(const std::string& name, float factor, float fallback) const
{
    const int id = store->find(name.c_str());
    return id >= 0 ? factor * store->getFloat(id) : fallback;
}

// Keeps the names of store floats, not their values. Without the table, or for an entry that is no
// string, the name stays empty.
void cSampleDomainAnalyzer::readLoudnessSettings(const LuaValue& settings)
{
    if (const LuaValue& v = settings["loudnessSettings"]; v.type() == LUA_TTABLE)
    {
        readOptionalName(v, "timeWindowParamName", timeWindowParamName);
        readOptionalName(v, "highBoostParamName", highBoostParamName);
    }
}

// Follows the same rule as the loudness names: each entry is optional by itself, and a missing one
// does not affect the others.
void cSampleDomainAnalyzer::readTrimSettings(const LuaValue& settings)
{
    if (const LuaValue& v = settings["trimSettings"]; v.type() == LUA_TTABLE)
    {
        readOptionalName(v, "envThresName", envThresName);
        readOptionalName(v, "peakThresName", peakThresName);
        readOptionalName(v, "silenceLengthName", silenceLengthName);
    }
}
