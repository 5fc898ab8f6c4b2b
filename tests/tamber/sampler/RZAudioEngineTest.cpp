// The drum sampler engine: set-up, MIDI input and note handling, triggering
// and voice allocation, over recording stacks and probe suppliers.

#include "tamber/sampler/RZAudioEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../globals/TamberGlobalsFixture.h"
#include "../samples/AEStackTestHooks.h"
#include "../samples/SampleSupplierTestSupport.h"
#include "../samples/StackTestSupport.h"
#include "tamber/samples/AEOBACSample.h"
#include "tamber/samples/AEStack.h"
#include "tamber/samples/AEStackScanner.h"
#include "KPSlotTestSupport.h"
#include "utilities/Exceptions.h"
#include "KTSamplerStrokeLookup.h"

namespace
{
using Block::cRZAudioEngine;
using KPSlotTest::cRecordingLayer;
using KPSlotTest::cRecordingMultiSample;
using SupplierTest::cProbeSupplier;

// The keymap rows name strokes by text while stack() registers recordings by number, so the two
// meet through these ids. A row "36\tKick\tA" finds what stack(5, kEngineHit) registered because
// "A" is looked up as 127. If a number changes here, both sides follow, as both use the constant.
constexpr int32_t kEngineHit = 127;   // stroke "A"
constexpr int32_t kEngineRim = 128;   // stroke "B"
constexpr int32_t kNoise = 100; // stroke "N"

// The test's strokes, and the scanned sample sets' own for every other text.
int32_t engineStrokeLookup(iTamberGlobals* globals, const std::string& stroke)
{
    static const std::map<std::string, int32_t> known{{"A", kEngineHit}, {"B", kEngineRim}, {"N", kNoise}};
    const auto found = known.find(stroke);
    if (found != known.end())
        return found->second;
    // Falls through to the real names so that the test with a scanned kit can write "hit" in its
    // keymap row. Without globals there is nothing to ask, and the answer is -1.
    return globals != nullptr ? globals->strokeTypeNameToId(stroke) : -1;
}

// Builds the tab-separated text that an engine takes as its argument: output port, slots and
// keymap, parted by "---". A keymap row may stop early: "36\tKick\tA" leaves the group and gain
// columns out. Kick is the first slot row and Snare the second.
std::string configuration(const std::vector<std::string>& keymapRows, bool withSlots = true)
{
    std::string text = "OutPortName\tNumChannels\tChannels\nMain\t2\tL\tR\n---\n"
                       "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n";
    // Leaves the slot header in place even when the rows are dropped, so the text keeps its three
    // sections and the engine sees an empty slot table.
    if (withSlots)
        text += "Kick\tK\tL\tL\tR\nSnare\tS\tL\tL\tR\n";
    text += "---\nNote\tSlot\tStroke\tGroup\tGroup2\tGain\tCCGain\n";
    for (const std::string& row : keymapRows)
        text += row + "\n";
    return text;
}

// The status byte carries the message kind in its high half and the zero-based channel in its low
// half: 0x90 is a note-on on channel 0, 0xB3 a controller on channel 3. The time is a sample
// offset; at its default of 0 the event takes effect at the start of the batch.
PlugWrap::cMidiEvent engineMidi(uint8_t status, uint8_t d1, uint8_t d2, int32_t time = 0)
{
    return PlugWrap::cMidiEvent{.fSampleOffset = time, .fStatus = status, .fData1 = d1, .fData2 = d2, .fReserved = 0};
}

// Drives real engines over stacks that record what is asked of them. A test first adds its stacks,
// then stores any settings the engine must find at set-up, then calls make(), selects kit pieces
// and sends MIDI events. Results are read from the voice pool, from the store, from the stacks'
// recorded levels and commits, and from the probes' use counts.
class RZAudioEngineTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // The factory has to be in place before make() scans the sample sets, since that scan is
        // how the engine's services come to know the stacks added by stack().
        setSampleSetScannerFactory(factory);
        // The lookup is shared beyond this fixture, so the one found here is kept and put back in
        // TearDown.
        previousLookup = Block::getStrokeTypeIdLookup();
        Block::setStrokeTypeIdLookup(&engineStrokeLookup);
        store = Model::createStore(16384);
        // The rate is stored before an engine exists, but set-up does not copy it: the first test
        // finds fSampleRate at -1 afterwards. A test that needs a rate inside the engine sets that
        // field itself.
        store->setFloat(store->create("SampleRate", Model::kTypeFloat), 44100.0f);
    }
    void TearDown() override
    {
        // The engines go first, while the stroke lookup, the scanner factory and the base fixture
        // they were built on are still in place. Their voices may also hold raw pointers to the
        // probes, which live until the fixture itself is destroyed.
        engines.clear();
        Block::setStrokeTypeIdLookup(previousLookup);
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }

    /** A stack of one layer whose slot plays probe suppliers on the given channels. */
    std::shared_ptr<cRecordingMultiSample> stack(int32_t kitPiece, int32_t key, std::vector<int32_t> channels = {0})
    {
        // Tests add their stacks before their first make(), because the sample sets are scanned
        // once, there. The same stack is then shared by the engines a test makes later.
        auto made = factory->add(kitPiece, key);
        made->layer = std::make_shared<cRecordingLayer>();
        for (int32_t c : channels)
        {
            // Kit piece, stroke and channel together keep the names apart: piece 5 with stroke 127
            // on channel 0 gives "s5_127_0".
            char name[64];
            std::snprintf(name, sizeof(name), "s%d_%d_%d", static_cast<int>(kitPiece), static_cast<int>(key),
                          static_cast<int>(c));
            probes.push_back(std::make_unique<cProbeSupplier>(name, 100000));
            // The layer gets a plain pointer and the probe stays owned by the fixture. Growth of
            // the vector moves the owning pointers but not the probes, so the addresses given to
            // earlier layers stay valid.
            made->layer->slot[static_cast<size_t>(c)] = probes.back().get();
        }
        return made;
    }
    cRZAudioEngine& make(const std::vector<std::string>& keymapRows, const std::string& prefix = "DS_",
                         bool withSlots = true)
    {
        // The services are made and scanned on the first call and shared by later engines of the
        // same test, so a test that loops over engines keeps the same stacks and their counts.
        if (!services)
        {
            services = getTamberGlobals();
            services->scanSampleSets({"app"});
        }
        const Block::cCreateArguments args{.fStore = store,
                                           .fObserverHandle = store->createObserverHandle(nullptr, true, -1),
                                           .fPrefix = prefix,
                                           .fArgument = configuration(keymapRows, withSlots),
                                           .fGlobals = services};
        // The engine is built before it is added, so a constructor that throws leaves the list as
        // it was; the test of configuration errors relies on that. The returned reference survives
        // later calls, since the list holds pointers.
        engines.push_back(std::make_unique<cRZAudioEngine>(std::make_shared<Block::scAEGlobals>(), args));
        return *engines.back();
    }
    // Works before and after an engine is made. A key set beforehand is created here and then
    // found by the engine with its value, which is how tests hand over start settings such as the
    // voice counts. A key set afterwards is one the running engine may be listening to.
    void set(const std::string& name, float value)
    {
        int32_t id = store->find(name.c_str());
        if (id < 0)
            id = store->create(name.c_str(), Model::kTypeFloat);
        store->setFloat(id, value);
    }
    // Expects the key to exist already, through an engine's set-up or an earlier set().
    float get(const std::string& name) { return store->getFloat(store->find(name.c_str())); }
    // Adds one rather than storing a constant, so the value differs at each call and the store has
    // a change to report. "IdleTimerTick" is made by an engine's set-up, so an engine has to come
    // first.
    void tick() { set("IdleTimerTick", get("IdleTimerTick") + 1.0f); }
    /** Selects kit piece id for a slot's kind key and lets the idle tick switch to it. */
    void select(const std::string& slotKey, float id)
    {
        set(slotKey, id);
        tick();
    }
    /** An engine whose kick (key 36) plays kit piece 5 and releases with kit piece 8 (both stacks made before). */
    cRZAudioEngine& makeKickWithRelease()
    {
        cRZAudioEngine& engine = make({"36\tKick\tA"});
        select("DS_Kick_KPSelection", 5.0f);
        select("DS_Kick_ReleaseKPSelection", 8.0f);
        return engine;
    }
    // Asks the engine instead of reading fActive. A stolen voice may still count while it fades
    // out, so tests that want the voices left standing look at fKillFade as well.
    static int32_t activeVoices(cRZAudioEngine& engine)
    {
        int32_t count = 0;
        for (auto& voice : engine.voicePool().fVoices)
            count += engine.IsVoiceActive(*voice) ? 1 : 0;
        return count;
    }
    // The cast is unchecked: it holds for stacks built by stack() and for channels passed to it,
    // as their slots are filled with probes.
    static cProbeSupplier* probeOf(const std::shared_ptr<cRecordingMultiSample>& s, int32_t channel = 0)
    {
        return static_cast<cProbeSupplier*>(s->layer->slot[static_cast<size_t>(channel)]);
    }

    std::shared_ptr<KPSlotTest::cGivenStacksFactory> factory = std::make_shared<KPSlotTest::cGivenStacksFactory>();
    Block::tStrokeTypeIdLookup previousLookup = nullptr;
    pTamberGlobals services;
    Model::pStore store;
    // Declared before the engines on purpose or not, the order matters: members are destroyed in
    // reverse, so the engines and their voices are gone before the probes they may point to.
    std::vector<std::unique_ptr<cProbeSupplier>> probes;
    std::vector<std::unique_ptr<cRZAudioEngine>> engines;
};
} // namespace

// With an empty prefix the engine's own keys and the shared ones both have bare names, so a single
// list can check them together.
TEST_F(RZAudioEngineTest, SetUpMakesKeysTablesAndTheVoicePool)
{
    cRZAudioEngine& engine = make({"36\tKick\tA"}, "");
    for (const char* name : {"VoiceCounter", "TotalVoiceCount", "MinActiveVoiceCount", "MaxActiveVoiceCount",
                             "TraceFilenames", "LoadingProgress", "LoadingData", "IdleTimerTick",
                             "FilterEnvUpdateRate", "NoteTuning_60", "NoteTuning_127", "Vibrato_XMod", "XMod",
                             "FX_ResetCounter"})
        EXPECT_GE(store->find(name), 0) << name;
    EXPECT_EQ(20.0f, get("TotalVoiceCount"));
    EXPECT_EQ(-2.0f, get("PitchBendRangeDown"));
    EXPECT_EQ(0.5f, get("PitchBend"));
    EXPECT_LT(store->find("HostTempo"), 0) << "found, never made";
    // The pool holds its full set of voices from the start, release voices included. The stored
    // total of 20 is a limit on use, not the number made.
    EXPECT_EQ(size_t(Block::kAEVoiceCount + Block::kAEReleaseVoiceCount), engine.voicePool().fVoices.size());
    EXPECT_EQ(20, engine.voicePool().fVoiceCount);
    EXPECT_EQ(2u, engine.slotParams().size());
    EXPECT_EQ(8, engine.fPitchBendRamp.getLength());
    EXPECT_EQ(64, engine.fXModRamp.getLength());
    EXPECT_TRUE(engine.fPitchBendRamp.isRestarted());
    EXPECT_EQ(2, engine.GetFilterEnvUpdateRate());
    EXPECT_EQ(-1.0f, engine.fSampleRate);
    // Controllers 7 and 10 are MIDI volume and pan, so they start at 100 and at the middle value
    // 64, while the others start at 0. All 16 channels are checked, as the controllers are held
    // per channel.
    for (int32_t channel = 0; channel < 16; ++channel)
        for (int32_t c = 0; c < 128; ++c)
            ASSERT_EQ(c == 7 ? 100 : c == 10 ? 64 : 0, engine.fControllers[channel][c]) << channel << " " << c;

    // Catmull-Rom rows, each summing to 1.
    const Block::cCubicRow* table = Block::cubicInterpolationTable();
    // The row number is the fraction in 256ths. Row 64 is t = 0.25, and its first weight is -t/2 +
    // t² - t³/2 = -0.125 + 0.0625 - 0.0078125 = -0.0703125. Row 192 is row 64 reversed. These
    // quarter steps are exact in a float, so the comparison needs no tolerance.
    const std::map<int32_t, std::vector<float>> rows{{0, {0.0f, 1.0f, 0.0f, 0.0f}},
                                                     {64, {-0.0703125f, 0.8671875f, 0.2265625f, -0.0234375f}},
                                                     {128, {-0.0625f, 0.5625f, 0.5625f, -0.0625f}},
                                                     {192, {-0.0234375f, 0.2265625f, 0.8671875f, -0.0703125f}}};
    for (const auto& [row, weights] : rows)
        EXPECT_EQ(weights, std::vector<float>(table[row].fWeights, table[row].fWeights + 4)) << row;
    for (int32_t r = 0; r < 256; ++r)
    {
        const float* w = table[r].fWeights;
        EXPECT_NEAR(1.0, static_cast<double>(w[0]) + w[1] + w[2] + w[3], 1e-6) << r;
    }
    // Checks the second row rather than the first: its address must also be divisible by 16, as
    // aligned four-float loads require, which depends on the row size as well as on where the
    // table starts.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(&table[1]) % 16);
}

// The limit applies to the pool alone: 300 is cut to 200, 0 and -5 are raised to 1, and 7.9 loses
// its fraction and gives 7, while the stored number keeps its value. A separate prefix per case
// gives each engine its own key.
TEST_F(RZAudioEngineTest, StoredVoiceCountsAreLimitedForThePoolAndKept)
{
    struct cCase
    {
        float stored;
        int32_t pool;
    };
    const char* const prefixes[] = {"E0_", "E1_", "E2_", "E3_"};
    int32_t n = 0;
    for (const cCase& c : {cCase{300.0f, 200}, cCase{0.0f, 1}, cCase{-5.0f, 1}, cCase{7.9f, 7}})
    {
        const std::string prefix = prefixes[n++];
        set(prefix + "TotalVoiceCount", c.stored);
        cRZAudioEngine& engine = make({}, prefix);
        EXPECT_EQ(c.pool, engine.voicePool().fVoiceCount) << c.stored;
        EXPECT_EQ(c.stored, get(prefix + "TotalVoiceCount"));
    }
    // The last engine has a pool of 7 and yet keeps an upper active count of 16, so the active
    // counts are not cut down to the pool's size.
    EXPECT_EQ(4, engines.back()->voicePool().fMinActive);
    EXPECT_EQ(16, engines.back()->voicePool().fMaxActive);
}

// Shared keys resolve to one id for both engines, and prefixed keys to two. The bend is stored
// before either engine exists, and its 0.8 shows that set-up leaves a value it finds instead of
// writing the default of 0.5.
TEST_F(RZAudioEngineTest, EnginesShareTheGlobalKeysAndKeepTheirOwn)
{
    set("PitchBend", 0.8f);
    cRZAudioEngine& first = make({}, "A_");
    cRZAudioEngine& second = make({}, "B_");
    EXPECT_EQ(0.8f, get("PitchBend"));
    EXPECT_EQ(first.fPitchBendId, second.fPitchBendId);
    EXPECT_EQ(first.fXModId, second.fXModId);
    EXPECT_EQ(first.fFXResetCounterId, second.fFXResetCounterId);
    EXPECT_NE(first.fVoiceCounterId, second.fVoiceCounterId);
    EXPECT_NE(first.fNoteTuningIds[60], second.fNoteTuningIds[60]);
    EXPECT_GE(store->find("A_NoteTuning_60"), 0);
    EXPECT_GE(store->find("B_Kick_KPSelection"), 0);
    EXPECT_EQ(0.0f, get("XMod"));
}

TEST_F(RZAudioEngineTest, NoSlotsAndConfigurationErrors)
{
    cRZAudioEngine& empty = make({}, "DS_", false);
    EXPECT_TRUE(empty.slotParams().empty());
    EXPECT_EQ(size_t(Block::kAEVoiceCount + Block::kAEReleaseVoiceCount), empty.voicePool().fVoices.size());

    // The unknown slot name makes the constructor throw. The engine count stays at 1, from the
    // engine made above, because make() adds an engine only after it is built.
    EXPECT_THROW(make({"36\tNoSuchSlot\tA"}, "X_"), xRZFormatException);
    EXPECT_EQ(1u, engines.size());
    // A failed engine leaves no listener on "IdleTimerTick".
    tick();
    set("Y_Kick_ChannelMixer", 0.0f);
    // The key must exist before its text can be replaced, hence the set() first. The keymap passed
    // next is empty, which is accepted elsewhere, so the throw comes from this stored mixer text.
    store->setString(store->find("Y_Kick_ChannelMixer"), "17 ", -1);
    EXPECT_THROW(make({}, "Y_"), xRZFormatException);
    // Ticks again because the second failure has a different cause. A listener left behind by
    // either constructor would be called here on an engine that no longer exists.
    tick();
}

TEST_F(RZAudioEngineTest, NotesStartVoicesFromTheSelectedStacks)
{
    auto hit = stack(5, kEngineHit);
    cRZAudioEngine& engine = make({"36\tKick\tA"});
    // Struck before any selection: the keymap row alone is not enough to start a voice. The same
    // strike is repeated after select() to show what made the difference.
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    EXPECT_EQ(0, activeVoices(engine)) << "nothing selected yet";

    select("DS_Kick_KPSelection", 5.0f);
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    EXPECT_EQ(1, activeVoices(engine));
    EXPECT_EQ(1, probeOf(hit)->useCount);
    EXPECT_TRUE(engine.fPitchDirty);
    EXPECT_EQ(1, hit->layer->commits) << "round robin advances with the start";
    ASSERT_EQ(1u, hit->levels.size());
    // Trigger style 0: layer velocity from the curve of nv = 99/126.
    EXPECT_NEAR(std::trunc(127.0f * 99.0f / 126.0f) / 127.0f, hit->levels[0], 1e-6f);

    // Reset all voices and destroy: every use count is back at 0.
    for (auto& voice : engine.voicePool().fVoices)
        voice->Prepare(44100.0f);
    EXPECT_EQ(0, probeOf(hit)->useCount);
    engines.clear();
    EXPECT_TRUE(hit->netZero());
}

TEST_F(RZAudioEngineTest, VelocityZeroIsANoteOffAndSustainHoldsReleases)
{
    auto hit = stack(5, kEngineHit);
    auto pedalHit = stack(7, kEngineHit);
    auto release = stack(8, kEngineHit);
    cRZAudioEngine& engine = make({"36\tKick\tA"});
    select("DS_Kick_KPSelection", 5.0f);

    engine.HandleMidiEvent(engineMidi(0xB0, 64, 127)); // sustain down
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    // The down count and the sustained flag are separate: the note-off takes the count back to 0
    // at once, and the pedal's hold is carried by the flag.
    EXPECT_EQ(1, engine.fNoteDownCount[0][36]);
    engine.HandleMidiEvent(engineMidi(0x90, 36, 0)); // a note-off
    EXPECT_EQ(0, engine.fNoteDownCount[0][36]);
    EXPECT_EQ(1, engine.fNoteSustained[0][36]);

    // A voice started in mode 2 belongs to choke group -10; lifting the pedal kills it.
    select("DS_Kick_PedalDownKPSelection", 7.0f);
    engine.HandleMidiEvent(engineMidi(0x90, 36, 90));
    int32_t pedalIndex = -1;
    int32_t normalIndex = -1;
    // The first strike's voice is still active and also matches the normal case. The loop keeps
    // the last match, so normalIndex ends on the second strike's voice, which is the one to
    // compare with the pedal voice started by the same strike.
    for (int32_t i = 0; i < 200; ++i)
    {
        Block::cAEVoice& voice = *engine.voicePool().fVoices[static_cast<size_t>(i)];
        if (voice.fActive && voice.fTriggerKind == 2)
            pedalIndex = i;
        if (voice.fActive && voice.fTriggerKind == 0 && voice.fStackRef.fStack == hit)
            normalIndex = i;
    }
    ASSERT_GE(pedalIndex, 0);
    Block::cAEVoice* pedalVoice = engine.voicePool().fVoices[static_cast<size_t>(pedalIndex)].get();
    EXPECT_EQ(Block::kAESustainChokeGroup, pedalVoice->fChokeGroup);
    // Mode 2 first, then mode 0: the pedal voice took the earlier free voice.
    EXPECT_GT(normalIndex, pedalIndex);

    // With the pedal down a note-off releases nothing; lifting it releases the held key.
    select("DS_Kick_ReleaseKPSelection", 8.0f);
    const auto releaseVoices = [&] {
        int32_t count = 0;
        for (auto& voice : engine.voicePool().fVoices)
            count += voice->fActive && voice->fStackRef.fStack == release ? 1 : 0;
        return count;
    };
    engine.HandleMidiEvent(engineMidi(0x80, 36, 0));
    EXPECT_EQ(0, releaseVoices());
    // The key was struck and let go twice under the pedal, yet the lift starts one release voice:
    // the hold belongs to the key, not to each strike.
    engine.HandleMidiEvent(engineMidi(0xB0, 64, 0)); // lifted
    EXPECT_EQ(1, releaseVoices());
    EXPECT_TRUE(pedalVoice->fKillFade);
    EXPECT_EQ(0, engine.fNoteSustained[0][36]);
}

TEST_F(RZAudioEngineTest, SostenutoLatchesOnlyKeysDownAndPedalsMakePseudoNotes)
{
    auto noise = stack(9, kNoise);
    std::vector<std::string> rows;
    // Six low notes carry the noises: three pedals, each with a press and a lift. Other tests here
    // map note 1 alone and get its noise when the sustain pedal goes down.
    for (int note = 1; note <= 6; ++note)
        rows.push_back(std::to_string(note) + "\tSnare\tN");
    rows.push_back("36\tKick\tA");
    cRZAudioEngine& engine = make(rows);
    select("DS_Snare_NoisesKPSelection", 9.0f);

    // The stack records a level per start and the list keeps growing, so each case below compares
    // against the count taken just before its event.
    const auto starts = [&] { return static_cast<int32_t>(noise->levels.size()); };
    struct cCase
    {
        int controller;
        int value;
        int newStarts;
    };
    // Each edge: a pseudo note-on and note-off, both from the noises kind; no edge, no notes.
    for (const cCase& c : {cCase{64, 127, 2}, cCase{64, 100, 0}, cCase{64, 0, 2}, cCase{64, 10, 0},
                           cCase{66, 64, 2}, cCase{66, 0, 2}, cCase{67, 90, 2}, cCase{67, 20, 2}})
    {
        const int32_t before = starts();
        engine.HandleMidiEvent(engineMidi(0xB0, static_cast<uint8_t>(c.controller), static_cast<uint8_t>(c.value)));
        EXPECT_EQ(c.newStarts, starts() - before) << c.controller << " = " << c.value;
    }

    // Sostenuto: only the key down when it is pressed is latched; its note-off waits for the pedal.
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    engine.HandleMidiEvent(engineMidi(0xB0, 66, 127));
    engine.HandleMidiEvent(engineMidi(0x90, 38, 100));
    EXPECT_EQ(1, engine.fNoteSostenuto[0][36]);
    EXPECT_EQ(0, engine.fNoteSostenuto[0][38]);
    engine.HandleMidiEvent(engineMidi(0x80, 36, 0));
    // The note-off leaves the latch set. It is cleared by the pedal's lift, which is when the key
    // is really let go.
    EXPECT_EQ(1, engine.fNoteSostenuto[0][36]);
    engine.HandleMidiEvent(engineMidi(0xB0, 66, 0));
    EXPECT_EQ(0, engine.fNoteSostenuto[0][36]);
}

TEST_F(RZAudioEngineTest, ResetAllControllersAndVerboseTimeStamps)
{
    cRZAudioEngine& engine = make({});
    set("PitchBend", 0.9f);
    // Moves volume and modulation away from their defaults on channel 3, so that the reset has
    // something to put back: volume to 100, modulation to 0 and the bend to its centre of 0.5.
    engine.HandleMidiEvent(engineMidi(0xB3, 7, 20));
    engine.HandleMidiEvent(engineMidi(0xB3, 1, 50));
    engine.HandleMidiEvent(engineMidi(0xB3, 121, 0));
    EXPECT_EQ(100, engine.fControllers[3][7]);
    EXPECT_EQ(0, engine.fControllers[3][1]);
    EXPECT_EQ(0.5f, get("PitchBend"));

    setTraceFlag(true);
    capture.clear();
    // An offset of 64 or -1 is not traced and 65 is, so the trace picks out events that lie beyond
    // the 64-sample batch. The text gives the offset twice, in decimal and in hexadecimal: 65 is
    // 41 in base 16.
    engine.HandleMidiEvent(engineMidi(0xC0, 1, 0, 64));
    engine.HandleMidiEvent(engineMidi(0xC0, 1, 0, -1));
    EXPECT_FALSE(capture.anyContains("Midi msg"));
    engine.HandleMidiEvent(engineMidi(0xC0, 1, 0, 65));
    EXPECT_TRUE(capture.anyContains("Midi msg: 65(41)"));
    // The flag outlives the engine, so it is switched off again to keep later tests from tracing.
    setTraceFlag(false);
}

namespace
{
/** How a struck key came to be held by the pedals after its note-off. */
struct cHeldByPedals
{
    const char* name;
    bool sustain;
    bool sostenuto;
};
constexpr cHeldByPedals kHeldByPedals[] = {{"sustain", true, false}, {"sostenuto", false, true}, {"both", true, true}};

/** Strikes note 36 on channel 0 and lets it go while the given pedals hold it. */
void strikeHeldNote(cRZAudioEngine& engine, const cHeldByPedals& held)
{
    if (held.sustain)
        engine.HandleMidiEvent(engineMidi(0xB0, 64, 127));
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    // The order decides what is held. Sustain may go down before the strike, but sostenuto latches
    // keys that are already down, so it has to come between the strike and the note-off. With the
    // note-off any earlier there would be nothing to latch.
    if (held.sostenuto)
        engine.HandleMidiEvent(engineMidi(0xB0, 66, 127));
    engine.HandleMidiEvent(engineMidi(0x80, 36, 0));
}

// Presses both pedals, then lifts both. The press is needed because the engine acts on changes of
// state: lifting a pedal it already takes as up would do nothing and prove nothing.
void pressAndLiftPedals(cRZAudioEngine& engine)
{
    for (uint8_t value : {uint8_t{127}, uint8_t{0}})
    {
        engine.HandleMidiEvent(engineMidi(0xB0, 64, value));
        engine.HandleMidiEvent(engineMidi(0xB0, 66, value));
    }
}
} // namespace

TEST_F(RZAudioEngineTest, ResettingTheControllersReleasesWhatThePedalsHeldOnce)
{
    stack(5, kEngineHit);
    auto release = stack(8, kEngineHit);
    for (const cHeldByPedals& held : kHeldByPedals)
    {
        SCOPED_TRACE(held.name);
        cRZAudioEngine& engine = makeKickWithRelease();
        // The release stack is shared by the engines of all three rounds and its list still holds
        // the earlier rounds' starts, so releases are counted from here.
        const size_t before = release->levels.size();
        const auto releases = [&] { return static_cast<int32_t>(release->levels.size() - before); };

        strikeHeldNote(engine, held);
        ASSERT_EQ(0, releases()) << "held by the pedal";
        // The reset takes the pedals up: the held key is let go now, as a lift would.
        engine.HandleMidiEvent(engineMidi(0xB0, 121, 0));
        // In the "both" round the key is held by sustain and by sostenuto at once, and is still
        // released once, not once per pedal.
        EXPECT_EQ(1, releases());
        // A later use of the pedals has nothing left to let go of.
        pressAndLiftPedals(engine);
        EXPECT_EQ(1, releases());
    }
}

TEST_F(RZAudioEngineTest, AllSoundOffForgetsWhatThePedalsHeld)
{
    stack(5, kEngineHit);
    auto release = stack(8, kEngineHit);
    for (const cHeldByPedals& held : kHeldByPedals)
    {
        SCOPED_TRACE(held.name);
        cRZAudioEngine& engine = makeKickWithRelease();
        const size_t before = release->levels.size();
        const auto releases = [&] { return static_cast<int32_t>(release->levels.size() - before); };

        strikeHeldNote(engine, held);
        engine.HandleMidiEvent(engineMidi(0xB0, 120, 0));
        // Voices that are not sounding pass too: the rule is that none may be left active without
        // a kill fade.
        for (auto& voice : engine.voicePool().fVoices)
            EXPECT_TRUE(!engine.IsVoiceActive(*voice) || voice->fKillFade) << "every voice fades out";
        // The stopped note has nothing to release when the pedals come up.
        engine.HandleMidiEvent(engineMidi(0xB0, 64, 0));
        engine.HandleMidiEvent(engineMidi(0xB0, 66, 0));
        EXPECT_EQ(0, releases());
        // The lifts above end the presses from the strike. This full cycle afterwards shows that
        // nothing was kept for a later use of the pedals either.
        pressAndLiftPedals(engine);
        EXPECT_EQ(0, releases());
    }
}

TEST_F(RZAudioEngineTest, LinkedEntriesSoloAndReleaseSamples)
{
    auto kick = stack(5, kEngineHit);
    auto snare = stack(6, kEngineRim);
    auto release = stack(8, kEngineHit);
    // Note 40: a Kick entry (nothing selected: starts nothing), then a linked Snare entry: skipped.
    // Note 41: a linked Snare entry first: it plays.
    cRZAudioEngine& engine = make({"40\tKick\tA", "(40)\tSnare\tB", "(41)\tSnare\tB", "36\tKick\tA", "37\tKick\tA\tD"});
    select("DS_Snare_KPSelection", 6.0f);
    engine.HandleMidiEvent(engineMidi(0x90, 40, 100));
    EXPECT_EQ(0, activeVoices(engine));
    engine.HandleMidiEvent(engineMidi(0x90, 41, 100));
    EXPECT_EQ(1, activeVoices(engine));

    // With the snare soloed the kick starts nothing.
    select("DS_Kick_KPSelection", 5.0f);
    set("DS_Snare_Solo", 1.0f);
    // One soloed slot changes the answer for the others: the kick is selected and mapped, but its
    // strike leaves the count at 1. Once the solo is cleared the same strike brings it to 2.
    EXPECT_TRUE(engine.fAnySlotActive);
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    EXPECT_EQ(1, activeVoices(engine));
    set("DS_Snare_Solo", 0.0f);
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    EXPECT_EQ(2, activeVoices(engine));

    // A release entry with no voice of its group sounding still starts its release voice, with gain 0.
    select("DS_Kick_ReleaseKPSelection", 8.0f);
    // Key 37 was not struck, and its row is the one in group D, so there is no sounding voice to
    // take a level from. The release voice is therefore started with gain 0 rather than left out.
    engine.HandleMidiEvent(engineMidi(0x80, 37, 0));
    Block::cAEVoice* releaseVoice = nullptr;
    for (auto& voice : engine.voicePool().fVoices)
        if (voice->fActive && voice->fStackRef.fStack == release)
            releaseVoice = voice.get();
    ASSERT_NE(nullptr, releaseVoice);
    EXPECT_EQ(0.0f, releaseVoice->fVoiceGain);
}

TEST_F(RZAudioEngineTest, MissingHeadsAreRequestedAndStartNothing)
{
    auto hit = stack(5, kEngineHit, {0, 1, 2});
    cRZAudioEngine& engine = make({"36\tKick\tA"});
    select("DS_Kick_KPSelection", 5.0f);
    probeOf(hit, 0)->ready = false;
    probeOf(hit, 2)->ready = false;
    // Selecting the kit piece may already have asked for data, so the lists are emptied to leave
    // just what the strike asks for.
    probeOf(hit, 0)->requested.clear();
    probeOf(hit, 1)->requested.clear();
    probeOf(hit, 2)->requested.clear();
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    // Channel 1 is ready, but a start needs all the channels: two missing heads stop the whole
    // voice. The commit count stays at 0, so the round robin does not move past a slot that was
    // not heard.
    EXPECT_EQ(0, activeVoices(engine));
    EXPECT_EQ(0, hit->layer->commits);
    const std::vector<cProbeSupplier::cRange> head{{0, 32768}};
    EXPECT_EQ(head, probeOf(hit, 0)->requested);
    EXPECT_EQ(2, probeOf(hit, 0)->lastPriority);
    EXPECT_TRUE(probeOf(hit, 1)->requested.empty());
    // Channel 2 is asked for as well, so the check goes on past the first missing head. One strike
    // requests all that the next one will need.
    EXPECT_EQ(head, probeOf(hit, 2)->requested);
}

TEST_F(RZAudioEngineTest, AStartDelayedInTheBatchOffsetsPlayersAndEnvelopes)
{
    auto hit = stack(5, kEngineHit, {0, 1});
    auto noise = stack(9, kNoise);
    cRZAudioEngine& engine = make({"36\tKick\tA", "1\tKick\tN"});
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_AmpEnv_Enable", 1.0f);
    set("DS_Kick_Pitch_Enable", 1.0f);
    set("DS_Kick_Pitch_Course", 1.0f);        // +1 octave
    set("DS_Kick_Pitch_OHRoomOffset", 0.25f); // -1/2 octave for the stereo layers
    select("DS_Kick_KPSelection", 5.0f);
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100, 10));
    Block::cAEVoice& voice = *engine.voicePool().fVoices[0];
    ASSERT_TRUE(voice.fActive);
    // The position is a whole frame plus 256ths, and the fraction stays from 0 up to 256 even
    // before the start. A position of -14.142 is therefore frame -15 with a fraction of about
    // 219.6, not frame -14 with a negative one.
    const auto position = [](const Block::cAELayerPlayer& player) {
        return static_cast<double>(player.fFrame) + player.fFrac / 256.0;
    };
    EXPECT_NEAR(-20.0, position(voice.fMonoLayer.fPlayer), 1e-3) << "rate 2 (one octave up) from 10 samples before";
    // One octave up and half an octave down leave half an octave, a rate of √2, so 10 samples of
    // delay put the stereo player 14.14 frames before its start. The mono layer keeps rate 2 and
    // stands at -20.
    EXPECT_NEAR(-10.0 * std::sqrt(2.0), position(voice.fStereoLayers[0].fPlayerA), 1e-3) << "stereo: 1.5 octaves";
    EXPECT_GE(voice.fMonoLayer.fPlayer.fFrac, 0.0f);
    EXPECT_LT(voice.fMonoLayer.fPlayer.fFrac, 256.0f);
    // The delay of 10 samples is counted in envelope updates: 5 at the filter interval of 2. The
    // pitch envelope counts in coarser steps, and the same delay comes to 1.
    EXPECT_EQ(5, voice.fAmpEnvDelay);
    EXPECT_EQ(1, voice.fPitchEnvDelay);

    // A pedal-noise voice ignores the slot's pitch factors.
    select("DS_Kick_NoisesKPSelection", 9.0f);
    engine.HandleMidiEvent(engineMidi(0xB0, 64, 127, 4));
    Block::cAEVoice* noiseVoice = nullptr;
    for (auto& v : engine.voicePool().fVoices)
        if (v->fActive && v->fTriggerKind == 3)
            noiseVoice = v.get();
    ASSERT_NE(nullptr, noiseVoice);
    EXPECT_TRUE(noiseVoice->fPitchFixed);
    // The delay is 4 samples and the player stands 4 frames before its start, which is a rate of
    // 1. The octave set for the slot would have given -8.
    EXPECT_NEAR(-4.0, position(noiseVoice->fMonoLayer.fPlayer), 1e-3);
}

TEST_F(RZAudioEngineTest, StealingFollowsTheScoreAndTheActiveCounts)
{
    std::vector<std::shared_ptr<cRecordingMultiSample>> stacks;
    std::vector<std::string> rows;
    for (int32_t note = 0; note < 8; ++note)
        rows.push_back(std::to_string(40 + note) + "\tKick\tA");
    stacks.push_back(stack(5, kEngineHit));
    set("DS_MinActiveVoiceCount", 4.0f);
    set("DS_MaxActiveVoiceCount", 6.0f);
    cRZAudioEngine& engine = make(rows);
    select("DS_Kick_KPSelection", 5.0f);

    // Below fMinActive nothing is stolen.
    for (int32_t note = 0; note < 4; ++note)
        engine.HandleMidiEvent(engineMidi(0x90, static_cast<uint8_t>(40 + note), 100));
    EXPECT_EQ(4, activeVoices(engine));
    int32_t killed = 0;
    for (auto& voice : engine.voicePool().fVoices)
        killed += voice->fActive && voice->fKillFade ? 1 : 0;
    EXPECT_EQ(0, killed);

    // Equal voices score alike: the spread is 0, below what 4 sounding voices allow (40 dB), nothing is stolen;
    // at fMaxActive the allowance is 0 and the lowest (the first, ties keep the earlier) goes.
    engine.HandleMidiEvent(engineMidi(0x90, 44, 100));
    engine.HandleMidiEvent(engineMidi(0x90, 45, 100));
    EXPECT_FALSE(engine.voicePool().fVoices[0]->fKillFade);
    // The seventh strike finds six voices sounding, the stored maximum, and is the first that has
    // to take one away.
    engine.HandleMidiEvent(engineMidi(0x90, 46, 100));
    EXPECT_TRUE(engine.voicePool().fVoices[0]->fKillFade);
    EXPECT_FALSE(engine.voicePool().fVoices[1]->fKillFade);
}

TEST_F(RZAudioEngineTest, EqualMinAndMaxStealUntilFewerThanTheMinimumSound)
{
    auto hit = stack(5, kEngineHit);
    set("DS_MinActiveVoiceCount", 3.0f);
    set("DS_MaxActiveVoiceCount", 3.0f);
    cRZAudioEngine& engine = make({"40\tKick\tA", "41\tKick\tA", "42\tKick\tA", "43\tKick\tA"});
    select("DS_Kick_KPSelection", 5.0f);
    // Three strikes reach the minimum, which is also the maximum. The fourth then steals voices
    // until fewer than three are left, and adds its own.
    for (int note = 40; note < 43; ++note)
        engine.HandleMidiEvent(engineMidi(0x90, static_cast<uint8_t>(note), 100));
    engine.HandleMidiEvent(engineMidi(0x90, 43, 100));
    int32_t sounding = 0;
    // The stolen voice may still be active while it fades, so it is left out of the count.
    for (auto& voice : engine.voicePool().fVoices)
        sounding += engine.IsVoiceActive(*voice) && !voice->fKillFade ? 1 : 0;
    EXPECT_EQ(3, sounding) << "one stolen to make room: 2 left below the minimum, then the new one";
}

TEST_F(RZAudioEngineTest, AVoiceSharingSlotAndStrokeScoresLower)
{
    auto kick = stack(5, kEngineHit);
    auto rim = stack(5, kEngineRim);
    cRZAudioEngine& engine = make({"40\tKick\tB", "41\tKick\tA"});
    select("DS_Kick_KPSelection", 5.0f);
    // Both strikes use velocity 100 and the same kit piece, so the two voices are equally loud.
    // The difference of 6 measured below comes from the shared slot and stroke alone.
    engine.HandleMidiEvent(engineMidi(0x90, 40, 100)); // stroke position of "B"
    engine.HandleMidiEvent(engineMidi(0x90, 41, 100)); // stroke position of "A"
    Block::cAEVoicePool& pool = engine.voicePool();
    const int32_t strokeOfA = pool.fVoices[1]->fStrokeIndex;
    float lowest = 0.0f;
    float highest = 0.0f;
    EXPECT_EQ(1, Block::ChooseVoiceToSteal(pool, false, 0, strokeOfA, lowest, highest));
    EXPECT_FLOAT_EQ(6.0f, highest - lowest);
    // Asking on behalf of the other stroke turns the choice round, so it is the match that decides
    // and not the voice's place in the pool.
    EXPECT_EQ(0, Block::ChooseVoiceToSteal(pool, false, 0, pool.fVoices[0]->fStrokeIndex, lowest, highest));
    EXPECT_EQ(-1, Block::ChooseVoiceToSteal(pool, true, 0, 0, lowest, highest)) << "no killed voice";
}

TEST_F(RZAudioEngineTest, AllVoicesSoundingAndNoneFadingSkipsTheStart)
{
    auto hit = stack(5, kEngineHit);
    set("DS_TotalVoiceCount", 2.0f);
    set("DS_MinActiveVoiceCount", 5.0f);
    set("DS_MaxActiveVoiceCount", 9.0f);
    cRZAudioEngine& engine = make({"40\tKick\tA", "41\tKick\tA", "42\tKick\tA"});
    select("DS_Kick_KPSelection", 5.0f);
    engine.HandleMidiEvent(engineMidi(0x90, 40, 100));
    engine.HandleMidiEvent(engineMidi(0x90, 41, 100));
    const int32_t commits = hit->layer->commits;
    engine.HandleMidiEvent(engineMidi(0x90, 42, 100));
    EXPECT_EQ(2, activeVoices(engine));
    EXPECT_EQ(commits, hit->layer->commits) << "nothing started, nothing committed";
}

TEST_F(RZAudioEngineTest, LoudestVoiceOfAGroupGivesItsLevelAsVelocity)
{
    auto hit = stack(5, kEngineHit, {0, 1, 2});
    cRZAudioEngine& engine = make({"36\tKick\tA"});
    select("DS_Kick_KPSelection", 5.0f);
    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    Block::cAEVoice& voice = *engine.voicePool().fVoices[0];
    ASSERT_TRUE(voice.fActive);
    uint8_t velocity = 0;
    // Peak 0.5 on each of the three players, gains 1: level 1.5.
    EXPECT_EQ(&voice, engine.FindLoudestVoiceInGroup(engine.voicePool(), voice.fChokeGroup, velocity));
    // Level 1.5 is 3.52 dB, and (3.52 + 80) * 126 / 60 + 1 is about 176, which the clamp brings to
    // 127. The scale reaches 1 at -80 dB and 127 at -20 dB.
    EXPECT_EQ(static_cast<int>(std::clamp((20.0 * std::log10(1.5) + 80.0) * 126.0 / 60.0 + 1.0, 1.0, 127.0)),
              velocity);
    for (int32_t c = 0; c < 3; ++c)
        probeOf(hit, c)->peakLevel = 0.0f;
    // Silence does not remove the voice from the search: it is still returned as the loudest of
    // its group, with the lowest velocity. A null result is what a group without voices gives, as
    // the next check shows.
    EXPECT_EQ(&voice, engine.FindLoudestVoiceInGroup(engine.voicePool(), voice.fChokeGroup, velocity));
    EXPECT_EQ(1, velocity) << "silence: the clamp's own answer";
    EXPECT_EQ(nullptr, engine.FindLoudestVoiceInGroup(engine.voicePool(), voice.fChokeGroup + 1, velocity));
}

TEST_F(RZAudioEngineTest, FilterUpdateIntervalIsAPowerOfTwo)
{
    // Values are rounded down to a power of two and kept from 2 to 64: 63 gives 32, not the nearer
    // 64, while 500 stops at 64 and 1 and -3 are raised to 2.
    const std::vector<std::pair<float, int32_t>> cases{{1.0f, 2}, {2.0f, 2}, {3.0f, 2}, {4.0f, 4}, {63.0f, 32},
                                                       {64.0f, 64}, {500.0f, 64}, {-3.0f, 2}};
    for (const auto& [value, interval] : cases)
        EXPECT_EQ(interval, Block::filterUpdateInterval(value)) << value;
}

TEST_F(RZAudioEngineTest, AScannedKitFollowsVelocityAndRoundRobinAndReleasesItsSamples)
{
    // Two velocity layers of two round-robin slots, compressed samples made resident by the real manager.
    setSampleSetScannerFactory(nullptr);
    resetStackAlertsForTesting();
    installSampleSetScanners();
    StackTest::cSampleSetFolder folder;
    folder.kitPiece(123);
    StackTest::cStackSpec spec;
    spec.layerCount = 2;
    int32_t number = 0;
    for (int32_t layer = 1; layer <= 2; ++layer)
    {
        spec.slotRows.emplace_back();
        for (int32_t rr = 1; rr <= 2; ++rr)
        {
            const std::string name = StackTest::sampleName(123, "hit", "CL", layer, rr);
            folder.obacSample(name);
            spec.slotRows.back().push_back(std::to_string(++number) + "\t\t\t\t" + name + ".wav");
        }
    }
    folder.stack(123, "hit", StackTest::stackText(spec));
    // The files have to be written before make(), as its first call does the scan.
    for (const auto& [path, content] : folder.files)
        write("app", path, content);

    {
        // The inner block ends the use of the engine reference before the engines are cleared
        // below.
        cRZAudioEngine& engine = make({"36\tKick\thit"});
        select("DS_Kick_KPSelection", 123.0f);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Ticks while loading, as the engine moves on from its idle tick, and sleeps to give the
        // loading time. The loop also ends at the deadline, so the progress check after it is what
        // tells a finished load from a timeout.
        while (get("DS_LoadingData") != 0.0f && std::chrono::steady_clock::now() < deadline)
        {
            tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(1.0f, get("DS_LoadingProgress"));

        // Strikes and lets go, then takes the first voice that plays and is not fading. The name
        // is copied before the voice is killed, and the kill keeps the next call from finding the
        // same voice again.
        const auto play = [&](uint8_t velocity) -> std::string {
            engine.HandleMidiEvent(engineMidi(0x90, 36, velocity));
            engine.HandleMidiEvent(engineMidi(0x80, 36, 0));
            for (auto& voice : engine.voicePool().fVoices)
                if (voice->fActive && voice->fMonoLayer.fPlayer.fSupplier != nullptr && !voice->fKillFade)
                {
                    const std::string name = voice->fMonoLayer.fPlayer.fSupplier->GetName();
                    voice->Kill();
                    return name;
                }
            return "no voice";
        };
        const std::string soft = play(10);
        EXPECT_NE(std::string::npos, soft.find("_v01_")) << soft;
        const std::string loud1 = play(127);
        const std::string loud2 = play(127);
        EXPECT_NE(std::string::npos, loud1.find("_v02_")) << loud1;
        EXPECT_NE(std::string::npos, loud2.find("_v02_")) << loud2;
        EXPECT_NE(loud1, loud2) << "round robin moves on once a slot is played";

        // The voices still hold samples of the strikes above, even those that are fading.
        // Resetting them gives the samples back, so the use counts checked below can return to 0.
        for (auto& voice : engine.voicePool().fVoices)
            voice->Prepare(44100.0f);
    }
    engines.clear();
    auto manager = services->getSampleManager();
    for (int32_t layer = 1; layer <= 2; ++layer)
        for (int32_t rr = 1; rr <= 2; ++rr)
        {
            // The manager belongs to the services, which outlive the engines, so its samples can
            // still be looked up. A sample that is missing or of another type gives null and stops
            // the test.
            auto* sample =
                dynamic_cast<cAEOBACSample*>(manager->FindSample(StackTest::sampleName(123, "hit", "CL", layer, rr)));
            ASSERT_NE(nullptr, sample);
            EXPECT_EQ(0, sample->GetUseCountWord()) << layer << " " << rr;
        }
    resetStackAlertsForTesting();
}

TEST_F(RZAudioEngineTest, AllNotesOffLetsEveryKeyDownGoAsItsNoteOffWould)
{
    stack(5, kEngineHit);
    auto release = stack(8, kEngineHit);
    // Twice on one engine: the second stop must find nothing left over from the first.
    cRZAudioEngine& engine = make({"36\tKick\tA", "38\tKick\tA"});
    set("DS_Kick_AmpEnv_Enable", 1.0f);
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_NoteOffMode", 1.0f);
    select("DS_Kick_KPSelection", 5.0f);
    select("DS_Kick_ReleaseKPSelection", 8.0f);
    const size_t before = release->levels.size();
    const auto releases = [&] { return static_cast<int32_t>(release->levels.size() - before); };
    const auto heldEnvelopes = [&] {
        int32_t count = 0;
        for (auto& voice : engine.voicePool().fVoices)
            count += engine.IsVoiceActive(*voice) && voice->fAmpEnvOn && voice->fAmpEnv.fLoop ? 1 : 0;
        return count;
    };

    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE(round);
        engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
        engine.HandleMidiEvent(engineMidi(0x90, 38, 90));
        // In the second round this also shows that the voices of the first round no longer count
        // as held: there are two, not four.
        ASSERT_EQ(2, heldEnvelopes());
        // A host's stop: all notes off, and no note-offs for the held keys.
        engine.HandleMidiEvent(engineMidi(0xB0, 123, 0));
        EXPECT_EQ(0, heldEnvelopes()) << "no envelope stays held at its loop";
        EXPECT_EQ(2 * round, releases()) << "each held key released once, as its note-off would";
        EXPECT_EQ(0, engine.fNoteDownCount[0][36]);
        EXPECT_EQ(0, engine.fNoteDownCount[0][38]);
    }

    // Another channel's keys are not touched, and the sustain pedal still holds what it holds: its lift ends it.
    engine.HandleMidiEvent(engineMidi(0x91, 36, 100));
    engine.HandleMidiEvent(engineMidi(0xB0, 123, 0));
    EXPECT_EQ(1, engine.fNoteDownCount[1][36]);
    engine.HandleMidiEvent(engineMidi(0xB1, 64, 127));
    engine.HandleMidiEvent(engineMidi(0xB1, 123, 0));
    EXPECT_EQ(0, engine.fNoteDownCount[1][36]);
    EXPECT_EQ(1, engine.fNoteSustained[1][36]);
    const int32_t sustained = releases();
    engine.HandleMidiEvent(engineMidi(0xB1, 64, 0));
    EXPECT_EQ(sustained + 1, releases()) << "the pedal's lift releases the key the stop let go";
}

TEST_F(RZAudioEngineTest, ANoteOffMovesHeldEnvelopesToReleaseAndChokesCutTheirGroup)
{
    auto kick = stack(5, kEngineHit);
    auto snare = stack(6, kEngineRim);
    // Note 36 plays in choke group C; note 38 chokes group C.
    cRZAudioEngine& engine = make({"36\tKick\tA\tC", "38\tSnare\tB\t\tC"});
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_AmpEnv_Enable", 1.0f);
    set("DS_Kick_Filter_Enable", 1.0f);
    set("DS_Kick_NoteOffMode", 1.0f);
    select("DS_Kick_KPSelection", 5.0f);
    select("DS_Snare_KPSelection", 6.0f);

    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    Block::cAEVoice& voice = *engine.voicePool().fVoices[0];
    ASSERT_TRUE(voice.fActive);
    // A group named by a letter is stored as that character's code, which leaves negative numbers
    // such as the sustain group's -10 free for the engine's own use.
    EXPECT_EQ('C', voice.fChokeGroup);
    EXPECT_TRUE(voice.fAmpEnvOn);
    EXPECT_TRUE(voice.fAmpEnv.fLoop) << "held at its loop stage";
    EXPECT_EQ(1.0f, voice.fAmpEnvHeld);
    // Sets a level that the envelope would not have by itself at this point. The release must
    // start from this 0.25, so that a note-off carries on from the current level without a jump.
    voice.fAmpEnv.fValue = 0.25f;

    engine.HandleMidiEvent(engineMidi(0x80, 36, 0));
    EXPECT_FALSE(voice.fAmpEnv.fLoop);
    EXPECT_EQ(3, voice.fAmpEnv.fStage) << "the loop end stage of note-off mode: the release";
    EXPECT_EQ(0.25f, voice.fAmpEnv.fStartLevel);
    EXPECT_EQ(0.0f, voice.fAmpEnv.fPhase);
    EXPECT_FALSE(voice.fFilterEnv.fLoop);
    EXPECT_EQ(3, voice.fFilterEnv.fStage);
    // The note-off moves the envelopes on but does not cut the voice. The cut comes from the choke
    // below.
    EXPECT_FALSE(voice.fKillFade);

    engine.HandleMidiEvent(engineMidi(0x90, 38, 100));
    EXPECT_TRUE(voice.fKillFade) << "choked by the snare";
    EXPECT_TRUE(engine.voicePool().fVoices[1]->fActive);
}

TEST_F(RZAudioEngineTest, BendAppliesExceptToPedalNoiseAndTheEqIsDesignedPerLayerPitch)
{
    auto hit = stack(5, kEngineHit, {0, 1});
    auto noise = stack(9, kNoise);
    cRZAudioEngine& engine = make({"36\tKick\tA", "1\tKick\tN"});
    // Set by hand because set-up leaves the rate at -1, and the equaliser design divides its
    // frequencies by it.
    engine.fSampleRate = 48000.0f;
    for (auto& voice : engine.voicePool().fVoices)
        voice->fBendRatio = 2.0; // as the render leaves it under a bend
    set("DS_Kick_EnvFiltersEnable", 1.0f);
    set("DS_Kick_EQ_Enable", 1.0f);
    set("DS_Kick_EQ_Band1_Freq", 0.5f); // 20 x sqrt(1000) Hz
    set("DS_Kick_EQ_Band1_Gain", 0.6f);
    set("DS_Kick_Pitch_Enable", 1.0f);
    set("DS_Kick_Pitch_OHRoomOffset", 1.0f); // stereo layers one octave above the mono layer
    select("DS_Kick_KPSelection", 5.0f);
    select("DS_Kick_NoisesKPSelection", 9.0f);

    engine.HandleMidiEvent(engineMidi(0x90, 36, 100));
    Block::cAEVoice& voice = *engine.voicePool().fVoices[0];
    ASSERT_TRUE(voice.fActive);
    EXPECT_EQ(2.0, voice.fRate / voice.fBaseRate);
    ASSERT_TRUE(voice.fEqOn);
    // The stereo layers play an octave above the mono layer, so one filter design cannot serve
    // both and the voice keeps two banks.
    EXPECT_TRUE(voice.fEqSplit);
    EXPECT_TRUE(voice.fEqBanks[0].fBandOn[0]);
    EXPECT_TRUE(voice.fEqBanks[1].fBandOn[0]);
    EXPECT_FALSE(voice.fEqBanks[0].fBandOn[1]);
    EXPECT_EQ(0.6f, voice.fEqBanks[0].fBandGain[0]);
    // Each bank designed at its layers' own pitch: the same design as biquadDesign gives directly.
    const double frequency = 20.0 * std::sqrt(1000.0);
    cBiquadCoeffs mono;
    cBiquadCoeffs stereo;
    // The band lies at 20 * √1000, about 632 Hz, which is 0.0132 of the 48000 Hz rate. The stereo
    // bank is designed at twice that, since its layers sound an octave higher.
    biquadDesign(mono, kBiquadPeakingDb, static_cast<float>(frequency / 48000.0), 0.7f, 0.6f);
    biquadDesign(stereo, kBiquadPeakingDb, static_cast<float>(frequency * 2.0 / 48000.0), 0.7f, 0.6f);
    EXPECT_NEAR(mono.b1, voice.fEqBanks[0].fBands[0].b1, 1e-5f);
    EXPECT_NEAR(stereo.b1, voice.fEqBanks[1].fBands[0].b1, 1e-5f);
    // Makes sure the two designs really differ; were they alike, the two checks above would pass
    // even with the banks exchanged.
    EXPECT_NE(mono.b1, stereo.b1);

    engine.HandleMidiEvent(engineMidi(0xB0, 64, 127));
    Block::cAEVoice* noiseVoice = nullptr;
    for (auto& v : engine.voicePool().fVoices)
        if (v->fActive && v->fTriggerKind == 3)
            noiseVoice = v.get();
    ASSERT_NE(nullptr, noiseVoice);
    EXPECT_EQ(noiseVoice->fBaseRate, noiseVoice->fRate) << "pedal noise ignores the bend";
    EXPECT_FALSE(noiseVoice->fEqSplit) << "and the layers' pitch factors";
}

TEST_F(RZAudioEngineTest, VoicesStartIdleAndTheResetFollowsTheSampleRate)
{
    cRZAudioEngine& engine = make({});
    Block::cAEVoice& voice = *engine.voicePool().fVoices[199];
    EXPECT_EQ(&engine, voice.fEngine);
    EXPECT_FALSE(voice.fActive);
    // An idle voice already stands at the end of its fades, with level 0. A test that wants to see
    // a fade begin has to clear the flag first, as the end of this one does.
    EXPECT_TRUE(voice.fKillFade);
    EXPECT_TRUE(voice.fReleaseFade);
    EXPECT_EQ(0.0f, voice.fFadeLevel);
    EXPECT_EQ(-1, voice.fKitPieceIndex);
    EXPECT_EQ(0.5f, voice.fVelocity);
    EXPECT_EQ(-1, voice.fPitchEnv.fStage);
    EXPECT_EQ(-1.0f, voice.fResonantSteps[31].fCutoff);
    EXPECT_EQ(0.45f, voice.fResonantSteps[0].fCutoffLimit);
    EXPECT_EQ(0.5f, voice.fOnePoleSteps[0].fCutoffLimit);
    EXPECT_EQ(0.0f, voice.fOnePoleSteps[0].fPole);
    EXPECT_FALSE(engine.IsVoiceActive(voice));
    EXPECT_EQ(-1000.0f, engine.GetVoiceLoudnessDb(voice));
    EXPECT_EQ(-1.0f, engine.GetVoicePositionSeconds(voice));

    // The probe lives in this test body and is gone before TearDown destroys the engine, so the
    // voice has to let go of it here; Prepare does that.
    cProbeSupplier probe("p", 1000);
    voice.fStereoLayers[2].fPlayerB.TakeSupplier(&probe);
    voice.fStereoLayers[2].fToneHigh[1] = 0.5f;
    voice.fStereoLayers[2].fGains[3] = 0.7f;
    EXPECT_EQ(1, probe.useCount);
    voice.Prepare(48000.0f);
    EXPECT_EQ(0, probe.useCount);
    EXPECT_EQ(nullptr, voice.fStereoLayers[2].fPlayerB.fSupplier);
    EXPECT_EQ(0.0f, voice.fStereoLayers[2].fToneHigh[1]);
    EXPECT_EQ(0.0f, voice.fStereoLayers[2].fGains[3]);
    EXPECT_FLOAT_EQ(1.0f / 48000.0f, voice.fMonoLayer.fPlayer.fInvSampleRate);
    // The ramp coefficient is that of a one-pole smoother at 40 Hz: 1 - exp(-2π * 40 / 48000),
    // about 0.00522. It depends on the rate, which is why a reset has to recompute it.
    EXPECT_NEAR(1.0 - std::exp(-2.0 * 3.14159265358979 * 40.0 / 48000.0), voice.fMonoLayer.fRampCoef, 1e-7);
    EXPECT_FLOAT_EQ(64.0f / 48000.0f, voice.fBatchSeconds);
    EXPECT_EQ(nullptr, voice.fSlotParams);
    // A rate of 0 cannot be divided by and is taken as 44100. The coefficient confirms it: 1 -
    // exp(-2π * 40 / 44100) is 0.0056828.
    voice.Prepare(0.0f);
    EXPECT_FLOAT_EQ(1.0f / 44100.0f, voice.fStereoLayers[0].fPlayerA.fInvSampleRate);
    EXPECT_EQ(0.0056828f, voice.fMonoLayer.fRampCoef);

    // Killing squares a running release fade first.
    voice.fKillFade = false;
    voice.fReleaseFade = true;
    voice.fFadeLevel = 0.5f;
    voice.Kill();
    EXPECT_EQ(0.25f, voice.fFadeLevel);
    EXPECT_TRUE(voice.fKillFade);
}

TEST_F(RZAudioEngineTest, StealingRepeatsWhileTheSpreadExceedsWhatTheCountAllows)
{
    auto hit = stack(5, kEngineHit);
    set("DS_MinActiveVoiceCount", 2.0f);
    set("DS_MaxActiveVoiceCount", 4.0f);
    cRZAudioEngine& engine = make({"36\tKick\tA"});
    select("DS_Kick_KPSelection", 5.0f);
    // Two loud voices (velocity 127: about -6 dB) and two quiet ones (velocity 5: about -62 dB).
    for (uint8_t velocity : {127, 127, 5, 5})
        engine.HandleMidiEvent(engineMidi(0x90, 36, velocity));
    Block::cAEVoicePool& pool = engine.voicePool();
    const float spread = engine.GetVoiceLoudnessDb(*pool.fVoices[0]) - engine.GetVoiceLoudnessDb(*pool.fVoices[2]);
    // The trace below depends on the spread lying between the 40 dB allowed at three voices and
    // the 80 dB allowed at two. Outside these bounds a different number of voices would be stolen.
    ASSERT_GT(spread, 40.0f);
    ASSERT_LT(spread, 80.0f);

    // At 4 sounding (fMaxActive) the allowance is 0: the quietest goes; at 3 it is 40 dB, still below the spread:
    // the other quiet one goes; at 2 it is 80 dB and the two loud ones stay.
    engine.HandleMidiEvent(engineMidi(0x90, 36, 127));
    EXPECT_FALSE(pool.fVoices[0]->fKillFade);
    EXPECT_FALSE(pool.fVoices[1]->fKillFade);
    EXPECT_TRUE(pool.fVoices[2]->fKillFade);
    EXPECT_TRUE(pool.fVoices[3]->fKillFade);
    EXPECT_TRUE(pool.fVoices[4]->fActive);
    EXPECT_FALSE(pool.fVoices[4]->fKillFade);
}
