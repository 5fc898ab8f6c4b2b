// The Lua MIDI processor: the script's process per event and its pushes, the
// truncation of pushed numbers, the init and process alerts (the latter posted
// without the audio thread waiting), unknown procs, script limits, the
// "TimeStamp" wake-up and its listener's end, and failures only counted;
// pushes that allocate nothing, a room that stays bounded whatever block the
// host announces, and pedal releases a full batch could not take.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/midi/MidiTestSupport.h"
#include "../../utilities/AllocationCounter.h"
#include "../../utilities/TraceCapture.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "tamber/lua/LuaBindingState.h"
#include "tamber/midi/LuaMidiProcessor.h"
#include "utilities/Alerts.h"
#include "utilities/AudioThreadFailures.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

using Events = std::vector<PlugWrap::cMidiEvent>;

constexpr const char* kPassThrough =
    "function process(t, s, d1, d2, x) cppProc.pushMidiEvent(t, s, d1, d2, x) end";

/** A MIDI consumer that records the time stamps it was woken with. */
class cWakeRecorder : public Block::abcMidiFilter
{
public:
    explicit cWakeRecorder(const Block::cCreateArguments& args) : abcMidiFilter(args) {}
    void wake(int32_t port, int32_t timeStamp) noexcept override
    {
        wakes.push_back(timeStamp);
        abcMidiFilter::wake(port, timeStamp);
    }
    std::vector<int32_t> wakes;

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override {}
};

PlugWrap::cMidiEvent tagged(int32_t offset, uint8_t status, uint8_t data1, uint8_t data2, uint8_t extra)
{
    PlugWrap::cMidiEvent event = midi(offset, status, data1, data2);
    event.fReserved = extra;
    return event;
}

class LuaMidiProcessorTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        setAlertPresenter([this](const std::string&, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            alerts.push_back(message);
            return true;
        });
    }

    /** Makes the block with the script on the store, with the owner's handle (unprepared). */
    void create(const std::string& script)
    {
        Block::cCreateArguments args = makeArgs(store, "Lua", script);
        args.fObserverHandle = handle;
        block = std::make_shared<Block::cLuaMidiProcessor>(args);
    }
    /** Makes the block with the script on the store, with the owner's handle, and its input source. */
    void make(const std::string& script)
    {
        create(script);
        {
            const Block::cScopedPrepareContext scope(context);
            BlockTest::prepareWithPorts(block, 48000.0f);
        }
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    /** Sends events in the next batch and returns what leaves. */
    Events send(const Events& events)
    {
        source->at(collector->nextStamp, events);
        Events out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        return out;
    }
    /** A global number of the block's script. */
    double global(const char* name)
    {
        const LuaBind::LuaValueList values = block->getLua()->doString(std::string("return ") + name, "", "");
        return values.empty() ? -1.0 : values.front().asNumber();
    }
    std::vector<std::string> shown()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return alerts;
    }
    static void expectEvents(const Events& got, const Events& expected)
    {
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].fSampleOffset, expected[i].fSampleOffset);
            EXPECT_EQ(got[i].fStatus, expected[i].fStatus);
            EXPECT_EQ(got[i].fData1, expected[i].fData1);
            EXPECT_EQ(got[i].fData2, expected[i].fData2);
            EXPECT_EQ(got[i].fReserved, expected[i].fReserved);
        }
    }

    Model::pStore store = makeHostStore(4000);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    Block::cPrepareContext context{Block::kMidiEventCapacity, std::make_shared<cAudioThreadFailures>()};
    std::shared_ptr<Block::cLuaMidiProcessor> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
    std::mutex mutex;
    std::vector<std::string> alerts;
};

} // namespace

TEST_F(LuaMidiProcessorTest, PassThroughScriptPassesEveryEventFourthByteIncluded)
{
    make(kPassThrough);
    const Events events = {tagged(0, 0x90, 60, 100, 5), tagged(63, 0xB3, 7, 90, 255), tagged(10, 0xE0, 0, 64, 0)};
    expectEvents(send(events), events);
    EXPECT_TRUE(shown().empty());
    EXPECT_FALSE(hasPostedAlert());
}

TEST_F(LuaMidiProcessorTest, ScriptThatPushesNothingSilencesAndEmptyBatchesNeverCallProcess)
{
    make("calls = 0 function process(t, s, d1, d2, x) calls = calls + 1 lastExtra = x end");
    EXPECT_TRUE(send({midi(0, 0x90, 60, 100), tagged(1, 0x80, 60, 0, 9)}).empty());
    EXPECT_EQ(2.0, global("calls"));
    EXPECT_EQ(9.0, global("lastExtra")) << "the fourth byte reaches the script as its fifth value";
    EXPECT_TRUE(send({}).empty());
    collector->run(3);
    EXPECT_EQ(2.0, global("calls"));
}

TEST_F(LuaMidiProcessorTest, PushedNumbersAreTruncatedToTheirFields)
{
    make("function process(t)\n"
         "  cppProc.pushMidiEvent(4294967301.9, 0x190, -1, 300.7, -0.5)\n"
         "  cppProc.pushMidiEvent(-2.9, 0x80, 60.99, 0, 255.5)\n"
         "  cppProc.pushMidiEvent(0/0, 1/0, -1/0, 1e300, -1e300)\n"
         "end");
    expectEvents(send({midi(0, 0x90, 1, 1)}),
                 {tagged(5, 0x90, 255, 44, 0), tagged(-2, 0x80, 60, 0, 255), tagged(0, 0xFF, 0, 0xFF, 0)});
}

// cppProc.pushMidiEvent and the generic cpp:proc road make the same events and refuse the same arguments.
TEST_F(LuaMidiProcessorTest, BothPushRoadsTruncateAndRefuseAlike)
{
    for (const char* road : {"cppProc.pushMidiEvent(", "cpp:proc('pushMidiEvent', "})
    {
        SCOPED_TRACE(road);
        make(std::string("function process(t, s, d1)\n") + "  if d1 == 1 then " + road +
             "4294967301.9, 0x1E0, -1, 300.7, -0.5) end\n" + "  if d1 == 2 then " + road + "t, s, d1) end\n" +
             "  if d1 == 3 then " + road + "t, s, d1, nil, 0) end\n" + "end");
        expectEvents(send({midi(0, 0x90, 1, 1)}), {tagged(5, 0xE0, 255, 44, 0)});
        const struct
        {
            uint8_t key;
            const char* text;
        } refusals[] = {{2, "pushMidiEvent needs five numbers"}, {3, "pushMidiEvent: argument 4 is not a number"}};
        for (const auto& refusal : refusals)
        {
            EXPECT_TRUE(send({midi(0, 0x90, refusal.key, 1)}).empty());
            ASSERT_TRUE(showPostedAlert());
            EXPECT_NE(std::string::npos, shown().back().find(refusal.text)) << shown().back();
        }
    }
}

// Every push runs on the audio thread: neither the C++ side nor the script's heap may grow with it.
TEST_F(LuaMidiProcessorTest, PushesAllocateNothing)
{
    make("function process(t, s, d1, d2, x)\n"
         "  cppProc.pushMidiEvent(t, s, d1, d2, x)\n"
         "  cppProc.pushMidiEvent(t + 1, s, d1 + 12, d2, x)\n"
         "end");
    Events events;
    for (int i = 0; i < 60; ++i)
        events.push_back(midi(i, 0x90, static_cast<uint8_t>(20 + i), 100));
    ASSERT_EQ(120u, send(events).size()); // the first batch may grow Lua's own stack

    const int32_t stamp = collector->nextStamp;
    source->at(stamp, events);
    source->announce(stamp);
    lua_State* L = block->getLua()->getLuaState()->getState();
    lua_gc(L, LUA_GCSTOP, 0); // so what the batch allocated in the script's heap shows in its size
    const size_t luaBefore = block->getLua()->getLuaState()->getMemoryUsed();
    Block::cMidiBatch batch;
    batch.fTimeStamp = stamp;
    long allocations = 0;
    {
        const cAllocationCountScope scope;
        block->processMidi(Block::kFirstOutputPort, batch);
        allocations = scope.count();
    }
    const size_t luaAfter = block->getLua()->getLuaState()->getMemoryUsed();
    lua_gc(L, LUA_GCRESTART, 0);
    EXPECT_EQ(120, batch.fCount);
    EXPECT_EQ(luaBefore, luaAfter) << "120 pushes grew the script's heap";
    if (cAllocationCountScope::available())
        EXPECT_EQ(0, allocations) << "120 pushes called operator new";
}

// A host may announce any largest block (a format's "no bound" is the integer limit): the room the block prepares
// stays bounded, and it still plays.
TEST_F(LuaMidiProcessorTest, AnyLargestHostBlockPreparesABoundedRoom)
{
    for (const int32_t hostBlock : {1 << 20, INT_MAX})
    {
        SCOPED_TRACE(hostBlock);
        create(kPassThrough);
        context.fMidiEventRoom = Block::midiEventRoomFor(hostBlock);
        long long peak = 0;
        {
            const Block::cScopedPrepareContext scope(context);
            const cAllocationCountScope count;
            ASSERT_NO_THROW(BlockTest::prepareWithPorts(block, 48000.0f));
            peak = count.peakBytes();
        }
        if (cAllocationCountScope::available())
            EXPECT_LT(peak, 16ll << 20) << "bytes prepare held at once";
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
        expectEvents(send({midi(0, 0x90, 60, 1), midi(9, 0x80, 60, 0)}), {midi(0, 0x90, 60, 1), midi(9, 0x80, 60, 0)});
    }
}

TEST_F(LuaMidiProcessorTest, StringArgumentFailsProcessAndPostsTheProcessAlert)
{
    make("function process(t, s, d1, d2, x)\n"
         "  if d1 == 61 then cppProc.pushMidiEvent(t, 'x', 1, 2, 3) end\n"
         "  cppProc.pushMidiEvent(t, s, d1, d2, x)\n"
         "end");
    // The batch ends at the failure; what was pushed before stays, and the note it left sounding ends there (its
    // note-off might have been in the rest of the batch).
    expectEvents(send({midi(0, 0x90, 60, 1), midi(1, 0x90, 61, 1), midi(2, 0x90, 62, 1)}),
                 {midi(0, 0x90, 60, 1), midi(1, 0x80, 60, 0)});
    EXPECT_EQ(1, block->getProcessFailureCount());
    EXPECT_TRUE(shown().empty()) << "nothing modal from the processing thread";
    ASSERT_TRUE(showPostedAlert());
    ASSERT_EQ(1u, shown().size());
    const std::string head = getFatalErrorMessage(false) + "cLuaMidiProcessor process exception: Lua  ";
    EXPECT_EQ(0u, shown()[0].find(head)) << shown()[0];
    EXPECT_NE(std::string::npos, shown()[0].find("argument 2 is not a number")) << shown()[0];

    // Every later batch with the failing input posts it again; the script's state lives on.
    expectEvents(send({midi(0, 0x90, 61, 1)}), {});
    EXPECT_TRUE(showPostedAlert());
    EXPECT_EQ(2u, shown().size());
    expectEvents(send({midi(0, 0x90, 62, 1)}), {midi(0, 0x90, 62, 1)});
}

TEST_F(LuaMidiProcessorTest, UnknownProcRaisesNoSuchProc)
{
    make("function process() cppProc.fooBar(1) end");
    send({midi(0, 0x90, 60, 1)});
    ASSERT_TRUE(showPostedAlert());
    ASSERT_EQ(1u, shown().size());
    EXPECT_NE(std::string::npos, shown()[0].find("No such proc: fooBar")) << shown()[0];

    // Raised while the graph is built, the throw is traced with the place it comes from.
    make("cppProc.barFoo()");
    ASSERT_EQ(2u, shown().size());
    EXPECT_EQ(0u, shown()[1].find(getFatalErrorMessage(false) + "cLuaMidiProcessor script init exception: "));
    EXPECT_NE(std::string::npos, shown()[1].find("No such proc: barFoo")) << shown()[1];
    EXPECT_TRUE(capture.anyContains("tamber/midi/LuaMidiProcessor.cpp"));
}

TEST_F(LuaMidiProcessorTest, SyntaxErrorShowsTheInitAlertOnceAndEachBatchWithInputPostsOne)
{
    make("function process(");
    ASSERT_EQ(1u, shown().size());
    EXPECT_EQ(0u, shown()[0].find(getFatalErrorMessage(false) + "cLuaMidiProcessor script init exception: "))
        << shown()[0];
    EXPECT_TRUE(send({}).empty());
    EXPECT_FALSE(hasPostedAlert()) << "a batch without input calls nothing";
    send({midi(0, 0x90, 60, 1)});
    EXPECT_EQ(1u, shown().size());
    ASSERT_TRUE(showPostedAlert());
    ASSERT_EQ(2u, shown().size());
    EXPECT_EQ(0u, shown()[1].find(getFatalErrorMessage(false) + "cLuaMidiProcessor process exception: Lua  "));
}

// The presenter in the plug-in waits for a window on the message thread; a
// failing script must not make the audio thread wait for it.
TEST_F(LuaMidiProcessorTest, ProcessFailureDoesNotWaitForTheAlertWindow)
{
    make("function process() error('broken') end");
    std::atomic<bool> release{false};
    std::atomic<int> presented{0};
    setAlertPresenter([&](const std::string&, const std::string& message) {
        ++presented;
        {
            std::lock_guard<std::mutex> lock(mutex);
            alerts.push_back(message);
        }
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    });
    source->at(0, {midi(0, 0x90, 60, 1)});
    auto audio = std::async(std::launch::async, [this] { return collector->pull(0).size(); });
    const bool finished = audio.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "processMidi waited for the alert";
    EXPECT_EQ(0, presented.load());
    EXPECT_TRUE(hasPostedAlert());
    release = true;
    audio.wait();
    EXPECT_TRUE(showPostedAlert());
    ASSERT_EQ(1u, shown().size());
    EXPECT_NE(std::string::npos, shown()[0].find("broken"));
}

TEST_F(LuaMidiProcessorTest, RunawayScriptsEndAtTheirLimits)
{
    const auto start = std::chrono::steady_clock::now();
    make("while true do end");
    ASSERT_EQ(1u, shown().size()) << "a script that never ends fails its load";
    EXPECT_NE(std::string::npos, shown()[0].find(LuaBind::kInstructionLimitMessage)) << shown()[0];

    make("function process() while true do end end");
    send({midi(0, 0x90, 60, 1)});
    ASSERT_TRUE(showPostedAlert());
    EXPECT_NE(std::string::npos, shown().back().find(LuaBind::kInstructionLimitMessage)) << shown().back();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(LuaMidiProcessorTest, TimeStampWakesTheConsumersAndTheListenerEndsWithTheBlock)
{
    make(kPassThrough);
    auto consumer = std::make_shared<cWakeRecorder>(makeArgs(store, "Out"));
    BlockTest::prepareWithPorts(consumer, 48000.0f);
    BlockTest::connect(block, "outMidi", consumer, "inMidi");
    BlockTest::cMidiCollector(consumer).pull(64); // the new connection starts awake: one pull puts it to sleep
    consumer->wakes.clear();
    set(store, "TimeStamp", 128.0f);
    store->deliverQueued(handle);
    ASSERT_FALSE(consumer->wakes.empty());
    EXPECT_EQ(128, consumer->wakes.back());

    block.reset();
    collector.reset();
    set(store, "TimeStamp", 192.0f);
    EXPECT_EQ(0, store->deliverQueued(handle)) << "the block took its listener with it";
}

TEST_F(LuaMidiProcessorTest, AnyTimeStampAScriptWritesWakesWithASaturatedStamp)
{
    make(kPassThrough);
    auto consumer = std::make_shared<cWakeRecorder>(makeArgs(store, "Out"));
    BlockTest::prepareWithPorts(consumer, 48000.0f);
    BlockTest::connect(block, "outMidi", consumer, "inMidi");
    struct cCase
    {
        float written;
        int32_t stamp;
    };
    const float inf = std::numeric_limits<float>::infinity();
    int32_t pulledAt = 0;
    for (const cCase& c : {cCase{std::nanf(""), 0}, cCase{inf, INT32_MAX}, cCase{-inf, INT32_MIN},
                           cCase{1e30f, INT32_MAX}, cCase{-1e30f, INT32_MIN}, cCase{-1.5f, -1}, cCase{256.0f, 256}})
    {
        SCOPED_TRACE(c.written);
        // A pull of a new batch puts the connection to sleep, so the next stamp wakes it again.
        pulledAt += 64;
        BlockTest::cMidiCollector(consumer).pull(pulledAt);
        consumer->wakes.clear();
        set(store, "TimeStamp", c.written);
        store->deliverQueued(handle);
        ASSERT_FALSE(consumer->wakes.empty());
        EXPECT_EQ(c.stamp, consumer->wakes.back());
    }
}

TEST_F(LuaMidiProcessorTest, WithoutTimeStampOrHandleNoListenerIsAdded)
{
    store = Model::createStore(4000);
    handle = store->createObserverHandle(nullptr, false, -1);
    make(kPassThrough);
    expectEvents(send({midi(0, 0x90, 60, 1)}), {midi(0, 0x90, 60, 1)});
    handle.reset();
    make(kPassThrough);
    expectEvents(send({midi(0, 0x90, 61, 1)}), {midi(0, 0x90, 61, 1)});
}

// A failing change hook is counted in the graph's failure sink (the engine's
// idle logs it) and raises no alert; the batch goes on.
TEST_F(LuaMidiProcessorTest, FailingChangeHookIsOnlyCounted)
{
    make(std::string("cpp:create('Knob', 0) cpp:onChangeHook('Knob', 1)\n"
                     "function luaModelChange(id) error('hook broke') end\n") +
         kPassThrough);
    set(store, "Knob", 1.0f);
    expectEvents(send({midi(0, 0x90, 60, 1)}), {midi(0, 0x90, 60, 1)});
    EXPECT_EQ(1, context.fFailures->getCount());
    EXPECT_FALSE(hasPostedAlert());
    EXPECT_TRUE(shown().empty());
}

TEST_F(LuaMidiProcessorTest, PushesBeyondTheRoomAreDroppedAndCounted)
{
    context.fMidiEventRoom = 8;
    make("function process(t, s, d1, d2, x) for i = 1, 20 do cppProc.pushMidiEvent(t, s, i, d2, x) end end");
    const Events out = send({midi(0, 0x90, 60, 1), midi(1, 0x90, 61, 1)});
    EXPECT_EQ(8u * Block::cLuaMidiProcessor::kPushesPerRoomEvent, out.size());
    EXPECT_GE(context.fFailures->getCount(), 1);
    EXPECT_FALSE(hasPostedAlert()) << "dropping is no script failure";
}

// A failed call loses the rest of its batch, a pedal's release among it: the notes it ends would ring on under a
// sustain or sostenuto pedal the output left down, so that pedal is lifted with them. A pedal already up, or lifted
// by the script itself, gets no second release. Twice in a row, on other channels.
TEST_F(LuaMidiProcessorTest, FailedCallLiftsThePedalsItsOutputLeftDown)
{
    make("function process(t, s, d1, d2, x)\n"
         "  if s == 0x90 and d1 == 99 then error('boom') end\n"
         "  cppProc.pushMidiEvent(t, s, d1, d2, x)\n"
         "end");
    expectEvents(send({midi(0, 0x90, 60, 100), midi(0, 0x93, 62, 100), midi(1, 0xB0, 64, 127), midi(1, 0xB3, 66, 127),
                       midi(2, 0x80, 60, 0), midi(2, 0x83, 62, 0), midi(3, 0x90, 99, 1), midi(4, 0xB0, 64, 0),
                       midi(4, 0xB3, 66, 0)}),
                 {midi(0, 0x90, 60, 100), midi(0, 0x93, 62, 100), midi(1, 0xB0, 64, 127), midi(1, 0xB3, 66, 127),
                  midi(2, 0x80, 60, 0), midi(2, 0x83, 62, 0), midi(3, 0xB0, 64, 0), midi(3, 0xB3, 66, 0)});
    // The pedals are up now: a failure finds nothing to lift but the pedal pressed since, still sounding its note.
    expectEvents(send({midi(0, 0xB5, 64, 100), midi(1, 0x95, 40, 90), midi(9, 0x90, 99, 1)}),
                 {midi(0, 0xB5, 64, 100), midi(1, 0x95, 40, 90), midi(9, 0x85, 40, 0), midi(9, 0xB5, 64, 0)});
    // Lifted by the script itself (also through a reset of the controllers), a pedal is not lifted again.
    expectEvents(send({midi(0, 0xB6, 64, 127), midi(1, 0xB6, 64, 20), midi(2, 0xB7, 66, 127), midi(3, 0xB7, 121, 0),
                       midi(5, 0x90, 99, 1)}),
                 {midi(0, 0xB6, 64, 127), midi(1, 0xB6, 64, 20), midi(2, 0xB7, 66, 127), midi(3, 0xB7, 121, 0)});
    EXPECT_EQ(3, block->getProcessFailureCount());
}

// A failed call in a batch the script filled: the notes it ends fit (endings always do), but the pedal releases
// are ordinary events the full batch refuses. Dropped, the receiver's pedal would hold the ended notes until the
// script lifted it; they open the next batch instead, once, before anything that batch pushes.
TEST_F(LuaMidiProcessorTest, PedalReleaseAFullBatchCannotTakeOpensTheNextBatch)
{
    context.fMidiEventRoom = 8; // 32 ordinary events a batch
    make("function process(t, s, d1, d2, x)\n"
         "  if s == 0x90 and d1 == 99 then error('boom') end\n"
         "  if s == 0xB1 and d1 == 7 then for i = 1, 40 do cppProc.pushMidiEvent(t, s, d1, i, x) end return end\n"
         "  cppProc.pushMidiEvent(t, s, d1, d2, x)\n"
         "end");
    const Events full = send({midi(0, 0xB0, 64, 127), midi(0, 0xB2, 66, 127), midi(1, 0x90, 60, 100),
                              midi(1, 0x92, 62, 100), midi(2, 0xB1, 7, 0), midi(3, 0x90, 99, 1), midi(4, 0xB0, 64, 0)});
    ASSERT_EQ(34u, full.size());
    expectEvents(Events(full.end() - 2, full.end()), {midi(3, 0x80, 60, 0), midi(3, 0x82, 62, 0)});
    EXPECT_EQ(1, block->getProcessFailureCount());
    EXPECT_GE(context.fFailures->getCount(), 1) << "the late release is counted";

    expectEvents(send({midi(5, 0x91, 40, 90)}), {midi(0, 0xB0, 64, 0), midi(0, 0xB2, 66, 0), midi(5, 0x91, 40, 90)});
    expectEvents(send({}), {});
    // Twice in a row, another channel: the pedal pressed since is lifted the same way.
    send({midi(0, 0xB5, 64, 100), midi(1, 0xB1, 7, 0), midi(2, 0x90, 99, 1)});
    expectEvents(send({}), {midi(0, 0xB5, 64, 0)});
    expectEvents(send({}), {});
}
