#pragma once
// Reading the store data that the data-driven draw records name: byte strings
// of whole units (float arrays, id lists of 32-bit ids, 8-byte MIDI events,
// transient records) and the floats an id list names. A writer may change a
// string between the size and the copy: the reader asks for the size, sizes
// its buffer, asks again until the two agree and then copies whole units only.
//
// Ids come from scripts: an id that names no store object (−1, one past the
// store's objects) reads as empty data or 0 rather than as an error, so a
// record that names the wrong object draws nothing every frame instead of
// failing every frame.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/model/Model.h"

/** One 8-byte MIDI event of a recorded take: time in ticks, status, note, velocity. */
struct cDrawListMidiEvent
{
    int32_t time;
    uint8_t status;
    uint8_t note;
    uint8_t velocity;
    uint8_t unused;
};
static_assert(sizeof(cDrawListMidiEvent) == 8);

/** True when store is set and id names one of its objects. */
bool storeHasObject(Model::iStore* store, int32_t id);

/**
 * Fills out with the byte string of store object id as whole units of T (its size rounded down); empty for a
 * null store, an id naming no object or a float object. out's capacity is kept for the next call.
 */
template <typename T>
void readStoreArray(Model::iStore* store, int32_t id, std::vector<T>& out)
{
    static_assert(std::is_trivially_copyable_v<T>);
    out.clear();
    if (!storeHasObject(store, id))
        return;
    // A writer that never stops changing the size gets a few rounds; the copy below keeps to whole units anyway.
    size_t units = size_t(std::max(store->getStringSize(id), 0)) / sizeof(T);
    for (int round = 0; round < 8; ++round)
    {
        out.resize(units);
        units = size_t(std::max(store->getStringSize(id), 0)) / sizeof(T);
        if (units == out.size())
            break;
    }
    const size_t bytes = out.size() * sizeof(T);
    if (bytes == 0 || bytes > size_t(std::numeric_limits<int>::max()))
    {
        out.clear();
        return;
    }
    const int copied = store->copyString(id, reinterpret_cast<char*>(out.data()), int(bytes));
    out.resize(size_t(std::max(copied, 0)) / sizeof(T));
}

/** The float of store object id; 0 for a null store or an id naming no object. */
float readStoreFloat(Model::iStore* store, int32_t id);
