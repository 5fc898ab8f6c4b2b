// Relation-spec texts: parsing into records, listener registration, errors,
// and the evaluation of every code against independently computed values.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/model/ModelTestObservers.h"
#include "../../utilities/TraceCapture.h"
#include "platform/model/ModelParamMeta.h"
#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaWithModelRelations.h"

namespace
{

// Formats an object id the way the spec texts write operands: hex digits without a prefix.
std::string hex(long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llX", value);
    return text;
}

// Written out again in double precision so that the expected values do not depend on the float
// code being tested.
double curveRef(double t, double c)
{
    return t * c / (t * (2.0 * c - 1.0) + 1.0 - c);
}

// Each test gets a fresh store, one handle and one handler. parse() replaces the handler's
// relations and hooks their inputs on the handle; writes made with set() then wait until deliver()
// runs the queued relations, except for those marked D, which run inside the write.
class RelationSpecHandlerTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        store = Model::createStore(2000);
        // Fills the ids up to 63, keeping whatever objects the new store already holds. The error
        // tests rely on 64 (hex 40) being the first id without an object, although the store was
        // created for 2000.
        for (int i = store->getObjectCount(); i < 64; ++i)
            store->create(("obj" + std::to_string(i)).c_str(), Model::kTypeFloat);
        handle = store->createObserverHandle(&handleObserver, false, -1);
        handler = std::make_unique<cRelationSpecHandler>();
        handler->setStore(store);
    }

    void TearDown() override
    {
        // The handler goes first, while the handle and store its relations were hooked on still
        // exist.
        handler.reset();
        handle.reset();
        store.reset();
        TraceFixture::TearDown();
    }

    void parse(const std::string& spec) { handler->relationSpecUpdated(spec.c_str(), handle); }

    // The message of the error that parsing spec raises, or "(nothing thrown)".
    std::string parseError(const std::string& spec)
    {
        // Only LuaError is turned into text; an exception of another type escapes and fails the
        // test.
        try
        {
            parse(spec);
        }
        catch (const LuaBind::LuaError& e)
        {
            return e.what();
        }
        return "(nothing thrown)";
    }

    float get(int id) { return store->getFloat(id); }
    // Counts matching log lines, so a line that holds the text twice still counts once.
    int loggedCount(const std::string& text)
    {
        int count = 0;
        for (const std::string& line : capture.texts())
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    void set(int id, float value) { store->setFloat(id, value); }
    // Runs the queued relations and returns how many notifications were delivered; an operand
    // hooked twice counts twice.
    int deliver() { return store->deliverQueued(handle); }

    Model::pStore store;
    ModelTest::cRecordingObserver handleObserver;
    Model::ObserverHandle handle;
    std::unique_ptr<cRelationSpecHandler> handler;
};

} // namespace

TEST(RelationSpecOperandTest, ReadsHexDigitsKeepingTheLast32Bits)
{
    struct Case
    {
        const char* text;
        uint32_t value;
        char endsAt;
    };
    // Reading stops at a blank or the terminator and leaves the pointer on it. Other characters
    // are not rejected: letters give (code + 9) % 16, so 'A' and 'a' both give 10 and 'G' gives 80
    // % 16 = 0. The byte C8 must be taken as unsigned 200, giving 1; as a negative char the
    // remainder would differ. Longer numbers lose their leading digits, as 123456789 becomes
    // 23456789.
    const Case cases[] = {
        {"1F ", 0x1F, ' '},
        {"1f ", 0x1F, ' '},
        {"", 0, '\0'},
        {" 5", 0, ' '},
        {"FFFFFFFFFFFFFFFF ", 0xFFFFFFFFu, ' '},
        {"FFFFFFFFFFFF0000 ", 0xFFFF0000u, ' '},
        {"123456789", 0x23456789u, '\0'},
        {"G", (static_cast<uint32_t>('G') + 9) % 16, '\0'},
        {"\xC8", (200u + 9) % 16, '\0'},
    };
    for (const Case& c : cases)
    {
        const char* p = c.text;
        EXPECT_EQ(c.value, readRelationOperand(p)) << c.text;
        EXPECT_EQ(c.endsAt, *p) << c.text;
    }
}

TEST_F(RelationSpecHandlerTest, ExampleTextParsesAndEvaluatesOnce)
{
    set(0x1F, 0.25f);
    set(5, 0.75f);
    parse("I c 1F 20 f 5 0 10000 6 0 10000 8000 ");
    ASSERT_EQ(2, handler->getCount());
    const cRelation& copy = handler->getRelation(0);
    EXPECT_EQ('c', copy.fCode);
    EXPECT_EQ(0x1F, copy.fIn0);
    // -1 marks an operand that the code does not have.
    EXPECT_EQ(-1, copy.fIn1);
    EXPECT_EQ(0x20, copy.fDst);
    const cRelation& range = handler->getRelation(1);
    EXPECT_EQ('f', range.fCode);
    EXPECT_EQ(5, range.fIn0);
    EXPECT_EQ(6, range.fDst);
    const float expected[5] = {0.0f, 1.0f, 0.0f, 1.0f, 0.5f};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(expected[k], range.fArg[k].f) << k;
    EXPECT_EQ(0.25f, get(0x20));
    EXPECT_EQ(0.75f, get(6));
}

TEST_F(RelationSpecHandlerTest, OperandsLandInTheirFields)
{
    // The text order differs from the field order: K is written min gain, max gain, min curve, max
    // curve, but stored with each max first, and F is written min, mid, max but stored min, max,
    // mid. FFE80000 is negative as a signed 32-bit number: -24 * 65536.
    parse("q 1 2 8000 C 1 2 3 18000 K 1 2 FFE80000 C0000 4000 C000 F 1 2 0 640000 3E80000 4000 C000 "
          "M 1 2 3 4 8000 CCCC 4000 X 1 2 3 b 1 2 3 4 a 5 5 7 y ");
    ASSERT_EQ(9, handler->getCount());
    // Indexing from the first record relies on the relations lying next to each other in memory.
    const cRelation* r = &handler->getRelation(0);
    EXPECT_EQ(0.5f, r[0].fArg[0].f); // q step
    EXPECT_EQ(3, r[1].fArg[0].i);    // C condParam id
    // 18000 is 1.5 in fixed point; the condition value is kept as an integer, so the fraction is
    // dropped.
    EXPECT_EQ(1, r[1].fArg[1].i);    // C condVal 1.5 stored as 1
    // K: maxGain, minGain, maxCurve, minCurve.
    EXPECT_EQ(12.0f, r[2].fArg[0].f);
    EXPECT_EQ(-24.0f, r[2].fArg[1].f);
    EXPECT_EQ(0.75f, r[2].fArg[2].f);
    EXPECT_EQ(0.25f, r[2].fArg[3].f);
    // F: toMin, toMax, toMid, minCurve, maxCurve.
    EXPECT_EQ(0.0f, r[3].fArg[0].f);
    EXPECT_EQ(1000.0f, r[3].fArg[1].f);
    EXPECT_EQ(100.0f, r[3].fArg[2].f);
    EXPECT_EQ(0.25f, r[3].fArg[3].f);
    EXPECT_EQ(0.75f, r[3].fArg[4].f);
    // M: c id, then the three curves.
    EXPECT_EQ(2, r[4].fIn1);
    EXPECT_EQ(3, r[4].fArg[0].i);
    EXPECT_EQ(4, r[4].fDst);
    EXPECT_EQ(0.5f, r[4].fArg[1].f);
    EXPECT_EQ(52428.0f / 65536.0f, r[4].fArg[2].f); // CCCC: 0.8 as the prelude writes it
    EXPECT_EQ(0.25f, r[4].fArg[3].f);
    // X has no destination; its outputs sit in the arguments.
    EXPECT_EQ(-1, r[5].fDst);
    EXPECT_EQ(2, r[5].fArg[0].i);
    EXPECT_EQ(3, r[5].fArg[1].i);
    EXPECT_EQ(4, r[6].fArg[0].i); // b modstyle
    EXPECT_EQ(5, r[7].fIn1);      // a
    EXPECT_EQ(-1, r[8].fIn0);     // y
    EXPECT_EQ(-1, r[8].fIn1);
    EXPECT_EQ(-1, r[8].fDst);
}

TEST_F(RelationSpecHandlerTest, ConstantsAndLowerCaseAndEmptyOperands)
{
    // A negative constant may be written with 64 bits. Only the last 32 count: FFFF8000 is -32768,
    // which over 65536 is -0.5.
    parse("f 1 8000 FFFFFFFFFFFF8000 2 10000 0 8000 c 1f 20 c  3 ");
    ASSERT_EQ(3, handler->getCount());
    EXPECT_EQ(0.5f, handler->getRelation(0).fArg[0].f);
    EXPECT_EQ(-0.5f, handler->getRelation(0).fArg[1].f);
    EXPECT_EQ(1.0f, handler->getRelation(0).fArg[2].f);
    EXPECT_EQ(0x1F, handler->getRelation(1).fIn0);
    EXPECT_EQ(0, handler->getRelation(2).fIn0); // two blanks: an empty operand names object 0
    EXPECT_EQ(3, handler->getRelation(2).fDst);
}

TEST_F(RelationSpecHandlerTest, ParseErrors)
{
    // The text ends at the colon because a source line number follows it in the message, and that
    // number must be free to change.
    const std::string file = "source/tamber/lua/LuaWithModelRelations.cpp:";
    struct Case
    {
        std::string spec;
        std::string messageStart;
        int count; // relations in force afterwards
    };
    // Relations read before the faulty one stay in force, hence the counts of 1. An unknown code
    // is reported with the text that follows it. D is accepted once per relation, so in DDc the
    // second D is taken for a code and refused. Ids are checked in every position, including the
    // second output of X, the reset operand of N and the condition object of C; operands are hex,
    // so 64 there means object 100.
    const Case cases[] = {
        {"I", "Expected space at " + file, 0},
        {"Ic 1 2 ", "Expected space at " + file, 0},
        {"c 1F 20", "Expected space at " + file, 0},
        {"c1 2 ", "Expected space at " + file, 0},
        {"q 1 2 ", "Expected space at " + file, 0},
        {"c 1 2 Z 3 ", "No such operand relationSpecUpdated, spec= 3 ", 1},
        {"c 1 2 D", "No such operand relationSpecUpdated, spec=", 1},
        {"c 1 2 DDc 1 2 ", "No such operand relationSpecUpdated, spec=c 1 2 ", 1},
        {" c 1 2 ", "No such operand relationSpecUpdated, spec=c 1 2 ", 0},
        // Ids the store never handed out are refused at parse.
        {"c 1 2 c 1 7D0 ", "relationSpecUpdated() no such object id 2000, spec=c 1 2 c 1 7D0 ", 1},
        {"c FFFFFFFFFFFFFFFF 2 ", "relationSpecUpdated() no such object id -1", 0},
        {"X 1 2 40 ", "relationSpecUpdated() no such object id 64", 0},
        {"N 1 2 3 4 5 41 ", "relationSpecUpdated() no such object id 65", 0},
        {"C 1 2 64 10000 ", "relationSpecUpdated() no such object id 100", 0},
    };
    for (const Case& c : cases)
    {
        // Starting from two relations makes the expected counts of 0 and 1 prove that the old ones
        // were dropped even though the new text fails.
        parse("c 1 2 c 2 3 "); // earlier relations are dropped whatever follows
        const std::string message = parseError(c.spec);
        // rfind with position 0 can only match at the start, so this is a starts-with test; the
        // rest of the message is shown on failure.
        EXPECT_EQ(0u, message.rfind(c.messageStart, 0)) << c.spec << " -> " << message;
        EXPECT_EQ(c.count, handler->getCount()) << c.spec;
    }
    // The missing-blank errors name the whole spec and the line of the check that failed.
    const std::string afterOperand = parseError("c 1F 20");
    const std::string afterCode = parseError("c1 2 ");
    EXPECT_NE(afterOperand, afterCode);
    EXPECT_NE(std::string::npos, afterOperand.find(", spec=c 1F 20"));
}

TEST_F(RelationSpecHandlerTest, EmptyAndPrefixOnlyTextsLeaveNoRelations)
{
    for (const char* spec : {"", "I "})
    {
        // Gives the handler a live listener on object 1 first, so that there is something for the
        // empty text to remove.
        parse("c 1 2 ");
        parse(spec);
        EXPECT_EQ(0, handler->getCount());
        set(1, get(1) + 1.0f);
        EXPECT_EQ(0, deliver()) << "listener of the old relation left behind by '" << spec << "'";
    }
}

TEST_F(RelationSpecHandlerTest, QueuedAndDirectListeners)
{
    // The three relations cover a queued copy, a direct copy (D) and an operand used twice, which
    // hooks object 5 two times. Delivery therefore counts one for object 1 and two for object 5,
    // and the sum is 2 + 2 = 4.
    parse("c 1 2 Dc 3 4 a 5 5 7 ");
    set(3, 0.5f);
    EXPECT_EQ(0.5f, get(4)) << "direct relation runs inside the write";
    set(1, 0.25f);
    EXPECT_EQ(0.0f, get(2)) << "queued relation waits for delivery";
    set(5, 2.0f);
    EXPECT_EQ(3, deliver()); // the copy, and both listeners of the doubled operand
    EXPECT_EQ(0.25f, get(2));
    EXPECT_EQ(4.0f, get(7));

    parse("c 1 2 ");
    set(5, 3.0f);
    set(3, 0.75f);
    EXPECT_EQ(0, deliver()) << "a later parse removes both listeners of the doubled operand";
    // Object 3 was just written with 0.75; the 0.5 still in object 4 shows that the direct
    // listener is gone too.
    EXPECT_EQ(0.5f, get(4));

    // The same text twice never doubles a listener.
    parse("c 1 2 ");
    set(1, 0.5f);
    // A listener left over from the first parse would make this 2.
    EXPECT_EQ(1, deliver());
}

TEST_F(RelationSpecHandlerTest, LimitOf768Relations)
{
    // y takes no operands and hooks nothing, so only the relation count can reach a limit here.
    std::string spec;
    for (int i = 0; i < kMaxRelationsPerSpec; ++i)
        spec += "y ";
    parse(spec);
    EXPECT_EQ(kMaxRelationsPerSpec, handler->getCount());
    EXPECT_EQ("relationSpecUpdated()  fCount >= kMaxRelationsPerSpec", parseError(spec + "c 1 2 "));
    // The relation that did not fit is refused, but the ones before it stay in force.
    EXPECT_EQ(kMaxRelationsPerSpec, handler->getCount());
}

TEST_F(RelationSpecHandlerTest, FailedHookingLeavesNoListenerBehind)
{
    // This handle has room for one listener only. a needs two, so hooking its second operand fails
    // after the first has succeeded, and that first listener has to be taken back.
    Model::ObserverHandle small = store->createObserverHandle(&handleObserver, false, 1);
    EXPECT_THROW(handler->relationSpecUpdated("a 1 2 3 ", small), std::exception);
    EXPECT_EQ(0, handler->getCount());
    set(1, 5.0f);
    EXPECT_EQ(0, store->deliverQueued(small));
    // The item is free again, so a one-listener relation fits.
    handler->relationSpecUpdated("c 1 3 ", small);
    set(1, 6.0f);
    EXPECT_EQ(1, store->deliverQueued(small));
    EXPECT_EQ(6.0f, get(3));
    // Unhooks the relation from the local handle before it goes out of scope, since the handler
    // itself lives on until TearDown.
    handler->relationSpecUpdated("", small);
}

TEST_F(RelationSpecHandlerTest, EveryCodeAgainstIndependentValues)
{
    // Inputs: objects 1, 2 and 3; outputs from 10 on.
    struct Case
    {
        std::string spec; // evaluated once through the init prefix
        float in1, in2, in3;
        int out;
        double expected;
    };
    // Knob law at 0.3: 5.4 - 7 - 3.33 = -4.93 dB, a gain of about 0.567.
    const double dB = 18 * 0.3 - 7 - 1 / 0.3;
    const double c08 = 52428.0 / 65536.0; // CCCC
    // In the C rows the condition object is truncated before the comparison with 2 or 0: 2.9
    // counts as 2 and copies, 1.99 counts as 1 and leaves the output at its preset 0, -0.5 counts
    // as 0 and copies. The last operand of b names the object holding the style, here 0.2, not the
    // style itself. X needs two rows because it writes two outputs.
    const Case cases[] = {
        {"c 1 A ", 0.25f, 0, 0, 10, 0.25},
        {"C 1 A 2 20000 ", 0.25f, 2.9f, 0, 10, 0.25},
        {"C 1 A 2 20000 ", 0.25f, 1.99f, 0, 10, 0.0},
        {"C 1 A 2 0 ", 0.25f, -0.5f, 0, 10, 0.25},
        {"a 1 2 A ", 0.25f, 0.5f, 0, 10, 0.75},
        {"A 1 2 A ", 0.25f, 0.5f, 0, 10, 0.75},
        {"m 1 2 A ", 0.3f, 0.5f, 0, 10, 0.3 * 0.5},
        {"n 1 2 A ", 1.0f, 0.5f, 0, 10, 0.75},
        {"o 1 2 A ", 0.0f, 1.0f, 0, 10, 0.0},
        {"o 1 2 A ", 0.8f, 0.9f, 0, 10, (0.9 - 0.5) * (0.8 - 0.5) * 2 + 0.5},
        {"p 1 2 A ", 0.2f, 0.5f, 0, 10, 0.6},
        {"M 1 2 3 A 8000 CCCC 8000 ", 0.5f, 0.5f, 0.5f, 10, curveRef(0.5, c08) * 0.5 * 0.5},
        {"b 1 2 A 3 ", 0.5f, 0.5f, 0.2f, 10, 0.75},
        {"f 1 0 A0000 A 0 10000 CCCC ", 2.0f, 0, 0, 10, curveRef(0.2, c08)},
        {"F 1 A 0 640000 3E80000 8000 8000 ", 0.75f, 0, 0, 10, 550},
        {"k 1 A ", 0.3f, 0, 0, 10, std::pow(10.0, dB / 20)},
        {"s 1 A ", 1.0f, 0, 0, 10, std::pow(10.0, 0.5)},
        {"l 1 A ", 1.0f, 0, 0, 10, 0.5},
        {"t 1 A ", 1.0f, 0, 0, 10, (29 + std::sqrt(1001.0)) / 80},
        {"K 1 A FFE80000 C0000 8000 8000 ", 0.25f, 0, 0, 10, std::pow(10.0, -12.0 / 20)},
        {"q 1 A 8000 ", 2.6f, 0, 0, 10, 1.5},
        {"X 1 A B ", 0.75f, 0, 0, 10, 0.5},
        {"X 1 A B ", 0.75f, 0, 0, 11, 1.0},
    };
    for (const Case& c : cases)
    {
        // The previous relation is removed before the values are reset, so that these writes
        // cannot queue or run it. Clearing both outputs keeps an earlier result from passing as a
        // new one.
        parse("");
        set(10, 0.0f);
        set(11, 0.0f);
        set(1, c.in1);
        set(2, c.in2);
        set(3, c.in3);
        parse("I " + c.spec);
        // The tolerance is absolute up to 1 and relative above it, so that 550 is not held to a
        // millionth.
        EXPECT_NEAR(c.expected, get(c.out), 1e-6 * std::max(1.0, std::fabs(c.expected))) << c.spec;
    }
}

TEST_F(RelationSpecHandlerTest, ScaledRelationsUseTheOperandsMetadata)
{
    // These objects get ids past the fixture's 64, so the specs have to be put together with
    // hex().
    const int norm = store->create("norm", Model::kTypeFloat);
    const int freq = store->create("freq", Model::kTypeFloat);
    const int out = store->create("out", Model::kTypeFloat);

    // Without a ".meta" object the operand counts as a plain 0 … 1 value.
    set(norm, 0.5f);
    parse("I S " + hex(norm) + " " + hex(freq) + " ");
    EXPECT_EQ(0.5f, get(freq));
    set(freq, 0.25f);
    parse("I U " + hex(freq) + " " + hex(out) + " ");
    EXPECT_EQ(0.25f, get(out));

    // Linear 20 … 20000 Hz.
    const std::string linear = Model::makeFloatMeta(0, nullptr, 20, 20, 20000, 0.5f);
    // The scale is found by name: the operand's own name followed by .meta. S reads it from its
    // destination or source operand, whichever is the scaled one, and U must undo it.
    store->setString(store->create("norm.meta", Model::kTypeString), linear.c_str(), -1);
    const int freqMeta = store->create("freq.meta", Model::kTypeString);
    store->setString(freqMeta, linear.c_str(), -1);
    parse("I S " + hex(norm) + " " + hex(out) + " ");
    // Halfway through the linear range: 20 + 0.5 * 19980 = 10010. U then reverses it: (10010 - 20)
    // / 19980 = 0.5.
    EXPECT_NEAR(10010.0, get(out), 1e-6 * 10010);
    parse("I U " + hex(out) + " " + hex(freq) + " ");
    EXPECT_NEAR(0.5, get(freq), 1e-6);

    // The metadata is read when the text is parsed, and a scale type without
    // an inverse gives U nothing to write.
    store->setString(freqMeta, Model::makeFloatMeta(1, nullptr, 20, 20, 20000, 0.5f).c_str(), -1);
    set(freq, 7.0f);
    set(out, 20.0f);
    // 20 is the bottom of the linear range, so the relation parsed earlier writes 0 over the 7,
    // although the metadata text has changed since.
    EXPECT_EQ(1, deliver());
    EXPECT_NEAR(0.0, get(freq), 1e-6) << "still the linear inverse";
    set(freq, 7.0f);
    parse("I U " + hex(out) + " " + hex(freq) + " ");
    // After the new parse U has no inverse to apply, so the 7 written just before must survive
    // even the initial evaluation.
    EXPECT_EQ(7.0f, get(freq));
}

TEST_F(RelationSpecHandlerTest, NoiseTicksMatchAReferenceGenerator)
{
    // dst 10, gain 1, chaos 2, smooth 3, decay 4, fxreset 5.
    set(1, 0.8f);
    set(2, 0.3f);
    set(3, 0.2f);
    set(4, 0.6f);
    set(5, 0.0f);
    // The leading y puts the noise relation at index 1, so the checks do not rest on index 0.
    parse("y O A 1 2 3 4 5 ");
    const cRelation& r = handler->getRelation(1);
    EXPECT_EQ(1, r.fNoiseSeed);
    // -1 means the generator has yet to be set up; a changed setting puts the field back to -1
    // further down.
    EXPECT_EQ(-1.0f, r.fNoiseLast);

    // The reference must be driven by the same calls in the same order as the relation: seed, set
    // up, then one value per tick. Only then can the outputs be compared exactly.
    cFilteredNoiseState reference;
    noiseSeed(reference, 1);
    filteredNoiseInit(reference, true, 0.8f, 0.3f, 0.2f, 0.6f, 750.0f);

    // Rates of zero, below zero and NaN must neither write the output nor advance the generator; a
    // consumed value would shift every comparison in the loop below.
    handler->tickNoise(0.0f);
    handler->tickNoise(-1.0f);
    handler->tickNoise(std::nanf(""));
    EXPECT_EQ(0.0f, get(10)) << "no tick without a positive rate";
    for (int i = 0; i < 5; ++i)
    {
        handler->tickNoise(750.0f);
        EXPECT_EQ(filteredNoiseNext(reference) * 16.0f, get(10)) << i;
    }

    // A new chaos value sets the generator up again at the next tick, without reseeding.
    set(2, 0.5f);
    EXPECT_EQ(1, deliver());
    EXPECT_EQ(-1.0f, handler->getRelation(1).fNoiseLast);
    // No noiseSeed here: the random sequence continues from where it was, only the settings are
    // new.
    filteredNoiseInit(reference, true, 0.8f, 0.5f, 0.2f, 0.6f, 750.0f);
    handler->tickNoise(750.0f);
    EXPECT_EQ(filteredNoiseNext(reference) * 16.0f, get(10));

    // A changed fxreset value reseeds at the next tick; the same value again does not.
    set(5, 1.0f);
    deliver();
    // The reset touches the seed only, so the reference is not set up again and keeps the rest of
    // its state.
    noiseSeed(reference, 1);
    handler->tickNoise(750.0f);
    EXPECT_EQ(filteredNoiseNext(reference) * 16.0f, get(10));
    // Reports object 5 as changed while its value is still 1, which must not restart the sequence.
    handler->objectChanged(5, 1);
    handler->tickNoise(750.0f);
    EXPECT_EQ(filteredNoiseNext(reference) * 16.0f, get(10));
}

TEST_F(RelationSpecHandlerTest, NoiseRecoversOnceASmoothingThatWasNoNumberIsRestored)
{
    // dst 10, gain 1, chaos 2, smooth 3, decay 4, fxreset 5.
    set(1, 0.8f);
    set(2, 0.3f);
    set(3, 0.2f);
    set(4, 0.6f);
    set(5, 0.0f);
    parse("y O A 1 2 3 4 5 ");
    // The recovered generator is not at the same point of its sequence as a fresh one, so values
    // cannot be compared one by one. Long runs are compared by mean and deviation instead.
    constexpr int kTicks = 20000;
    constexpr float kRate = 750.0f;
    struct cStatistics
    {
        double mean = 0.0;
        double deviation = 0.0;
        int changes = 0; // ticks whose value differs from the one before
        bool inRange = true;
    };
    const auto statistics = [](const std::vector<float>& values) {
        cStatistics result;
        for (size_t i = 0; i < values.size(); ++i)
        {
            // Comparisons with NaN are false, so a single NaN clears inRange as well.
            result.inRange = result.inRange && values[i] >= -16.0f && values[i] <= 16.0f;
            result.changes += i > 0 && values[i] != values[i - 1] ? 1 : 0;
            result.mean += values[i] / static_cast<double>(values.size());
        }
        // Needs a second pass, because the deviation is measured from the finished mean.
        for (const float value : values)
            result.deviation += (value - result.mean) * (value - result.mean) / static_cast<double>(values.size());
        result.deviation = std::sqrt(result.deviation);
        return result;
    };
    // A fresh generator with the same settings, as a relation that never saw the bad value plays.
    cFilteredNoiseState fresh;
    noiseSeed(fresh, 7);
    filteredNoiseInit(fresh, true, 0.8f, 0.3f, 0.2f, 0.6f, kRate);
    std::vector<float> expected;
    for (int i = 0; i < kTicks; ++i)
        expected.push_back(filteredNoiseNext(fresh) * 16.0f);
    const cStatistics reference = statistics(expected);
    // The tolerances below are fractions of this deviation; a reference that hardly moves would
    // make them meaningless.
    ASSERT_GT(reference.deviation, 0.5);

    for (const float bad : {std::nanf(""), INFINITY})
    {
        set(3, bad);
        // The bad value has to be delivered and then ticked for a while, so that it really reaches
        // the generator's state before the good one returns.
        deliver();
        for (int i = 0; i < 10; ++i)
            handler->tickNoise(kRate);
        set(3, 0.2f);
        deliver();
        std::vector<float> heard;
        for (int i = 0; i < kTicks; ++i)
        {
            handler->tickNoise(kRate);
            heard.push_back(get(10));
        }
        const cStatistics after = statistics(heard);
        EXPECT_TRUE(after.inRange) << bad;
        EXPECT_GT(after.changes, kTicks / 2) << bad << ": the output moves again";
        EXPECT_NEAR(reference.deviation, after.deviation, 0.25 * reference.deviation) << bad;
        // The allowance is scaled by the deviation because the mean of noise can lie near 0, where
        // a relative tolerance would be far too tight.
        EXPECT_NEAR(reference.mean, after.mean, 0.25 * reference.deviation) << bad;
    }
}

TEST_F(RelationSpecHandlerTest, NoiseWithoutResetObjectHooksFourOperands)
{
    // The last 32 bits of the reset operand are FFFF0000, -65536, which is -1 in fixed point and
    // stands for no object.
    parse("N A 1 2 3 4 FFFFFFFFFFFF0000 ");
    EXPECT_EQ(-1, handler->getRelation(0).fArg[2].i);
    for (const int id : {1, 2, 3, 4})
        set(id, 0.5f);
    EXPECT_EQ(4, deliver());
    set(0, 1.0f);
    // Object 0 must not have been hooked in place of the absent reset object.
    EXPECT_EQ(0, deliver());
}

TEST_F(RelationSpecHandlerTest, DirectCycleStopsAtTheNestingGuard)
{
    // b = a + 1 and a = b + 1, both direct: every write changes the other side.
    const int a = 0x14, b = 0x15, one = 0x16;
    set(one, 1.0f);
    parse("Da 14 16 15 Da 15 16 14 ");
    set(a, 1.0f);
    // Evaluation k (nesting depth k) writes k + 1; the one at depth 65 is refused.
    EXPECT_EQ(static_cast<float>(kMaxRelationNesting + 1), std::max(get(a), get(b)));
    EXPECT_EQ(1, loggedCount("cRelationSpecHandler: relations nested 64 deep"));
}

TEST_F(RelationSpecHandlerTest, BranchingDirectCycleStopsAtTheWorkLimit)
{
    // Two relations x = 1 - x (n with b = -1), both direct on x: every write
    // changes x and calls both again, 2^64 evaluations within the depth
    // guard; only the work limit ends this in time.
    const int x = 0x14, minusOne = 0x15;
    set(minusOne, -1.0f);
    parse("Dn 14 15 14 Dn 14 15 14 ");
    set(x, 0.25f);
    // The write from outside reaches both relations: two outermost evaluations, one report each.
    EXPECT_EQ(2, loggedCount("cRelationSpecHandler: relations nested"));
    const float after = get(x);
    // x only ever flips between 0.25 and 0.75, so wherever the work limit stops the chain, one of
    // these two remains.
    EXPECT_TRUE(after == 0.25f || after == 0.75f);
    // The next write starts with a fresh budget and reports again.
    capture.clear();
    set(x, 0.5f + (0.5f - after) * 0.5f);
    EXPECT_EQ(2, loggedCount("cRelationSpecHandler: relations nested"));
}

TEST_F(RelationSpecHandlerTest, IndexesOutsideTheCurrentRelationsEvaluateNothing)
{
    parse("c 1 2 ");
    set(1, 0.5f);
    // One relation is in force, so 1 is the first index past it and kMaxRelationsPerSpec the first
    // past the largest possible set. The write to object 1 is still queued, so only these direct
    // calls could fill object 2.
    for (const int index : {-1, 1, 5, kMaxRelationsPerSpec})
        handler->objectChanged(1, index);
    EXPECT_EQ(0.0f, get(2));
    // The same call with a valid index evaluates at once, without a delivery, which shows that the
    // index alone held the others back.
    handler->objectChanged(1, 0);
    EXPECT_EQ(0.5f, get(2));
}
