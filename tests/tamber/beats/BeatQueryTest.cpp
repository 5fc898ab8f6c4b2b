// The beat search on its own: which records its filters let through, how its
// terms score them, and the order of the hits, with the expected figures
// worked out by hand from the weights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "tamber/beats/BeatGrid.h"
#include "tamber/beats/BeatQuery.h"

namespace
{
/** A 4/4 beat of the user's at 120 BPM that every default filter but the kind lets through. */
cBeatsDBEntry beat(const std::string& group, float tempo = 120.0f)
{
    // ProductId, Variant and the pattern fields are not set here, so a test that depends on one of
    // them has to fill it in itself.
    cBeatsDBEntry e;
    e.Group = group;
    e.Library = "Mine";
    e.Category = "Rock";
    e.TimeSign = "4/4";
    e.Tempo = tempo;
    e.IsBeat = true;
    e.Swing = 0.5f;
    return e;
}

/** A query for beats of any library, category and time signature; tempo window 120 +- 15. */
cDBQueryBeats openQuery()
{
    // The tempo window is left to the query's own defaults, so tests about other filters or terms
    // switch nearHostTempoOn off to keep tempo out of their figures.
    cDBQueryBeats q;
    q.library = q.category = q.timeSign = "All";
    q.wantBeats = true;
    q.words = {""};
    return q;
}

/** The step pattern of the given sixteenth steps, as the beat grid makes it. */
int32_t pattern(std::initializer_list<int> steps)
{
    // The braces clear every cell first, so steps that are not listed count as silent. The step
    // numbers are used as indexes unchecked and must lie inside the grid.
    cBeatGrid::tCells cells{};
    for (int s : steps)
        cells[static_cast<size_t>(s)].hit = true;
    return static_cast<int32_t>(cBeatGrid::getPattern16(cells));
}

TEST(BeatQueryTest, TypeAndFeelNamesAreWholeCaseSensitiveTexts)
{
    // These numbers are what records carry in HH_Type and what the query compares with it, so
    // renumbering a name would change the meaning of stored records. A text that is not on the
    // list gives -1.
    EXPECT_EQ(0, hiHatTypeFromName("HH"));
    EXPECT_EQ(1, hiHatTypeFromName("OpenHH"));
    EXPECT_EQ(2, hiHatTypeFromName("Ride"));
    EXPECT_EQ(3, hiHatTypeFromName("NoData"));
    EXPECT_EQ(-1, hiHatTypeFromName("hh"));
    EXPECT_EQ(1, snareTypeFromName("SideStick"));
    EXPECT_EQ(2, snareTypeFromName("NoData"));
    // The trailing space alone makes the name unknown: nothing is trimmed before comparing.
    EXPECT_EQ(-1, snareTypeFromName("Snare "));
    EXPECT_EQ(1, feelFromName("Straight"));
    EXPECT_EQ(2, feelFromName("Swing"));
    EXPECT_EQ(-1, feelFromName(""));
}

TEST(BeatQueryTest, TempoWindowIsStrictAndTheTermFallsOffBeyondTwoBeats)
{
    cDBQueryBeats q = openQuery();
    q.weights[cDBQueryBeats::kTempo] = 0.5f;
    struct Case
    {
        float tempo;
        bool matches;
        float score;
    };
    // Up to two beats from 120 the term is the whole weight, 0.5; beyond that it is 2 * 0.5 /
    // distance. So 124 is 4 away and scores 1 / 4 = 0.25, and 134.9 is 14.9 away and scores 1 /
    // 14.9. At 105 and 135 the distance is exactly 15, which is already outside.
    const Case cases[] = {
        {105.0f, false, 0}, {135.0f, false, 0}, {134.9f, true, 2 * 0.5f / 14.9f},
        {119.0f, true, 0.5f}, {122.0f, true, 0.5f}, {124.0f, true, 0.25f}, {105.1f, true, 2 * 0.5f / 14.9f},
    };
    for (const Case& c : cases)
    {
        const cBeatsDBEntry e = beat("G", c.tempo);
        EXPECT_EQ(c.matches, q.matches(e)) << c.tempo;
        if (c.matches)
        {
            // The comparison needs a tolerance because 134.9f - 120 and 14.9f are rounded
            // differently.
            EXPECT_NEAR(c.score, q.score(e), 1e-4f) << c.tempo;
        }
    }
    // A half-width of 0 switches the window and the term off.
    q.nearHostTempoOn = false;
    // 300 lies far outside the window and still matches, while 120, the centre that would earn the
    // full 0.5, earns nothing.
    EXPECT_TRUE(q.matches(beat("G", 300.0f)));
    EXPECT_EQ(0.0f, q.score(beat("G", 120.0f)));
}

TEST(BeatQueryTest, FeelRewardsStraightUpToSwingPointFiftyFiveAndSwungAbove)
{
    cDBQueryBeats q = openQuery();
    // With the tempo term off the score is the feel term alone. Its weight stays at the query's
    // default, which the expected 0.5 relies on.
    q.nearHostTempoOn = false;
    cBeatsDBEntry even = beat("G");
    even.Swing = 0.55f;
    cBeatsDBEntry swung = beat("G");
    swung.Swing = 0.56f;
    q.feel = feelFromName("Straight");
    EXPECT_EQ(0.5f, q.score(even));
    EXPECT_EQ(0.0f, q.score(swung));
    q.feel = feelFromName("Swing");
    EXPECT_EQ(0.0f, q.score(even));
    EXPECT_EQ(0.5f, q.score(swung));
    q.feel = feelFromName("Any");
    EXPECT_EQ(0.0f, q.score(swung));
}

TEST(BeatQueryTest, PatternTermIsTheShareOfEqualSteps)
{
    // The expected figures agree with one minus the differing steps over the larger hit count.
    // Here steps 12 and 10 differ, 2 against 4 hits, which leaves 0.5; in the last case only step
    // 12 differs, 1 against 4, which leaves 0.75. Two silent patterns have no hits to divide by
    // and count as equal.
    EXPECT_EQ(0.5f, patternSimilarity(pattern({0, 4, 8, 12}), pattern({0, 4, 8, 10})));
    EXPECT_EQ(1.0f, patternSimilarity(0, 0));
    EXPECT_EQ(0.0f, patternSimilarity(pattern({0}), 0));
    EXPECT_EQ(0.0f, patternSimilarity(0, pattern({3, 5})));
    EXPECT_EQ(0.75f, patternSimilarity(pattern({0, 4, 8, 12}), pattern({0, 4, 8})));

    cDBQueryBeats q = openQuery();
    q.nearHostTempoOn = false;
    q.gridEnable = q.hiHatOn = true;
    // Any type is accepted, so the type filter stays out of a check that is about the pattern
    // alone.
    q.hiHatType = cDBQueryBeats::kAnyHiHat;
    q.hiHatPattern = pattern({0, 4, 8, 12});
    cBeatsDBEntry e = beat("G");
    e.HH_Vel = pattern({0, 4, 8, 10});
    // The patterns are the pair that gave 0.5 above, so a score of 4 means a factor of 8, taken
    // from the query's defaults.
    EXPECT_EQ(4.0f, q.score(e));
    // Without the grid switch no pattern counts.
    q.gridEnable = false;
    EXPECT_EQ(0.0f, q.score(e));
}

TEST(BeatQueryTest, HiHatTypeFilterKeepsRecordsWithoutHiHatHits)
{
    cBeatsDBEntry closedWithHits = beat("closed");
    closedWithHits.HH_Type = 0;
    closedWithHits.HH_Vel = pattern({0, 2, 4});
    // HH_Vel is left unset: this record has the wrong type but no hi-hat hits, which is the case
    // the filter must let through.
    cBeatsDBEntry closedSilent = beat("silent");
    closedSilent.HH_Type = 0;
    cBeatsDBEntry open = beat("open");
    open.HH_Type = 1;
    open.HH_Vel = pattern({2, 6});

    cDBQueryBeats q = openQuery();
    q.nearHostTempoOn = false;
    q.gridEnable = q.hiHatOn = true;
    q.hiHatType = hiHatTypeFromName("OpenHH");
    q.hiHatPattern = pattern({2, 6});
    EXPECT_FALSE(q.matches(closedWithHits));
    EXPECT_TRUE(q.matches(closedSilent));
    EXPECT_TRUE(q.matches(open));
    // An unknown type name differs from every type.
    q.hiHatType = hiHatTypeFromName("Cowbell");
    // This record has hi-hat hits, so its type is compared and the mismatch excludes it.
    EXPECT_FALSE(q.matches(open));
}

TEST(BeatQueryTest, FiltersOfTextLibraryCategoryTimeSignatureAndKind)
{
    cBeatsDBEntry user = beat("Funky Groove");
    user.Variant = "Fill In";
    cBeatsDBEntry recording = beat("Take");
    recording.Library = "Recording";
    cBeatsDBEntry pack = beat("Pack Beat");
    pack.ProductId = "KTMP007";
    // The pack shares the user's library name on purpose. The "Mine" row below must still leave it
    // out, because a record with a ProductId is not the user's own.
    pack.Library = "Mine";
    cBeatsDBEntry favourite = pack;
    favourite.IsFavorite = true;

    struct Case
    {
        const char* library;
        bool user, recording, pack, favourite;
    };
    const Case cases[] = {
        {"All", true, true, true, true},          {"KTMP007", false, false, true, true},
        {"Mine", true, false, false, false},      {"Favorites", false, false, false, true},
        {"User", true, false, false, false},      {"Vantor", false, false, true, true},
        {"Recording", false, true, false, false}, {"KTMP008", false, false, false, false},
    };
    for (const Case& c : cases)
    {
        // A new query for each row keeps one row's library from affecting the next.
        cDBQueryBeats q = openQuery();
        q.nearHostTempoOn = false;
        q.library = c.library;
        EXPECT_EQ(c.user, q.matches(user)) << c.library;
        EXPECT_EQ(c.recording, q.matches(recording)) << c.library;
        EXPECT_EQ(c.pack, q.matches(pack)) << c.library;
        EXPECT_EQ(c.favourite, q.matches(favourite)) << c.library;
    }

    cDBQueryBeats q = openQuery();
    q.nearHostTempoOn = false;
    // Words are found in Group or Variant, ignoring case; empty words ask for nothing.
    q.words = {"", "funky", "", "fill"};
    EXPECT_TRUE(q.matches(user));
    // One word that is missing is enough to exclude the record, although "funky" still fits.
    q.words = {"funky", "take"};
    EXPECT_FALSE(q.matches(user));
    q.words = {""};
    q.category = "Jazz";
    EXPECT_FALSE(q.matches(user));
    q.category = "Rock";
    q.timeSign = "3/4";
    EXPECT_FALSE(q.matches(user));
    q.timeSign = "4/4";
    EXPECT_TRUE(q.matches(user));
    q.wantBeats = false;
    EXPECT_FALSE(q.matches(user));
    q.wantFills = true;
    // The record is now both a beat and a fill; matching one wanted kind is enough.
    user.IsFill = true;
    EXPECT_TRUE(q.matches(user));
}

TEST(BeatQueryTest, HitsRankByScoreThenGroupVariantAndStorageOrder)
{
    cBeatsDB db;
    // Record 1 sits at 120 and scores best. The other three are equally far away at 130, so names
    // decide: group A goes before B, and records 2 and 3, equal in Group and Variant too, keep
    // their storage order. That gives 1, 2, 3, 0.
    db.entries = {beat("B", 130.0f), beat("B", 120.0f), beat("A", 130.0f), beat("A", 130.0f)};
    db.entries[0].Variant = "2";
    db.entries[2].Variant = "1";
    db.entries[3].Variant = "1";
    // Equal checksums on two hits are what the duplicate message in the trace reports, so the
    // trace flag has to be on while the query runs.
    db.entries[2].MidiMD5 = db.entries[3].MidiMD5 = "same";
    cDBQueryBeats q = openQuery();
    TraceCapture capture;
    capture.install();
    setTraceFlag(true);
    db.runQuery(q);
    setTraceFlag(false);
    // The callback is cleared while the local capture still exists, so no later trace can reach it
    // after the test has ended.
    setTraceCallback(nullptr, nullptr);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 0}), db.results);
    EXPECT_TRUE(capture.anyContains("Duplicate beat: A 1"));
}

TEST(BeatQueryTest, NaNScoresRankBelowEveryNumberAndTheOrderStaysStrict)
{
    // The tempo term is NaN for records with a NaN tempo only; sorting must neither fail nor read outside.
    std::vector<cBeatsDBEntry> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back(beat("G" + std::to_string(i % 7),
                               i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 100.0f + i % 40));
    cDBQueryBeats q = openQuery();
    // With the tempo switch off, the NaN scores here come from the Intensity values set below, at
    // every index divisible by 3.
    q.nearHostTempoOn = false;
    q.intensityEnable = true;
    q.weights[cDBQueryBeats::kIntensity] = 1.0f;
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].Intensity = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.01f * static_cast<float>(i % 50);
    // The pointers refer into entries, which must not grow from here on.
    std::vector<const cBeatsDBEntry*> order;
    for (const cBeatsDBEntry& e : entries)
        order.push_back(&e);
    // std::sort needs a strict weak ordering. A plain comparison of scores would make NaN
    // equivalent to every number and break that, and the sort could then run past the range.
    std::sort(order.begin(), order.end(), [&](const cBeatsDBEntry* a, const cBeatsDBEntry* b) {
        return q.isBetter(*a, *b);
    });
    bool seenNaN = false;
    for (size_t i = 0; i < order.size(); ++i)
    {
        const float s = q.score(*order[i]);
        // Once set, the flag stays set, so any number that follows a NaN fails the next check.
        seenNaN = seenNaN || std::isnan(s);
        EXPECT_EQ(seenNaN, std::isnan(s)) << "a number after a NaN at " << i;
        if (i > 0 && !std::isnan(s))
        {
            EXPECT_GE(q.score(*order[i - 1]), s);
        }
        EXPECT_FALSE(q.isBetter(*order[i], *order[i]));
    }
    // Without this check the loop would also pass if no score had been NaN at all.
    EXPECT_TRUE(seenNaN);

    // NaN weights make every score NaN: a complete ranking by name.
    cBeatsDB db;
    db.entries = {beat("C"), beat("A"), beat("B")};
    for (float& w : q.weights)
        w = std::numeric_limits<float>::quiet_NaN();
    q.nearHostTempoOn = true;
    db.runQuery(q);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 0}), db.results);
}
}
