#pragma once
// The plug-in's saved state as a map from object name to text: the members of
// a set object (the instance uses "Set_State"), floats written "%.9g" so that
// reading them back gives the same float, strings as their text. Restoring
// checks that the state came from this product ("StateProductName") or one it
// declares compatible ("StateCompatibleProducts"), gives members the map
// lacks their default and counts the restore in "SetStateCounter".

#include <map>
#include <string>

#include "platform/model/Model.h"

/** Adds (or overwrites) one entry per member of set object setName; other entries stay. */
void getPlugState(const Model::pStore& store, std::map<std::string, std::string>& out, const std::string& setName);
/** Writes state to the members of set object setName when it passes the product check; else changes nothing. */
void setPlugState(const Model::pStore& store, const std::map<std::string, std::string>& state,
                  const std::string& setName);
