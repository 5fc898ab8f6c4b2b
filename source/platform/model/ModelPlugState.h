#pragma once
// The plug-in's saved state as a map from object name to text: the members of
// a set object (the instance uses "Set_State"), floats written "%.9g" so that
// reading them back gives the same float, strings as their text. Restoring
// checks that the state came from this product ("StateProductName") or one it
// declares compatible ("StateCompatibleProducts"), gives members the map
// lacks their default and counts the restore in "SetStateCounter". A float
// member's text must be one plain decimal number (`decimalTextToDouble`): any
// other text, and one that is no finite number, is refused and the member
// keeps its value; the caller learns which members were refused, and may ask
// for a state to apply whole or not at all.

#include <map>
#include <string>
#include <vector>

#include "platform/model/Model.h"

/** How setPlugState treats members it cannot apply as the map gives them. */
enum class ePlugStateRule
{
    /** A float text that is no number keeps that member's value; members the map lacks get their default. */
    kPerMember,
    /** As kPerMember, but a float text that is no number refuses the whole state: nothing changes. */
    kWhole,
    /** As kWhole, and a state that lacks a member of the set is refused too. */
    kWholeAndComplete,
};

/** What setPlugState did. */
struct cPlugStateResult
{
    /** The state passed the checks and was written ("SetStateCounter" moved). */
    bool applied = false;
    /** Float members whose text is no finite number, in set order. */
    std::vector<std::string> refused;
    /** Members the map lacks, in set order (filled once the product check passed). */
    std::vector<std::string> missing;
};

/** Adds (or overwrites) one entry per member of set object setName; other entries stay. */
void getPlugState(const Model::pStore& store, std::map<std::string, std::string>& out, const std::string& setName);
/** Writes state to the members of set object setName when it passes the product check and rule; else changes nothing. */
cPlugStateResult setPlugState(const Model::pStore& store, const std::map<std::string, std::string>& state,
                              const std::string& setName, ePlugStateRule rule = ePlugStateRule::kPerMember);
