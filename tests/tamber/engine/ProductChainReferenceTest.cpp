// The product chain as Brindle's "AudioBoot.lua" wires it, rendered through the audio engine and
// compared with a stored render: whatever is changed inside the chain, what users hear stays as it
// was. Five renders per rate (44.1, 48 and 96 kHz): a stereo drum loop at the benchmark's attack 0.7
// and at neutral settings, real kick and snare hits (tests/data/drumhits/) under two settings, and
// the loop while every macro moves at every host block.
//
// tests/data/productchain/reference-<rate>.f32 keeps, per 64-sample batch and channel, the sum of
// the magnitudes and one sample at a position that walks through the batch, then two whole stretches
// of each render; every value is compared within 1e-6 a sample (64e-6 for a batch's sum). The files
// are written by this test itself when TAMBER_WRITE_PRODUCT_CHAIN_REFERENCE is set, from a build
// whose output is the reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../products/BrindleProductFiles.h"
#include "../../utilities/WAVTestFiles.h"
#include "TamberAudioEngineTestSupport.h"
#include "utilities/OrboAudioFiles.h"

namespace
{

using namespace EngineTest;

using cMacros = std::vector<std::pair<const char*, float>>;
using cStereo = std::vector<std::vector<float>>;

constexpr int32_t kHostBlock = 256;
constexpr size_t kStretch = 128;
constexpr size_t kStretchesPerRender = 2;
constexpr double kSampleTolerance = 1e-6;

/** Noise in -1 … 1 from a 32-bit xorshift: the same numbers from every standard library. */
class cNoise
{
public:
    explicit cNoise(uint32_t seed) : fState(seed) {}
    double next()
    {
        fState ^= fState << 13;
        fState ^= fState >> 17;
        fState ^= fState << 5;
        return static_cast<double>(fState) / 2147483648.0 - 1.0;
    }

private:
    uint32_t fState;
};

/** A bar at 120 bpm, looped: kick on 1, 3 and the "and" of 3, snare on 2 and 4, hats on every eighth,
    the hats louder on the right, a little room noise that differs between the channels. */
cStereo makeStereoLoop(size_t length, float sampleRate)
{
    cStereo out(2, std::vector<float>(length));
    cNoise snareNoise(11), hatNoise(23), roomNoise(5);
    const double step = 0.125; // a sixteenth
    for (size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / sampleRate;
        const double inBar = std::fmod(t, 16 * step);
        const double tk = inBar < 8 * step ? std::fmod(inBar, 8 * step) : inBar < 10 * step ? inBar - 8 * step
                                                                                           : inBar - 10 * step;
        const double ts = std::fmod(t + 4 * step, 8 * step);
        const double th = std::fmod(t, 2 * step);
        const double kick = 0.6 * std::exp(-tk * 14) * std::sin(2 * M_PI * (48 * tk + 2.5 * (1 - std::exp(-tk * 30))));
        const double snare = 0.3 * std::exp(-ts * 22) * (0.5 * std::sin(2 * M_PI * 185 * ts) + snareNoise.next());
        const double hat = 0.09 * std::exp(-th * 70) * hatNoise.next();
        const double room = 0.002 * roomNoise.next();
        out[0][i] = static_cast<float>(kick + snare + 0.7 * hat + room);
        out[1][i] = static_cast<float>(0.9 * kick + snare + hat - room);
    }
    return out;
}

/** A drum hit of the fixtures (mono 16-bit WAV files of real kit pieces) as floats. */
std::vector<float> drumHit(const std::string& name)
{
    std::ifstream in(std::string(TAMBER_TEST_DATA_DIR) + "/drumhits/" + name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WAVTest::cMemoryByteReader source(bytes);
    OrboAudioFiles::WAVReader reader(&source);
    std::vector<float> values(static_cast<size_t>(reader.getLengthInFrames()));
    reader.readInterleaved(0, reader.getLengthInFrames(), values.data());
    return values;
}

/** Real kick and snare hits every 0.12 s (kick, snare, kick, kick and snare together), the snare to
    the right, as recorded at 44.1 kHz whatever the rate. */
cStereo makeRealHits(size_t length, float sampleRate)
{
    static const std::vector<float> kick = drumHit("kick.wav");
    static const std::vector<float> snare = drumHit("snare.wav");
    cStereo out(2, std::vector<float>(length, 0.0f));
    const auto spacing = static_cast<size_t>(0.12 * sampleRate);
    const auto place = [&](const std::vector<float>& hit, size_t start, float left, float right) {
        for (size_t i = 0; i < hit.size() && start + i < length; ++i)
        {
            out[0][start + i] += left * hit[i];
            out[1][start + i] += right * hit[i];
        }
    };
    for (size_t n = 0; n * spacing < length; ++n)
    {
        const size_t start = n * spacing;
        if (n % 4 != 1)
            place(kick, start, 0.95f, 0.85f);
        if (n % 4 == 1 || n % 4 == 3)
            place(snare, start, 0.55f, 0.9f);
    }
    return out;
}

/** The macros a host writes before host block k of a render where every macro moves: the amounts and
    levels as smooth curves, the modes, algorithms and switches stepping, bypass on for a moment. */
cMacros sweptMacros(size_t block, float sampleRate)
{
    const double t = static_cast<double>(block) * kHostBlock / sampleRate;
    const auto ramp = [t](double from, double to, double start, double end) {
        const double x = std::clamp((t - start) / (end - start), 0.0, 1.0);
        return static_cast<float>(from + (to - from) * x);
    };
    const float mode = t < 0.3 ? 1.0f : t < 0.6 ? 0.0f : t < 0.95 ? 0.5f : 1.0f;
    const float algo = t < 0.4 ? 0.5f : t < 0.7 ? 0.0f : t < 0.95 ? 1.0f : 0.5f;
    return {
        {"sfx_Attack", static_cast<float>(0.5 + 0.5 * std::sin(2 * M_PI * t / 0.8))},
        {"sfx_Sustain", static_cast<float>(0.5 - 0.4 * std::sin(2 * M_PI * t / 1.1))},
        {"sfx_Mode", mode},
        {"sfx_Algo", algo},
        {"sfx_KickTightness", ramp(0.0, 1.0, 0.3, 0.6)},
        {"sfx_SnareBody", ramp(1.0, 0.0, 0.6, 0.9)},
        {"sfx_BusPresence", ramp(0.2, 0.9, 0.0, 1.2)},
        {"sfx_OutLevel", static_cast<float>(0.5 + 0.2 * std::sin(2 * M_PI * t / 0.5))},
        {"sfx_Limiter", t >= 0.5 && t < 1.0 ? 1.0f : 0.0f},
        {"sfx_Bypass", t >= 1.0 && t < 1.08 ? 1.0f : 0.0f},
    };
}

enum class eSignal
{
    kLoop,
    kRealHits,
};

struct cRender
{
    const char* name;
    eSignal signal;
    double seconds;
    cMacros macros; ///< set before the chain boots
    bool swept;     ///< every macro written before every host block (sweptMacros)
};

const cRender kRenders[] = {
    {"loop, attack 0.7", eSignal::kLoop, 0.6, {{"sfx_Attack", 0.7f}}, false},
    {"loop, every macro neutral", eSignal::kLoop, 0.4, {}, false},
    {"real hits, plain kick mode and the limiter",
     eSignal::kRealHits,
     0.5,
     {{"sfx_Algo", 0.0f},
      {"sfx_Mode", 0.0f},
      {"sfx_KickTightness", 0.8f},
      {"sfx_Attack", 0.85f},
      {"sfx_Sustain", 0.3f},
      {"sfx_Limiter", 1.0f},
      {"sfx_OutLevel", 0.7f}},
     false},
    {"real hits, natural slow snare mode",
     eSignal::kRealHits,
     0.5,
     {{"sfx_Algo", 1.0f}, {"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.2f}, {"sfx_Attack", 0.3f}, {"sfx_Sustain", 0.8f}},
     false},
    {"loop, every macro swept", eSignal::kLoop, 1.2, {}, true},
};

/** Samples of a render: whole batches. */
size_t renderLength(const cRender& render, float sampleRate)
{
    return static_cast<size_t>(render.seconds * sampleRate / 64.0) * 64;
}

/** Where the two whole stretches of a render start: in the second hit or beat, and near the end. */
std::vector<size_t> stretchStarts(size_t length)
{
    return {length * 3 / 10 / 64 * 64, length * 8 / 10 / 64 * 64};
}

/** What the stored file keeps of one render: per batch and channel the sum of magnitudes and one sample,
    then the stretches (channel by channel). */
std::vector<float> summarise(const cStereo& output)
{
    std::vector<float> values;
    const size_t batches = output[0].size() / 64;
    for (size_t b = 0; b < batches; ++b)
        for (size_t c = 0; c < 2; ++c)
        {
            const float* batch = output[c].data() + b * 64;
            double magnitudes = 0.0;
            for (size_t i = 0; i < 64; ++i)
                magnitudes += std::fabs(static_cast<double>(batch[i]));
            values.push_back(static_cast<float>(magnitudes));
            values.push_back(batch[(b * 29 + c * 13) % 64]);
        }
    for (const size_t start : stretchStarts(output[0].size()))
        for (size_t c = 0; c < 2; ++c)
            values.insert(values.end(), output[c].begin() + static_cast<std::ptrdiff_t>(start),
                          output[c].begin() + static_cast<std::ptrdiff_t>(start + kStretch));
    return values;
}

/** Values stored for one render at a rate. */
size_t summaryLength(const cRender& render, float sampleRate)
{
    return renderLength(render, sampleRate) / 64 * 4 + kStretchesPerRender * 2 * kStretch;
}

std::string referencePath(float sampleRate)
{
    return std::string(TAMBER_TEST_DATA_DIR) + "/productchain/reference-" +
           std::to_string(static_cast<int>(sampleRate)) + ".f32";
}

std::vector<float> readReference(float sampleRate)
{
    std::ifstream in(referencePath(sampleRate), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty())
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

void writeReference(float sampleRate, const std::vector<float>& values)
{
    std::ofstream out(referencePath(sampleRate), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    ASSERT_TRUE(out.good()) << referencePath(sampleRate);
}

/** Where a render's values first differ from the stored ones by more than they may, and how many do. */
struct cDeviation
{
    size_t count = 0;
    std::string first;
    double largest = 0.0;
};

bool sameNonFinite(float a, float b)
{
    return std::isnan(a) ? std::isnan(b) : a == b;
}

cDeviation compare(const std::vector<float>& got, const float* stored, size_t batches)
{
    cDeviation deviation;
    for (size_t k = 0; k < got.size(); ++k)
    {
        const bool isSum = k < batches * 4 && k % 2 == 0;
        const double tolerance = isSum ? 64 * kSampleTolerance + 1e-6 * std::fabs(stored[k]) : kSampleTolerance;
        const bool finite = std::isfinite(got[k]) && std::isfinite(stored[k]);
        const double difference = finite ? std::fabs(static_cast<double>(got[k]) - stored[k]) : 0.0;
        if (finite ? difference <= tolerance : sameNonFinite(got[k], stored[k]))
            continue;
        if (deviation.count++ == 0)
        {
            std::ostringstream where;
            if (k < batches * 4)
                where << "batch " << k / 4 << ", channel " << k / 2 % 2 << (isSum ? ", sum of magnitudes" : ", sample");
            else
                where << "stretch value " << k - batches * 4;
            where << ": " << got[k] << " against " << stored[k];
            deviation.first = where.str();
        }
        deviation.largest = std::max(deviation.largest, finite ? difference : INFINITY);
    }
    return deviation;
}

class ProductChainReferenceTest : public EngineFixture, public ::testing::WithParamInterface<float>
{
protected:
    /** A new store, engine and drive list with the macros set before Brindle's chain boots. */
    void bootChain(float sampleRate, const cMacros& macros)
    {
        startOver();
        for (const char* key : {"MaShaper_Enable", "LoShaper_Enable", "HiShaper_Enable"})
            set(key, 1.0f);
        for (const auto& [name, value] : macros)
            set(name, value);
        boot(readBrindleProductFile("AudioBoot.lua").c_str());
        engine->prepare(2, 2, sampleRate, 512, false);
    }

    /** Both output channels of a render of input, played in host blocks of kHostBlock. */
    cStereo play(const cRender& render, const cStereo& input, float sampleRate)
    {
        const size_t length = input[0].size();
        bootChain(sampleRate, render.macros);
        if (!render.swept)
            return run(input, 2, kHostBlock);
        cStereo output(2);
        for (size_t start = 0, block = 0; start < length; start += kHostBlock, ++block)
        {
            for (const auto& [name, value] : sweptMacros(block, sampleRate))
                set(name, value);
            const size_t end = std::min(length, start + kHostBlock);
            cStereo part(2);
            for (size_t c = 0; c < 2; ++c)
                part[c].assign(input[c].begin() + static_cast<std::ptrdiff_t>(start),
                               input[c].begin() + static_cast<std::ptrdiff_t>(end));
            const cStereo played = run(part, 2, kHostBlock);
            for (size_t c = 0; c < 2; ++c)
                output[c].insert(output[c].end(), played[c].begin(), played[c].end());
        }
        return output;
    }
};

} // namespace

TEST_P(ProductChainReferenceTest, RendersAsTheStoredReference)
{
    const float rate = GetParam();
    std::vector<std::vector<float>> summaries;
    for (const cRender& render : kRenders)
    {
        const size_t length = renderLength(render, rate);
        const cStereo input = render.signal == eSignal::kLoop ? makeStereoLoop(length, rate) : makeRealHits(length, rate);
        const cStereo output = play(render, input, rate);
        summaries.push_back(summarise(output));
        // A render that shapes is far from its input delayed (both shapers' latency and the engine's batch),
        // so a chain that passed its input through would not match the reference either.
        if (render.macros.empty() && !render.swept)
            continue;
        const size_t latency = 2 * static_cast<size_t>(0.004f * rate + 0.5f) + 64;
        for (size_t c = 0; c < 2; ++c)
        {
            double changed = 0.0, level = 0.0;
            for (size_t i = latency; i < length; ++i)
                if (std::isfinite(input[c][i - latency]) && std::isfinite(output[c][i]))
                {
                    changed += std::fabs(static_cast<double>(output[c][i]) - input[c][i - latency]);
                    level += std::fabs(static_cast<double>(input[c][i - latency]));
                }
            EXPECT_GT(changed, 0.05 * level) << render.name << ", channel " << c;
        }
    }

    if (std::getenv("TAMBER_WRITE_PRODUCT_CHAIN_REFERENCE") != nullptr)
    {
        std::vector<float> all;
        for (const std::vector<float>& summary : summaries)
            all.insert(all.end(), summary.begin(), summary.end());
        writeReference(rate, all);
    }

    const std::vector<float> stored = readReference(rate);
    size_t expected = 0;
    for (const cRender& render : kRenders)
        expected += summaryLength(render, rate);
    ASSERT_EQ(stored.size(), expected) << referencePath(rate);
    size_t offset = 0;
    for (size_t r = 0; r < std::size(kRenders); ++r)
    {
        SCOPED_TRACE(kRenders[r].name);
        ASSERT_EQ(summaries[r].size(), summaryLength(kRenders[r], rate));
        const cDeviation deviation =
            compare(summaries[r], stored.data() + offset, renderLength(kRenders[r], rate) / 64);
        EXPECT_EQ(deviation.count, 0u) << "first at " << deviation.first << "; largest difference "
                                       << deviation.largest;
        offset += summaries[r].size();
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ProductChainReferenceTest, ::testing::Values(44100.0f, 48000.0f, 96000.0f),
                         [](const ::testing::TestParamInfo<float>& info) {
                             return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });
