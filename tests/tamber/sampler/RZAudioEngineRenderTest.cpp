// The drum sampler engine's batch render: the engine-wide controls (voice
// counts, pitch bend, vibrato), the voice pool, the voices' envelopes and
// fades and their output routing, over suppliers whose samples follow from
// their frame and over the engine's noise supplier, measured by how far the
// players read.

#include "tamber/sampler/RZAudioEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "../globals/TamberGlobalsFixture.h"
#include "KPSlotTestSupport.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "tamber/sampler/AELayerPlayer.h"
#include "KTSamplerStrokeLookup.h"

namespace
{
using Block::cAEVoice;
using Block::cRZAudioEngine;

constexpr int32_t kRenderHit = 127;  // stroke "A"
constexpr int32_t kRenderNoise = 100; // stroke "N"

int32_t renderStrokeLookup(iTamberGlobals* globals, const std::string& stroke)
{
    if (stroke == "A")
        return kRenderHit;
    if (stroke == "N")
        return kRenderNoise;
    return globals != nullptr ? globals->strokeTypeNameToId(stroke) : -1;
}

/** A resident supplier whose frames follow from their number (the same on both channels); allocates nothing. */
class cFunctionSupplier : public iAESampleDataSupplier
{
public:
    explicit cFunctionSupplier(int32_t length) : length(length) {}

    const std::string& GetName() override { return name; }
    bool IsMono() override { return false; }
    int32_t GetLength() override { return length; }
    float GetSampleRate() override { return 44100.0f; }
    int32_t AlignReadLength(int32_t position) override { return position; }
    bool IsRangeReady(int32_t, int32_t) override { return true; }
    void RequestRange(int32_t, int32_t, int32_t) override {}
    int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) override
    {
        for (int32_t i = 0; i < count; ++i)
            left[i] = right[i] = value(offset + i);
        return count;
    }
    int32_t GetPeakPosition() override { return 0; }
    void ChangeUseCount(int32_t delta) override { useCount += delta; }
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t) override { return job.clusterCount; }
    void Unload(int32_t) override {}

    /** Frame f of the sample, 0 outside it. */
    float value(int32_t frame) const { return frame >= 0 && frame < length ? at(frame) : 0.0f; }
    /** Frame f, 0 <= f < length. */
    virtual float at(int32_t frame) const = 0;

    std::string name = "supplier";
    int32_t length;
    std::atomic<int32_t> useCount{0};
};

/** Frame f reads as start + slope f. */
class cLineSupplier final : public cFunctionSupplier
{
public:
    cLineSupplier(int32_t length, float start, float slope) : cFunctionSupplier(length), start(start), slope(slope) {}
    float GetPeakAt(int32_t) override { return 0.5f; }
    float at(int32_t frame) const override { return start + slope * static_cast<float>(frame); }

    float start;
    float slope;
};

/** A 441 Hz sine of amplitude 1 from phase 0 (100 frames per period at 44.1 kHz), ten seconds long. */
class cSineSupplier final : public cFunctionSupplier
{
public:
    cSineSupplier() : cFunctionSupplier(441000) {}
    float GetPeakAt(int32_t) override { return 1.0f; }
    float at(int32_t frame) const override
    {
        return static_cast<float>(std::sin(6.283185307179586 * (frame % 100) / 100.0));
    }
};

PlugWrap::cMidiEvent noteOn(uint8_t note, uint8_t velocity = 127, int32_t time = 0)
{
    return PlugWrap::cMidiEvent{.fSampleOffset = time, .fStatus = 0x90, .fData1 = note, .fData2 = velocity, .fReserved = 0};
}

double position(const Block::cAELayerPlayer& player)
{
    return static_cast<double>(player.fFrame) + static_cast<double>(player.fFrac) / 256.0;
}

/** One rendered batch: two channels and their silent flags. */
struct cBatch
{
    float left[64] = {};
    float right[64] = {};
    uint32_t flags = 0;
    bool silent(int32_t c) const { return (flags >> c & 1u) != 0; }
};

class RZAudioEngineRenderTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        setSampleSetScannerFactory(factory);
        previousLookup = Block::getStrokeTypeIdLookup();
        Block::setStrokeTypeIdLookup(&renderStrokeLookup);
        store = Model::createStore(16384);
        store->setFloat(store->create("SampleRate", Model::kTypeFloat), 44100.0f);
    }
    void TearDown() override
    {
        engine.reset();
        Block::setStrokeTypeIdLookup(previousLookup);
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }

    /**
     * An engine whose slot "Kick" (columns MonoMix, Close_L, Close_R on channels L, L, R) plays supplier (null: the
     * engine's noise supplier) on the layer players given for note 36; prepared for rate as the block would.
     * slotRows and keymapRows replace the configuration's rows; the kick's stack is kit piece 5, stroke "A".
     */
    cRZAudioEngine& make(iAESampleDataSupplier* supplier, std::vector<int32_t> players = {0}, float rate = 44100.0f,
                         const std::string& slotRows = "Kick\tK\tL\tL\tR\n",
                         const std::string& keymapRows = "36\tKick\tA\n")
    {
        auto stack = factory->add(5, kRenderHit);
        stack->layer = std::make_shared<KPSlotTest::cRecordingLayer>();
        for (int32_t p : players)
            stack->layer->slot[static_cast<size_t>(p)] = supplier;
        services = getTamberGlobals();
        services->scanSampleSets({"app"});
        set("SampleRate", rate);
        const std::string text = "OutPortName\tNumChannels\tChannels\nMain\t2\tL\tR\n---\n"
                                 "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n"
                                 + slotRows + "---\nNote\tSlot\tStroke\tGroup\tGroup2\tGain\tCCGain\n" +
                                 keymapRows;
        const Block::cCreateArguments args{.fStore = store,
                                           .fObserverHandle = store->createObserverHandle(nullptr, true, -1),
                                           .fPrefix = "DS_",
                                           .fArgument = text,
                                           .fGlobals = services};
        engine = std::make_unique<cRZAudioEngine>(std::make_shared<Block::scAEGlobals>(), args);
        if (supplier == nullptr)
            for (int32_t p : players)
                stack->layer->slot[static_cast<size_t>(p)] = &engine->fTestSupplier;
        engine->fSampleRate = rate;
        for (auto& voice : engine->voicePool().fVoices)
            voice->Prepare(rate);
        set("DS_Kick_KPSelection", 5.0f);
        set("IdleTimerTick", get("IdleTimerTick") + 1.0f);
        return *engine;
    }
    void set(const std::string& name, float value)
    {
        int32_t id = store->find(name.c_str());
        if (id < 0)
            id = store->create(name.c_str(), Model::kTypeFloat);
        store->setFloat(id, value);
    }
    float get(const std::string& name) { return store->getFloat(store->find(name.c_str())); }
    Block::cAEKPSlotParams& slot() { return *engine->slotParams()[0]; }

    cBatch render()
    {
        cBatch batch;
        float* const channels[2] = {batch.left, batch.right};
        engine->Render(&batch.flags, 2, channels);
        return batch;
    }
    /** A fresh fixture: services, store and factory, for a test that needs a second engine set-up. */
    void restart()
    {
        TearDown();
        factory = std::make_shared<KPSlotTest::cGivenStacksFactory>();
        services.reset();
        SetUp();
    }
    /** Starts note 36 and returns the voice that took it. */
    cAEVoice& play(int32_t time = 0, uint8_t velocity = 127)
    {
        std::vector<bool> before;
        for (auto& voice : engine->voicePool().fVoices)
            before.push_back(voice->fActive && voice->fSlotParams != nullptr);
        engine->HandleMidiEvent(noteOn(36, velocity, time));
        for (size_t i = 0; i < before.size(); ++i)
        {
            cAEVoice& voice = *engine->voicePool().fVoices[i];
            if (!before[i] && voice.fActive)
                return voice;
        }
        ADD_FAILURE() << "no voice started";
        return *engine->voicePool().fVoices[199];
    }
    /** The mono layer's gain target of a voice: voice gain x channel gain 0 x slot level. */
    static float monoGain(const cAEVoice& voice)
    {
        return voice.fVoiceGain * (*voice.fLayerGains)[0] * voice.fSlotParams->fLevel;
    }

    /** A supplier that outlives every engine of the test. */
    cLineSupplier& addLine(int32_t length, float start, float slope)
    {
        lines.push_back(std::make_unique<cLineSupplier>(length, start, slope));
        return *lines.back();
    }

    std::vector<std::unique_ptr<cLineSupplier>> lines;
    std::shared_ptr<KPSlotTest::cGivenStacksFactory> factory = std::make_shared<KPSlotTest::cGivenStacksFactory>();
    Block::tStrokeTypeIdLookup previousLookup = nullptr;
    pTamberGlobals services;
    Model::pStore store;
    std::unique_ptr<cRZAudioEngine> engine;
};
} // namespace

TEST_F(RZAudioEngineRenderTest, PitchBendHasADeadZoneRangesAndGlidesInNineBatches)
{
    make(nullptr);
    render(); // the bend's smoother takes its first value at once
    cAEVoice& voice = play();
    const double base = voice.fBaseRate;
    struct cCase
    {
        float wheel;
        float up;
        float down;
        double semitones;
    };
    // Each case glides from the previous one's bend.
    const cCase cases[] = {
        {0.4751f, 2.0f, -2.0f, 0.0}, {0.525f, 2.0f, -2.0f, 0.0}, {0.53f, 2.0f, -2.0f, 0.12},
        {0.47f, 2.0f, -2.0f, -0.12}, {0.5f, 2.0f, -2.0f, 0.0},
        {1.0f, 2.0f, -2.0f, 2.0},   {0.0f, 2.0f, -2.0f, -2.0},   {0.5f, 2.0f, -2.0f, 0.0},
        {1.0f, 7.0f, -2.0f, 7.0},   {0.0f, 2.0f, -12.0f, -12.0}, {0.25f, 2.0f, -12.0f, -6.0},
    };
    double previous = 0.0;
    for (const cCase& c : cases)
    {
        set("PitchBend", c.wheel);
        set("DS_PitchBendRangeUp", c.up);
        set("DS_PitchBendRangeDown", c.down);
        for (int n = 1; n <= 10; ++n)
        {
            const double before = position(voice.fMonoLayer.fPlayer);
            render();
            const double semitones = n >= 9 ? c.semitones : previous + (c.semitones - previous) * n / 9.0;
            const double ratio = std::pow(2.0, semitones / 12.0);
            ASSERT_NEAR(base * ratio, voice.fRate, 2e-6 * ratio) << c.wheel << " batch " << n;
            ASSERT_NEAR(base * ratio, (position(voice.fMonoLayer.fPlayer) - before) / 64.0, 1e-4)
                << "the voice reads at the bent rate; " << c.wheel << " batch " << n;
        }
        previous = c.semitones;
    }
}

TEST_F(RZAudioEngineRenderTest, VibratoSwingsTwoSemitonesTimesDepthAtItsRate)
{
    make(nullptr);
    struct cCase
    {
        float rate;
        float depth;
        double hz;
        int batches;
    };
    for (const cCase& c : {cCase{0.0f, 1.0f, 0.1, 600}, cCase{0.5f, 1.0f, 6.0, 150}, cCase{1.0f, 1.0f, 24.0, 100},
                           cCase{1.0f, 0.5f, 24.0, 100}})
    {
        set("DS_Vibrato_Rate", c.rate);
        set("DS_Vibrato_Depth", c.depth);
        cAEVoice& voice = play();
        ASSERT_EQ(0.0f, voice.fVibratoPhase) << "no host tempo: the vibrato starts at phase 0";
        double phase = 0.0;
        double highest = -100.0;
        double lowest = 100.0;
        for (int n = 0; n < c.batches; ++n)
        {
            const double before = position(voice.fMonoLayer.fPlayer);
            render();
            const double rate = (position(voice.fMonoLayer.fPlayer) - before) / 64.0 / voice.fBaseRate;
            const double measured = 12.0 * std::log2(rate);
            const double expected = 2.0 * c.depth * std::sin(2.0 * M_PI * phase);
            ASSERT_NEAR(expected, measured, 0.003) << c.rate << " batch " << n;
            highest = std::max(highest, measured);
            lowest = std::min(lowest, measured);
            phase += c.hz * 64.0 / 44100.0;
        }
        if (c.hz > 1.0)
        {
            EXPECT_NEAR(2.0 * c.depth, highest, 0.01) << c.rate;
            EXPECT_NEAR(-2.0 * c.depth, lowest, 0.01) << c.rate;
        }
        else
            EXPECT_NEAR(2.0 * std::sin(2.0 * M_PI * 0.1 * 600 * 64 / 44100.0), highest, 0.01) << "0.1 Hz";
        // A new note starts each case; this one's stream is not needed any more.
        voice.Kill();
    }

    // At depth 0 the phase holds and the rate is the bent rate alone.
    set("DS_Vibrato_Depth", 0.0f);
    cAEVoice& still = play();
    render();
    render();
    EXPECT_EQ(0.0f, still.fVibratoPhase);
    const double before = position(still.fMonoLayer.fPlayer);
    render();
    EXPECT_NEAR(still.fRate, (position(still.fMonoLayer.fPlayer) - before) / 64.0, 1e-5);
}

TEST_F(RZAudioEngineRenderTest, VibratoRateAndDepthFollowTheirLawsAndTheCrossModulation)
{
    cRZAudioEngine& engine = make(nullptr);
    struct cCase
    {
        float rate;
        float depth;
        float vibratoXMod;
        float xmod;
        float hz;
        float effectiveDepth;
    };
    const cCase cases[] = {
        {0.0f, 0.3f, 0.5f, 1.0f, 0.1f, 0.3f},    // no cross-modulation at 0.5
        {0.25f, 0.3f, 1.0f, 0.0f, 2.4f, 0.3f},   // none while the source is 0
        {0.5f, 0.2f, 1.0f, 0.5f, 6.0f, 0.6f},    // m = 0.5: towards 1
        {1.0f, 0.4f, 0.0f, 0.5f, 24.0f, 0.2f},   // m = -0.5: scaled down
        {-1.0f, 0.4f, 0.25f, 1.0f, 0.1f, 0.2f},  // below the curve's range: 0.1 Hz
        {2.0f, 0.4f, 0.0f, 1.0f, 0.1f, 0.0f},    // m = -1: no depth left
    };
    for (const cCase& c : cases)
    {
        set("DS_Vibrato_Rate", c.rate);
        set("DS_Vibrato_Depth", c.depth);
        set("DS_Vibrato_XMod", c.vibratoXMod);
        set("XMod", c.xmod);
        engine.fXModRamp.restart(); // as after a skipped batch: the value is taken at once
        render();
        EXPECT_FLOAT_EQ(c.hz, engine.fVibratoRate) << c.rate;
        EXPECT_NEAR(c.effectiveDepth, engine.fVibratoDepth, 1e-6) << c.depth << " " << c.vibratoXMod;
        EXPECT_EQ(c.xmod, engine.fXModValue);
    }
}

TEST_F(RZAudioEngineRenderTest, AVibratoRateWithoutAFiniteFrequencyNeitherHangsNorLosesThePhase)
{
    // 1.5 puts the rate curve's pole at the value (an infinite rate); far out values give huge ones.
    make(nullptr);
    set("DS_Vibrato_Depth", 1.0f);
    cAEVoice& voice = play();
    std::future<bool> done = std::async(std::launch::async, [&] {
        for (float rate : {1.5f, 1.4999f, 1.5001f, std::nanf("")})
        {
            set("DS_Vibrato_Rate", rate);
            for (int n = 0; n < 4; ++n)
            {
                render();
                if (!(voice.fVibratoPhase >= 0.0f && voice.fVibratoPhase < 1.0f))
                    return false;
            }
        }
        return true;
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    {
        // The spinning render keeps the engine and its future: neither may go while it runs.
        new std::future<bool>(std::move(done));
        static_cast<void>(engine.release());
        FAIL() << "the render hangs";
    }
    EXPECT_TRUE(done.get());
}

TEST_F(RZAudioEngineRenderTest, ChangingAVoiceCountSilencesAndFreesEveryVoice)
{
    cLineSupplier& line = addLine(1000000, 0.5f, 0.0f);
    cRZAudioEngine& engine = make(&line);
    struct cCase
    {
        const char* key;
        float value;
    };
    for (const cCase& c : {cCase{"DS_TotalVoiceCount", 30.0f}, cCase{"DS_MinActiveVoiceCount", 2.9f},
                           cCase{"DS_MaxActiveVoiceCount", 12.0f}, cCase{"DS_TotalVoiceCount", 500.0f}})
    {
        cAEVoice& voice = play();
        cBatch sounding = render();
        ASSERT_FALSE(sounding.silent(0)) << c.key;
        ASSERT_NE(0.0f, sounding.left[63]);
        ASSERT_GT(line.useCount.load(), 0);

        set(c.key, c.value);
        const cBatch reset = render();
        EXPECT_TRUE(reset.silent(0) && reset.silent(1)) << c.key;
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ(0.0f, reset.left[n]) << c.key << " " << n;
        EXPECT_FALSE(voice.fActive);
        EXPECT_EQ(nullptr, voice.fSlotParams);
        EXPECT_EQ(0, line.useCount.load()) << "every player let its supplier go";
        EXPECT_EQ(0.0f, get("DS_VoiceCounter"));
    }
    EXPECT_EQ(200, engine.voicePool().fVoiceCount);
    EXPECT_EQ(2, engine.voicePool().fMinActive);
    EXPECT_EQ(12, engine.voicePool().fMaxActive);

    // Free voices take new notes and sound at once.
    play();
    EXPECT_FALSE(render().silent(0));
    EXPECT_EQ(1.0f, get("DS_VoiceCounter"));
}

TEST_F(RZAudioEngineRenderTest, AStartDelayRendersSilentTicksBeforeTheAmplitudeEnvelope)
{
    cLineSupplier& line = addLine(100000, 1.0f, 0.001f);
    make(&line);
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_AmpEnv_Enable", 1.0f);
    set("DS_Kick_AmpEnv_Attack", 0.2f);
    set("DS_Kick_AmpEnv_Vel2Attack", 1.0f); // the voice's own attack differs from the slot's
    set("DS_Kick_AmpEnv_DecayLevel", 0.6f);
    set("DS_Kick_PitchEnv_Enable", 0.0f);
    const Block::cAEEnvelopeShape slotShape = slot().fAmpEnvShape;

    cAEVoice& voice = play(10, 64);
    ASSERT_EQ(5, voice.fAmpEnvDelay);
    ASSERT_EQ(1.0, voice.fRate);
    ASSERT_NE(slotShape.fRates[0], voice.fAmpAttackRate);
    // The reference: the envelope stepped with the voice's attack rate, after five ticks of silence.
    Block::cAEEnvelopeState reference = voice.fAmpEnv;
    Block::cAEEnvelopeShape shape = slotShape;
    shape.fRates[0] = voice.fAmpAttackRate;
    const float gain = monoGain(voice);

    for (int batch = 0; batch < 3; ++batch)
    {
        const cBatch out = render();
        for (int n = 0; n < 64; ++n)
        {
            const int sample = batch * 64 + n;
            if (sample < 10)
            {
                ASSERT_EQ(0.0f, out.left[n]) << sample;
                continue;
            }
            if (sample % 2 == 0)
                Block::envelopeStep(reference, shape);
            ASSERT_NEAR(gain * line.value(sample - 10) * reference.fValue, out.left[n], 2e-6) << sample;
        }
    }
    EXPECT_GT(reference.fValue, 0.0f);
    EXPECT_EQ(0, std::memcmp(&slotShape, &slot().fAmpEnvShape, sizeof(slotShape)))
        << "the slot's shape is never written";

    // The fade does not advance during the delay ticks either.
    cAEVoice& late = play(40);
    late.fKillFade = true;
    float pitch[8];
    float modEnv[8];
    float amp[32];
    bool ampIsOne = false;
    ASSERT_TRUE(late.ComputeEnvelopes(pitch, modEnv, amp, ampIsOne));
    EXPECT_FLOAT_EQ(1.0f - 12.0f * slot().fKillStep, late.fFadeLevel);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(0.0f, amp[i]) << i;
    EXPECT_GT(amp[20], 0.0f);
    EXPECT_FALSE(ampIsOne);
}

TEST_F(RZAudioEngineRenderTest, KillAndReleaseFadesFollowTheSlotsTimesAtEveryRate)
{
    for (float rate : {44100.0f, 48000.0f})
    {
        cLineSupplier& line = addLine(1000000, 1.0f, 0.0f);
        make(&line, {0}, rate);
        struct cCase
        {
            bool kill;
            double seconds;
        };
        for (const cCase& c : {cCase{true, 0.06}, cCase{false, 0.24}})
        {
            cAEVoice& voice = play();
            render();
            const float gain = monoGain(voice);
            if (c.kill)
                voice.Kill();
            else
                voice.fReleaseFade = true;
            const double step = 2.0 / (c.seconds * rate);
            const int length = static_cast<int>(std::lround(c.seconds * rate));
            std::vector<float> out;
            while (static_cast<int>(out.size()) < length + 256)
            {
                const cBatch batch = render();
                out.insert(out.end(), batch.left, batch.left + 64);
            }
            for (int n = 0; n < static_cast<int>(out.size()); ++n)
            {
                const double g = std::max(0.0, 1.0 - (n / 2 + 1) * step);
                const double expected = c.kill ? g : g * g;
                ASSERT_NEAR(expected, out[static_cast<size_t>(n)] / gain, 2e-4) << rate << " " << c.kill << " " << n;
            }
            if (!c.kill)
            {
                EXPECT_NEAR(0.25, out[static_cast<size_t>(length / 2)] / gain, 1e-3) << "halfway";
            }
            EXPECT_GT(out[static_cast<size_t>(length - 64)], 0.0f) << rate;
            EXPECT_EQ(0.0f, out[static_cast<size_t>(length + 2)]) << rate;
            EXPECT_FALSE(voice.fActive) << "the fade ended the voice";
            EXPECT_EQ(0, line.useCount.load());
        }
        restart();
    }
}

TEST_F(RZAudioEngineRenderTest, AKillDuringAReleaseFadeContinuesFromTheSquaredLevel)
{
    cLineSupplier& line = addLine(1000000, 1.0f, 0.0f);
    make(&line);
    cAEVoice& voice = play();
    render();
    const float gain = monoGain(voice);
    voice.fReleaseFade = true;
    voice.fReleaseFadeScale = 2.0f;
    const double release = 2.0 * 2.0 / (0.24 * 44100.0);
    const double kill = 2.0 / (0.06 * 44100.0);
    double g = 1.0;
    std::vector<double> expected;
    std::vector<float> out;
    for (int batch = 0; batch < 40; ++batch)
    {
        if (batch == 20)
        {
            set("DS_Kick_NoteOffMode", 1.0f); // the rising edge kills the voice at the start of its render
            g = g * g;
        }
        for (int tick = 0; tick < 32; ++tick)
        {
            const bool killed = batch >= 20;
            g = std::max(0.0, g - (killed ? kill : release));
            expected.push_back(killed ? g : g * g);
            expected.push_back(killed ? g : g * g);
        }
        const cBatch b = render();
        out.insert(out.end(), b.left, b.left + 64);
    }
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_NEAR(expected[n], out[n] / gain, 1e-4) << n;
    EXPECT_LT(std::fabs(out[20 * 64] - out[20 * 64 - 1]) / gain, 2.0 * kill) << "no jump";
    EXPECT_TRUE(voice.fKillFade);
}

TEST_F(RZAudioEngineRenderTest, NoteOffModeKillsOnlyVoicesStartedWhileItWasOff)
{
    cLineSupplier& line = addLine(1000000, 1.0f, 0.0f);
    make(&line);
    cAEVoice& before = play();
    render();
    set("DS_Kick_NoteOffMode", 1.0f);
    render();
    EXPECT_TRUE(before.fKillFade) << "started while off";

    cAEVoice& during = play();
    render();
    EXPECT_FALSE(during.fKillFade) << "started while on";
    set("DS_Kick_NoteOffMode", 0.0f);
    render();
    EXPECT_FALSE(during.fKillFade) << "turning it off kills nothing";
    set("DS_Kick_NoteOffMode", 1.0f);
    render();
    EXPECT_TRUE(during.fKillFade) << "it saw the mode off, then on";
}

TEST_F(RZAudioEngineRenderTest, AnUngroupedNoteEndsOnlyItsOwnSound)
{
    // Kick and snare belong to no choke group. The snare's release and its pedal noise end the snare's own voices;
    // the kick (on L, the snare's voices on R) rings on at its level, and the snare's release sounds the same
    // whether or not the kick rings.
    struct cRun
    {
        std::vector<float> left;
        std::vector<float> right;
    };
    const auto run = [&](bool withKick, bool noteOffMode) {
        restart();
        cLineSupplier& snareLine = addLine(1000000, 0.5f, 0.0f);
        const std::pair<int32_t, int32_t> snareStacks[] = {{6, kRenderHit}, {8, kRenderHit}, {9, kRenderNoise}};
        for (const auto& [kitPiece, stroke] : snareStacks)
        {
            auto stack = factory->add(kitPiece, stroke);
            stack->layer = std::make_shared<KPSlotTest::cRecordingLayer>();
            stack->layer->slot[0] = &snareLine;
        }
        make(&addLine(1000000, 0.5f, 0.0f), {0}, 44100.0f, "Kick\tK\tL\tL\tR\nSnare\tS\tR\tR\tR\n",
             "36\tKick\tA\n40\tSnare\tA\n1\tSnare\tN\n");
        set("DS_Snare_KPSelection", 6.0f);
        set("DS_Snare_ReleaseKPSelection", 8.0f);
        set("DS_Snare_NoisesKPSelection", 9.0f);
        if (noteOffMode)
        {
            // The kick's amplitude envelope is held until its own note-off, then falls within 0.1 s.
            set("DS_Kick_EnvFiltersEnable", 1.0f);
            set("DS_Kick_AmpEnv_Enable", 1.0f);
            set("DS_Kick_AmpEnv_Release", 0.1f);
            set("DS_Kick_NoteOffMode", 1.0f);
            set("DS_Snare_NoteOffMode", 1.0f);
        }
        set("IdleTimerTick", get("IdleTimerTick") + 1.0f);
        cRun out;
        const auto renderFor = [&](int batches) {
            for (int b = 0; b < batches; ++b)
            {
                const cBatch batch = render();
                out.left.insert(out.left.end(), batch.left, batch.left + 64);
                out.right.insert(out.right.end(), batch.right, batch.right + 64);
            }
        };
        if (withKick)
            engine->HandleMidiEvent(noteOn(36));
        engine->HandleMidiEvent(noteOn(40, 64));
        renderFor(20);
        engine->HandleMidiEvent(PlugWrap::cMidiEvent{.fSampleOffset = 0, .fStatus = 0x80, .fData1 = 40, .fData2 = 64});
        renderFor(100);
        engine->HandleMidiEvent(PlugWrap::cMidiEvent{.fSampleOffset = 0, .fStatus = 0xB0, .fData1 = 64, .fData2 = 127});
        renderFor(100);
        return out;
    };
    for (const bool noteOffMode : {false, true})
    {
        SCOPED_TRACE(noteOffMode ? "note-off mode" : "plain");
        const cRun withKick = run(true, noteOffMode);
        const cRun alone = run(false, noteOffMode);
        const float kick = withKick.left[20 * 64 - 1];
        ASSERT_GT(kick, 0.1f);
        for (size_t n = 20 * 64; n < withKick.left.size(); ++n)
            ASSERT_NEAR(kick, withKick.left[n], 1e-6f * kick) << "the kick rings on, sample " << n;
        for (size_t n = 0; n < alone.left.size(); ++n)
            ASSERT_EQ(0.0f, alone.left[n]) << n;
        // The snare's release started and sounds; the kick plays no part in its level.
        ASSERT_GT(alone.right[60 * 64], 0.01f);
        for (size_t n = 0; n < alone.right.size(); ++n)
            ASSERT_NEAR(alone.right[n], withKick.right[n], 1e-6f) << "snare, sample " << n;
    }
}

TEST_F(RZAudioEngineRenderTest, WithoutFadesAndAmplitudeEnvelopeLayersAddTheirSamplesUnscaled)
{
    cLineSupplier& line = addLine(100000, 0.1f, 0.001f);
    make(&line);
    cAEVoice& voice = play();
    const float gain = monoGain(voice);
    for (int batch = 0; batch < 3; ++batch)
    {
        const cBatch out = render();
        for (int n = 0; n < 64; ++n)
        {
            const float expected = gain * line.value(batch * 64 + n);
            ASSERT_NEAR(expected, out.left[n], 1e-6f * expected) << batch << " " << n;
        }
        EXPECT_FALSE(out.silent(0));
        EXPECT_TRUE(out.silent(1)) << "the mono layer goes to L only";
    }

    float pitch[8];
    float modEnv[8];
    float amp[32];
    bool ampIsOne = false;
    ASSERT_TRUE(voice.ComputeEnvelopes(pitch, modEnv, amp, ampIsOne));
    EXPECT_TRUE(ampIsOne);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(pitch[i] == 1.0f && modEnv[i] == 1.0f) << i;
    voice.fReleaseFade = true;
    ampIsOne = false;
    ASSERT_TRUE(voice.ComputeEnvelopes(pitch, modEnv, amp, ampIsOne));
    EXPECT_FALSE(ampIsOne);
    EXPECT_LT(amp[31], 1.0f);
}

TEST_F(RZAudioEngineRenderTest, VoiceCounterCountsVoicesThatRingAfterTheirFadeEnded)
{
    cLineSupplier& line = addLine(1000000, 1.0f, 0.0f);
    make(&line);
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_FilterHiLo_Enable", 1.0f); // a tone stage that rings on after the players stop
    cAEVoice& ringing = play();
    play();
    render();
    EXPECT_EQ(2.0f, get("DS_VoiceCounter"));

    ringing.Kill();
    int batches = 0;
    while (ringing.fFadeLevel > 0.0f && batches < 1000)
    {
        render();
        ++batches;
    }
    render(); // the first batch that is no longer alive: the players let go
    EXPECT_EQ(1, line.useCount.load()) << "only the other voice holds the supplier";
    ASSERT_TRUE(ringing.fActive);
    EXPECT_EQ(2.0f, get("DS_VoiceCounter")) << "still ringing";
    while (ringing.fActive && batches < 5000)
    {
        render();
        ++batches;
    }
    EXPECT_FALSE(ringing.fActive);
    EXPECT_EQ(1.0f, get("DS_VoiceCounter"));
}

TEST_F(RZAudioEngineRenderTest, LanesWithFurtherOutputsMixIntoEachOfTheirChannels)
{
    cLineSupplier& line = addLine(100000, 0.25f, 0.0f);
    struct cCase
    {
        const char* mixer;
        std::vector<int32_t> players;
        bool left;
        bool right;
    };
    // Columns: MonoMix on L, Close_L on L, Close_R on R; lane 0 the mono layer, lanes 1 and 2 stereo layer 0's A.
    for (const cCase& c : {cCase{"0 -1 0 ", {0}, true, true}, cCase{"-1 -1 0 ", {0}, false, true},
                           cCase{"", {1}, true, true}, cCase{"-1 1 1 ", {1}, true, true}})
    {
        restart();
        store->setString(store->create("DS_Kick_ChannelMixer", Model::kTypeString), c.mixer, -1);
        make(&line, c.players);
        cAEVoice& voice = play();
        const int32_t player = c.players[0];
        const float gain = voice.fVoiceGain * (*voice.fLayerGains)[static_cast<size_t>(player)] * slot().fLevel;
        const cBatch out = render();
        EXPECT_EQ(!c.left, out.silent(0)) << c.mixer;
        EXPECT_EQ(!c.right, out.silent(1)) << c.mixer;
        for (int n = 0; n < 64; ++n)
        {
            ASSERT_NEAR(c.left ? gain * 0.25f : 0.0f, out.left[n], 1e-6) << c.mixer << " " << n;
            ASSERT_NEAR(c.right ? gain * 0.25f : 0.0f, out.right[n], 1e-6) << c.mixer << " " << n;
        }
    }
}

TEST_F(RZAudioEngineRenderTest, RenderingAllocatesNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "no allocation count in this build";
    make(nullptr, {0, 1, 2});
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_AmpEnv_Enable", 1.0f);
    set("DS_Kick_Filter_Enable", 1.0f);
    set("DS_Kick_Filter_Type", 1.0f);
    set("DS_Kick_EQ_Enable", 1.0f);
    set("DS_Kick_EQ_Env_Enable", 1.0f);
    set("DS_Kick_EQ_Band1_Freq", 0.3f);
    set("DS_Kick_FilterHiLo_Enable", 1.0f);
    store->setString(store->find("DS_Kick_ChannelMixer"), "0 0 1 ", -1);
    set("DS_Vibrato_Depth", 0.5f);
    set("DS_Vibrato_Rate", 0.7f);
    set("XMod", 0.3f);
    for (int i = 0; i < 4; ++i)
        play(i * 8);
    long allocations = 0;
    for (int batch = 0; batch < 300; ++batch)
    {
        if (batch == 100)
            set("PitchBend", 0.9f);
        if (batch == 200)
            set("DS_Kick_NoteOffMode", 1.0f);
        cAllocationCountScope scope;
        render();
        allocations += scope.count();
    }
    EXPECT_EQ(0, allocations);
}

TEST_F(RZAudioEngineRenderTest, ConcurrentSlotChangesWhileVoicesRenderTouchNoSharedShape)
{
    // Another thread changes the slot's envelopes (its notifications write the shapes there) while voices step
    // them: the voices read their copies word by word and never write the slot's shapes.
    make(nullptr, {0, 1, 2});
    for (const char* key : {"DS_Kick_EnvFiltersEnable", "DS_Kick_AmpEnv_Enable", "DS_Kick_Filter_Enable",
                            "DS_Kick_EQ_Enable", "DS_Kick_EQ_Env_Enable"})
        set(key, 1.0f);
    set("DS_Kick_EQ_Band1_Freq", 0.3f);
    for (int i = 0; i < 4; ++i)
        play(i * 4, static_cast<uint8_t>(40 + 20 * i));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const char* const keys[] = {"DS_Kick_AmpEnv_Attack", "DS_Kick_AmpEnv_DecayLevel", "DS_Kick_AmpEnv_SustainLevel",
                                    "DS_Kick_FilterEnv_Decay", "DS_Kick_PitchEnv_Hold", "DS_Kick_EQ_Env_ReleaseTime"};
        for (int n = 0; !stop.load(); ++n)
            set(keys[n % 6], static_cast<float>(n % 97) / 97.0f);
    });
    for (int batch = 0; batch < 400; ++batch)
        render();
    stop = true;
    writer.join();
    EXPECT_GT(get("DS_VoiceCounter"), 0.0f);
}

TEST_F(RZAudioEngineRenderTest, TheAmplitudeEnvelopeHoldsItsDecayStartLevelUntilThatStage)
{
    cLineSupplier& line = addLine(1000000, 1.0f, 0.0f);
    make(&line);
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_AmpEnv_Enable", 1.0f);
    set("DS_Kick_AmpEnv_Attack", 0.3f);
    cAEVoice& voice = play();
    struct cCase
    {
        float attack;
        float decay;
        float sustain;
        float release;
        int32_t stage;
    };
    // The levels L1..L4 (attack, decay, sustain, release level): the first stage from which they only fall.
    for (const cCase& c : {cCase{1.0f, 1.0f, 1.0f, 0.0f, 1}, cCase{1.0f, 0.6f, 1.0f, 0.0f, 3},
                           cCase{0.5f, 1.0f, 1.0f, 0.0f, 2}, cCase{0.2f, 0.2f, 0.2f, 1.0f, 4}})
    {
        set("DS_Kick_AmpEnv_AttackLevel", c.attack);
        set("DS_Kick_AmpEnv_DecayLevel", c.decay);
        set("DS_Kick_AmpEnv_SustainLevel", c.sustain);
        set("DS_Kick_AmpEnv_ReleaseLevel", c.release);
        ASSERT_EQ(-1, slot().fAmpDecayStartStage) << "a level change asks for a new stage";
        render();
        EXPECT_EQ(c.stage, slot().fAmpDecayStartStage) << c.attack << " " << c.decay << " " << c.sustain;
        const int32_t stage = voice.fAmpEnv.fStage;
        if (stage < c.stage)
            EXPECT_EQ(slot().fAmpEnvShape.fLevels[c.stage], voice.fAmpEnvHeld) << "held until stage " << c.stage;
        else
            EXPECT_EQ(voice.fAmpEnv.fValue, voice.fAmpEnvHeld);
    }
}

TEST_F(RZAudioEngineRenderTest, PitchFixedVoicesIgnoreBendVibratoAndTheLayerPitch)
{
    make(nullptr);
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_PitchEnv_Enable", 0.0f);
    set("DS_Kick_Pitch_Enable", 1.0f);
    set("DS_Kick_Pitch_Course", 1.0f); // the mono layer an octave up for other voices
    set("DS_Vibrato_Depth", 1.0f);
    set("DS_Vibrato_Rate", 1.0f);
    render();
    cAEVoice& fixed = play();
    fixed.fPitchFixed = true; // as a pedal-noise voice starts
    fixed.fRate = fixed.fBaseRate;
    cAEVoice& bent = play();
    set("PitchBend", 1.0f);
    for (int n = 0; n < 20; ++n)
    {
        const double fixedBefore = position(fixed.fMonoLayer.fPlayer);
        const double bentBefore = position(bent.fMonoLayer.fPlayer);
        render();
        ASSERT_NEAR(fixed.fBaseRate, (position(fixed.fMonoLayer.fPlayer) - fixedBefore) / 64.0, 1e-5) << n;
        EXPECT_GT((position(bent.fMonoLayer.fPlayer) - bentBefore) / 64.0, 1.5 * bent.fBaseRate) << n;
    }
    EXPECT_EQ(0.0f, fixed.fVibratoPhase);
    EXPECT_EQ(1.0, fixed.fBendRatio);
}

TEST_F(RZAudioEngineRenderTest, HostileStoreValuesKeepTheOutputFiniteAndFreeTheVoices)
{
    // Values a script or a damaged preset may write: the engine keeps playing finite samples inside its buffers and
    // frees its voices as usual.
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f};
    const char* const keys[] = {"PitchBend", "DS_PitchBendRangeUp", "DS_PitchBendRangeDown", "XMod",
                                "DS_Vibrato_Rate", "DS_Vibrato_Depth", "DS_Vibrato_XMod", "DS_FilterEnvUpdateRate",
                                "DS_Kick_Level", "DS_Kick_MicBalance", "DS_Kick_Pitch_Semitones",
                                "DS_Kick_Pitch_Course", "DS_Kick_Pitch_OHRoomOffset", "DS_Kick_PitchEnv_OffsetLevel",
                                "DS_Kick_PitchEnv_Hold", "DS_Kick_AmpEnv_Attack", "DS_Kick_AmpEnv_AttackLevel",
                                "DS_Kick_AmpEnv_Decay", "DS_Kick_AmpEnv_SustainLevel", "DS_Kick_Filter_Type",
                                "DS_Kick_Filter_Cutoff", "DS_Kick_Filter_Resonance", "DS_Kick_Filter_Drive",
                                "DS_Kick_FilterEnv_Amount", "DS_Kick_FilterEnv_Attack", "DS_Kick_FilterHiLo_LoFreq",
                                "DS_Kick_FilterHiLo_HiFreq", "DS_Kick_MuteTime", "DS_Kick_HalfMuteTime",
                                "DS_Kick_RateShift", "DS_Kick_NoteTranspose", "DS_Kick_NoteRangeLow", "DS_Kick_NoteRangeHigh", "DS_Kick_EQ_Band1_Freq",
                                "DS_Kick_EQ_Band1_Gain", "DS_Kick_EQ_Band1_Q", "DS_Kick_Close_Level",
                                "DS_Kick_Close_Pan", "DS_Kick_Close_Width", "DS_NoteTuning_36", "HostTempo",
                                "HostPosition"};
    cLineSupplier& line = addLine(20000, 0.25f, 0.00001f);
    for (const char* key : keys)
        for (const float value : values)
        {
            SCOPED_TRACE(std::string(key) + " = " + std::to_string(value));
            restart();
            set("HostTempo", 120.0f); // found when the engine is made
            set("HostPosition", 1000.0f);
            make(&line, {0, 1, 2});
            for (const char* on : {"DS_Kick_EnvFiltersEnable", "DS_Kick_AmpEnv_Enable", "DS_Kick_Filter_Enable",
                                   "DS_Kick_FilterEnv_Enable", "DS_Kick_EQ_Enable", "DS_Kick_EQ_Env_Enable",
                                   "DS_Kick_PitchEnv_Enable", "DS_Kick_Pitch_Enable", "DS_Kick_FilterHiLo_Enable"})
                set(on, 1.0f);
            set("DS_Kick_EQ_Band1_Freq", 0.3f);
            set("DS_Kick_EQ_Band1_Gain", 0.7f);
            set("DS_Vibrato_Depth", 0.3f);
            set("XMod", 0.5f);
            set("DS_Kick_Filter_XMod2Cutoff", 0.7f);
            set(key, value);
            // Some values rightly start nothing (a transposition out of range): no voice is asked for.
            engine->HandleMidiEvent(noteOn(36));
            engine->HandleMidiEvent(noteOn(36, 90, 17));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int32_t batch = 0;
            for (; batch < 3000 && get("DS_VoiceCounter") > 0.0f && std::chrono::steady_clock::now() < deadline;
                 ++batch)
            {
                if (batch == 200)
                    for (auto& voice : engine->voicePool().fVoices)
                        if (voice->fActive)
                            voice->Kill();
                const cBatch out = render();
                for (int n = 0; n < 64; ++n)
                    ASSERT_TRUE(std::isfinite(out.left[n]) && std::isfinite(out.right[n]))
                        << key << " = " << value << ", batch " << batch << ", sample " << n;
            }
            EXPECT_EQ(0.0f, get("DS_VoiceCounter")) << key << " = " << value << ": voices still sound";
            engine.reset();
            EXPECT_EQ(0, line.useCount.load()) << key << " = " << value;
        }
}

TEST_F(RZAudioEngineRenderTest, AVoiceStartedWithoutAUsablePitchStillEndsWithItsSample)
{
    // A value that is no usable number when the note starts, put right at once: the note plays untuned (or, with
    // no pitch at all, starts nothing) and its voice ends with its 20000-frame sample, holding no level after it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct cCase
    {
        const char* what;
        const char* key; // a store key, or null for the stack's pitch
        float value;
        float restored;
        bool plays;
    };
    const cCase cases[] = {
        {"note tuning NaN", "DS_NoteTuning_36", nan, 0.0f, true},
        {"note tuning +inf", "DS_NoteTuning_36", inf, 0.0f, true},
        {"note tuning -inf", "DS_NoteTuning_36", -inf, 0.0f, true},
        {"note tuning down to a rate of 0", "DS_NoteTuning_36", -1e30f, 0.0f, false},
        {"pitch envelope velocity sensitivity NaN", "DS_Kick_PitchEnv_VelSens", nan, 0.0f, true},
        {"pitch envelope velocity sensitivity +inf", "DS_Kick_PitchEnv_VelSens", inf, 0.0f, true},
        {"stack pitch NaN", nullptr, nan, 1.0f, true},
        {"stack pitch +inf", nullptr, inf, 1.0f, true},
        {"stack pitch 0", nullptr, 0.0f, 1.0f, true},
        {"stack pitch -1", nullptr, -1.0f, 1.0f, true},
    };
    constexpr int32_t kLength = 20000;
    cLineSupplier& line = addLine(kLength, 0.25f, 0.0f);
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        restart();
        make(&line, {0, 1, 2});
        set("DS_Kick_EnvFiltersEnable", 1.0f); // the pitch envelope is on by default
        auto& stack = static_cast<KPSlotTest::cRecordingMultiSample&>(*factory->stacks[5][kRenderHit]);
        const auto apply = [&](float v) {
            if (c.key != nullptr)
                set(c.key, v);
            else
                stack.pitch = v;
        };
        apply(c.value);
        engine->HandleMidiEvent(noteOn(36));
        apply(c.restored);

        // 400 batches: 25600 frames, well past the sample's end at its own pitch.
        int32_t lastSounding = -1;
        for (int32_t batch = 0; batch < 400; ++batch)
        {
            const cBatch out = render();
            for (int n = 0; n < 64; ++n)
            {
                ASSERT_TRUE(std::isfinite(out.left[n]) && std::isfinite(out.right[n])) << batch << " " << n;
                if (out.left[n] != 0.0f || out.right[n] != 0.0f)
                    lastSounding = batch * 64 + n;
            }
        }
        EXPECT_EQ(0.0f, get("DS_VoiceCounter")) << "the voice still sounds";
        if (c.plays)
            EXPECT_NEAR(kLength - 1, lastSounding, 2) << "the sample plays once at its own pitch, then silence";
        else
            EXPECT_EQ(-1, lastSounding) << "nothing sounds";
        engine.reset();
        EXPECT_EQ(0, line.useCount.load());
    }
}

TEST_F(RZAudioEngineRenderTest, NoteOffsetsFarOutsideTheBatchStartVoicesThatStayInsideTheirRecords)
{
    // A MIDI source may hand over any offset: a huge start delay at the largest rate keeps the read position
    // defined, and the voice still lets its supplier go.
    cLineSupplier& line = addLine(20000, 0.25f, 0.0f);
    for (const int32_t offset : {-5, 64, 1 << 20, 1000000000, INT32_MAX})
    {
        restart();
        make(&line, {0, 1, 2});
        set("DS_Kick_EnvFiltersEnable", 1.0f);
        set("DS_Kick_AmpEnv_Enable", 1.0f);
        set("DS_Kick_PitchEnv_Enable", 1.0f);
        set("DS_Kick_Pitch_Enable", 1.0f);
        set("DS_Kick_Pitch_Course", 1.0f); // 16 frames a sample at most
        set("DS_NoteTuning_36", 48.0f);
        cAEVoice& voice = play(offset);
        EXPECT_LE(voice.fMonoLayer.fPlayer.fFrame, 0) << offset;
        for (int32_t batch = 0; batch < 10; ++batch)
            render();
        engine.reset();
        EXPECT_EQ(0, line.useCount.load()) << offset;
    }
}

TEST_F(RZAudioEngineRenderTest, AStolenVoiceFadesOutWhileTheNewNoteStartsWithoutAClick)
{
    // With every voice sounding, one more note steals the first voice while its sine is near a peak: restarted in
    // place it would jump by about its level, sixteen times the sine's slope. The spacing puts the stolen note a
    // quarter period (or within one frame of it) past a whole number of periods.
    const double slope = 6.283185307179586 / 100.0;
    struct cCase
    {
        int voices;
        int spacing;
    };
    for (const cCase& c : {cCase{1, 625}, cCase{2, 612}, cCase{4, 606}})
    {
        cSineSupplier sine;
        make(&sine);
        for (const char* count : {"DS_TotalVoiceCount", "DS_MinActiveVoiceCount", "DS_MaxActiveVoiceCount"})
            set(count, static_cast<float>(c.voices));
        render(); // takes the counts
        std::vector<float> out;
        float gain = 0.0f;
        for (int batch = 0; batch < 120; ++batch)
        {
            for (int n = 0; n <= c.voices; ++n)
            {
                const int at = 64 + n * c.spacing;
                if (at / 64 == batch)
                {
                    engine->HandleMidiEvent(noteOn(36, 127, at % 64));
                    if (n == 0)
                        for (auto& voice : engine->voicePool().fVoices)
                            if (voice->fActive)
                                gain = monoGain(*voice);
                }
            }
            const cBatch b = render();
            out.insert(out.end(), b.left, b.left + 64);
        }
        ASSERT_GT(gain, 0.0f);
        double largest = 0.0;
        for (size_t i = 1; i < out.size(); ++i)
            largest = std::max(largest, std::fabs(static_cast<double>(out[i]) - out[i - 1]) / gain);
        // At most voices + 1 sines (the fading one included) add up, each moving by the sine's slope at most.
        EXPECT_LT(largest, 1.2 * (c.voices + 1) * slope) << c.voices << " voices";
        restart();
    }
}

TEST_F(RZAudioEngineRenderTest, SwitchingTheToneStageOrTheFilterOnASoundingVoiceDoesNotClick)
{
    // A sine rings while a switch toggles on and back off: the output glides between the raw and the processed
    // sound instead of jumping, and the steady sound on either side is what it would be with no toggle.
    const double slope = 6.283185307179586 / 100.0;
    struct cCase
    {
        const char* what;
        std::vector<std::pair<const char*, float>> setup;
        const char* toggled;
    };
    const cCase cases[] = {
        {"tone stage", {{"DS_Kick_FilterHiLo_HiFreq", 0.45f}, {"DS_Kick_EnvFiltersEnable", 1.0f}},
         "DS_Kick_FilterHiLo_Enable"},
        {"filter",
         {{"DS_Kick_Filter_Cutoff", 0.3f}, {"DS_Kick_FilterEnv_Enable", 0.0f}, {"DS_Kick_EnvFiltersEnable", 1.0f}},
         "DS_Kick_Filter_Enable"},
        {"filters master",
         {{"DS_Kick_Filter_Cutoff", 0.3f}, {"DS_Kick_FilterEnv_Enable", 0.0f}, {"DS_Kick_Filter_Enable", 1.0f},
          {"DS_Kick_FilterHiLo_HiFreq", 0.45f}, {"DS_Kick_FilterHiLo_Enable", 1.0f}},
         "DS_Kick_EnvFiltersEnable"},
    };
    // Player 0 is the mono layer, player 1 stereo layer 0's A (each channel through its own path).
    for (const int32_t player : {0, 1})
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(player == 0 ? "mono layer" : "stereo layer");
        const auto run = [&](bool toggle) {
            cSineSupplier sine;
            make(&sine, {player});
            for (const auto& [key, value] : c.setup)
                set(key, value);
            set(c.toggled, 0.0f);
            render();
            cAEVoice& voice = play();
            const float gain =
                voice.fVoiceGain * (*voice.fLayerGains)[static_cast<size_t>(player)] * voice.fSlotParams->fLevel;
            std::vector<float> out;
            for (int batch = 0; batch < 60; ++batch)
            {
                if (toggle && batch == 20)
                    set(c.toggled, 1.0f);
                if (toggle && batch == 40)
                    set(c.toggled, 0.0f);
                const cBatch b = render();
                for (float s : b.left)
                    out.push_back(s / gain);
            }
            restart();
            return out;
        };
        const std::vector<float> plain = run(false);
        const std::vector<float> toggled = run(true);
        ASSERT_EQ(plain.size(), toggled.size());
        for (int at : {20 * 64, 40 * 64})
        {
            double largest = 0.0;
            for (int i = at - 64; i < at + 128; ++i)
                largest = std::max(largest, std::fabs(static_cast<double>(toggled[i]) - toggled[i - 1]));
            EXPECT_LT(largest, 1.5 * slope) << c.what << ", switched " << (at == 20 * 64 ? "on" : "off");
        }
        // Before the first toggle and once the last one has settled, the sound is untouched.
        for (int i = 0; i < 20 * 64; ++i)
            ASSERT_EQ(plain[i], toggled[i]) << c.what << " " << i;
        for (int i = 50 * 64; i < 60 * 64; ++i)
            ASSERT_NEAR(plain[i], toggled[i], 1e-4f) << c.what << " " << i;
    }
}

TEST_F(RZAudioEngineRenderTest, ALevelOrGainPastTheTopOfItsScaleOrNoNumberNeverReachesTheHost)
{
    // The slot's level, a channel's level and a keymap row's gain object, each written as NaN, an infinity or a
    // number past the top of its scale (1): the note plays in finite samples, at the top's level for a number past
    // the top and at the bottom's for one that is no number, and once the value is a usual number again the next
    // note plays at that value's level.
    const float inf = std::numeric_limits<float>::infinity();
    cLineSupplier& line = addLine(20000, 0.25f, 0.0f);
    const auto peakOf = [&](float value, const char* key) {
        set(key, value);
        engine->HandleMidiEvent(noteOn(36));
        float peak = 0.0f;
        int32_t nonFinite = 0;
        for (int32_t batch = 0; batch < 400; ++batch)
        {
            const cBatch out = render();
            for (int n = 0; n < 64; ++n)
                for (const float sample : {out.left[n], out.right[n]})
                {
                    if (!std::isfinite(sample))
                        ++nonFinite;
                    else
                        peak = std::max(peak, std::fabs(sample));
                }
        }
        EXPECT_EQ(0, nonFinite) << "samples that are no number at " << value;
        EXPECT_EQ(0.0f, get("DS_VoiceCounter")) << "the voice ends with its sample";
        return peak;
    };
    for (const char* key : {"PadGain", "DS_Kick_Level", "DS_Kick_Close_Level"})
        for (const float value : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, 5.0f})
        {
            SCOPED_TRACE(std::string(key) + " = " + std::to_string(value));
            restart();
            make(&line, {0, 1, 2}, 44100.0f, "Kick\tK\tL\tL\tR\n", "36\tKick\tA\t-\t-\tPadGain\n");
            set("PadGain", 0.7f);
            const float top = peakOf(1.0f, key);
            const float usual = peakOf(0.7f, key);
            const float bottom = peakOf(0.0f, key);
            ASSERT_GT(top, usual);
            ASSERT_GT(usual, bottom);
            const float bad = peakOf(value, key);
            if (value > 1.0f)
                EXPECT_NEAR(bad, top, top * 1e-5f) << "past the top plays at the top";
            else
                EXPECT_NEAR(bad, bottom, top * 1e-5f) << "no number plays as the bottom of the scale";
            EXPECT_NEAR(peakOf(0.7f, key), usual, usual * 1e-5f) << "put back";
            engine.reset();
        }
}
