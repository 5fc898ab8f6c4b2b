#pragma once
// The state of one draw-list walk and the one bounds-checked reader every
// opcode handler reads its record through. A field past the list's storage
// throws cDrawListEnd, which ends the walk quietly (the interpreter catches
// it), so a record cut off at the end of the storage draws what it read
// before and nothing after.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "tamber/gui/DrawListContext.h"
#include "tamber/gui/DrawListInterpreter.h"

/** Thrown by the reader when a record's field lies past the list's storage; ends the walk quietly. */
struct cDrawListEnd
{
};

/** The walk's state: where it draws, what it reads, and the text cursor. */
struct cWalk
{
    const cDrawListContext& context;
    sdBitmap& destination;
    std::span<const float> floats;
    const std::vector<std::string>& strings;
    size_t textCursor = 0;
    /** The context's count of unrecorded clip pushes, or the walk's own. */
    size_t* clipPushesIgnored = nullptr;
};

/** The one bounds-checked reader of a record's fields, for every handler. */
class cRecord
{
public:
    cRecord(const cWalk& walk, size_t start) : floats(walk.floats), start(start) {}

    /** Field k as it is. */
    float number(size_t k) const
    {
        const size_t index = start + k;
        if (index >= floats.size() || index < start)
            throw cDrawListEnd();
        return floats[index];
    }
    /** Field k truncated toward zero, saturated. */
    int32_t integer(size_t k) const { return drawListInt(number(k)); }
    /** Field k as a colour word. */
    uint32_t colour(size_t k) const { return uint32_t(integer(k)); }
    /** Field k, an alpha of 0..1, as the byte trunc(alpha × 255) AND 0xFF. */
    int32_t alpha(size_t k) const { return drawListInt(number(k) * 255.0f) & 0xFF; }
    /** Fields k to k + 3 as an int rectangle. */
    std::array<int32_t, 4> rect(size_t k) const { return {integer(k), integer(k + 1), integer(k + 2), integer(k + 3)}; }

private:
    std::span<const float> floats;
    size_t start;
};

/** Restores a bitmap's clip when it goes. */
class cClipRestorer
{
public:
    explicit cClipRestorer(sdBitmap& bitmap) : bitmap(bitmap) { bitmap.getClipRect(saved); }
    ~cClipRestorer() { bitmap.setClipRect(saved); }
    cClipRestorer(const cClipRestorer&) = delete;
    cClipRestorer& operator=(const cClipRestorer&) = delete;

private:
    sdBitmap& bitmap;
    int32_t saved[4] = {};
};
