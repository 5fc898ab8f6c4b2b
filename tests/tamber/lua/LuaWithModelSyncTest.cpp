// The model sync: binding spec strings to handler slots, re-parsing on
// change, the flush loop with its limit, and the noise tick.

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "../../utilities/TraceCapture.h"
#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaWithModelSync.h"
#include "utilities/AudioThreadFailures.h"

namespace
{

// Object ids in spec strings are hexadecimal without a prefix, while the tests use decimal ids in
// C++. Id 10 is written as "A" and 0x24 as "24".
std::string hex(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

class ModelSyncTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        store = Model::createStore(1000);
        // Fills the store up to 64 objects, so the tests can address floats by small fixed
        // numbers. Spec strings are created later and take ids of their own.
        for (int i = store->getObjectCount(); i < 64; ++i)
            store->create(("obj" + std::to_string(i)).c_str(), Model::kTypeFloat);
        sync = std::make_unique<cModelSync>();
        sync->init(store);
    }

    void TearDown() override
    {
        // The sync listens on objects of the store, so it goes first.
        sync.reset();
        store.reset();
        TraceFixture::TearDown();
    }

    // A new spec string object holding text.
    int makeSpec(const std::string& text)
    {
        // The running number keeps the names of the spec objects distinct within a test.
        const int id = store->create(("spec" + std::to_string(specCount++)).c_str(), Model::kTypeString);
        store->setString(id, text.c_str(), -1);
        return id;
    }

    // Goes through the store, so a bound sync learns of the new text by notification, as it would
    // in use. The text is parsed in the next doSync.
    void write(int specId, const std::string& text) { store->setString(specId, text.c_str(), -1); }
    float get(int id) { return store->getFloat(id); }
    void set(int id, float value) { store->setFloat(id, value); }

    // Searches for a part of a line, so callers need not give the whole trace text.
    bool logged(const std::string& text)
    {
        for (const std::string& line : capture.texts())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    Model::pStore store;
    std::unique_ptr<cModelSync> sync;
    int specCount = 0;
};

} // namespace

TEST_F(ModelSyncTest, BindingParsesAtOnceAndOnlyOncePerObject)
{
    set(1, 0.5f);
    // Object 1 already holds 0.5 and no pass runs, so the value in object 2 shows that binding
    // parsed the text and that this spec ran its copy at once.
    const int spec = makeSpec("I c 1 2 ");
    sync->hookRelationSpecParam(spec);
    EXPECT_EQ(spec, sync->getHandler(0).getSpecId());
    EXPECT_EQ(0.5f, get(2));

    set(2, 0.0f);
    sync->hookRelationSpecParam(spec); // already bound: not parsed again
    sync->hookRelationSpecParam(-1);   // matches the first free slot and does nothing
    // Object 2 was set back to 0 beforehand; a second parse would have copied 0.5 into it again.
    EXPECT_EQ(0.0f, get(2));
    EXPECT_EQ(-1, sync->getHandler(1).getSpecId());
}

// The audio thread's pass is left out while the sync is idle: nothing queued, and no noise a tick would step
// (a tick without a positive rate steps none). A spec that holds noise, however late its slot, keeps it busy.
TEST_F(ModelSyncTest, IdleOnlyWithNothingQueuedAndNoNoiseToStep)
{
    EXPECT_TRUE(sync->isIdle(true, 750.0f)) << "no spec at all";
    sync->hookRelationSpecParam(makeSpec("I c 1 2 "));
    EXPECT_TRUE(sync->isIdle(true, 750.0f));
    set(1, 0.5f);
    // The copy is queued, not run, when object 1 changes. Queued work counts even without a tick
    // or a rate.
    EXPECT_FALSE(sync->isIdle(false, 0.0f)) << "a change waits for the sync";
    sync->doSync(false, 0.0f);
    EXPECT_EQ(0.5f, get(2));
    EXPECT_TRUE(sync->isIdle(true, 750.0f));

    // The noise sits in the second slot, behind a spec without any, so an answer based on the
    // first slot alone would be wrong.
    sync->hookRelationSpecParam(makeSpec("y O A 3 4 5 6 7 "));
    EXPECT_FALSE(sync->isIdle(true, 750.0f)) << "noise in the second slot";
    EXPECT_TRUE(sync->isIdle(true, 0.0f)) << "no rate, no step";
    EXPECT_TRUE(sync->isIdle(false, 750.0f)) << "no tick, no step";
    set(3, 0.8f);
    set(4, 0.3f);
    set(5, 0.2f);
    set(6, 0.6f);
    sync->doSync(true, 750.0f);
    // The target in the spec is the hexadecimal A, which is object 10.
    EXPECT_NE(0.0f, get(10)) << "the step the busy answer stood for";
}

TEST_F(ModelSyncTest, SeventeenthSpecIsOnlyLogged)
{
    // Fills every slot with a copy from object 1 to an object of its own, from 10 upwards, so each
    // slot can be checked separately at the end.
    for (int k = 0; k < cModelSync::kSlotCount; ++k)
        sync->hookRelationSpecParam(makeSpec("c 1 " + hex(10 + k) + " "));
    // If this spec were parsed, its copy would run at binding, as in the first test, and object 3
    // would take 0.25.
    const int extra = makeSpec("I c 1 3 ");
    set(1, 0.25f);
    // Running out of slots does not throw, and the specs bound before must go on working.
    EXPECT_NO_THROW(sync->hookRelationSpecParam(extra));
    EXPECT_TRUE(logged("hookRelationSpecParam() NO MORE SLOTS fRelationSpecs"));
    EXPECT_EQ(0.0f, get(3));
    sync->doSync(false, 0.0f);
    for (int k = 0; k < cModelSync::kSlotCount; ++k)
        EXPECT_EQ(0.25f, get(10 + k)) << "slot " << k;
}

TEST_F(ModelSyncTest, SpecChangesAreParsedAtTheNextPassWithTheLastText)
{
    const int spec = makeSpec("");
    // An empty text still takes a slot, so that later changes of the string are noticed.
    sync->hookRelationSpecParam(spec);
    set(1, 0.5f);
    write(spec, "I c 1 2 ");
    write(spec, "I c 1 3 ");
    EXPECT_EQ(0.0f, get(3));
    // The change only marks the spec; the text is read when the pass parses it. That is why two
    // writes in a row lead to one parse, of the second text.
    sync->doSync(true, 0.0f);
    EXPECT_EQ(0.0f, get(2)) << "the first text is never parsed";
    EXPECT_EQ(0.5f, get(3));
}

TEST_F(ModelSyncTest, TextLengthLimit)
{
    const int spec = makeSpec("");
    sync->hookRelationSpecParam(spec);
    // One copy whose first operand is padded with zeros (only its last eight digits count).
    const std::string longest = "c " + std::string(16382 - 6, '0') + "1 2 ";
    // 2 characters for the command, 16376 zeros and 4 for the rest make 16382, the longest text
    // accepted.
    ASSERT_EQ(16382u, longest.size());
    write(spec, longest);
    sync->doSync(false, 0.0f);
    EXPECT_EQ(1, sync->getHandler(0).getCount());

    // Dropping the "c" and adding "y " makes the text exactly one character longer, 16383.
    write(spec, "y " + longest.substr(1));
    try
    {
        sync->doSync(false, 0.0f);
        ADD_FAILURE() << "no error for a text of 16383 characters";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("cModelSync : relationSpec too long", e.what());
    }
    EXPECT_EQ(1, sync->getHandler(0).getCount()) << "the previous relations stay in force";
    set(1, 0.75f);
    // The pass that threw must not leave the sync unusable: the old copy still runs.
    sync->doSync(false, 0.0f);
    EXPECT_EQ(0.75f, get(2));
}

TEST_F(ModelSyncTest, ForeignUserIdIsRefused)
{
    const int spec = makeSpec("");
    try
    {
        // The userId of a spec's notification is its slot number, so 16 is the first value past
        // the last slot and -1 below tests the other end.
        sync->objectChanged(spec, 16);
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("cModelSync : invalid userId", e.what());
    }
    EXPECT_THROW(sync->objectChanged(spec, -1), std::runtime_error);
}

TEST_F(ModelSyncTest, ParseErrorsReachTheCallerAndTheSlotStaysBound)
{
    // The second copy names object FFFF, which the store does not have. The relation parsed before
    // the error is kept, hence the count of 1 below.
    const int spec = makeSpec("c 1 2 c 1 FFFF ");
    EXPECT_THROW(sync->hookRelationSpecParam(spec), LuaBind::LuaError);
    // The slot must stay bound, otherwise the corrected text written below would never be noticed.
    EXPECT_EQ(spec, sync->getHandler(0).getSpecId());
    EXPECT_EQ(1, sync->getHandler(0).getCount());
    write(spec, "c 1 3 ");
    // This pass parses the new text. The copy then needs a change of object 1 and a pass of its
    // own.
    sync->doSync(false, 0.0f);
    set(1, 0.5f);
    sync->doSync(false, 0.0f);
    EXPECT_EQ(0.5f, get(3));
}

TEST_F(ModelSyncTest, ReparsingOneSpecKeepsTheListenersOfTheOthers)
{
    // Every listener of the sync sits on its one handle and every handler numbers its relations from 0, so
    // the relations 0 of two specs that watch the same object are listeners with the same handle, id and userId.
    for (const std::string code : {"c", "Dc"})
    {
        SCOPED_TRACE(code);
        // A fresh sync for each round, so both specs take the first slots again and nothing from
        // the previous round listens.
        sync = std::make_unique<cModelSync>();
        sync->init(store);
        set(1, 0.0f);
        const int first = makeSpec(code + " 1 2 ");
        const int second = makeSpec(code + " 1 3 ");
        sync->hookRelationSpecParam(first);
        sync->hookRelationSpecParam(second);

        // Replacing the second spec removes its listener on object 1. If the removal went by
        // handle, id and userId alone, it could take the first spec's equal listener instead.
        write(second, code + " 1 4 ");
        sync->doSync(false, 0.0f);
        set(1, 0.25f);
        sync->doSync(false, 0.0f);
        EXPECT_EQ(0.25f, get(2)) << "the first spec still follows";
        EXPECT_EQ(0.25f, get(4));
        EXPECT_EQ(0.0f, get(3)) << "the replaced relation is gone";

        write(first, code + " 1 5 ");
        sync->doSync(false, 0.0f);
        set(1, 0.5f);
        sync->doSync(false, 0.0f);
        EXPECT_EQ(0.5f, get(4)) << "the second spec still follows";
        EXPECT_EQ(0.5f, get(5));
        // Object 2 keeps the 0.25 of the earlier step, because the first spec now writes to object
        // 5.
        EXPECT_EQ(0.25f, get(2));
        // The targets are cleared so that the second round cannot pass on values left by the
        // first.
        for (int id : {2, 3, 4, 5})
            set(id, 0.0f);
    }

    // A relation that watches another spec's text shares the userId of that spec's binding (its slot).
    sync = std::make_unique<cModelSync>();
    sync->init(store);
    const int watched = makeSpec("c 1 6 ");
    sync->hookRelationSpecParam(watched);
    // The source of this copy is the spec string of the first slot. That string now has two
    // listeners with userId 0: the binding of slot 0 and relation 0 of this spec.
    const int watcher = makeSpec("c " + hex(watched) + " 7 ");
    sync->hookRelationSpecParam(watcher);
    // Parsing this text removes the old relation. If the binding's listener went with it, the
    // change of watched below would go unnoticed and object 9 would stay 0.
    write(watcher, "c " + hex(watched) + " 8 ");
    sync->doSync(false, 0.0f);
    write(watched, "c 1 9 ");
    sync->doSync(false, 0.0f);
    set(1, 0.75f);
    sync->doSync(false, 0.0f);
    EXPECT_EQ(0.75f, get(9)) << "the watched spec is still parsed when its text changes";
}

TEST_F(ModelSyncTest, QueuedChainMovesOneLinkPerFlush)
{
    sync->hookRelationSpecParam(makeSpec("c 1 2 c 2 3 c 3 4 "));
    sync->doSync(true, 0.0f); // nothing pending
    set(1, 0.5f);
    EXPECT_EQ(0.0f, get(2));
    sync->doSync(true, 0.0f);
    // Each flush moves the value one link and queues the next, and one pass repeats the flush, so
    // three links fit into a single doSync.
    EXPECT_EQ(0.5f, get(4));
    EXPECT_FALSE(logged("stuck in loop?"));
}

TEST_F(ModelSyncTest, LongChainNeedsASecondPass)
{
    // Twenty copies 0x10 -> 0x11 -> … -> 0x24.
    std::string chain;
    for (int k = 0; k < 20; ++k)
        chain += "c " + hex(0x10 + k) + " " + hex(0x11 + k) + " ";
    sync->hookRelationSpecParam(makeSpec(chain));
    set(0x10, 1.0f);
    sync->doSync(true, 0.0f);
    EXPECT_TRUE(logged("cModelSync::doSync() stuck in loop?"));
    // Sixteen links from 0x10 lead to 0x20. The change of 0x20 stays queued, and the next pass
    // carries it over the remaining four links to 0x24.
    EXPECT_EQ(1.0f, get(0x20)) << "sixteen links in the first pass";
    EXPECT_EQ(0.0f, get(0x21));
    // Without this, the message of the first pass would still be found after the second.
    capture.clear();
    sync->doSync(true, 0.0f);
    EXPECT_EQ(1.0f, get(0x24));
    EXPECT_FALSE(logged("stuck in loop?"));
}

TEST_F(ModelSyncTest, UnsettledPassesOnTheAudioThreadAreCountedNotLogged)
{
    // x = y + step, y = x: never settles, so every pass gives up after its sixteen flushes.
    sync->hookRelationSpecParam(makeSpec("a 11 12 10 c 10 11 "));
    set(0x12, 1.0f);
    cAudioThreadFailures failures;
    // Given a failures object, doSync reports there instead of writing to the trace.
    for (int pass = 0; pass < 20; ++pass)
        sync->doSync(true, 0.0f, &failures);
    EXPECT_EQ(20, failures.getCount());
    const std::optional<cAudioThreadFailure> failure = failures.takeNew();
    ASSERT_TRUE(failure);
    EXPECT_EQ(kModelSyncStuckMessage, failure->text);
    EXPECT_FALSE(logged("stuck in loop?"));
    // One turn of the loop takes two flushes, the sum and the copy back, and adds 1. Sixteen
    // flushes thus add about 8 for each pass, 160 over the twenty.
    EXPECT_GE(get(0x10), 20.0f * cModelSync::kMaxFlushes / 2) << "the relations ran on as before";

    sync->doSync(true, 0.0f);
    EXPECT_TRUE(logged("cModelSync::doSync() stuck in loop?")) << "off the audio thread the refusal is logged";
}

TEST_F(ModelSyncTest, TwoWayCopySettles)
{
    // The copy back writes the value object 1 already has. If that counted as a change, the two
    // copies would trigger each other until the flush limit.
    sync->hookRelationSpecParam(makeSpec("c 1 2 c 2 1 "));
    set(1, 0.5f);
    sync->doSync(true, 0.0f);
    EXPECT_EQ(0.5f, get(2));
    EXPECT_FALSE(logged("stuck in loop?"));
}

TEST_F(ModelSyncTest, DirectRelationNeedsNoPass)
{
    sync->hookRelationSpecParam(makeSpec("Dc 1 2 "));
    set(1, 0.5f);
    // No doSync runs in this test: a relation marked D acts inside the write to its source.
    EXPECT_EQ(0.5f, get(2));
}

TEST_F(ModelSyncTest, NoiseWritesOnEveryTickingPassWithAPositiveRate)
{
    set(1, 1.0f);   // gain
    set(2, 0.2f);   // chaos
    set(3, 0.1f);   // smooth
    set(4, 0.5f);   // decay
    // The two specs write to A and B, that is objects 10 and 11, and share their four inputs.
    sync->hookRelationSpecParam(makeSpec("N A 1 2 3 4 FFFFFFFFFFFF0000 "));
    sync->hookRelationSpecParam(makeSpec("O B 1 2 3 4 FFFFFFFFFFFF0000 "));

    sync->doSync(true, 0.0f);
    sync->doSync(false, 750.0f);
    EXPECT_EQ(0.0f, get(10)) << "rate 0 or no tick: nothing written";

    // Each value is compared with the one before it, so a pass that writes nothing would fail.
    float previous = get(10);
    for (int pass = 0; pass < 4; ++pass)
    {
        sync->doSync(true, 750.0f);
        const float value = get(10);
        EXPECT_TRUE(std::isfinite(value));
        EXPECT_NE(previous, value) << "pass " << pass;
        previous = value;
        EXPECT_TRUE(std::isfinite(get(11)));
    }
    EXPECT_NE(0.0f, get(11));
}

TEST_F(ModelSyncTest, ConcurrentDirectWritesDuringPasses)
{
    // A direct copy runs on the writer's thread while this thread runs passes
    // over a queued copy of the same handler.
    sync->hookRelationSpecParam(makeSpec("Dc 1 2 c 3 4 "));
    std::thread writer([this] {
        for (int i = 1; i <= 2000; ++i)
            set(1, static_cast<float>(i));
    });
    for (int i = 1; i <= 2000; ++i)
    {
        set(3, static_cast<float>(i));
        // Each change of object 3 is followed by a pass on this thread, so the last value, 2000,
        // is already copied when the loop ends.
        sync->doSync(true, 0.0f);
    }
    // Object 2 is written on the other thread, so its final value can be read only after the join.
    writer.join();
    EXPECT_EQ(2000.0f, get(2));
    EXPECT_EQ(2000.0f, get(4));
}
