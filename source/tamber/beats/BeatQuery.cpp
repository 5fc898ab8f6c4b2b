/*
 * Turns the query objects that a script keeps in the store into a ranked list of beats and writes
 * that list back as text. runBeatQuery drives the order: readFromStore must fill the query before
 * cBeatsDB::runQuery calls back into matches for filtering and isBetter for ranking, and the list
 * is built from the results that run leaves in the database. Type names become the same numbers
 * the records carry, so filters compare integers. Step patterns are bit masks, one bit per step,
 * compared by counting bits. The grid switch affects filtering, scoring and the index shown in the
 * list.
 */
#include "tamber/beats/BeatQuery.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
/** A store value counts as switched on when it is not equal to 0 (NaN is on). */
bool isOn(float value) noexcept
{
    return !(value == 0.0f);
}

/** Reads the float object name, created holding fallback when absent. */
float readFloat(const Model::pStore& store, const std::string& name, float fallback)
{
    int id = store->find(name.c_str());
    // A find result of -1 means the object does not exist yet. Creating it here leaves the default
    // in the store, so a later read finds an object of the expected type.
    if (id == -1)
    {
        id = store->create(name.c_str(), Model::kTypeFloat);
        store->setFloat(id, fallback);
    }
    return store->getFloat(id);
}

/** Reads the string object name, created holding the empty text when absent. */
std::string readText(const Model::pStore& store, const std::string& name)
{
    int id = store->find(name.c_str());
    if (id == -1)
        id = store->create(name.c_str(), Model::kTypeString);
    std::string text;
    store->getString(id, text);
    return text;
}

/** Swing above this is a swung feel, at or below it a straight one. */
constexpr float kStraightSwingLimit = 0.55f;
}

// The numbers are those of cBeatsDBEntry::HH_Type, since matches compares the two directly. An
// unknown name gives -1, which is not the accept-everything value: with the filter on, it turns
// away records that have hits and a known type.
int32_t hiHatTypeFromName(const std::string& name)
{
    if (name == "HH")
        return 0;
    if (name == "OpenHH")
        return 1;
    if (name == "Ride")
        return 2;
    if (name == "NoData")
        return 3;
    return -1;
}

// Same numbering as cBeatsDBEntry::SN_Type. "NoData" equals kAnySnare, so asking for it switches
// the type filter off instead of looking for records of that type.
int32_t snareTypeFromName(const std::string& name)
{
    if (name == "Snare")
        return 0;
    if (name == "SideStick")
        return 1;
    if (name == "NoData")
        return 2;
    return -1;
}

// score acts on 1 and 2 alone, so "Any" and an unknown name both leave the feel out of the
// ranking.
int32_t feelFromName(const std::string& name)
{
    if (name == "Any")
        return 0;
    if (name == "Straight")
        return 1;
    if (name == "Swing")
        return 2;
    return -1;
}

void cDBQueryBeats::readFromStore(const Model::pStore& store, const std::string& prefix)
{
    // The order must follow eWeight, because the loop below pairs key, default and weight by
    // index.
    static const char* const kWeightKeys[kWeightCount] = {"kWeightTempo",     "kWeightStraight", "kWeightSwing",
                                                          "kWeightIntensity", "kWeightComplexity", "kWeightHH",
                                                          "kWeightSN",        "kWeightKK"};
    static const float kWeightDefaults[kWeightCount] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 8.0f, 12.0f, 12.0f};
    const auto number = [&](const char* key, float fallback) { return readFloat(store, prefix + key, fallback); };
    const auto text = [&](const char* key) { return readText(store, prefix + key); };

    for (int i = 0; i < kWeightCount; ++i)
        weights[i] = number(kWeightKeys[i], kWeightDefaults[i]);
    manyResults = number("kManyResults", 25.0f);
    tooFewResults = number("kTooFewResults", 8.0f);
    // The host's tempo is the store's own object, not one of the query's.
    hostTempo = readFloat(store, "HostTempo", 120.0f);
    nearHostTempo = number("Wanted_NearHostTempo", 15.0f);
    // One object serves as both width and switch: 0 turns off the tempo filter and the tempo term
    // together, while 15 means a window of 15 BPM to each side. A negative width counts as on but
    // leaves the lower bound above the upper one, so no record passes.
    nearHostTempoOn = isOn(number("Wanted_NearHostTempo", 15.0f));
    maxFromSameGroup = number("kMaxFromSameGroupWithManyResults", 3.0f);
    library = text("Wanted_Library");
    category = text("Wanted_Category");
    timeSign = text("Wanted_TimeSign");
    wantBeats = isOn(number("Wanted_Beats", 0.0f));
    wantFills = isOn(number("Wanted_Fills", 0.0f));
    gridEnable = isOn(number("Wanted_GridEnable", 0.0f));
    hiHatType = hiHatTypeFromName(text("Wanted_GridHHType"));
    hiHatPattern = truncatedInt32(number("Wanted_GridHHVel", 0.0f));
    hiHatOn = isOn(number("Wanted_GridHHEnable", 0.0f));
    snareType = snareTypeFromName(text("Wanted_GridSNType"));
    snarePattern = truncatedInt32(number("Wanted_GridSNVel", 0.0f));
    snareOn = isOn(number("Wanted_GridSNEnable", 0.0f));
    kickPattern = truncatedInt32(number("Wanted_GridKKVel", 0.0f));
    kickOn = isOn(number("Wanted_GridKKEnable", 0.0f));
    complexityEnable = isOn(number("Wanted_ComplexityEnable", 0.0f));
    complexityAmount = number("Wanted_ComplexityAmount", 0.5f);
    intensityEnable = isOn(number("Wanted_IntensityEnable", 0.0f));
    intensityAmount = number("Wanted_IntensityAmount", 0.5f);
    feel = feelFromName(text("Wanted_Swing"));
    const std::string freeText = text("Wanted_Text");

    // The bounds are derived once here, after both inputs are read. A host tempo of 120 with a
    // width of 15 gives 105 and 135.
    tempoHigh = hostTempo + nearHostTempo;
    tempoLow = hostTempo - nearHostTempo;
    words = splitString(toLowerAscii(freeText), " ");
    // A wanted pattern without hits asks for records without hits, whatever their type.
    if (hiHatPattern == 0)
        hiHatType = kAnyHiHat;
    if (snarePattern == 0)
        snareType = kAnySnare;
}

bool cDBQueryBeats::matches(const cBeatsDBEntry& entry)
{
    // Each word must occur somewhere in the group or the variant name, as a substring and in
    // either one. "funk slow" finds group "Funky" with variant "Slow 1", but not "Funky" with
    // variant "Fast".
    if (!words.empty())
    {
        const std::string group = toLowerAscii(entry.Group);
        const std::string variant = toLowerAscii(entry.Variant);
        for (const std::string& word : words)
            if (!word.empty() && group.find(word) == std::string::npos && variant.find(word) == std::string::npos)
                return false;
    }

    const bool ownBeat = entry.ProductId.empty();
    // An empty ProductId marks the user's own beat, and a plain library name is compared for such
    // beats only. A pack is chosen by its product id instead, and "User" leaves out the
    // recordings, which stay reachable by their own library name.
    const bool libraryOk = library == "All" || (library.starts_with("KTMP") && library == entry.ProductId) ||
                           (ownBeat && entry.Library == library) || (library == "Favorites" && entry.IsFavorite) ||
                           (library == "User" && ownBeat && entry.Library != "Recording") ||
                           (library == "Vantor" && !ownBeat);
    if (!libraryOk)
        return false;
    if (category != "All" && category != entry.Category)
        return false;
    if (timeSign != "All" && timeSign != entry.TimeSign)
        return false;
    // With both kinds switched off nothing matches, and a record flagged neither beat nor fill
    // never does.
    if (!((wantBeats && entry.IsBeat) || (wantFills && entry.IsFill)))
        return false;
    // Both bounds are exclusive: a window of 105 to 135 rejects exactly 105 and 135. Written as a
    // negated range test, it also rejects a NaN tempo.
    if (nearHostTempoOn && !(tempoLow < entry.Tempo && entry.Tempo < tempoHigh))
        return false;
    if (gridEnable)
    {
        // A record without hits of the instrument never fails its type.
        if (hiHatOn && hiHatType != kAnyHiHat && hiHatType != entry.HH_Type && entry.HH_Vel != 0)
            return false;
        if (snareOn && snareType != kAnySnare && snareType != entry.SN_Type && entry.SN_Vel != 0)
            return false;
    }
    return true;
}

float patternSimilarity(int32_t wanted, int32_t record) noexcept
{
    // std::popcount takes unsigned types only, and the cast keeps the bits of a negative pattern.
    const auto q = static_cast<uint32_t>(wanted);
    const auto r = static_cast<uint32_t>(record);
    // Past this return the record has at least one step, so the division below never sees zero.
    if (r == 0)
        return q == 0 ? 1.0f : 0.0f;
    // Patterns 1011 and 1001 differ in one step and the larger has three, giving 1 - 1/3, about
    // 0.67. Two equally long patterns without a common step give -1, so a poor match can lower the
    // score.
    const int differing = std::popcount(q ^ r);
    const int steps = std::max(std::popcount(q), std::popcount(r));
    return 1.0f - static_cast<float>(differing) / static_cast<float>(steps);
}

float cDBQueryBeats::score(const cBeatsDBEntry& entry) const noexcept
{
    float tempo = 0.0f;
    // The floor of 2 BPM avoids dividing by zero and caps the term at the full weight. With weight
    // 0.5, a difference of up to 2 BPM scores 0.5 and one of 10 BPM scores 0.1.
    if (nearHostTempoOn)
        tempo = 2.0f * weights[kTempo] / std::max(std::fabs(hostTempo - entry.Tempo), 2.0f);
    float straight = 0.0f;
    float swing = 0.0f;
    if (feel == 1 && !(entry.Swing > kStraightSwingLimit))
        straight = weights[kStraight];
    if (feel == 2 && entry.Swing > kStraightSwingLimit)
        swing = weights[kSwing];
    float intensity = 0.0f;
    // Same shape as the tempo term with a floor of 0.05: at weight 0.5, a difference of 0.25
    // scores 0.1.
    if (intensityEnable)
        intensity = weights[kIntensity] * 0.05f / std::max(std::fabs(intensityAmount - entry.Intensity), 0.05f);
    float complexity = 0.0f;
    if (complexityEnable)
        complexity = weights[kComplexity] * 0.05f / std::max(std::fabs(complexityAmount - entry.Complexity), 0.05f);
    float hiHat = 0.0f;
    float snare = 0.0f;
    float kick = 0.0f;
    if (gridEnable)
    {
        if (hiHatOn)
            hiHat = patternSimilarity(hiHatPattern, entry.HH_Vel) * weights[kHiHat];
        if (snareOn)
            snare = patternSimilarity(snarePattern, entry.SN_Vel) * weights[kSnare];
        if (kickOn)
            kick = patternSimilarity(kickPattern, entry.KK_Vel) * weights[kKick];
    }
    // Float addition is not associative, so this grouping settles the last bits of the sum, and
    // isBetter compares sums exactly.
    return ((((tempo + straight) + swing) + intensity) + complexity) + ((hiHat + snare) + kick);
}

bool cDBQueryBeats::isBetter(const cBeatsDBEntry& a, const cBeatsDBEntry& b)
{
    // A record never ranks before itself, and leaving early keeps it from being traced as its own
    // duplicate.
    if (&a == &b)
        return false;
    const float scoreA = score(a);
    const float scoreB = score(b);
    // NaN ranks below every number and equal to another NaN, which keeps the order a strict weak one.
    const bool nanA = std::isnan(scoreA);
    const bool nanB = std::isnan(scoreB);
    if (nanA != nanB)
        return nanB;
    if (!nanA && scoreA != scoreB)
        return scoreA > scoreB;
    if (a.Group != b.Group)
        return a.Group < b.Group;
    if (a.Variant != b.Variant)
        return a.Variant < b.Variant;
    // Tracing only: identical records both stay in the results, and the address comparison below
    // orders them.
    if (a.MidiMD5 == b.MidiMD5 && a.FileName == b.FileName && gTraceFlag)
        trace("Duplicate beat: %s %s", a.Group.c_str(), a.Variant.c_str());
    // Records of one database lie in storage order in its vector.
    return std::less<const cBeatsDBEntry*>()(&a, &b);
}

std::string formatBeatQueryList(const cBeatsDB& db, bool gridEnable)
{
    // A group is its name within its product (as its variants are): a user's group and a pack's of one name are
    // two beats, and each needs its line for its records to be reached from the list.
    std::set<std::pair<std::string, std::string>> listed;
    std::string text = "{\n";
    for (const int32_t hit : db.results)
    {
        const cBeatsDBEntry& entry = db.entries[static_cast<size_t>(hit)];
        // Hits come best first, so a group takes the place of its best hit and later hits of that
        // group are skipped.
        if (!listed.emplace(entry.Group, entry.ProductId).second)
            continue;
        // Category and tempo still come from the best hit, even when the index names another
        // variant. The lookup needs the database's group index; without it the index is -1.
        const int32_t index = gridEnable ? hit : db.getMainVariant(hit);
        text += "{ " + quoteLuaString(entry.Group) + ", " + quoteLuaString(std::to_string(index)) + ", " +
                quoteLuaString(entry.Category) + ", " + quoteLuaString(std::to_string(truncatedInt32(entry.Tempo))) +
                " },\n";
    }
    return text + "}";
}

void writeBeatQueryList(const Model::pStore& store, const std::string& prefix, const cBeatsDB& db, bool gridEnable)
{
    const std::string text = formatBeatQueryList(db, gridEnable);
    const int listId = store->create((prefix + "List_Entries").c_str(), Model::kTypeString);
    store->setString(listId, text.c_str(), static_cast<int>(text.size()));
    const int countId = store->create((prefix + "List_EntryCount").c_str(), Model::kTypeFloat);
    // Counts hits, not lines: five hits in two groups store 5 beside a list of two lines.
    store->setFloat(countId, static_cast<float>(db.results.size()));
}

// The return value tells the caller how to read the listed indices: as the hits themselves when
// true, as main variants when false.
bool runBeatQuery(const Model::pStore& store, const std::string& prefix, cBeatsDB& db)
{
    cDBQueryBeats query;
    query.readFromStore(store, prefix);
    db.runQuery(query);
    writeBeatQueryList(store, prefix, db, query.gridEnable);
    return query.gridEnable;
}
