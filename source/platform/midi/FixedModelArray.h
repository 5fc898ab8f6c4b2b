#pragma once
// Fixed arrays of store floats whose elements are named from 0: for base
// name N (already prefixed) and size S, N is a change count (bumped by
// whoever rewrote the elements, with an optional ".AudioToGui" twin),
// N + ".Size" the number of filled elements, N + "_0" … N + "_<S-1>" the
// elements and optionally N + "Conf" a byte string of raw int32 values:
// -1 (no maximum-size key), the ".Size" id, then the element ids. Arrays
// kept in sets travel with the plug-in state. Objects that exist keep their
// values.

#include <string>
#include <vector>

#include "platform/model/Model.h"

/** The ids of one fixed store array. */
struct cFixedModelArray
{
    int size = 0;
    int sizeId = -1;
    int changeCountId = -1;
    std::vector<int> elementIds;
    Model::pStore store;
};

/** How an array is made. */
struct cFixedModelArrayOptions
{
    bool twin = false;       ///< give the change count an ".AudioToGui" twin
    bool descriptor = false; ///< write N + "Conf"
    bool inSets = false;     ///< add the change count and the elements to set setName and the state set
    std::string setName;     ///< the prefix set's name (the prefix without its last character)
    float elementDefault = 0.0f;
};

/**
 * Finds or creates the objects of array name with size elements into record (which
 * should start empty). Store errors (a full store) pass through.
 */
void createFixedModelArray(cFixedModelArray& record, const Model::pStore& store, const std::string& name, int size,
                           const cFixedModelArrayOptions& options);
