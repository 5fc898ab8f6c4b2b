#pragma once
// The analyser's test fixture: a temporary domain tree with a map model and a
// drum model in "app", helpers that build the procedure's Lua arguments and
// settings tables, model blobs, WAV files and drum-like hits, and the analysis
// of one sound with the helpers a run creates once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "AnalysisModelFiles.h"
#include "OBACTestFiles.h"
#include "platform/dsp/SpectralFingerprint.h"
#include "tamber/samples/DrumFactorEstimator.h"
#include "tamber/samples/SampleDomainAnalyzer.h"
#include "tamber/samples/TransientAnalysis.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

namespace
{
class cNoProgress : public Model::iProgress
{
public:
    void setProgress(int64_t, int64_t, const std::string&, int32_t, int32_t, const std::string&, float) override {}
};

/** A Lua list of the values, keys 1 to n. */
inline LuaValue list(const std::vector<LuaValue>& values)
{
    LuaValueMap table;
    for (size_t i = 0; i < values.size(); ++i)
        table[LuaValue(static_cast<double>(i + 1))] = values[i];
    return LuaValue(table);
}

/** A Lua table of (key, value) pairs. */
inline LuaValue table(const std::vector<std::pair<std::string, LuaValue>>& entries)
{
    LuaValueMap out;
    for (const auto& [key, value] : entries)
        out[LuaValue(key)] = value;
    return LuaValue(out);
}

/** A settings table with every required key; extra entries are added or replace. */
inline LuaValue settings(const std::vector<std::pair<std::string, LuaValue>>& extra = {})
{
    LuaValueMap out = table({{"nFFTBuckets", 32},
                             {"fftCropLength", 4096},
                             {"fftHopSize", 256},
                             {"tsneWeightsFilename", "map.bin"},
                             {"drumWeightsFilename", "drum.txt"}})
                          .asTable();
    for (const auto& [key, value] : extra)
        out[LuaValue(key)] = value;
    return LuaValue(out);
}

using AnalysisModelFiles::kDrumModel;
using AnalysisModelFiles::layerBlob;
using AnalysisModelFiles::wavText;

/** A map model blob: 3 inputs, one identity layer of axes outputs, every weight and bias 0.25. */
inline std::string mapBlob(int32_t axes)
{
    return layerBlob(3, std::vector<float>(static_cast<size_t>(3 * axes), 0.25f),
                     std::vector<float>(static_cast<size_t>(axes), 0.25f));
}

/** A drum-like hit: silence, then decaying noise, as 16-bit values per channel (the same on every channel). */
inline std::vector<int16_t> hit(int frames, int channels, int silentFrames, int rate, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<int16_t> out;
    for (int t = 0; t < frames; ++t)
    {
        double v = 0.0;
        if (t >= silentFrames)
            v = 0.8 * std::exp(-(t - silentFrames) / (0.08 * rate)) * uniform(random);
        for (int c = 0; c < channels; ++c)
            out.push_back(static_cast<int16_t>(std::lround(v * 32767.0)));
    }
    return out;
}

inline std::string errorOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

/** The raw (unnormalised) spectrogram of slices at the given positions, as the analysis window defines them. */
inline std::vector<float> referenceSlices(const std::vector<float>& samples44k, const std::vector<int64_t>& positions,
                                          int32_t bands)
{
    cSpectralFingerprintAnalyzer analyzer;
    analyzer.prepare(1, 44100.0f);
    cSampleDomainAnalyzer::cBandStorage storage(bands);
    cSpectralBands record;
    storage.attach(record);
    std::vector<float> padded = samples44k;
    padded.insert(padded.end(), 2048, 0.0f);
    const std::vector<float> zeros(2048, 0.0f);
    std::vector<float> out;
    for (int64_t p : positions)
    {
        analyzer.reset(static_cast<uint32_t>(p));
        int64_t start = p - 768;
        if (start % 2 != 0)
            --start;
        int64_t room = 2048;
        if (start < 0)
        {
            analyzer.push(zeros.data(), nullptr, static_cast<int32_t>(-start));
            room += start;
            start = 0;
        }
        int64_t take = std::min<int64_t>(static_cast<int64_t>(padded.size()) - start, room);
        take -= take % 2;
        analyzer.push(padded.data() + start, nullptr, static_cast<int32_t>(take));
        if (room > take)
            analyzer.push(zeros.data(), nullptr, static_cast<int32_t>(room - take));
        analyzer.analyzeBands(record);
        out.insert(out.end(), storage.values.begin(), storage.values.end());
    }
    return out;
}

inline std::vector<float> toFloats(const std::vector<int16_t>& values)
{
    std::vector<float> out;
    for (int16_t v : values)
        out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
}

class SampleDomainAnalyzerTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        write("app", "map.bin", mapBlob(2));
        write("app", "drum.txt", kDrumModel);
    }

    /** The procedure's argument list: its name, then the six arguments. */
    static LuaValueList arguments(const LuaValue& domains, const LuaValue& sounds, const LuaValue& settingsTable,
                                  const LuaValue& batch = 10)
    {
        return {"runTsne", table({{"modelPrefix", "p."}}), domains, sounds, settingsTable, "out", batch};
    }

    std::unique_ptr<cSampleDomainAnalyzer> make(const LuaValueList& args)
    {
        return std::make_unique<cSampleDomainAnalyzer>(args, progress, store);
    }

    std::unique_ptr<cSampleDomainAnalyzer> make(const LuaValue& settingsTable)
    {
        return make(arguments(LuaValue(), LuaValue(), settingsTable));
    }

    /** An analyser over the sound domain whose current record is the listed item named name. */
    std::unique_ptr<cSampleDomainAnalyzer> current(const std::string& domain, const std::string& name,
                                                   const LuaValue& settingsTable = settings())
    {
        // The domain is listed so that it is scanned; the explicit item adds what its listing leaves out.
        auto analyzer = make(arguments(list({domain}), list({list({domain, name})}), settingsTable));
        cSampleDomainAnalyzer::cWorkList& work = analyzer->getWorkList();
        for (size_t i = 0; i < work.items.size(); ++i)
            if (work.items[i].path == name)
            {
                work.position = static_cast<int32_t>(i);
                work.current = std::make_unique<cSampleDomainAnalyzer::cSampleRecord>(
                    work.items[i], analyzer->getSpectrogramSize());
                return analyzer;
            }
        ADD_FAILURE() << name << " not listed";
        return analyzer;
    }

    /** Runs the header check and the analysis of the current record with run-wide helpers. */
    void analyze(cSampleDomainAnalyzer& analyzer)
    {
        ASSERT_TRUE(analyzer.readSampleInfo());
        ASSERT_EQ("", analyzer.getWorkList().current->unsupported);
        runAnalysis(analyzer);
    }

    /** The analysis of the current record with the helpers a run creates once; configure (may be empty) sets the
        estimator's trim settings first. */
    static void runAnalysis(cSampleDomainAnalyzer& analyzer,
                            const std::function<void(cDrumFactorEstimator&)>& configure = {})
    {
        cSpectralFingerprintAnalyzer fingerprints;
        cSampleDomainAnalyzer::cBandStorage storage(analyzer.getBucketCount());
        cSpectralBands bands;
        storage.attach(bands);
        cDrumFactorEstimator estimator(kDrumModel);
        if (configure)
            configure(estimator);
        analyzer.analyzeSample(fingerprints, bands, estimator);
    }

    cNoProgress progress;
    Model::pStore store = Model::createStore(100);
};
} // namespace
