/*
 * Checks the beat database in memory: its records, the group lists over them and the outcome of
 * the last query. The group lists, the results and the hit flags all refer to records by position,
 * so whatever moves records has to bring them back in step; eraseEntries does this for all three,
 * rebuildGroupIndex for the group lists alone. Group lists are kept only while indexGroups is set,
 * which the tests do before adding the first record. The main variant of a group depends on the
 * last query as well as on the records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamber/beats/BeatsDB.h"

namespace
{

// Tempo keeps the record's default, so tests that depend on the ranking set it themselves.
cBeatsDBEntry beat(const std::string& fileName, const std::string& group, const std::string& variant,
                   const std::string& productId = "", bool isMain = false)
{
    cBeatsDBEntry e;
    e.FileName = fileName;
    e.Group = group;
    e.Variant = variant;
    e.ProductId = productId;
    e.IsMainVariant = isMain;
    return e;
}

/** Hits are the named files; better is the larger Tempo. */
class cNamedQuery final : public iDBQuery
{
public:
    // Inside the initializer's parentheses names is the parameter, not the member. It is moved
    // from there, so a constructor body would have to use the member instead.
    explicit cNamedQuery(std::set<std::string> names) : names(std::move(names)) {}
    bool matches(const cBeatsDBEntry& entry) override { return names.count(entry.FileName) != 0; }
    // The comparison is strict, as sorting needs: of two equal tempos neither is better.
    bool isBetter(const cBeatsDBEntry& a, const cBeatsDBEntry& b) override { return a.Tempo > b.Tempo; }

private:
    std::set<std::string> names;
};

std::vector<int32_t> membersOf(const cBeatsDB& db, int32_t index)
{
    // getGroupMembers appends to the list it is given, so the list has to start empty here.
    std::vector<int32_t> members;
    db.getGroupMembers(index, members);
    return members;
}

} // namespace

TEST(BeatsDBTest, AddEntryAndADatabaseWithoutGroupIndex)
{
    cBeatsDB db;
    // addEntry returns the position of the new record, which is the index that the other calls
    // take.
    EXPECT_EQ(0, db.addEntry(beat("a.mid", "G", "1")));
    EXPECT_EQ(1, db.addEntry(beat("b.mid", "G", "2")));
    EXPECT_EQ(2, db.addEntry(beat("c.mid", "G", "")));
    EXPECT_EQ("b.mid", db.getEntry(1).FileName);
    EXPECT_TRUE(db.groupIndex.empty());
    // The range goes one past the records on both sides: -1 and 3 must give the same empty answers
    // as valid positions do without a group index.
    for (int32_t i = -1; i <= 3; ++i)
    {
        std::vector<std::pair<int32_t, bool>> variants;
        db.getVariants(i, variants);
        EXPECT_TRUE(membersOf(db, i).empty()) << i;
        EXPECT_TRUE(variants.empty()) << i;
        EXPECT_EQ(-1, db.getMainVariant(i)) << i;
    }

    // A record keeps its own MIDI file: changing the stored copy leaves the caller's alone.
    cBeatsDBEntry withMidi = beat("d.mid", "G", "");
    withMidi.MidiData.tracks.emplace_back();
    withMidi.MidiData.tracks[0].events.push_back(makeMidiFileEvent(0, 0x99, 36, 100));
    db.addEntry(withMidi);
    // getEntry gives access to the stored record itself, so this changes the database; position 3
    // is the fourth record added.
    db.getEntry(3).MidiData.tracks[0].events[0].fData1 = 38;
    EXPECT_EQ(36, withMidi.MidiData.tracks[0].events[0].fData1);
}

TEST(BeatsDBTest, GroupsAreExactNamesWithinOneProduct)
{
    cBeatsDB db;
    // Has to be set before the first record, since addEntry fills the group lists as records come
    // in.
    db.indexGroups = true;
    // The file names are the record positions. Records 0 and 3 share group and product; 1 differs
    // by case, 2 by product and 4 by a trailing space.
    db.addEntry(beat("0", "Groove", "a", "P1"));
    db.addEntry(beat("1", "groove", "a", "P1"));
    db.addEntry(beat("2", "Groove", "b", "P2"));
    db.addEntry(beat("3", "Groove", "c", "P1"));
    db.addEntry(beat("4", "Groove ", "a", "P1"));

    EXPECT_EQ((std::vector<int32_t>{0, 3}), membersOf(db, 0));
    EXPECT_EQ((std::vector<int32_t>{0, 3}), membersOf(db, 3));
    EXPECT_EQ((std::vector<int32_t>{1}), membersOf(db, 1));
    EXPECT_EQ((std::vector<int32_t>{2}), membersOf(db, 2));
    EXPECT_EQ((std::vector<int32_t>{4}), membersOf(db, 4));
    EXPECT_EQ(2, db.getMainVariant(2));
    // The index is keyed by the group name alone, so it also lists record 2 of the other product;
    // getGroupMembers is what narrows the list to one product. The three keys are "Groove",
    // "groove" and "Groove " with its space.
    EXPECT_EQ((std::vector<int32_t>{0, 2, 3}), db.groupIndex.at("Groove"));
    EXPECT_EQ(3u, db.groupIndex.size());

    // Members are appended to what the list held.
    std::vector<int32_t> members{99};
    db.getGroupMembers(3, members);
    EXPECT_EQ((std::vector<int32_t>{99, 0, 3}), members);
}

TEST(BeatsDBTest, MainVariantFollowsTheFirstFlagThenVariantOrder)
{
    struct Case
    {
        const char* what;
        std::vector<cBeatsDBEntry> group; // in adding order
        std::set<std::string> hits;       // null set: no query run
        // This flag, not an empty set of hits, decides whether a query runs.
        bool query;
        const char* expected; // FileName
    };
    // If the first flagged record of the group is a hit, it wins. Otherwise the smallest Variant
    // among the hits wins, or among all members if none is a hit. In the third case m1 is flagged
    // but no hit, so m2 with "d" and x with "b" remain and x wins; y has the smaller "a" but is no
    // hit.
    const std::vector<Case> cases = {
        {"before any query the flag does not count", {beat("m", "G", "b", "", true), beat("a", "G", "a")}, {}, false,
         "a"},
        {"a flagged hit stands for the group", {beat("m", "G", "b", "", true), beat("a", "G", "a")}, {"m", "a"}, true,
         "m"},
        {"a first flag that is no hit hands over to the Variant order, not to the next flag",
         {beat("m1", "G", "c", "", true), beat("m2", "G", "d", "", true), beat("x", "G", "b"), beat("y", "G", "a")},
         {"m2", "x"}, true, "x"},
        {"no flag and no hit: the smallest Variant, the empty text first",
         {beat("b", "G", "b"), beat("e", "G", ""), beat("a", "G", "a")}, {"other"}, true, "e"},
        {"a prefix sorts before the longer text", {beat("long", "G", "ab"), beat("short", "G", "a")}, {}, false,
         "short"},
        {"byte order: upper case before lower case", {beat("lower", "G", "a"), beat("upper", "G", "B")}, {}, false,
         "upper"},
    };
    for (const Case& c : cases)
    {
        cBeatsDB db;
        db.indexGroups = true;
        // A record of another group comes first, so the group under test starts at position 1. It
        // is also the only hit in the case that has none inside the group.
        db.addEntry(beat("other", "Other", ""));
        for (const cBeatsDBEntry& e : c.group)
            db.addEntry(e);
        if (c.query)
        {
            cNamedQuery query(c.hits);
            db.runQuery(query);
        }
        // The answer must be the same whichever member is asked.
        for (int32_t i = 1; i < static_cast<int32_t>(db.entries.size()); ++i)
        {
            const int32_t main = db.getMainVariant(i);
            // Stops the test before a -1 could be used as an index on the next line.
            ASSERT_GE(main, 0) << c.what;
            EXPECT_EQ(c.expected, db.getEntry(main).FileName) << c.what << " (asked of " << i << ")";
        }
        std::vector<std::pair<int32_t, bool>> variants;
        db.getVariants(1, variants);
        ASSERT_EQ(c.group.size(), variants.size()) << c.what;
        for (const auto& [index, inResult] : variants)
            EXPECT_EQ(c.hits.count(db.getEntry(index).FileName) != 0 && c.query, inResult) << c.what;
    }
}

TEST(BeatsDBTest, QueryResultsAndTheirLifeAcrossChanges)
{
    cBeatsDB db;
    db.indexGroups = true;
    for (int i = 0; i < 5; ++i)
    {
        cBeatsDBEntry e = beat("f" + std::to_string(i), i % 2 == 0 ? "Even" : "Odd", std::to_string(i));
        // The tempos are out of step with the positions, so the ranking cannot pass by accident in
        // storage order: f2 has 104, f4 has 103 and f1 has 102, which gives 2, 4, 1.
        e.Tempo = static_cast<float>(100 + (i * 7) % 5); // 100, 102, 104, 101, 103
        db.addEntry(e);
    }

    cNamedQuery some({"f1", "f2", "f4"});
    db.runQuery(some);
    EXPECT_EQ((std::vector<int32_t>{2, 4, 1}), db.results);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 1, 0, 1}), db.inResult);

    // A record added after the query counts as not in the result.
    db.addEntry(beat("f1", "Odd", "5"));
    std::vector<std::pair<int32_t, bool>> variants;
    db.getVariants(5, variants);
    EXPECT_EQ((std::vector<std::pair<int32_t, bool>>{{1, true}, {3, false}, {5, false}}), variants);

    // A rebuild alone renumbers the group lists and leaves the last query's outcome as it was (eraseEntries is
    // what carries the outcome along with the records).
    db.entries.erase(db.entries.begin() + 1);
    db.rebuildGroupIndex();
    EXPECT_EQ((std::vector<int32_t>{0, 1, 3}), db.groupIndex.at("Even"));
    EXPECT_EQ((std::vector<int32_t>{2, 4}), db.groupIndex.at("Odd"));
    EXPECT_EQ((std::vector<int32_t>{2, 4, 1}), db.results);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 1, 0, 1}), db.inResult);

    // A query matching nothing clears the outcome, over every record.
    cNamedQuery none({});
    db.runQuery(none);
    EXPECT_TRUE(db.results.empty());
    EXPECT_EQ(std::vector<uint8_t>(5, 0), db.inResult);

    // Without the group index a rebuild does nothing.
    cBeatsDB plain;
    plain.addEntry(beat("a", "G", ""));
    plain.rebuildGroupIndex();
    EXPECT_TRUE(plain.groupIndex.empty());
}

TEST(BeatsDBTest, StaleGroupListsAfterAnEraseNeverReachPastTheRecords)
{
    cBeatsDB db;
    db.indexGroups = true;
    db.addEntry(beat("a", "G", "a"));
    db.addEntry(beat("b", "G", "b"));
    // The group list still names position 1, which no longer exists, because neither eraseEntries
    // nor a rebuild ran. The lookups have to leave it out.
    db.entries.pop_back();
    EXPECT_EQ((std::vector<int32_t>{0}), membersOf(db, 0));
    EXPECT_EQ(0, db.getMainVariant(0));
}

// Erasing records before, at and after the last query's hits: each record that stays keeps its own hit flag and
// rank, an erased hit leaves the results, and the group lists name the records that are there.
TEST(BeatsDBTest, EraseKeepsTheLastQuerysOutcomeWithItsRecords)
{
    const std::set<std::string> hits = {"f0", "f2", "f4"};
    auto makeDb = [&hits] {
        cBeatsDB db;
        db.indexGroups = true;
        // Record 0 is alone in X and record 3 alone in Z, so erasing either one must also remove
        // its group from the index.
        const char* groups[] = {"X", "Y", "Y", "Z", "Y"};
        const float tempos[] = {101, 100, 103, 100, 102};
        for (int i = 0; i < 5; ++i)
        {
            cBeatsDBEntry e = beat("f" + std::to_string(i), groups[i], std::to_string(i));
            e.Tempo = tempos[i];
            db.addEntry(e);
        }
        cNamedQuery query(hits);
        db.runQuery(query);
        // The flags cover five of the six records from here on, so erasing also has to cope with a
        // record that has no flag.
        db.addEntry(beat("f5", "Y", "5")); // added after the query: no hit
        return db;
    };
    // The hits f0, f2 and f4 have the tempos 101, 103 and 102, and the larger one ranks first.
    const std::vector<std::string> ranked = {"f2", "f4", "f0"};
    // The sets cover nothing, a single record at the front, inside and at the end, neighbours, all
    // hits at once and every record. For {0, 1}, f2 moves to position 0 and f4 to 2, f0 drops out,
    // and the results become 0, 2.
    const std::vector<std::set<int32_t>> erasures = {{}, {0}, {1}, {2}, {5}, {0, 1}, {1, 3}, {3, 4, 5}, {0, 2, 4},
                                                     {0, 1, 2, 3, 4, 5}};
    for (const std::set<int32_t>& erased : erasures)
    {
        std::string what = "erasing";
        for (const int32_t i : erased)
            what += " " + std::to_string(i);
        SCOPED_TRACE(what);
        cBeatsDB db = makeDb();
        std::vector<std::string> asked;
        db.eraseEntries([&](int32_t i) {
            // The record is looked up while erasing is under way: each position must still hold
            // its original record when the callback is asked about it.
            asked.push_back(db.getEntry(i).FileName);
            return erased.count(i) != 0;
        });
        EXPECT_EQ((std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5"}), asked) << "each index once, in order";

        std::vector<std::string> left;
        for (int32_t i = 0; i < 6; ++i)
            if (erased.count(i) == 0)
                left.push_back("f" + std::to_string(i));
        ASSERT_EQ(left.size(), db.entries.size());
        // The expected index is built from the records that are left, so a group that lost all its
        // members must have no key, not an empty list.
        std::map<std::string, std::vector<int32_t>> groups;
        for (size_t i = 0; i < left.size(); ++i)
        {
            const std::string& name = db.entries[i].FileName;
            EXPECT_EQ(left[i], name);
            EXPECT_EQ(hits.count(name) != 0, db.isInResult(static_cast<int32_t>(i))) << name;
            groups[db.entries[i].Group].push_back(static_cast<int32_t>(i));
        }
        std::vector<std::string> results, expectedResults;
        for (const int32_t r : db.results)
            results.push_back(db.getEntry(r).FileName);
        std::copy_if(ranked.begin(), ranked.end(), std::back_inserter(expectedResults),
                     [&](const std::string& name) { return std::count(left.begin(), left.end(), name) != 0; });
        EXPECT_EQ(expectedResults, results);
        EXPECT_EQ(groups, db.groupIndex);
        // There may be fewer flags than records, for those added after the query, but a flag
        // without a record would be left over from an erased one.
        EXPECT_LE(db.inResult.size(), db.entries.size());
    }
}

// The only hit of its group erased: the record moved into its place is no hit, so its group's variants are all
// excluded and the group stands for itself by Variant order, not on a flag it never had.
TEST(BeatsDBTest, ARecordMovedIntoAnErasedHitsPlaceIsNoHit)
{
    cBeatsDB db;
    db.indexGroups = true;
    db.addEntry(beat("x", "X", "a"));
    db.addEntry(beat("wb", "W", "b"));
    db.addEntry(beat("wa", "W", "a"));
    cNamedQuery query({"x"});
    db.runQuery(query);
    // Record wb moves to position 0, where the hit was, and wa to 1. If the flag stayed with the
    // position, wb would count as the group's only hit and stand for it; with no hits left, wa
    // wins by its smaller Variant.
    db.eraseEntries([](int32_t i) { return i == 0; });
    ASSERT_EQ("wb", db.getEntry(0).FileName);
    EXPECT_TRUE(db.results.empty());
    std::vector<std::pair<int32_t, bool>> variants;
    db.getVariants(0, variants);
    EXPECT_EQ((std::vector<std::pair<int32_t, bool>>{{0, false}, {1, false}}), variants);
    EXPECT_EQ(1, db.getMainVariant(0)) << "\"a\" before \"b\"";
}
