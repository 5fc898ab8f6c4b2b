#pragma once
// Fixed-length float arrays kept in the store as separately named floats, so
// the audio side can publish a short history (a meter trace, a waveform, a
// table of timings) that the window's scripts read by name. For base name N:
// N holds the 0-based index of the element written last (with its
// ".AudioToGui" twin), N + ".SizeMax" and N + ".Size" the length, N + "_1" …
// N + "_<length>" the elements, and optionally N + "Conf" the ids of all of
// them as 4-byte integers. Objects that already exist keep their values,
// except the two lengths: they always hold the length asked for last.
//
// The array is made while its owner is built; elements are then written with
// the store's lock-free float operations from any thread (normally the audio
// thread), and readers see each element and the position independently.

#include <string>
#include <vector>

#include "platform/model/Model.h"

/** The ids of one store array, kept by its owner. */
struct cModelArray
{
    /** Number of elements. */
    int size = 0;
    /** Id of N + ".SizeMax". */
    int sizeMaxId = -1;
    /** Id of N + ".Size". */
    int sizeId = -1;
    /** Id of N, the position of the element written last. */
    int baseId = -1;
    /** Element ids in order (element k + 1 at index k). */
    std::vector<int> elementIds;
    /** The store the ids belong to. */
    Model::pStore store;

    /** Writes value into the element after the position (wrapping) and makes it the position; nothing when empty. */
    void push(float value) const noexcept;
};

/**
 * Finds or creates every object of the array named baseName with length
 * elements (new elements get elementDefault), writes length into its two
 * length objects and appends their ids to record, whose elementIds should
 * start empty; writes the id list to baseName + "Conf" when withConf is set. Store errors (a full store) pass through and leave the
 * record partly filled.
 */
void createModelArray(cModelArray& record, const Model::pStore& store, const std::string& baseName, int length,
                      bool withConf, float elementDefault);
