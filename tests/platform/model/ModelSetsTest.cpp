/*
 * Exercises the helpers that keep sets, parameters and attributes as ordinary objects of a model
 * store. A set is a string object whose bytes are 4-byte ids, so the tests check both its size and
 * its decoded members. Much of the code concerns two writers meeting: edits run again when the set
 * changed under them, and a maker that comes second returns the existing object without touching
 * its value. Races are provoked with real threads, with a nested write inside an edit, or with a
 * store wrapper whose lookup result goes stale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "NewSetRace.h"
#include "StaleFindStore.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"

namespace
{

std::string textOf(const Model::pStore& store, const char* name)
{
    std::string text;
    // getIdOrThrow makes a misspelled name fail with the missing name in the message.
    store->getString(Model::getIdOrThrow(store, name), text);
    return text;
}

} // namespace

TEST(SetsTest, AddToSetKeepsMembersUnique)
{
    auto store = Model::createStore(32);
    const int gain = store->create("Gain", Model::kTypeFloat);
    const int pan = store->create("Pan", Model::kTypeFloat);
    Model::addToSet(store, "Mix", "Gain");
    Model::addToSet(store, "Mix", "Gain");
    const int setId = store->find("Set_Mix");
    ASSERT_GE(setId, 0);
    // One member is exactly 4 bytes: the terminator of the empty text a new set starts with is
    // gone, and the second, identical add wrote nothing.
    EXPECT_EQ(4, store->getStringSize(setId));
    int32_t stored = -1;
    store->copyString(setId, reinterpret_cast<char*>(&stored), 4);
    EXPECT_EQ(gain, stored);
    Model::addToSet(store, "Mix", "Pan");
    EXPECT_EQ((std::vector<int32_t>{gain, pan}), Model::readSetMembers(store, setId));

    try
    {
        Model::addToSet(store, "Mix", "Missing");
        FAIL() << "expected a throw";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("No such model param: Missing", e.what());
    }
    // Still two ids of 4 bytes, so the failed add left the set as it was.
    EXPECT_EQ(8, store->getStringSize(setId));
}

// Two threads register a parameter each in one set that does not exist yet, at the same moment, round after round:
// both parameters are members afterwards (making the set never empties what the other thread put in).
TEST(SetsTest, TwoThreadsAddingToOneNewSetKeepBothMembers)
{
    constexpr int kRounds = 2000;
    // Each round needs three objects, its A, its B and its new set. The spare 16 leave room for
    // the store's own two.
    auto store = Model::createStore(3 * kRounds + 16);
    for (int round = 0; round < kRounds; ++round)
        for (const char* side : {"A", "B"})
            store->create((side + std::to_string(round)).c_str(), Model::kTypeFloat);
    const int lost = ModelTest::membersLostInNewSets(store, kRounds, "B", 500, [&](int round) {
        Model::addToSet(store, "New" + std::to_string(round), "A" + std::to_string(round));
    });
    EXPECT_EQ(0, lost) << "members lost in " << kRounds << " new sets";
}

TEST(SetsTest, AppendToSetWithAndWithoutUniqueness)
{
    auto store = Model::createStore(32);
    // The two instance objects hold ids 0 and 1, so these names get ids 2 to 9 and the member
    // numbers used below belong to real objects.
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
        store->create(name, Model::kTypeFloat);
    const int unique = store->create("Set_Unique", Model::kTypeString);
    const int plain = store->create("Set_Plain", Model::kTypeString);
    EXPECT_EQ(1, store->getStringSize(unique)) << "a fresh set is the empty text";
    EXPECT_TRUE(Model::readSetMembers(store, unique).empty());

    // Uniqueness also applies within one call: the second 5 is dropped, which leaves two ids, or 8
    // bytes. The plain set keeps all three.
    Model::appendToSet(store, unique, {5, 5, 7}, true);
    Model::appendToSet(store, plain, {5, 5, 7}, false);
    EXPECT_EQ(8, store->getStringSize(unique));
    EXPECT_EQ((std::vector<int32_t>{5, 7}), Model::readSetMembers(store, unique));
    EXPECT_EQ((std::vector<int32_t>{5, 5, 7}), Model::readSetMembers(store, plain));
    // 7 is already a member and is skipped, while 3 goes to the end. Existing members keep their
    // order.
    Model::appendToSet(store, unique, {7, 3}, true);
    EXPECT_EQ((std::vector<int32_t>{5, 7, 3}), Model::readSetMembers(store, unique));

    const int one = store->create("Set_One", Model::kTypeString);
    Model::appendToSet(store, one, {}, true);
    EXPECT_EQ(1, store->getStringSize(one)) << "nothing to append leaves the set alone";
    // The single terminator byte is not kept in front of the first id, otherwise the size would be
    // 5 and every id would be read one byte off.
    Model::appendToSet(store, one, {2}, true);
    EXPECT_EQ(4, store->getStringSize(one));

    // Trailing bytes that do not make a whole id are not a member.
    store->setString(one, "\x02\x00\x00\x00\x01\x02", 6);
    EXPECT_EQ((std::vector<int32_t>{2}), Model::readSetMembers(store, one));
}

// A set another writer changes between the edit's read and its write is read again: the edit runs on the members
// as they are now, and what the other writer did stays. A float in the set's place is simply replaced.
TEST(SetsTest, EditSetMembersReadsASetChangedDuringTheEditAgain)
{
    auto store = Model::createStore(32);
    const int set = store->create("Set_Mix", Model::kTypeString);
    // Ids 4 and 5 name no object in this store. The set helpers work on the numbers alone and do
    // not look them up.
    Model::appendToSet(store, set, {4, 5}, true);
    std::vector<std::vector<int32_t>> seen;
    // The first run gets {4, 5} and its nested append makes the stored set {4, 5, 6}. Its own
    // result, {5}, is based on old bytes and is not written. The second run gets {4, 5, 6} and
    // stores {5, 6}. An edit passed here can therefore run more than once and must work from the
    // members it is handed.
    Model::editSetMembers(*store, set, [&](std::vector<int32_t>& members) {
        seen.push_back(members);
        if (seen.size() == 1)
            Model::appendToSet(store, set, {6}, true); // another writer, between this read and this write
        members.erase(std::remove(members.begin(), members.end(), 4), members.end());
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{4, 5}, {4, 5, 6}}));
    EXPECT_EQ((std::vector<int32_t>{5, 6}), Model::readSetMembers(store, set));

    int calls = 0;
    // The comma expression counts the call and returns false, which tells editSetMembers that
    // there is nothing to write and so nothing to retry.
    Model::editSetMembers(*store, set, [&](std::vector<int32_t>&) { return ++calls, false; });
    EXPECT_EQ(1, calls) << "an edit that changes nothing writes nothing";
    EXPECT_EQ((std::vector<int32_t>{5, 6}), Model::readSetMembers(store, set));

    // Writing a float changes the object's type, so the members 5 and 6 are gone before the
    // append. The result holds 7 alone, and the object is a string again.
    store->setFloat(set, 2.0f);
    Model::appendToSet(store, set, {7}, true);
    EXPECT_EQ(Model::kTypeString, store->getType(set));
    EXPECT_EQ((std::vector<int32_t>{7}), Model::readSetMembers(store, set));
}

TEST(SetsTest, RegisterParamWritesMembershipsAndMetadata)
{
    auto store = Model::createStore(32);
    store->create("Drive", Model::kTypeFloat);
    store->create("Tone", Model::kTypeFloat);
    store->create("Mode", Model::kTypeString);

    // The first flag asks for the set memberships. The later one decides about Set_State, as the
    // Mode registration below shows by passing false for it.
    Model::registerParam(store, true, "Shaper", "Drive", true, 0.25f);
    EXPECT_EQ("{ 0.25, 24, 0, 1, 0.5, \"@format,%f\" }", textOf(store, "Drive.meta"));
    const int drive = store->find("Drive");
    EXPECT_EQ((std::vector<int32_t>{drive}), Model::readSetMembers(store, store->find("Set_State")));
    EXPECT_EQ((std::vector<int32_t>{drive}), Model::readSetMembers(store, store->find("Set_Shaper")));

    // Registering again changes neither the metadata text nor the sets: Set_State is still found
    // with one member further down.
    Model::registerParam(store, true, "Shaper", "Drive", true, 0.75f);
    EXPECT_EQ("{ 0.25, 24, 0, 1, 0.5, \"@format,%f\" }", textOf(store, "Drive.meta")) << "existing text stays";

    // Without a metadata value no meta object is created at all, so the lookup gives -1 and not an
    // empty text.
    Model::registerParam(store, false, "Shaper", "Tone", true, Model::kNoMetaValue);
    EXPECT_EQ(-1, store->find("Tone.meta"));
    EXPECT_EQ(1u, Model::readSetMembers(store, store->find("Set_State")).size()) << "no sets without addToSets";

    Model::registerStringParam(store, true, "Shaper", "Mode", "Soft", false);
    EXPECT_EQ("{ \"@def,Soft\" }", textOf(store, "Mode.meta"));
    // Drive and Mode are the two members. Tone was registered without sets, and Mode stays out of
    // Set_State because its last argument is false.
    EXPECT_EQ(2u, Model::readSetMembers(store, store->find("Set_Shaper")).size());
    EXPECT_EQ(1u, Model::readSetMembers(store, store->find("Set_State")).size());
}

TEST(SetsTest, FindOrCreateParamMakesTheAudioToGuiTwin)
{
    auto store = Model::createStore(32);
    // The initial value belongs to creation only. The call with 0.5 further down finds the
    // existing object and leaves its 1.0 alone.
    const int id = findOrCreateParam(store, "Level", 1.0f, true);
    EXPECT_EQ(1.0f, store->getFloat(id));
    const int twin = store->find("Level.AudioToGui");
    ASSERT_GE(twin, 0);
    EXPECT_EQ(1.0f, store->getFloat(twin));
    EXPECT_EQ(id, findOrCreateParam(store, "Level", 0.5f, true));
    EXPECT_EQ(1.0f, store->getFloat(id));
    const int plain = findOrCreateParam(store, "Quiet", 0.5f, false);
    EXPECT_EQ(0.5f, store->getFloat(plain));
    EXPECT_EQ(-1, store->find("Quiet.AudioToGui"));
}

TEST(SetsTest, AttributesAreCreatedOnceAndFoundByName)
{
    auto store = Model::createStore(32);
    const int id = store->create("Gain", Model::kTypeFloat);
    const int before = store->getObjectCount();
    // With creation switched off, a missing attribute gives -1 and the object count stays the
    // same, so asking has no side effect.
    EXPECT_EQ(-1, Model::findOrCreateAttribute(store, id, "Default", false, Model::kTypeFloat));
    EXPECT_EQ(before, store->getObjectCount());

    // An attribute is an object named after its owner, a dot and the attribute name. The second
    // call with 0.9 returns the same id and the value stays 0.5.
    const int made = Model::createFloatAttribute(store, "Gain", "Default", 0.5f);
    EXPECT_EQ(made, store->find("Gain.Default"));
    EXPECT_EQ(made, Model::createFloatAttribute(store, "Gain", "Default", 0.9f));
    EXPECT_EQ(0.5f, store->getFloat(made));
    EXPECT_EQ(made, Model::findOrCreateAttribute(store, id, "Default", false, Model::kTypeFloat));

    const int label = Model::createStringAttribute(store, "Gain", "Label", "Out");
    EXPECT_EQ(label, Model::createStringAttribute(store, "Gain", "Label", "In"));
    EXPECT_EQ("Out", textOf(store, "Gain.Label"));
    // A string attribute made by id starts as the empty text and needs no first value from the
    // caller.
    const int style = Model::findOrCreateAttribute(store, id, "HostTextStyle", true, Model::kTypeString);
    EXPECT_EQ(Model::kTypeString, store->getType(style));
    EXPECT_EQ("", textOf(store, "Gain.HostTextStyle"));
}

// Two makers of one missing object meet: this one found it missing, then the other made it, gave it its first value
// and somebody wrote over that. The maker that comes second hands out the object as it is and writes nothing.
TEST(SetsTest, AMakerThatFoundNothingKeepsWhatAnotherMadeMeanwhile)
{
    struct cCase
    {
        const char* what;
        const char* object;                                  // the name both makers look for
        std::function<void(const Model::pStore&)> first;     // the other maker, and the write after it
        std::function<int(const Model::pStore&)> second;     // the maker whose lookup went stale
        std::function<std::string(const Model::pStore&)> expected;
    };
    // Reads by stored size and not up to a terminator, because the little-endian bytes of a small
    // id contain zeros that would end a text early.
    const auto bytesOf = [](const Model::pStore& store, const char* name) {
        const int id = store->find(name);
        std::string bytes(static_cast<size_t>(store->getStringSize(id)), '\0');
        store->copyString(id, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    };
    // The value written last differs from both makers' first values, so a wrong write shows up.
    // For the float attribute the makers use 0.5 and 0.7, and the expected 0.9 can only come from
    // the write in between.
    const std::vector<cCase> cases = {
        {"float attribute", "Gain.Default",
         [](const Model::pStore& s) { s->setFloat(Model::createFloatAttribute(s, "Gain", "Default", 0.5f), 0.9f); },
         [](const Model::pStore& s) { return Model::createFloatAttribute(s, "Gain", "Default", 0.7f); },
         [](const Model::pStore&) { return std::string("0.9"); }},
        {"string attribute", "Gain.label",
         [](const Model::pStore& s) {
             s->setString(Model::createStringAttribute(s, "Gain", "label", "Gain"), "Level", -1);
         },
         [](const Model::pStore& s) { return Model::createStringAttribute(s, "Gain", "label", "Other"); },
         [](const Model::pStore&) { return std::string("Level"); }},
        {"float object", "Mix",
         [](const Model::pStore& s) { s->setFloat(findOrCreateFloat(s, "Mix", 0.25f), 0.75f); },
         [](const Model::pStore& s) { return findOrCreateFloat(s, "Mix", 1.0f); },
         [](const Model::pStore&) { return std::string("0.75"); }},
        {"parameter", "Drive",
         [](const Model::pStore& s) { s->setFloat(findOrCreateParam(s, "Drive", 0.25f, false), 0.5f); },
         [](const Model::pStore& s) { return findOrCreateParam(s, "Drive", 1.0f, false); },
         [](const Model::pStore&) { return std::string("0.5"); }},
        {"attribute of an id", "Gain.Unit",
         [](const Model::pStore& s) {
             s->setString(Model::findOrCreateAttribute(s, s->find("Gain"), "Unit", true, Model::kTypeString), "dB",
                          -1);
         },
         [](const Model::pStore& s) {
             return Model::findOrCreateAttribute(s, s->find("Gain"), "Unit", true, Model::kTypeString);
         },
         [](const Model::pStore&) { return std::string("dB"); }},
        {"set", "Set_Mix", [](const Model::pStore& s) { Model::addToSet(s, "Mix", "Gain"); },
         [](const Model::pStore& s) { return Model::findOrCreateSet(s, "Set_Mix"); },
         [](const Model::pStore& s) {
             // The expected bytes are the id as it lies in memory, which matches how a set stores
             // its members on the same machine.
             const int32_t gain = s->find("Gain");
             return std::string(reinterpret_cast<const char*>(&gain), sizeof gain);
         }},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        const Model::pStore inner = Model::createStore(32);
        inner->create("Gain", Model::kTypeFloat);
        const auto stale = std::make_shared<ModelTest::cStaleFindStore>(inner);
        // The first maker works on the inner store directly and the second goes through the
        // wrapper around it. Only the second one's lookup is affected, and both end up with the
        // same objects.
        stale->beforeNextFindReturns(c.object, [&] { c.first(inner); });
        const int id = c.second(stale);
        EXPECT_EQ(inner->find(c.object), id);
        // A set's members hold zero bytes: it is compared byte for byte, the rest as the text they show.
        std::string value;
        if (std::strncmp(c.object, Model::kSetPrefix, std::strlen(Model::kSetPrefix)) == 0)
            value = bytesOf(inner, c.object);
        else
            Model::getValueAsString(inner, id, value, -1);
        EXPECT_EQ(c.expected(inner), value);
    }
}

// One thread appends members one by one while another, round after round, puts a member made under claims into the
// same set and lets the claims go (which takes the freed id out of the set again): no append is lost and no freed
// id stays behind.
TEST(SetsTest, TwoThreadsChangingOneSetLoseNoChange)
{
    constexpr int kMembers = 400;
    // Passing needs only one slot at a time because its id is freed in each round, so 32 spare
    // places are enough for any number of rounds.
    auto store = Model::createStore(kMembers + 32);
    std::vector<int32_t> kept;
    for (int i = 0; i < kMembers; ++i)
        kept.push_back(store->create(("K" + std::to_string(i)).c_str(), Model::kTypeFloat));
    const int set = Model::findOrCreateSet(store, "Set_Mix");
    std::thread other([&] {
        for (int round = 0; round < kMembers; ++round)
        {
            Model::ObjectClaims claims = store->createObjectClaims();
            {
                Model::cScopedObjectClaims scope(store, claims);
                store->create("Passing", Model::kTypeFloat);
            }
            // The scope has closed, but addToSet only looks Passing up and does not take it over.
            // Creating it here, outside the claims, would make it outlive them.
            Model::addToSet(store, "Mix", "Passing");
            claims.reset();
        }
    });
    for (const int32_t id : kept)
        Model::appendToSet(store, set, {id}, true);
    other.join();
    EXPECT_EQ(-1, store->find("Passing"));
    // The members are compared in order without sorting: one thread does all the lasting appends,
    // and removing Passing does not reorder the rest.
    EXPECT_EQ(kept, Model::readSetMembers(store, set));
}

TEST(SetsTest, ValueAsStringAndMissingNames)
{
    auto store = Model::createStore(32);
    const int half = store->create("Half", Model::kTypeFloat);
    store->setFloat(half, 0.5f);
    const int name = store->create("Name", Model::kTypeString);
    store->setString(name, "Brindle", -1);
    std::string out;
    EXPECT_EQ("0.5", Model::getValueAsString(store, half, out, -1));
    // The limit counts characters of the finished text, so 0.5 is cut to its first two and not
    // rounded. A limit of -1 gives the whole text.
    EXPECT_EQ("0.", Model::getValueAsString(store, half, out, 2));
    EXPECT_EQ("Brin", Model::getValueAsString(store, name, out, 4));
    EXPECT_EQ("Brindle", Model::getValueAsString(store, name, out, -1));
    EXPECT_EQ(half, Model::getIdOrThrow(store, "Half"));
    EXPECT_THROW(Model::getIdOrThrow(store, "Whole"), std::runtime_error);
}

TEST(SetsTest, ValueTextKeepsTheDecimalPointUnderACommaLocale)
{
    auto store = Model::createStore(32);
    const int half = store->create("Half", Model::kTypeFloat);
    store->setFloat(half, 0.5f);
    // The float is stored before the locale changes, so only the formatting is under test. A
    // formatter that follows the C locale would give 0,5 here.
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    std::string out;
    EXPECT_EQ("0.5", Model::getValueAsString(store, half, out, -1));
}
