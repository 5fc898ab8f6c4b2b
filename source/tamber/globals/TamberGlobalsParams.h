#pragma once
// The product's parameter table: "Params.csv" in the app domain declares one
// store object per row (its "SymbolName", "Type", "Default" and optional
// "HostTextStyle") and its membership in sets (any column from the fourth on
// whose title begins with "Set_"). Every new instance's store is filled from
// it; without the file a store gets the built-in table ("Set_State" empty,
// "PlugWidth" 640, "PlugHeight" 480).
//
// Types: "float" makes a float object; "string" a string object with "Type"
// 1.0 and a string "Default" attribute; "bool" a float object with "Type" 2.0;
// anything else (case counts, empty included) a float object with "Type" 3.0.
// Numeric defaults are read like atof in the C locale; a float "Default"
// attribute is written only for a default other than 0.0. Set objects are
// created after all rows, in column order, holding the member ids (int32, the
// processor's byte order) in row order. Attributes are the objects
// "<name>.<attribute>".
//
// A UTF-8 byte-order mark before the header is skipped. A header without a
// "SymbolName" column (another separator than ",", a misspelt title) defines
// nothing: one log line names the file and the missing column.

#include <cstddef>
#include <string>

#include "platform/model/Model.h"

/** Fills store from the parameter table text (read up to its first 0 byte). Throws what the store throws. */
void fillStoreFromParamTable(const Model::pStore& store, const char* text, size_t length);
/** Fills store with the built-in table used when the product has no "Params.csv". */
void fillStoreWithBuiltInParams(const Model::pStore& store);

/** Finds or creates the float attribute of object id and sets it to value. */
void setModelFloatAttribute(const Model::pStore& store, int32_t id, const char* attribute, float value);
/** Finds or creates the string attribute of object id and sets it to text (its bytes and a terminating 0). */
void setModelStringAttribute(const Model::pStore& store, int32_t id, const char* attribute, const char* text);
/** The float attribute's value, or defaultValue when it does not exist. */
float getModelFloatAttribute(const Model::pStore& store, int32_t id, const char* attribute, float defaultValue);
/** The string attribute's text into out, else defaultValue (null: empty). Returns out. */
std::string& getModelStringAttribute(const Model::pStore& store, int32_t id, const char* attribute, std::string& out,
                                     const char* defaultValue);
