#include "platform/effects/ResoXBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "platform/model/ModelParamMeta.h"

namespace
{

using EffectTest::cEffectBench;
using Block::cResoXBlock;

float resoXNoise(int64_t n, int32_t c)
{
    std::minstd_rand generator(static_cast<uint32_t>(n * 2 + c + 1));
    return std::uniform_real_distribution<float>(-0.5f, 0.5f)(generator);
}

float resoXImpulse(int64_t n, int32_t)
{
    return n == 0 ? 1.0f : 0.0f;
}

using tSettings = std::vector<std::pair<const char*, float>>;

// A "cResoX" with prefix "RX_" on a bench; settings are applied before the first batch.
struct cResoXRig
{
    explicit cResoXRig(tSettings settings = {{"Enable", 1.0f}},
                       int32_t channels = 2, float rate = 44100.0f,
                       std::function<float(int64_t, int32_t)> wave = resoXNoise)
        : bench(rate)
    {
        bench.make(&Block::createResoXBlock, "RX_", channels == 1 ? "mono" : "", std::move(wave), channels);
        for (const auto& [name, value] : settings)
            set(name, value);
        // Prepared again with the settings in place, as the engine prepares a block whose script set them.
        bench.deliver();
        bench.block->prepare(rate);
    }
    cResoXBlock& block() const { return static_cast<cResoXBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("RX_" + std::string(name)).c_str(), value); }
    float get(const char* name) const { return bench.get(("RX_" + std::string(name)).c_str()); }

    cEffectBench bench;
};

double notePeriod(double note, double rate)
{
    return rate / (440.0 * std::pow(2.0, (note - 69.0) / 12.0));
}

// The signal path written plainly, for a pre-delay settled at one sample and no wobble: each comb
// and all-pass a vector with an index, one input ring of the previous sample per bank.
struct cReference
{
    struct cLine
    {
        std::vector<float> data;
        size_t position = 0;
        float& at() { return data[position]; }
        void advance() { position = (position + 1) % data.size(); }
    };
    struct cBank
    {
        cLine combs[12];
        float feedback[12];
        float dampenIn[12] = {};
        float dampenOut[12] = {};
        float softenOut[12] = {};
        float written[12] = {};
        cLine allPasses[4];
        float previousInput = 0.0f;
    };

    cReference(double rate, int channels, float decay, float dampenHz, float softenHz, float level, bool stereoMode,
               bool reverbMode, bool doAllPass, bool dualMono, float detune)
        : channels(channels), dualMono(dualMono && channels == 2)
    {
        banks = stereoMode && channels == 2 ? 2 : 1;
        diffusion = reverbMode && doAllPass;
        const bool spread = stereoMode && reverbMode;
        const double seconds[4] = {0.0126077095, 0.01, 0.0077324263, 0.0051020407};
        const double half = spread ? 0.000521542 / 2.0 : 0.0;
        for (int b = 0; b < 2; ++b)
        {
            const double d = spread ? (b == 0 ? detune : -detune) : 0.0;
            for (int k = 0; k < 12; ++k)
            {
                const double period = notePeriod(23 + k + d, rate);
                bank[b].combs[k].data.assign(static_cast<size_t>(std::lround(period)), 0.0f);
                bank[b].feedback[k] = static_cast<float>(std::pow(10.0, (decay - 1.0) * 48.0 * period / rate / 20.0));
            }
            for (int a = 0; a < 4; ++a)
            {
                // In single precision: the spread lengths sit on half samples (545, 568 at 44.1 kHz).
                const float length = (static_cast<float>(seconds[a]) + static_cast<float>(b == 0 ? -half : half)) *
                                     static_cast<float>(rate);
                bank[b].allPasses[a].data.assign(static_cast<size_t>(length + 0.5f), 0.0f);
            }
        }
        const auto pole = [&](double hz) { return std::exp(-2.0 * M_PI * std::min(hz / rate, 0.5)); };
        dampenPole = static_cast<float>(pole(dampenHz));
        softenPole = static_cast<float>(pole(softenHz));
        const double x = level * 0.15 / (level * -0.7 + 0.85);
        dry = static_cast<float>(std::cos(x * M_PI / 2.0));
        wet = static_cast<float>(std::sin(x * M_PI / 2.0) * 0.2);
    }

    float comb(cBank& b, float x)
    {
        float sum = 0.0f;
        for (int k = 0; k < 12; ++k)
        {
            const float r = b.combs[k].at();
            const float h = dampenPole * b.dampenOut[k] + (r - b.dampenIn[k]) * (1.0f + dampenPole) / 2.0f;
            b.dampenIn[k] = r;
            b.dampenOut[k] = h;
            const float m = 0.6f * r + 0.4f * h;
            b.softenOut[k] = softenPole * b.softenOut[k] + (1.0f - softenPole) * m;
            const float o = 0.7f * m + 0.3f * b.softenOut[k];
            b.combs[k].at() = x - b.feedback[k] * o;
            b.written[k] = x - b.feedback[k] * o;
            b.combs[k].advance();
            sum += o;
        }
        if (diffusion)
            for (cLine& a : b.allPasses)
            {
                const float t = a.at();
                a.at() = 0.5f * t + sum;
                a.advance();
                sum = t - sum;
            }
        return sum;
    }

    // One stereo (or mono) sample in place.
    void tick(float& in0, float& in1)
    {
        const float gain = diffusion ? 0.15f : 1.0f;
        float feed[2];
        if (dualMono)
        {
            feed[0] = 0.75f * in0 + 0.25f * in1;
            feed[1] = 0.25f * in0 + 0.75f * in1;
        }
        else
            feed[0] = feed[1] = channels == 2 ? (in0 + in1) * 0.5f : in0;
        float acc[2];
        for (int b = 0; b < banks; ++b)
        {
            // The pre-delay of one sample: the bank hears the previous input.
            acc[b] = comb(bank[b], bank[b].previousInput * gain);
        }
        bank[0].previousInput = feed[0];
        bank[1].previousInput = feed[dualMono ? 1 : 0];
        const float wet1 = banks == 2 ? acc[1] : acc[0];
        in0 = in0 * dry + acc[0] * wet;
        in1 = in1 * dry + wet1 * wet;
    }

    int channels;
    bool dualMono;
    int banks;
    bool diffusion;
    float dampenPole;
    float softenPole;
    float dry;
    float wet;
    cBank bank[2];
};

} // namespace

TEST(ResoXBlockTest, MakesItsKeysMetersAndIdStrings)
{
    cResoXRig rig(tSettings{});
    const std::pair<const char*, float> defaults[] = {
        {"Enable", 0.0f},     {"Decay", 0.8f},      {"Dampen", 0.0f},          {"Soften", 0.0f},
        {"Level", 0.15f},     {"DoAllPass", 1.0f},  {"StereoDetune", 0.0f},    {"StereoMode", 0.0f},
        {"DualMono", 0.0f},   {"EnableFeedBacks", 1.0f}, {"ReverbMode", 1.0f}, {"PreDelay", 0.01f},
        {"PreWobbleNoise", 0.0f}, {"PreWobbleNoiseAmount", 0.0f}, {"R00_0", 0.0f}, {"R11_1", 0.0f},
        {"R07_0.AudioToGui", 1.0f}};
    for (const auto& [key, value] : defaults)
        EXPECT_FLOAT_EQ(rig.get(key), value) << key;
    EXPECT_FLOAT_EQ(rig.bench.get("FX_ResetCounter"), 0.0f);

    const Model::pStore& store = rig.bench.store;
    for (int bank = 0; bank < 2; ++bank)
    {
        const int id = store->find(bank == 0 ? "RX_FeedBackIds_1" : "RX_FeedBackIds_2");
        ASSERT_EQ(store->getStringSize(id), 48);
        std::string bytes(48, '\0');
        ASSERT_EQ(store->copyString(id, bytes.data(), 48), 48);
        for (int k = 0; k < 12; ++k)
        {
            int32_t id = 0;
            std::memcpy(&id, bytes.data() + 4 * k, 4);
            char name[16];
            std::snprintf(name, sizeof name, "RX_R%d%d_%d", k / 10, k % 10, bank);
            EXPECT_EQ(id, store->find(name)) << name;
        }
    }
}

// The stored "Soften" is a position on the falling 22050 … 200 Hz scale: a new key starts at
// position 0, which is 22050 Hz (no softening), and its metadata names 0 as the default.
TEST(ResoXBlockTest, NewSoftenKeyStartsOpenAndAnExistingOneKeepsItsValue)
{
    {
        cResoXRig rig;
        Model::cMetaData meta;
        ASSERT_TRUE(Model::loadMeta(rig.bench.store, rig.bench.store->find("RX_Soften"), meta));
        EXPECT_EQ(meta.defaultValue, 0.0f);
        EXPECT_NEAR(meta.scale.to(0.0f), 22050.0f, 0.5f);
        EXPECT_NEAR(meta.scale.to(1.0f), 200.0f, 0.01f);
        EXPECT_NEAR(meta.scale.to(0.5f), 2000.0f, 0.5f);
        EXPECT_FLOAT_EQ(rig.block().getSoftenSection().frequency, 0.5f);
        rig.bench.step();
        EXPECT_FLOAT_EQ(rig.block().getSoftenSection().frequency, 0.5f);
        EXPECT_NEAR(rig.block().getSoftenSection().pole, std::exp(-M_PI), 1e-6);
    }
    cEffectBench bench;
    bench.set("RX_Soften", 0.5f);
    bench.make(&Block::createResoXBlock, "RX_", "", resoXNoise);
    EXPECT_FLOAT_EQ(bench.get("RX_Soften"), 0.5f);
    EXPECT_NEAR(static_cast<cResoXBlock&>(*bench.block).getSoftenSection().frequency, 2000.0f / 44100.0f, 1e-6f);
}

TEST(ResoXBlockTest, DefaultsMixLevelThroughTheSkewCurve)
{
    cResoXRig rig;
    rig.bench.step();
    EXPECT_NEAR(rig.block().getMixedLevel(), 0.0302f, 0.00005f);
    EXPECT_NEAR(rig.block().getMix().dry, 0.9989f, 0.00005f);
    EXPECT_NEAR(rig.block().getMix().wet, 0.0095f, 0.00005f);
    rig.set("Level", 1.0f);
    rig.bench.step();
    EXPECT_FLOAT_EQ(rig.block().getMixedLevel(), 1.0f);
    EXPECT_NEAR(rig.block().getMix().wet, 0.2f, 1e-6f);
    EXPECT_NEAR(rig.block().getMix().dry, 0.0f, 1e-6f);
}

struct cLengthCase
{
    const char* name;
    std::vector<std::pair<const char*, float>> settings;
    int channels;
    int allPasses[2][4];
    double detune[2]; // semitones of bank 0 and bank 1
};

TEST(ResoXBlockTest, TunesCombsAndSizesAllPassesPerMode)
{
    const cLengthCase cases[] = {
        {"defaults", {{"Enable", 1.0f}}, 2, {{556, 441, 341, 225}, {556, 441, 341, 225}}, {0.0, 0.0}},
        {"stereo reverb",
         {{"Enable", 1.0f}, {"StereoMode", 1.0f}},
         2,
         {{545, 429, 330, 214}, {568, 453, 353, 236}},
         {0.0, 0.0}},
        {"stereo reverb detuned",
         {{"Enable", 1.0f}, {"StereoMode", 1.0f}, {"StereoDetune", 1.0f}},
         2,
         {{545, 429, 330, 214}, {568, 453, 353, 236}},
         {1.0, -1.0}},
        {"stereo without reverb",
         {{"Enable", 1.0f}, {"StereoMode", 1.0f}, {"ReverbMode", 0.0f}, {"StereoDetune", 1.0f}},
         2,
         {{556, 441, 341, 225}, {556, 441, 341, 225}},
         {0.0, 0.0}},
        {"detune needs stereo mode", {{"Enable", 1.0f}, {"StereoDetune", 1.0f}}, 2,
         {{556, 441, 341, 225}, {556, 441, 341, 225}}, {0.0, 0.0}},
    };
    for (const cLengthCase& t : cases)
    {
        SCOPED_TRACE(t.name);
        cResoXRig rig(t.settings, t.channels);
        rig.bench.step();
        for (int b = 0; b < 2; ++b)
        {
            const cResoXBlock::cBank& bank = rig.block().getBank(b);
            for (int a = 0; a < 4; ++a)
                EXPECT_EQ(bank.allPasses[a].getSize(), t.allPasses[b][a]) << "bank " << b << " all-pass " << a;
            for (int k = 0; k < 12; ++k)
            {
                const double period = notePeriod(23 + k + t.detune[b], 44100.0);
                EXPECT_NEAR(bank.combs[k].delay, period, period * 1e-6) << "bank " << b << " comb " << k;
                EXPECT_EQ(bank.combs[k].line.getSize(), std::lround(period)) << "bank " << b << " comb " << k;
            }
        }
    }
}

struct cPathCase
{
    const char* name;
    std::vector<std::pair<const char*, float>> settings;
    int channels;
    float decay, dampenHz, softenHz, level;
    bool stereoMode, reverbMode, doAllPass, dualMono;
    float detune;
};

// The whole signal path against the plain reference over 50 batches, long enough for every comb
// to feed back several times: mono sum or dual-mono rings, one or two banks, diffusion and its
// input gain, the in-comb filters and the mix.
TEST(ResoXBlockTest, SignalPathFollowsTheReference)
{
    const float dampenPosition = 0.25f; // well inside the 0 … 22050 Hz scale
    const cPathCase cases[] = {
        {"defaults", {{"Enable", 1.0f}, {"PreDelay", 0.0f}}, 2, 0.8f, 0.0f, 22050.0f, 0.15f, false, true, true,
         false, 0.0f},
        {"stereo reverb detuned",
         {{"Enable", 1.0f}, {"PreDelay", 0.0f}, {"StereoMode", 1.0f}, {"StereoDetune", 1.0f}, {"Level", 0.8f},
          {"Decay", 0.95f}},
         2, 0.95f, 0.0f, 22050.0f, 0.8f, true, true, true, false, 1.0f},
        {"stereo without reverb",
         {{"Enable", 1.0f}, {"PreDelay", 0.0f}, {"StereoMode", 1.0f}, {"ReverbMode", 0.0f}, {"Level", 0.5f}},
         2, 0.8f, 0.0f, 22050.0f, 0.5f, true, false, true, false, 0.0f},
        {"dual mono, one bank",
         {{"Enable", 1.0f}, {"PreDelay", 0.0f}, {"DualMono", 1.0f}, {"Level", 0.5f}, {"Soften", 1.0f}},
         2, 0.8f, 0.0f, 200.0f, 0.5f, false, true, true, true, 0.0f},
        {"mono block without diffusion, dampened",
         {{"Enable", 1.0f}, {"PreDelay", 0.0f}, {"DoAllPass", 0.0f}, {"Level", 0.5f}, {"Dampen", dampenPosition}},
         1, 0.8f, -1.0f, 22050.0f, 0.5f, false, true, false, false, 0.0f},
    };
    for (const cPathCase& t : cases)
    {
        SCOPED_TRACE(t.name);
        cResoXRig rig(t.settings, t.channels);
        float dampenHz = t.dampenHz;
        if (dampenHz < 0.0f)
        {
            Model::cMetaData meta;
            Model::loadMeta(rig.bench.store, rig.bench.store->find("RX_Dampen"), meta);
            dampenHz = meta.scale.to(dampenPosition);
            ASSERT_GT(dampenHz, 100.0f);
        }
        cReference reference(44100.0, t.channels, t.decay, dampenHz, t.softenHz, t.level, t.stereoMode, t.reverbMode,
                             t.doAllPass, t.dualMono, t.detune);
        double worst = 0.0;
        double energy = 0.0;
        float meters[2][12] = {};
        const float release = static_cast<float>(1.0 - std::exp(-2.0 * M_PI * 20.0 / 44100.0));
        int64_t n = 0;
        for (int batch = 0; batch < 50; ++batch)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            for (int i = 0; i < Block::kBatchSize; ++i, ++n)
            {
                float in0 = resoXNoise(n, 0);
                float in1 = t.channels == 2 ? resoXNoise(n, 1) : 0.0f;
                const float dry0 = in0;
                reference.tick(in0, in1);
                worst = std::max(worst, static_cast<double>(std::fabs(out.fChannels[0][i] - in0)));
                if (t.channels == 2)
                    worst = std::max(worst, static_cast<double>(std::fabs(out.fChannels[1][i] - in1)));
                energy += (in0 - dry0 * reference.dry) * (in0 - dry0 * reference.dry);
            }
            // The meters follow the squared comb input of the batch's last sample in dB over 60 dB.
            for (int b = 0; b < 2; ++b)
                for (int k = 0; k < 12; ++k)
                {
                    const float written = b < reference.banks ? reference.bank[b].written[k] : 0.0f;
                    const double db = 20.0 * std::log10(std::fabs(written));
                    const auto v = static_cast<float>(std::clamp((db + 60.0) / 60.0, 0.0, 1.0) * t.level);
                    meters[b][k] = v >= meters[b][k] ? v : meters[b][k] + (v - meters[b][k]) * release;
                    EXPECT_NEAR(rig.block().getMeter(b, k), meters[b][k], 2e-4) << "batch " << batch;
                }
        }
        EXPECT_GT(energy, 1e-6) << "the wet part is audible";
        EXPECT_LT(worst, 2e-5);
    }
}

TEST(ResoXBlockTest, SwitchingOffEmptiesEveryLineSoNoTailFollowsReenabling)
{
    // Noise for 40 batches, silence afterwards.
    const auto wave = [](int64_t n, int32_t c) { return n < 40 * 64 ? resoXNoise(n, c) : 0.0f; };
    cResoXRig rig({{"Enable", 1.0f}, {"StereoMode", 1.0f}, {"DualMono", 1.0f}, {"Level", 0.8f}}, 2, 44100.0f, wave);
    rig.bench.run(40);
    const auto nonZero = [](const float* data, int32_t size) {
        for (int32_t i = 0; i < size; ++i)
            if (data[i] != 0.0f)
                return true;
        return false;
    };
    cResoXBlock::cBank& bank1 = const_cast<cResoXBlock::cBank&>(rig.block().getBank(1));
    ASSERT_TRUE(nonZero(bank1.combs[0].line.data(), bank1.combs[0].line.getSize()));

    // Switched off, the wet path fades out over 10 ms (7 batches); then every line empties.
    rig.set("Enable", 0.3f);
    rig.bench.run(7);
    const std::vector<float> off = rig.bench.run(1);
    for (int b = 0; b < 2; ++b)
    {
        auto& bank = const_cast<cResoXBlock::cBank&>(rig.block().getBank(b));
        for (auto& comb : bank.combs)
            EXPECT_FALSE(nonZero(comb.line.data(), comb.line.getSize())) << "comb of bank " << b;
        for (auto& allPass : bank.allPasses)
            EXPECT_FALSE(nonZero(allPass.data(), allPass.getSize())) << "all-pass of bank " << b;
        const auto& ring = rig.block().getRing(b);
        EXPECT_FALSE(nonZero(ring.samples.data(), static_cast<int32_t>(ring.samples.size()))) << "ring " << b;
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(off[i], 0.0f) << "the batch passes untouched: the input is silent";

    rig.set("Enable", 1.0f);
    for (float s : rig.bench.run(20))
        ASSERT_EQ(s, 0.0f);
}

// A reset mid-stream: a block that rang with noise before it plays the next sound exactly as a twin
// that heard only silence before the same reset, with one bank and with one bank per side.
TEST(ResoXBlockTest, ResetLeavesNothingOfTheEarlierSound)
{
    constexpr int kBefore = 40;
    // Noise before the reset, a tone after it.
    const auto wave = [](int64_t n, int32_t c) {
        return n < kBefore * 64 ? resoXNoise(n, c) : 0.4f * static_cast<float>(std::sin(0.094 * double(n)));
    };
    for (const tSettings& settings :
         {tSettings{{"Enable", 1.0f}, {"Level", 0.8f}, {"Decay", 0.9f}},
          tSettings{{"Enable", 1.0f}, {"Level", 0.8f}, {"StereoMode", 1.0f}, {"DualMono", 1.0f}}})
    {
        cResoXRig heard(settings, 2, 44100.0f, wave);
        cResoXRig twin(settings, 2, 44100.0f, wave);
        twin.bench.source->silent = true;
        heard.bench.run(kBefore);
        twin.bench.run(kBefore);
        twin.bench.source->silent = false;
        twin.bench.source->wake(0, twin.bench.timeStamp);
        for (cResoXRig* rig : {&heard, &twin})
            rig->bench.set("FX_ResetCounter", 1.0f);
        double worst = 0.0;
        double level = 0.0;
        for (int b = 0; b < 100; ++b)
        {
            const Block::cAudioBatchBuffer& x = heard.bench.step();
            const Block::cAudioBatchBuffer& y = twin.bench.step();
            for (int32_t c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                {
                    worst = std::max(worst, std::fabs(double(x.fChannels[c][i]) - y.fChannels[c][i]));
                    level = std::max(level, std::fabs(double(y.fChannels[c][i])));
                }
        }
        EXPECT_GT(level, 0.1);
        EXPECT_EQ(worst, 0.0) << "the sound before the reset rings on after it";
    }
}

TEST(ResoXBlockTest, ChangingStereoDetuneEmptiesTheCombs)
{
    cResoXRig rig({{"Enable", 1.0f}, {"StereoMode", 1.0f}, {"StereoDetune", 0.5f}});
    rig.bench.run(40);
    rig.set("StereoDetune", 0.25f);
    auto& block = rig.block();
    // One batch fades the wet path out on the old tuning; the retune then empties every line before the next
    // batch runs: only the 64 samples it wrote may be non-zero.
    rig.bench.step();
    EXPECT_EQ(block.getMix().previousWet, 0.0f) << "the fading batch ends on a silent wet path";
    rig.bench.step();
    for (int b = 0; b < 2; ++b)
        for (int k = 0; k < 12; ++k)
        {
            auto& line = const_cast<cResoXBlock::cComb&>(block.getBank(b).combs[k]).line;
            int nonZero = 0;
            for (int32_t i = 0; i < line.getSize(); ++i)
                nonZero += line.data()[i] != 0.0f;
            EXPECT_LE(nonZero, 64) << "bank " << b << " comb " << k;
        }
}

// The first wet output after an impulse comes one pre-delay plus the shortest comb (note 34) later.
TEST(ResoXBlockTest, PreDelayHoldsBackTheCombInput)
{
    const int64_t shortestComb = std::lround(notePeriod(34.0, 44100.0));
    // Position 1 is 100 ms: 4410 samples, the limit.
    const std::pair<float, int64_t> cases[] = {{0.0f, 1}, {1.0f, 4410}};
    for (const auto& [position, preDelay] : cases)
    {
        SCOPED_TRACE(position);
        cResoXRig rig({{"Enable", 1.0f}, {"DoAllPass", 0.0f}, {"Level", 1.0f}, {"PreDelay", position}}, 2, 44100.0f,
                      resoXImpulse);
        EXPECT_FLOAT_EQ(rig.block().getPreDelay(), static_cast<float>(preDelay));
        const std::vector<float> out = rig.bench.run(100);
        for (int64_t n = 1; n < preDelay + shortestComb; ++n)
            ASSERT_EQ(out[n], 0.0f) << n;
        EXPECT_NE(out[preDelay + shortestComb], 0.0f);
        EXPECT_FLOAT_EQ(rig.block().getPreDelay(), static_cast<float>(preDelay));
    }
}

TEST(ResoXBlockTest, PreDelayJumpGlidesThroughTheBatchSmoother)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        SCOPED_TRACE(rate);
        cResoXRig rig({{"Enable", 1.0f}, {"PreDelay", 0.0f}}, 2, rate);
        rig.bench.run(2);
        EXPECT_FLOAT_EQ(rig.block().getPreDelay(), 1.0f);
        rig.set("PreDelay", 0.5f);
        const double target = 0.05 * rate;
        const double pole = std::exp(-2.0 * M_PI * 64.0 / rate);
        for (int batch = 1; batch <= 40; ++batch)
        {
            rig.bench.step();
            const double expected = target * (1.0 - std::pow(pole, batch)) + 1.0;
            ASSERT_NEAR(rig.block().getPreDelay(), expected, 0.02) << "batch " << batch;
        }
        // Held at the limit of 100 ms: a position beyond the scale glides there as the end of the scale does.
        rig.set("PreDelay", 3.0f);
        float highest = 0.0f;
        for (int batch = 0; batch < static_cast<int>(3.0f * rate / 64.0f); ++batch)
        {
            rig.bench.step();
            highest = std::max(highest, rig.block().getPreDelay());
        }
        EXPECT_FLOAT_EQ(rig.block().getPreDelay(), rate * 0.1f);
        EXPECT_LE(highest, rate * 0.1f);
    }
}

TEST(ResoXBlockTest, WobbleDepthFollowsTheAmountOverTheSpan)
{
    cResoXRig rig({{"Enable", 1.0f}, {"PreWobbleNoiseAmount", 1.0f}});
    rig.bench.step();
    EXPECT_FLOAT_EQ(rig.block().getWobbleDepth(), 441.5f); // half the 883-sample span
    rig.set("PreWobbleNoiseAmount", 0.5f);
    rig.bench.step();
    EXPECT_FLOAT_EQ(rig.block().getWobbleDepth(), 220.75f);
    // While the amount is 0 the oscillator stands and the depth is kept.
    rig.set("PreWobbleNoiseAmount", 0.0f);
    rig.bench.step();
    const float phase = rig.block().getWobblePhase();
    rig.bench.run(10);
    EXPECT_EQ(rig.block().getWobblePhase(), phase);
    EXPECT_FLOAT_EQ(rig.block().getWobbleDepth(), 220.75f);
}

// The wobble starts (and restarts after "FX_ResetCounter") at phase 0.75, where the offset is 0,
// at 0.1 Hz; it takes the rate of "PreWobbleNoise" (clamped to 1 Hz) at the next zero crossing,
// a quarter cycle (2.5 s) later.
TEST(ResoXBlockTest, WobbleTakesNewRateOnlyAtZeroCrossings)
{
    cResoXRig rig({{"Enable", 1.0f}, {"PreWobbleNoiseAmount", 1.0f}, {"PreWobbleNoise", 3.0f}});
    EXPECT_FLOAT_EQ(rig.block().getWobblePhase(), 0.75f);
    int batches = 0;
    while (rig.block().getWobbleRate() != 1.0f && batches < 3000)
    {
        rig.bench.step();
        ++batches;
    }
    EXPECT_NEAR(batches, 2.5 * 44100.0 / 64.0, 60.0);
    EXPECT_FLOAT_EQ(rig.block().getWobbleRate(), 1.0f);

    rig.bench.set("FX_ResetCounter", 1.0f);
    rig.bench.step();
    EXPECT_FLOAT_EQ(rig.block().getWobbleRate(), 0.1f);
    EXPECT_NEAR(rig.block().getWobblePhase(), 0.75f + 64.0f * 0.1f / 44100.0f, 1e-6f);
}

TEST(ResoXBlockTest, ZeroCrossingBetweenBatchesKeepsTheRate)
{
    cResoXRig rig({{"Enable", 1.0f}, {"PreWobbleNoiseAmount", 1.0f}, {"PreWobbleNoise", 1.0f}});
    while (rig.block().getWobbleRate() != 1.0f)
        rig.bench.step();
    // Find a batch whose last sample is the last one before the wave rises through zero (phase 0).
    const float increment = 1.0f / 44100.0f;
    bool found = false;
    for (int b = 0; b < 60000 && !found; ++b)
    {
        rig.bench.step();
        const float phase = rig.block().getWobblePhase();
        found = phase >= 0.0f && phase < increment;
    }
    ASSERT_TRUE(found);
    rig.set("PreWobbleNoise", 0.5f);
    rig.bench.step();
    EXPECT_FLOAT_EQ(rig.block().getWobbleRate(), 1.0f) << "the crossing fell between the batches";
    rig.bench.run(400); // the next crossing, half a second later, takes the new rate
    EXPECT_FLOAT_EQ(rig.block().getWobbleRate(), 0.5f);
}

TEST(ResoXBlockTest, MetersPublishEveryEighthBatchAsHalfOfOneBank)
{
    cResoXRig rig({{"Enable", 1.0f}, {"Level", 1.0f}});
    rig.bench.run(16);
    for (int k = 0; k < 12; ++k)
    {
        char name[16];
        std::snprintf(name, sizeof name, "R%d%d_0", k / 10, k % 10);
        EXPECT_GT(rig.block().getMeter(0, k), 0.01f) << name;
        EXPECT_EQ(rig.block().getMeter(1, k), 0.0f);
        EXPECT_FLOAT_EQ(rig.get(name), rig.block().getMeter(0, k) * 0.5f) << name;
        name[4] = '1';
        EXPECT_EQ(rig.get(name), 0.0f) << name;
    }
    // Seven batches later nothing is published; the eighth publishes.
    const float published = rig.get("R00_0");
    rig.bench.run(7);
    EXPECT_EQ(rig.get("R00_0"), published);
    rig.bench.step();
    EXPECT_FLOAT_EQ(rig.get("R00_0"), rig.block().getMeter(0, 0) * 0.5f);

    // Two banks publish their own meters.
    rig.set("StereoMode", 1.0f);
    rig.bench.run(8);
    EXPECT_FLOAT_EQ(rig.get("R03_1"), rig.block().getMeter(1, 3));
    EXPECT_GT(rig.get("R03_1"), 0.01f);
}

TEST(ResoXBlockTest, MetersStandWithoutFeedBacksAndFallAtLevelZero)
{
    cResoXRig rig({{"Enable", 1.0f}, {"Level", 1.0f}});
    rig.bench.run(16);
    rig.set("EnableFeedBacks", 0.0f);
    const float meter = rig.block().getMeter(0, 5);
    const float published = rig.get("R05_0");
    rig.bench.run(16);
    EXPECT_EQ(rig.block().getMeter(0, 5), meter);
    EXPECT_EQ(rig.get("R05_0"), published);

    rig.set("EnableFeedBacks", 1.0f);
    rig.bench.run(16);
    rig.set("Level", 0.0f);
    const float fall = static_cast<float>(std::exp(-2.0 * M_PI * 20.0 / 44100.0));
    int batches = 0;
    while (rig.block().getMeter(0, 0) > 0.0001f && batches < 10000)
    {
        const float before[2] = {rig.block().getMeter(0, 7), rig.block().getMeter(1, 7)};
        rig.bench.step();
        ++batches;
        ASSERT_NEAR(rig.block().getMeter(0, 7), before[0] * fall, 1e-6f);
        ASSERT_FLOAT_EQ(rig.get("R07_0"), (rig.block().getMeter(0, 7) + rig.block().getMeter(1, 7)) * 0.5f)
            << "published every batch";
    }
    EXPECT_LT(batches, 10000);
    const float last = rig.get("R07_0");
    rig.bench.run(3);
    EXPECT_EQ(rig.get("R07_0"), last) << "nothing more once meter 0 is down";
}

// Within a batch the pre-delay moves linearly from where the last batch ended to this batch's
// smoothed target. Seen on a ramp input (which the cubic read reproduces exactly) in the first
// samples a freshly emptied comb holds: before it wraps it stores its input unchanged.
TEST(ResoXBlockTest, PreDelayMovesLinearlyWithinTheBatch)
{
    const auto ramp = [](int64_t n, int32_t) { return static_cast<float>(n) * 0.001f; };
    cResoXRig rig({{"Enable", 1.0f}, {"ReverbMode", 0.0f}, {"PreDelay", 0.0f}}, 2, 44100.0f, ramp);
    rig.bench.run(10);
    ASSERT_FLOAT_EQ(rig.block().getPreDelay(), 1.0f);
    rig.set("StereoDetune", 0.3f); // retunes after a batch that fades the wet path out, which empties the combs
    rig.bench.step();
    ASSERT_FLOAT_EQ(rig.block().getPreDelay(), 1.0f);
    rig.set("PreDelay", 0.5f);
    const int64_t start = rig.bench.timeStamp;
    rig.bench.step();
    const float target = rig.block().getPreDelay();
    EXPECT_NEAR(target, 2205.0 * (1.0 - std::exp(-2.0 * M_PI * 64.0 / 44100.0)) + 1.0, 0.01);
    auto& comb = const_cast<cResoXBlock::cComb&>(rig.block().getBank(0).combs[11]);
    for (int n = 0; n < Block::kBatchSize; ++n)
    {
        const double d = 1.0 + (target - 1.0) * n / 64.0;
        ASSERT_NEAR(comb.line.data()[n], (static_cast<double>(start + n) - d) * 0.001, 2e-6) << n;
    }
}

// At full amount the wobble adds depth × (1 + wave) samples: nothing at phase 0.75, where it
// starts, and the whole 883-sample span at phase 0.25. Seen as in the test above.
TEST(ResoXBlockTest, WobbleSwingsThePreDelayOverTheSpan)
{
    const auto ramp = [](int64_t n, int32_t) { return static_cast<float>(n) * 0.001f; };
    cResoXRig rig({{"Enable", 1.0f}, {"ReverbMode", 0.0f}, {"PreDelay", 0.0f}, {"PreWobbleNoise", 1.0f},
                   {"PreWobbleNoiseAmount", 1.0f}},
                  2, 44100.0f, ramp);
    const double increment = 1.0 / 44100.0;
    const auto capture = [&](float detune) {
        rig.set("StereoDetune", detune); // retunes after a batch that fades the wet path out, emptying the combs
        rig.bench.step();
        const double phase = rig.block().getWobblePhase();
        const int64_t start = rig.bench.timeStamp;
        rig.bench.step();
        auto& comb = const_cast<cResoXBlock::cComb&>(rig.block().getBank(0).combs[11]);
        // The first few samples also carry what the comb's soften low-pass remembered (retuning keeps it).
        for (int n = 8; n < Block::kBatchSize; ++n)
        {
            const double wave = std::sin(2.0 * M_PI * (phase + n * increment));
            const double d = 441.5 * (1.0 + wave) + 1.0;
            ASSERT_NEAR(comb.line.data()[n] / 0.001, static_cast<double>(start + n) - d, 0.3)
                << "phase " << phase << " sample " << n;
        }
    };
    rig.bench.run(2); // the depth reaches 441.5 over the first batch
    capture(0.1f);
    // On at 1 Hz after the first zero crossing; on to the top of the wave.
    while (rig.block().getWobbleRate() != 1.0f)
        rig.bench.step();
    while (!(rig.block().getWobblePhase() >= 0.25f && rig.block().getWobblePhase() < 0.25f + 64.0 * increment))
        rig.bench.step();
    capture(0.2f);
}

// A block that was not pulled for a while takes the new pre-delay at once instead of gliding.
TEST(ResoXBlockTest, SkippedBatchesLetThePreDelayJumpToItsTarget)
{
    cResoXRig rig({{"Enable", 1.0f}, {"PreDelay", 0.0f}});
    rig.bench.run(2);
    rig.set("PreDelay", 0.5f);
    rig.bench.timeStamp = Block::nextTimeStamp(Block::nextTimeStamp(rig.bench.timeStamp));
    rig.bench.step();
    EXPECT_NEAR(rig.block().getPreDelay(), 2206.0f, 0.01f);
}

// A pre-delay or wobble amount far outside its range (a script's stray write) acts as the nearest end of
// the range: once the key is back, the block plays exactly what one only ever given that end plays, rather
// than keeping a pre-delay stuck at its limit or a wobble that takes seconds to come back.
TEST(ResoXBlockTest, AFarPreDelayOrWobbleActsAsTheEndOfItsRange)
{
    struct cCase
    {
        const char* key;
        float far, end, restored;
    };
    const cCase cases[] = {{"PreDelay", 3e38f, 1.0f, 0.01f},
                           {"PreDelay", -3e38f, 0.0f, 0.01f},
                           {"PreWobbleNoiseAmount", 3e38f, 1.0f, 0.0f},
                           {"PreWobbleNoiseAmount", -3e38f, 0.0f, 0.2f}};
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.far));
        const tSettings settings = {{"Enable", 1.0f}, {"Level", 0.8f}, {"PreWobbleNoise", 0.5f}};
        cResoXRig far(settings);
        cResoXRig end(settings);
        far.bench.run(20);
        end.bench.run(20);
        far.set(c.key, c.far);
        end.set(c.key, c.end);
        // Half a second at the far value, then two seconds back in range.
        for (int phase = 0; phase < 2; ++phase)
        {
            if (phase == 1)
            {
                far.set(c.key, c.restored);
                end.set(c.key, c.restored);
            }
            const int batches = phase == 0 ? 345 : 1380;
            for (int b = 0; b < batches; ++b)
            {
                const Block::cAudioBatchBuffer& out = far.bench.step();
                const Block::cAudioBatchBuffer& expected = end.bench.step();
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < Block::kBatchSize; ++i)
                    {
                        ASSERT_TRUE(std::isfinite(out.fChannels[ch][i]));
                        ASSERT_EQ(out.fChannels[ch][i], expected.fChannels[ch][i])
                            << (phase == 0 ? "at the far value" : "back in range") << ", batch " << b;
                    }
            }
        }
        // Back at 1 ms: the pre-delay settled at 44.1 samples plus the one every pre-delay has.
        if (std::string(c.key) == "PreDelay")
        {
            EXPECT_NEAR(far.block().getPreDelay(), 45.1f, 0.05f);
        }
    }
}

// At Decay 1 a comb tuned beyond any audible note (a far StereoDetune) still has a loop gain that is a number:
// no comb or filter memory becomes NaN, so once the detune is back the reverb plays on as before.
TEST(ResoXBlockTest, DecayOneWithAFarStereoDetuneStaysFinite)
{
    for (const float far : {3e38f, -3e38f})
    {
        SCOPED_TRACE(far);
        const tSettings settings = {{"Enable", 1.0f}, {"Level", 0.8f}, {"Decay", 1.0f}, {"StereoMode", 1.0f}};
        cResoXRig rig(settings);
        cResoXRig fresh(settings);
        rig.bench.run(20);
        rig.set("StereoDetune", far);
        for (int b = 0; b < 40; ++b)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < Block::kBatchSize; ++i)
                    ASSERT_TRUE(std::isfinite(out.fChannels[ch][i])) << "batch " << b;
        }
        rig.set("StereoDetune", 0.0f);
        // Both banks' memory is finite, and the retuned reverb is as loud as a fresh one.
        for (int b = 0; b < 2; ++b)
            for (int k = 0; k < cResoXBlock::kCombs; ++k)
            {
                auto& line = const_cast<cResoXBlock::cComb&>(rig.block().getBank(b).combs[k]).line;
                for (int32_t i = 0; i < line.getSize(); ++i)
                    ASSERT_TRUE(std::isfinite(line.data()[i])) << "bank " << b << " comb " << k;
            }
        fresh.bench.run(20);
        const std::vector<float> out = rig.bench.run(200);
        const std::vector<float> expected = fresh.bench.run(200);
        double energy = 0.0, expectedEnergy = 0.0;
        for (size_t n = 100 * 64; n < out.size(); ++n)
        {
            ASSERT_TRUE(std::isfinite(out[n])) << n;
            energy += double(out[n]) * out[n];
            expectedEnergy += double(expected[n]) * expected[n];
        }
        EXPECT_GT(energy, 0.5 * expectedEnergy);
        EXPECT_LT(energy, 2.0 * expectedEnergy);
    }
}
