#pragma once
// The beat library's weighted search. A GUI script describes what it wants in
// store objects under a model prefix of its own (weights, wanted tempo, feel,
// intensity, complexity, step patterns, filters and a free text); the query
// keeps the records that pass every filter and ranks them by a score summed
// from the switched-on terms. The ranked hits go back under the same prefix as
// Lua-table text with one line per group (a name within one product).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "tamber/beats/BeatsDB.h"

/** "HH" 0, "OpenHH" 1, "Ride" 2, "NoData" 3; any other text -1 (whole text, case-sensitive). */
int32_t hiHatTypeFromName(const std::string& name);
/** "Snare" 0, "SideStick" 1, "NoData" 2; any other text -1. */
int32_t snareTypeFromName(const std::string& name);
/** "Any" 0, "Straight" 1, "Swing" 2; any other text -1. */
int32_t feelFromName(const std::string& name);

/** One search over a beat database, built for one query and dropped after it. */
class cDBQueryBeats final : public iDBQuery
{
public:
    /** Weight indices. */
    enum eWeight
    {
        kTempo,
        kStraight,
        kSwing,
        kIntensity,
        kComplexity,
        kHiHat,
        kSnare,
        kKick,
        kWeightCount
    };
    /** The hi-hat type that accepts every record. */
    static constexpr int32_t kAnyHiHat = 3;
    /** The snare type that accepts every record. */
    static constexpr int32_t kAnySnare = 2;

    float weights[kWeightCount] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 8.0f, 12.0f, 12.0f};
    /** Read from the store; nothing uses them. */
    float manyResults = 25.0f;
    float tooFewResults = 8.0f;
    /** Wanted tempo, BPM. */
    float hostTempo = 120.0f;
    /** Half-width of the tempo window, BPM. */
    float nearHostTempo = 15.0f;
    float tempoHigh = 135.0f;
    float tempoLow = 105.0f;
    /** Read from the store; nothing uses it. */
    float maxFromSameGroup = 3.0f;
    std::string library;
    std::string category;
    std::string timeSign;
    bool wantBeats = false;
    bool wantFills = false;
    /** Pattern search on: type filters and pattern terms, and no main-variant substitution in the list. */
    bool gridEnable = false;
    bool hiHatOn = false;
    int32_t hiHatType = kAnyHiHat;
    int32_t hiHatPattern = 0;
    bool snareOn = false;
    int32_t snareType = kAnySnare;
    int32_t snarePattern = 0;
    bool kickOn = false;
    int32_t kickPattern = 0;
    bool complexityEnable = false;
    float complexityAmount = 0.5f;
    bool intensityEnable = false;
    float intensityAmount = 0.5f;
    /** 0 any, 1 straight, 2 swung, -1 an unknown name. */
    int32_t feel = -1;
    bool nearHostTempoOn = true;
    /** The lower-cased free text split at every blank; empty words are ignored. */
    std::vector<std::string> words;

    /** Reads the query objects under prefix (and the store's own "HostTempo") in their fixed order, creating each
        missing one with its default first; the store's capacity error passes on. */
    void readFromStore(const Model::pStore& store, const std::string& prefix);

    /** True when entry passes the text, library, category, time-signature, kind, tempo and type filters. */
    bool matches(const cBeatsDBEntry& entry) override;
    /** True when a ranks before b: higher score (NaN below every number), then Group, Variant, storage order. */
    bool isBetter(const cBeatsDBEntry& a, const cBeatsDBEntry& b) override;
    /** The sum of the switched-on terms, in single precision. */
    float score(const cBeatsDBEntry& entry) const noexcept;
};

/** 1 - differing steps / the larger step count of the two patterns; for an empty record pattern 1 when the wanted
    one is empty too, else 0. */
float patternSimilarity(int32_t wanted, int32_t record) noexcept;

/** The list text of db's last results, one line per group (its Group and ProductId, as its variants share them:
    { "Group", "index", "Category", "tempo" },): the index is the hit's own with gridEnable, else its group's main
    variant. */
std::string formatBeatQueryList(const cBeatsDB& db, bool gridEnable);

/** Writes prefix + "List_Entries" (formatBeatQueryList of db's last results) and prefix + "List_EntryCount" (the
    number of hits), creating them when absent. */
void writeBeatQueryList(const Model::pStore& store, const std::string& prefix, const cBeatsDB& db, bool gridEnable);

/** Reads the query under prefix, runs it over db and writes its list (writeBeatQueryList); returns the query's
    gridEnable, which the list was written with. */
bool runBeatQuery(const Model::pStore& store, const std::string& prefix, cBeatsDB& db);
