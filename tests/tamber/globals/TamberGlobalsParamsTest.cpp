/*
 * Checks how a parameter table in CSV text becomes objects in a model store: their ids, types,
 * defaults, attributes and set memberships. Most tests hand text straight to the table reader
 * through fill(). Others write a Params.csv into the "app" domain and call createStore() on
 * globals(), which adds the file lookup and the built-in table used when no file exists. Ids
 * follow creation order, with InstanceId at 0 and InstanceCount at 1, so the first table row gets
 * id 2. Expected name lists therefore also fix the ids that the set checks compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "TamberGlobalsFixture.h"
#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobalsParams.h"
#include "utilities/Exceptions.h"

namespace
{

// Adds readers that look objects up by name and throw on an unknown one, so a missing object fails
// the test instead of being read through a negative id.
class TamberGlobalsParamsTest : public TamberGlobalsFixture
{
protected:
    /** A store of capacity 64 filled from text. */
    static Model::pStore fill(const std::string& text)
    {
        Model::pStore store = Model::createStore(64);
        // The length is passed explicitly, so text holding a null byte reaches the reader whole;
        // EdgeTexts depends on this.
        fillStoreFromParamTable(store, text.data(), text.size());
        return store;
    }
    /** Every object's name in id order. */
    static std::vector<std::string> names(const Model::pStore& store)
    {
        std::vector<std::string> out;
        for (int id = 0; id < store->getObjectCount(); ++id)
            out.emplace_back(store->getName(id));
        return out;
    }
    static float floatOf(const Model::pStore& store, const std::string& name)
    {
        return store->getFloat(Model::getIdOrThrow(store, name.c_str()));
    }
    static std::string stringOf(const Model::pStore& store, const std::string& name)
    {
        std::string out;
        store->getString(Model::getIdOrThrow(store, name.c_str()), out);
        return out;
    }
    static std::vector<int32_t> membersOf(const Model::pStore& store, const char* set)
    {
        // Members come back as object ids, not names, in the order the rows marked them.
        return Model::readSetMembers(store, Model::getIdOrThrow(store, set));
    }
};

} // namespace

TEST_F(TamberGlobalsParamsTest, WithoutParamsCsvTheBuiltInTableIsUsed)
{
    Model::pStore store = globals()->createStore(16);
    EXPECT_EQ(16, store->getMaxObjects());
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "Set_State", "PlugWidth", "PlugHeight"}),
              names(store));
    // Id 2 is Set_State. A set is a string object holding its member ids, so a size of 0 means no
    // members.
    EXPECT_EQ(Model::kTypeString, store->getType(2));
    EXPECT_EQ(0, store->getStringSize(2));
    EXPECT_EQ(640.0f, floatOf(store, "PlugWidth"));
    EXPECT_EQ(480.0f, floatOf(store, "PlugHeight"));
}

TEST_F(TamberGlobalsParamsTest, ParamsCsvIsFoundFlatAndFillsTheStore)
{
    // Written before globals() is first called, because flat names are looked up in what the
    // start-up scan registered. The \r\n ending must not stick to the last title, or the name list
    // below would differ.
    write("app", "Data/Params.csv", "SymbolName,Default,Type,Set_State,Set_HostExposed\r\nGain,0.5,float,1,\r\n");
    Model::pStore store = globals()->createStore(16);
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "Gain", "Gain.Default", "Set_State",
                                        "Set_HostExposed"}),
              names(store));
    EXPECT_EQ(0.5f, floatOf(store, "Gain"));
    EXPECT_EQ(0.5f, floatOf(store, "Gain.Default"));
    // Four bytes are one 32-bit id: Gain, at id 2. Set objects are made after the rows, so
    // Set_State comes behind Gain.Default.
    EXPECT_EQ(4, store->getStringSize(Model::getIdOrThrow(store, "Set_State")));
    EXPECT_EQ((std::vector<int32_t>{2}), membersOf(store, "Set_State"));
    EXPECT_EQ(0, store->getStringSize(Model::getIdOrThrow(store, "Set_HostExposed")));
}

TEST_F(TamberGlobalsParamsTest, CapacityComesFromTheCallerAndIsEnforced)
{
    write("app", "Params.csv", "SymbolName,Default,Type\nA,1,bool\nB,1,bool\n");
    auto services = globals();
    // Two store objects, then A, A.Default, A.Type, B, B.Default, B.Type.
    EXPECT_EQ(8, services->createStore(8)->getObjectCount());
    // One slot short: the table needs eight objects, so the last one throws instead of leaving a
    // cut-off table.
    EXPECT_EQ("Max nr of model objects exceeded", errorOf([&] { services->createStore(7); }));
}

TEST_F(TamberGlobalsParamsTest, RowsMakeObjectsAndAttributesByType)
{
    // The numeric rows try the parser's edges: "abc" and an empty cell read as 0, while "
    // -1.5e1xyz" skips the blanks, stops at the x and gives -15.
    const Model::pStore store = fill("SymbolName,Default,Type,HostTextStyle\n"
                                     "F0,0,float,\n"
                                     "F5,0.5,float,\n"
                                     "B1,1,bool,\n"
                                     "Cap,2,Float,\n"
                                     "S0,,string,\n"
                                     "S1,\"a,b\",string,Percent\n"
                                     "N,abc,bool,\n"
                                     "E,,,\n"
                                     "Lead,  -1.5e1xyz,other,\n");
    struct Case
    {
        const char* name;
        float value;
        // A numeric default of 0 creates no ".Default" object, so F0, N and E have none.
        bool hasDefault;
        // Strings get 1, bools 2 and any other word or an empty cell 3. The match is
        // case-sensitive: "Float" gives 3, where "float" gives no attribute.
        float type; // 0: no "Type" attribute
    } numeric[] = {
        {"F0", 0.0f, false, 0.0f}, {"F5", 0.5f, true, 0.0f},   {"B1", 1.0f, true, 2.0f},  {"Cap", 2.0f, true, 3.0f},
        {"N", 0.0f, false, 2.0f},  {"E", 0.0f, false, 3.0f}, {"Lead", -15.0f, true, 3.0f},
    };
    auto services = globals();
    for (const Case& c : numeric)
    {
        const int id = store->find(c.name);
        // Stops here on a missing object, since the calls below need a valid id.
        ASSERT_GE(id, 0) << c.name;
        EXPECT_EQ(Model::kTypeFloat, store->getType(id)) << c.name;
        EXPECT_EQ(c.value, store->getFloat(id)) << c.name;
        EXPECT_EQ(c.hasDefault, store->find((std::string(c.name) + ".Default").c_str()) >= 0) << c.name;
        // The fallback -7 is no value in the table, so getting it back proves the attribute is
        // absent and not merely 0.
        EXPECT_EQ(c.hasDefault ? c.value : -7.0f, services->getModelFloat(store, id, "Default", -7.0f)) << c.name;
        EXPECT_EQ(c.type != 0.0f, store->find((std::string(c.name) + ".Type").c_str()) >= 0) << c.name;
        EXPECT_EQ(c.type != 0.0f ? c.type : -1.0f, services->getModelFloat(store, id, "Type", -1.0f)) << c.name;
        EXPECT_LT(store->find((std::string(c.name) + ".HostTextStyle").c_str()), 0) << c.name;
    }

    EXPECT_EQ(Model::kTypeString, store->getType(store->find("S0")));
    EXPECT_EQ("", stringOf(store, "S0"));
    // Unlike a numeric 0, an empty string default still creates its ".Default" object.
    EXPECT_EQ("", stringOf(store, "S0.Default"));
    EXPECT_EQ(1.0f, floatOf(store, "S0.Type"));
    EXPECT_EQ("a,b", stringOf(store, "S1"));
    EXPECT_EQ("a,b", stringOf(store, "S1.Default"));
    EXPECT_EQ("Percent", stringOf(store, "S1.HostTextStyle"));
    std::string out;
    EXPECT_EQ("none", services->getModelString(store, store->find("S0"), "HostTextStyle", out, "none"));
    // A null fallback yields an empty string.
    EXPECT_EQ("", services->getModelString(store, store->find("S0"), "HostTextStyle", out, nullptr));
    EXPECT_LT(store->find("S0.HostTextStyle"), 0); // reading creates nothing
}

TEST_F(TamberGlobalsParamsTest, SetColumnsFromTheFourthOn)
{
    // Set_First stands in the first column, so it is no set despite its prefix. "Other" is far
    // enough right but lacks the prefix, and its cells create nothing for these float rows.
    const Model::pStore store = fill("Set_First,SymbolName,Type,Set_A,Other,Set_B,Set_Empty\n"
                                     "x,P,float,1,y,,\n"
                                     "x,Q,float,,y,yes,\n"
                                     "x,P,float,1,y,,\n");
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "P", "Q", "Set_A", "Set_B", "Set_Empty"}),
              names(store));
    EXPECT_EQ((std::vector<int32_t>{2, 2}), membersOf(store, "Set_A")); // once per row that marks it
    // "yes" marks a member just as "1" does.
    EXPECT_EQ((std::vector<int32_t>{3}), membersOf(store, "Set_B"));
    // A set column without a single mark still creates its object.
    EXPECT_EQ(0, store->getStringSize(store->find("Set_Empty")));
    EXPECT_LT(store->find("Set_First"), 0);
}

TEST_F(TamberGlobalsParamsTest, EdgeTexts)
{
    EXPECT_EQ(2, fill("")->getObjectCount()); // an empty file creates nothing
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "Set_State"}),
              names(fill("SymbolName,Default,Type,Set_State\n")));
    using namespace std::string_literals;
    // The s suffix keeps the text beyond the null byte; a plain literal would be cut there before
    // the reader saw it. Reading ends at that byte, so row B is never defined.
    const std::string cut = "SymbolName,Default,Type\nA,1,float\n\0B,1,float\n"s;
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "A", "A.Default"}), names(fill(cut)));
    // Later rows win for a repeated name; an empty name is an object too.
    const Model::pStore repeated = fill("SymbolName,Default,Type\nR,1,float\nR,3,float\n,4,float\n");
    EXPECT_EQ(3.0f, floatOf(repeated, "R"));
    EXPECT_EQ(4.0f, floatOf(repeated, ""));
    // NaN differs from 0, so ".Default" is created. It also differs from itself, hence isnan and
    // not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(floatOf(fill("SymbolName,Default,Type\nX,nan,float\n"), "X.Default")));
}

// A byte-order mark is no part of the first title; a header without "SymbolName" (another separator, a misspelt
// title) defines nothing rather than one nameless object, and says so in one line naming the file and the column.
TEST_F(TamberGlobalsParamsTest, HeaderWithAByteOrderMarkOrWithoutSymbolName)
{
    // The S ends the last hex escape; a title starting with a letter from A to F would be
    // swallowed into it.
    const Model::pStore marked = fill("\xEF\xBB\xBFSymbolName,Default,Type,Set_State\r\nGain,0.5,float,1\r\n");
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "Gain", "Gain.Default", "Set_State"}),
              names(marked));
    EXPECT_EQ(0.5f, floatOf(marked, "Gain"));

    struct Case
    {
        const char* text;
        // The header as the log quotes it, without the byte-order mark.
        const char* header;
    };
    for (const Case& c : {Case{"SymbolName;Default;Type\nGain;0.5;float\n", "SymbolName;Default;Type"},
                          Case{"\xEF\xBB\xBFSymbolName;Default;Type\nGain;0.5;float\n", "SymbolName;Default;Type"},
                          Case{"Symbol,Default,Type,Set_State\nGain,0.5,float,1\n", "Symbol,Default,Type,Set_State"}})
    {
        SCOPED_TRACE(c.text);
        // Limits the line count below to this case's own output.
        capture.clear();
        EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount"}), names(fill(c.text)));
        const std::string line = std::string("Params.csv: the header has no \"SymbolName\" column, so the table defines "
                                             "no parameters (header: \"") + c.header +
                                 "\"; columns are separated by \",\")";
        EXPECT_EQ(1u, countLines(line));
    }

    // The whole road: such a table boots a store without parameters, and the log says why.
    write("app", "Params.csv", "SymbolName;Default;Type\nGain;0.5;float\n");
    // The loop's last case logged the same words, so without this the final check would pass on
    // old output.
    capture.clear();
    // An unusable table does not bring in the built-in one: PlugWidth and PlugHeight are absent
    // too.
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount"}), names(globals()->createStore(16)));
    EXPECT_TRUE(capture.anyContains("Params.csv: the header has no \"SymbolName\" column"));
}
