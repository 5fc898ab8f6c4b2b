#pragma once
// Structure built on object names. An attribute of an object is the object
// named by its name, a dot and the attribute ("Gain.meta", "Gain.Default").
// A set is the string object "Set_" + set name whose bytes are the member
// ids as 32-bit integers in machine order, in the order they were added.
// A registered parameter is a float (or string) object with its ".meta"
// attribute and its set memberships.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/model/Model.h"

namespace Model
{

/** Prefix of set object names. */
constexpr const char* kSetPrefix = "Set_";

/** The id of object name; std::runtime_error "No such model param: " + name when absent. */
int getIdOrThrow(const pStore& store, const char* name);
/** A float's value as "%g" or a string's text, cut to maxLength characters (-1: no cut); returns out. */
std::string& getValueAsString(const pStore& store, int id, std::string& out, int maxLength);
/** Id of object name, made with type when absent; made (when not null) tells whether this call made it. A missing
    object is made by one caller alone: another that also found it missing finds the one just made instead of
    creating it again, which would empty a string's text and let a second first value overwrite the first. */
int findOrMakeObject(const pStore& store, const char* name, int type, bool* made);
/** Id of attribute name.attribute, created as a float set to value when absent (an existing one is kept). */
int createFloatAttribute(const pStore& store, const char* name, const char* attribute, float value);
/** Id of attribute name.attribute, created as a string holding text when absent (an existing one is kept). */
int createStringAttribute(const pStore& store, const char* name, const char* attribute, const char* text);
/** Id of attribute `attribute` of object id; created with type when absent and create is true, else -1. */
int findOrCreateAttribute(const pStore& store, int id, const char* attribute, bool create, int type);

/** The member ids of set object setId (a size that changes while reading is read again). */
std::vector<int32_t> readSetMembers(const pStore& store, int setId);
/** Id of set object setObject (the full name, "Set_" included), made empty when absent. An existing set keeps its
    members, also one another thread makes at the same time: two callers making one new set both get it, and
    neither empties what the other put in. */
int findOrCreateSet(const pStore& store, const std::string& setObject);
/** Adds existing object paramName to set "Set_" + setName (made when absent) unless already a member. */
void addToSet(const pStore& store, const std::string& setName, const std::string& paramName);
/** Appends ids to set object setId; unique skips ids already present (including ones added by this call). */
void appendToSet(const pStore& store, int setId, const std::vector<int>& ids, bool unique);
/** Rewrites the members of set object setId with edit (false: leave the set as it is). The members are read again
    and edit applied again until no other writer changed the set between the read and the write, so a member another
    thread added or took out meanwhile is never lost or brought back. */
void editSetMembers(iStore& store, int setId, const std::function<bool(std::vector<int32_t>& members)>& edit);

/** Set memberships ("State" first when addToState) and identity-scale metadata of a float parameter. */
void registerParam(const pStore& store, bool addToSets, const std::string& setName, const std::string& paramName,
                   bool addToState, float defaultValue);
/** Set memberships and "@def" metadata of a string parameter. */
void registerStringParam(const pStore& store, bool addToSets, const std::string& setName,
                         const std::string& paramName, const char* defaultText, bool addToState);

} // namespace Model

/** Id of float object name, created holding value when absent (an existing object keeps its value). */
int findOrCreateFloat(const Model::pStore& store, const char* name, float value);
/** Id of float object name, created with defaultValue when absent; audioToGui also makes name + ".AudioToGui" = 1. */
int findOrCreateParam(const Model::pStore& store, const char* name, float defaultValue, bool audioToGui);
