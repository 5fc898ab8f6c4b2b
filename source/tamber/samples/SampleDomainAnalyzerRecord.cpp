// One sound of the work list into its record: file facts and header check,
// category from the file name, and the analysis of a supported sound.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dsp/SpectralFingerprint.h"
#include "tamber/audiosample/TamberAudioSample.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/samples/DrumFactorEstimator.h"
#include "tamber/samples/DrumFactorFeatures.h"
#include "tamber/samples/OBACReader.h"
#include "tamber/samples/SampleDomainAnalyzer.h"
#include "tamber/samples/TamberSampleData.h"
#include "tamber/samples/TransientAnalysis.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
constexpr int32_t kAnalysisRate = 44100;

// How loud the ear hears each frequency, entry i at i x 20000 / 39 Hz.
constexpr float kHearingWeights[40] = {
    -0.0182f, 0.45f,  0.619f, 0.462f, 0.72f,  0.86f,  0.991f, 0.934f, 0.852f, 0.683f,
    0.547f,   0.438f, 0.351f, 0.281f, 0.225f, 0.181f, 0.154f, 0.141f, 0.134f, 0.129f,
    0.128f,   0.133f, 0.138f, 0.144f, 0.15f,  0.156f, 0.16f,  0.164f, 0.163f, 0.16f,
    0.15f,    0.136f, 0.118f, 0.096f, 0.073f, 0.0515f, 0.034f, 0.019f, 0.008f, 0.001f};

/** True when name ends in ".obac", ASCII case ignored. */
bool isObacName(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && stricmpAscii(name.c_str() + dot, ".obac") == 0;
}

/** Seconds since 1970 of the file's last write; a file-system error throws with its category and number. */
int64_t lastWriteSeconds(const std::string& utf8Path)
{
    std::error_code error;
    const auto time = std::filesystem::last_write_time(std::filesystem::u8path(utf8Path), error);
    if (error)
        TRACED_THROW(std::runtime_error(std::string("last_write_time failed: ") + error.category().name() + ":" +
                                        std::to_string(error.value())));
    // The file clock's epoch is not 1970 here: carry the time across by the two clocks' present difference.
    const auto system = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            time - std::filesystem::file_time_type::clock::now());
    return std::chrono::floor<std::chrono::seconds>(system.time_since_epoch()).count();
}

int32_t toInt32(uint32_t value)
{
    return value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(value);
}

using cSampleRecord = cSampleDomainAnalyzer::cSampleRecord;

/** The channel data a sound of two or more channels keeps for loudness and peak: channel after channel. */
struct cChannelData
{
    std::vector<float> values;
    int32_t count = 0;
    int32_t frames = 0;
    float peakAsDecoded = 0.0f; ///< the file's level before the decoded values were clamped
};

/** The channels loudness and peak are measured on, with their frame count and rate. */
struct cLevelChannels
{
    std::vector<const float*> channels;
    int32_t frames = 0;
    float rate = 0.0f;
};

/** What the slices of the spectrogram follow: the band count, crop length and hop list of the run. */
struct cSliceSettings
{
    int32_t bands;
    int32_t cropLength;
    const std::vector<int32_t>& hops;
    bool multipleHops;
};

/** The centroids of the slices: their sum, and how many of them were above 0. */
struct cCentroids
{
    double sum = 0.0;
    int32_t count = 0;
};

/** Why the header check leaves out a sound of these facts: "SampleRate", "NumChannels", "Length", or "" for none. */
const char* headerRefusal(int32_t length, int32_t channels, int32_t rate)
{
    if (rate <= 0)
        return "SampleRate";
    if (channels != 1 && channels != 2)
        return "NumChannels";
    if (length < 1 || int64_t{length} > int64_t{30} * rate)
        return "Length";
    return "";
}

/** The header of a WAV or AIFF file from its first bytes when those show it and it leaves the sound out: a
    recording of minutes or hours is not read whole only to be left out. nullopt when only the whole file tells
    (short files, other formats, large chunks before the samples, refusals) or the sound may be analysed. */
std::optional<Vantor::cAudioSampleInfo> refusedByItsFirstBytes(const pTamberGlobals& globals, const char* domain,
                                                                const char* path, bool flat)
{
    try
    {
        const pResourceInputStream stream = globals->openResource(domain, path, flat);
        const std::optional<Vantor::cAudioSampleInfo> info = stream ? probeLongFileHeader(*stream) : std::nullopt;
        if (!info ||
            *headerRefusal(toInt32(info->fNumFrames), toInt32(info->fNumChannels), toInt32(info->fSampleRate)) == 0)
            return std::nullopt;
        return info;
    }
    catch (const std::exception&)
    {
        // The whole file is read and checked as any other.
        return std::nullopt;
    }
}

/** Decodes the record's sound into its mono samples, keeping the channels of a sound of two or more. */
void decodeSound(cSampleRecord& record, cChannelData& kept)
{
    const int32_t C = record.nChannels;
    pTamberGlobals globals = getTamberGlobals();
    if (!isObacName(record.normalizedPath))
    {
        std::vector<uint8_t> bytes;
        globals->getRawResource(record.domain == "sound" ? "sound" : "raw", record.normalizedPath.c_str(),
                                record.flat, bytes, false);
        if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            TRACED_THROW(std::runtime_error("file too large to analyse"));
        Vantor::cAudioSample sample(static_cast<int>(bytes.size()), bytes.data());
        bytes = {};
        kept.peakAsDecoded = sample.fPeakAsDecoded;
        record.samples = sample.getMonoData();
        if (C >= 2 && sample.fNumChannels >= 2)
        {
            kept.count = sample.fNumChannels;
            kept.frames = sample.fNumFrames;
            kept.values = std::move(sample.fData);
        }
        return;
    }
    pResourceInputStream stream = globals->openResource(record.domain.c_str(), record.path.c_str(), record.flat);
    if (!stream)
        TRACED_THROW(std::runtime_error("cannot open " + record.path));
    cOBACReader reader(stream, nullptr);
    record.samples = reader.decodeAll(true);
    if (C >= 2)
    {
        kept.values = reader.decodeAll(false);
        kept.count = 2;
        kept.frames = static_cast<int32_t>(kept.values.size() / 2);
    }
}

/** Resamples the mono samples from the file's rate to the analysis rate (the kept channels stay as they are). */
void resampleToAnalysisRate(cSampleRecord& record)
{
    const int32_t R = record.sampleRate;
    if (R == kAnalysisRate)
        return;
    const double q = static_cast<double>(R) / kAnalysisRate;
    const double n = std::floor(static_cast<double>(record.samples.size()) / q);
    record.samples = Vantor::resampleLagrange(record.samples.data(), static_cast<int32_t>(record.samples.size()), q,
                                              static_cast<int32_t>(std::min(n, 2147483647.0)));
}

/** The kept channels at the file's rate, or the mono samples at the analysis rate. */
cLevelChannels levelChannels(const cSampleRecord& record, const cChannelData& kept)
{
    cLevelChannels level;
    if (kept.count >= 2)
    {
        for (int32_t c = 0; c < kept.count; ++c)
            level.channels.push_back(kept.values.data() + static_cast<size_t>(c) * static_cast<size_t>(kept.frames));
        level.frames = kept.frames;
        level.rate = static_cast<float>(record.sampleRate);
    }
    else
    {
        level.channels.push_back(record.samples.data());
        level.frames = static_cast<int32_t>(record.samples.size());
        level.rate = static_cast<float>(kAnalysisRate);
    }
    return level;
}

/** Loudness and peak over the level channels, then the drum features of the mono samples and the druminess. */
void measureSound(cSampleRecord& record, const cLevelChannels& level, float peakAsDecoded, float timeWindow,
                  float highBoost, cDrumFactorEstimator& estimator, cDrumFactorFeatures& features)
{
    record.loudness = computeKWeightedLoudness(level.channels.data(), static_cast<int32_t>(level.channels.size()),
                                               level.frames, level.rate, timeWindow, highBoost);
    float peak = 0.0f;
    for (const float* channel : level.channels)
        for (int32_t i = 0; i < level.frames; ++i)
            peak = std::max(peak, std::fabs(channel[i]));
    // The decoded values are clamped to -16..16: a file beyond that reports the level it holds.
    record.peak = std::max(peak, peakAsDecoded);
    computeDrumFactorFeatures(features, estimator, record.samples.data(), static_cast<int32_t>(record.samples.size()),
                              static_cast<float>(kAnalysisRate));
    estimator.estimate(&features, 1, false, &record.druminess, nullptr);
    record.offset = saturatedInt32(static_cast<int64_t>(static_cast<float>(record.sampleRate) * features.transientTime));
    record.lateTransient = features.lateTransient;
}

/**
 * Fills the spectrogram with slices of W samples from the transient on, one band record each, stepping by the
 * hops; the slice that fills the spectrogram adds no centroid.
 */
cCentroids fillSpectrogram(cSampleRecord& record, float transientTime, const cSliceSettings& settings,
                           cSpectralFingerprintAnalyzer& analyzer, cSpectralBands& bands)
{
    const int32_t B = settings.bands;
    const int32_t Z = static_cast<int32_t>(record.spectrogram.size());
    analyzer.prepare(1, static_cast<float>(kAnalysisRate));
    const int32_t D = analyzer.getDecimationFactor();
    const int32_t W = cSpectralFingerprintAnalyzer::kFrame * D;
    const int64_t p0 = static_cast<int64_t>(transientTime * static_cast<float>(kAnalysisRate));
    const int64_t end = W + p0 + settings.cropLength;
    record.samples.insert(record.samples.end(), static_cast<size_t>(W), 0.0f);
    const std::vector<float> zeros(static_cast<size_t>(W), 0.0f);
    const int64_t length = static_cast<int64_t>(record.samples.size());

    std::vector<int32_t> h = settings.hops;
    if (settings.multipleHops)
        h[0] -= 1;
    size_t k = 0;
    int32_t q = 0;
    cCentroids centroids;
    for (int64_t p = p0; p < end;)
    {
        analyzer.reset(static_cast<uint32_t>(p));
        int64_t r = p - int64_t{384} * D;
        r -= ((r % 2) + 2) % 2; // down to an even number, also below 0
        int64_t n = W;
        if (r < 0)
        {
            analyzer.push(zeros.data(), nullptr, static_cast<int32_t>(std::min<int64_t>(-r, W)));
            n += r;
            r = 0;
        }
        int64_t m = std::min(length - r, n);
        m -= ((m % 2) + 2) % 2;
        if (m < 1)
            break;
        analyzer.push(record.samples.data() + r, nullptr, static_cast<int32_t>(m));
        if (n - m > 0)
            analyzer.push(zeros.data(), nullptr, static_cast<int32_t>(n - m));
        analyzer.analyzeBands(bands);
        if (q + B > Z || bands.count != B || bands.values == nullptr)
            break;
        std::copy(bands.values, bands.values + B, record.spectrogram.begin() + q);
        q += B;
        if (q >= Z)
            break;
        int64_t step = h[0];
        if (settings.multipleHops)
        {
            if (k + 1 >= h.size())
                break;
            step = h[k + 1];
            if (--h[k] == 0)
                k += 2;
        }
        const float c = bands.centroid();
        centroids.sum += c;
        if (c > 0.0f)
            ++centroids.count;
        p += step;
    }
    return centroids;
}

/** Scales each band of every slice by the ear's sensitivity at its frequency, weighted by factor (gains at least 0). */
void weightByHearing(std::vector<float>& spectrogram, int32_t B, float factor)
{
    const int32_t slices = static_cast<int32_t>(spectrogram.size()) / B;
    if (factor == 0.0f || slices < 1)
        return;
    for (int32_t b = 0; b < B; ++b)
    {
        const double f = 10.7666015625 * std::exp(((b + 0.5) / B) * 6.931472);
        double w = 0.0;
        if (f >= 20.0 && f < 20000.0)
        {
            const double x = f / 20000.0 * 39.0;
            const int i = static_cast<int>(x);
            w = kHearingWeights[i] + (kHearingWeights[i + 1] - kHearingWeights[i]) * (x - i);
        }
        // Beyond a factor of 1 the blend overshoots the curve: a band the ear hears little would get a gain below
        // 0, a negative energy whose square root the map takes as NaN. Such a band is weighted out instead.
        const float gain = static_cast<float>(std::max(0.0, factor * (w - 1.0) + 1.0));
        for (int32_t s = 0; s < slices; ++s)
            spectrogram[static_cast<size_t>(s) * B + b] *= gain;
    }
}

/** Normalises by the largest value (gain at most 3.16), or by the sum. */
void normalise(std::vector<float>& values, bool bySum)
{
    if (!bySum)
    {
        float largest = 0.0f;
        for (float v : values)
            largest = std::max(largest, v);
        if (largest != 0.0f)
        {
            const float g = 1.0f / largest;
            if (g != 1.0f)
                for (float& v : values)
                    v *= std::min(g, 3.16f);
        }
        return;
    }
    float sum = 0.0f;
    for (float v : values)
        sum += v;
    const float g = sum != 0.0f ? 1.0f / sum : 1.0f;
    for (float& v : values)
        v *= g;
}
} // namespace

cSampleDomainAnalyzer::cBandStorage::cBandStorage(int32_t count)
    : values(static_cast<size_t>(std::max(count, 0)), 0.0f), widths(values.size(), 0.0)
{
    const double r = std::exp(std::log(512.0) / static_cast<double>(count));
    double sum = 0.0;
    for (size_t k = 0; k < widths.size(); ++k)
        sum += std::pow(r, static_cast<double>(k));
    for (size_t k = 0; k < widths.size(); ++k)
        widths[k] = 511.0 * std::pow(r, static_cast<double>(k)) / sum;
}

void cSampleDomainAnalyzer::cBandStorage::attach(cSpectralBands& bands)
{
    bands.values = values.data();
    bands.widths = widths.data();
    bands.count = static_cast<int32_t>(values.size());
}

cSampleDomainAnalyzer::cSampleRecord& cSampleDomainAnalyzer::currentRecord()
{
    if (!workList.current)
        TRACED_THROW(std::logic_error("cSampleDomainAnalyzer: no current sound"));
    return *workList.current;
}

bool cSampleDomainAnalyzer::readSampleInfo()
{
    cSampleRecord& record = currentRecord();
    const char* domain = record.domain.c_str();
    const char* path = record.path.c_str();
    const bool flat = record.flat;
    pTamberGlobals globals = getTamberGlobals();
    if (!globals->resourceExists(domain, path, flat))
        return false;
    const bool obac = isObacName(record.filename);

    std::vector<uint8_t> bytes;
    std::optional<Vantor::cAudioSampleInfo> refused;
    try
    {
        const std::string fullPath = globals->getFullPath(domain, path, flat);
        if (gTraceFlag)
            trace("cSampleDomainAnalyzer: analyzing: %s", fullPath.c_str());
        record.normalizedPath = record.domain == "sound" ? record.filename : fullPath;
        record.fileModifiedTime = lastWriteSeconds(fullPath);
        record.fileAddedTime = static_cast<int64_t>(std::time(nullptr));
        // Size and hash come from the file without holding it whole; a file the decoders cannot take (their
        // sizes are 32-bit) is refused before its bytes are read.
        const int64_t size = globals->getResourceSize("raw", fullPath.c_str(), false);
        if (size < 0 || size > std::numeric_limits<int32_t>::max())
            TRACED_THROW(std::runtime_error("file too large to analyse: " + std::to_string(size) + " bytes"));
        record.fileSize = static_cast<uint64_t>(size);
        record.fileHash = globals->getResourceHash(domain, path, flat);
        record.offset = 0;
        if (!obac)
            refused = refusedByItsFirstBytes(globals, domain, path, flat);
        if (!obac && !refused)
            globals->getRawResource(domain, path, flat, bytes, false);
    }
    catch (const std::exception& e)
    {
        if (gTraceFlag)
            trace("Warning: %s : %s", e.what(), path);
        return false;
    }

    try
    {
        if (obac)
        {
            pResourceInputStream stream = globals->openResource(domain, path, flat);
            if (!stream)
                TRACED_THROW(std::runtime_error(std::string("cannot open ") + path));
            cOBACReader reader(stream, nullptr);
            record.length = reader.getFrameCount();
            record.nChannels = reader.isMono() ? 1 : 2;
            const float rate = reader.getSampleRate();
            record.sampleRate = std::isfinite(rate) ? saturatedInt32(static_cast<int64_t>(rate)) : 0;
            if (record.sampleRate != kAnalysisRate)
            {
                record.unsupported = "SampleRate";
                return true;
            }
        }
        else
        {
            const Vantor::cAudioSampleInfo info =
                refused ? *refused : Vantor::cAudioSampleInfo(static_cast<int>(bytes.size()), bytes.data());
            record.length = toInt32(info.fNumFrames);
            record.nChannels = toInt32(info.fNumChannels);
            record.sampleRate = toInt32(info.fSampleRate);
            const size_t dot = record.filename.rfind('.');
            if (dot != std::string::npos)
                record.format = toLowerAscii(record.filename.substr(dot + 1));
            if (const char* refusal = headerRefusal(record.length, record.nChannels, record.sampleRate); *refusal)
                record.unsupported = refusal;
            if (!record.unsupported.empty())
                return true;
        }
    }
    catch (const std::exception& e)
    {
        if (gTraceFlag)
            trace("Warning: %s : %s", e.what(), path);
        record.unsupported = "SampleHeaderException";
        return true;
    }
    parseFilenameTags();
    record.lengthMs = static_cast<float>(static_cast<double>(record.length) * 1000.0 / record.sampleRate);
    return true;
}

void cSampleDomainAnalyzer::parseFilenameTags()
{
    cSampleRecord& record = currentRecord();
    const bool tagged = record.domain == "app" || record.domain == "sound";
    std::string tag;
    std::string category;
    if (tagged)
    {
        static const std::regex pattern("^___([a-zA-Z0-9]+)_([a-zA-Z0-9]+)_([a-zA-Z0-9]*)_([a-zA-Z0-9]*)_");
        std::smatch match;
        if (std::regex_search(record.filename, match, pattern))
        {
            tag = match[1].str();
            category = match[2].str();
        }
    }
    const std::vector<std::string>& names = categoryList();
    record.categoryIndex = kUnknownCategory;
    if (tagged)
    {
        const auto found = std::find(names.begin(), names.end(), category);
        if (found != names.end())
            record.categoryIndex = static_cast<int32_t>(found - names.begin());
    }
    record.category = names[static_cast<size_t>(record.categoryIndex)];
    if (tagged && gTraceFlag && (tag.empty() || record.categoryIndex == kUnknownCategory))
        trace("Warning: Missing filename tags in: %s", record.path.c_str());
}

void cSampleDomainAnalyzer::analyzeSample(cSpectralFingerprintAnalyzer& analyzer, cSpectralBands& bands,
                                          cDrumFactorEstimator& estimator)
{
    cSampleRecord& record = currentRecord();
    cChannelData kept;
    decodeSound(record, kept);
    resampleToAnalysisRate(record);
    const cLevelChannels level = levelChannels(record, kept);

    // The store's loudness settings are read for every sound.
    const float timeWindow = storeSetting(timeWindowParamName, 1.0f, 0.2f);
    const float highBoost = storeSetting(highBoostParamName, 20.0f, 4.0f);
    cDrumFactorFeatures features;
    measureSound(record, level, kept.peakAsDecoded, timeWindow, highBoost, estimator, features);

    const cSliceSettings slices{nFFTBuckets, fftCropLength, hops, multipleHops};
    const cCentroids centroids = fillSpectrogram(record, features.transientTime, slices, analyzer, bands);
    weightByHearing(record.spectrogram, nFFTBuckets, weightToHumanHearingFactor);
    normalise(record.spectrogram, usePlainNormalization);

    if (centroids.count == 0)
        TRACED_THROW(std::runtime_error("Non-valid centroid - probably digital silence"));
    record.centroid = static_cast<float>(centroids.sum / centroids.count);
}
