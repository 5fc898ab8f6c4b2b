/*
 * Writes 60 generated WAV hits and a small map model into a fixture's domain folders, then times
 * the sample analyser reading and analysing them one after another. The default domain roots point
 * at the fixture and the files are in place before the analyser is built. The helpers that work on
 * each sound (fingerprint analyser, band storage, drum estimator) are built once ahead of the
 * loop, so their construction is not timed. The globals and roots are reset only after the
 * analyser is destroyed.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "platform/dsp/SpectralFingerprint.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "tamber/samples/DrumFactorEstimator.h"
#include "tamber/samples/SampleDomainAnalyzer.h"
#include "utilities/Unicode.h"

// The whole per-sound analysis of the sample map (file facts, header check,
// decoding, resampling, loudness, drum features, druminess, spectrogram) in
// cost per minute of audio: one iteration analyses 60 one-second sounds of
// the rate given as argument, one at a time, as a run does.

namespace
{

using LuaBind::LuaValue;
using LuaBind::LuaValueMap;

// Model text handed straight to the drum estimator, not read from a file. The values use
// hexadecimal floating notation, which states a binary value exactly: 0x1p-1 is 0.5 and -0x1p+1 is
// -2.
const char* const kDrumModel = "2\n5\n2\nsoftmax\n"
                               "0x0p+0\n0x1p-1\n0x0p+0\n-0x1p+1\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x1p-2\n"
                               "0x0p+0\n0x1p-3\n";

class cNoProgress : public Model::iProgress
{
public:
    void setProgress(int64_t, int64_t, const std::string&, int32_t, int32_t, const std::string&, float) override {}
};

/** A map model blob: 513 inputs, one identity layer of 2 outputs. */
std::string mapBlob()
{
    std::string out;
    // Emits the low byte first whatever the byte order of the host, so 513 (0x201) becomes the
    // bytes 01 02 00 00.
    auto word = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    };
    word(513);
    word(1);
    word(2);
    word(0);
    // 513 * 2 + 2 gives 1028 zero words; with the four header words the blob is 4128 bytes long.
    for (int i = 0; i < 513 * 2 + 2; ++i)
        word(0);
    return out;
}

/** One second of a decaying noise hit after 20 ms of silence, as a mono 16-bit WAV file. */
std::string hitFile(int rate, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // The decay time runs from 0.03 s to 0.12 s with the last digit of the seed, so 60 seeds share
    // ten decay lengths but draw different noise.
    const double tau = 0.03 + 0.01 * (seed % 10);
    std::vector<int16_t> values(static_cast<size_t>(rate), 0);
    // rate / 50 samples are 20 ms, 882 at 44100 Hz, and those before stay zero. The peak is 0.8 *
    // 32767, about 26214, so the cast to int16_t cannot overflow.
    for (int t = rate / 50; t < rate; ++t)
        values[static_cast<size_t>(t)] =
            static_cast<int16_t>(std::lround(0.8 * std::exp(-(t - rate / 50) / (tau * rate)) * uniform(random) * 32767.0));
    std::string out;
    auto put = [&out](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto dataSize = static_cast<uint32_t>(values.size() * 2);
    out += "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of
    // data chunk header, then the samples. One second at 44100 Hz has 88200 data bytes, so 88236
    // is written.
    put(36 + dataSize, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2); // PCM
    put(1, 2); // mono
    put(static_cast<uint32_t>(rate), 4);
    put(static_cast<uint32_t>(rate) * 2, 4);
    put(2, 2);
    put(16, 2);
    out += "data";
    put(dataSize, 4);
    for (int16_t v : values)
        put(static_cast<uint16_t>(v), 2);
    return out;
}

void BM_SampleAnalysisPerMinute(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    cDomainRootsFixture f;
    setDefaultDomainRoots(f.roots);
    resetTamberGlobals();
    // File names are appended to the result as it is, so the path has to end in a separator.
    auto folderOf = [&](const char* domain) {
        return wStringToUtf8(createIOResourceInstance(f.roots)->getResourcePath(domain, ""));
    };
    std::filesystem::create_directories(folderOf("app"));
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the analyser can look for it.
    std::ofstream(folderOf("app") + "map.bin", std::ios::binary) << mapBlob();
    std::filesystem::create_directories(folderOf("sound"));
    for (unsigned i = 0; i < 60; ++i)
        std::ofstream(folderOf("sound") + "hit" + std::to_string(i) + ".wav", std::ios::binary) << hitFile(rate, i);
    {
        LuaValueMap settings;
        settings[LuaValue("nFFTBuckets")] = 32;
        settings[LuaValue("fftCropLength")] = 4096;
        settings[LuaValue("fftHopSize")] = 256;
        settings[LuaValue("weightToHumanHearingFactor")] = 0.5;
        settings[LuaValue("tsneWeightsFilename")] = "map.bin";
        settings[LuaValue("drumWeightsFilename")] = "drum.txt";
        LuaValueMap domains;
        domains[LuaValue(1)] = "sound";
        cNoProgress progress;
        cSampleDomainAnalyzer analyzer({"runTsne", LuaValueMap{}, domains, LuaValue(), settings, "out", 10}, progress,
                                       Model::createStore(100));
        cSpectralFingerprintAnalyzer fingerprints;
        cSampleDomainAnalyzer::cBandStorage storage(analyzer.getBucketCount());
        cSpectralBands bands;
        storage.attach(bands);
        cDrumFactorEstimator estimator(kDrumModel);
        cSampleDomainAnalyzer::cWorkList& work = analyzer.getWorkList();
        float total = 0.0f;
        for (auto _ : state)
        {
            for (const auto& item : work.items)
            {
                // Neither call below is told which sound to use; they work on the record set here,
                // so it has to be replaced before each sound.
                work.current = std::make_unique<cSampleDomainAnalyzer::cSampleRecord>(item,
                                                                                     analyzer.getSpectrogramSize());
                // A sound that fails either test is skipped and adds nothing to the total.
                if (analyzer.readSampleInfo() && work.current->unsupported.empty())
                {
                    analyzer.analyzeSample(fingerprints, bands, estimator);
                    total += work.current->centroid;
                }
            }
        }
        benchmark::DoNotOptimize(total);
        // The measured time stands for a minute of audio only if this reads 60, one item for each
        // file written above.
        state.counters["sounds"] = static_cast<double>(work.items.size());
    }
    // The inner scope has ended, so the analyser and its store are gone before the state they were
    // built on is reset.
    resetTamberGlobals();
    resetDefaultDomainRoots();
}
BENCHMARK(BM_SampleAnalysisPerMinute)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

} // namespace
