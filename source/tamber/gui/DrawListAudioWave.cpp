// The scrolling level histories of the draw list: up to two histories (A and
// B) and a marker history (C), each a ring of store floats named by an id
// list [unused, unused, ring position, values…], drawn with the newest value
// at the right edge.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/Bitmap.h"
#include "tamber/gui/DrawListDataOpcodes.h"
#include "tamber/gui/DrawListEnvelope.h"
#include "tamber/gui/DrawListRecord.h"
#include "tamber/gui/DrawListStoreData.h"
#include "utilities/SaturatingCast.h"

namespace
{
/** A marker value's kind (its integer part, as a magnitude) and level (the rest). */
struct cMarkerValue
{
    float kind;
    float level;
};

cMarkerValue splitMarker(float m)
{
    const float whole = std::trunc(m);
    if (m >= 0.0f)
        return {whole, m - whole};
    return {std::fabs(whole), whole + 1.0f - m};
}

/** Reads the first n values named by an id list after its three leading entries; missing entries read 0. */
void readHistory(Model::iStore* store, const std::vector<int32_t>& ids, int64_t n, std::vector<float>& out)
{
    out.assign(size_t(n), 0.0f);
    const int64_t present = std::min<int64_t>(n, int64_t(ids.size()) - 3);
    for (int64_t k = 0; k < present; ++k)
        out[size_t(k)] = readStoreFloat(store, ids[size_t(k + 3)]);
}

/** The ring index before p (the next older value), wrapping from 0 to n − 1. */
int64_t olderIndex(int64_t p, int64_t n)
{
    return (p == 0 ? n : p) - 1;
}

/** The modes that draw the mirrored envelope of A. */
bool drawsEnvelope(int32_t mode)
{
    return mode == 0 || mode == 1 || mode == 2 || mode == 5 || mode == 7;
}
} // namespace

size_t DrawListData::drawAudioWave(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const int64_t x = r.integer(1), y = r.integer(2), w = r.integer(3), h = r.integer(4);
    const uint32_t colourA = r.colour(5);
    const float alphaValue = r.number(6);
    const int32_t alpha = r.alpha(6);
    const int32_t idA = r.integer(7), idB = r.integer(8);
    const int32_t mode = r.integer(9);
    const uint32_t colourB = r.colour(10);
    const int32_t idC = r.integer(11), idGain = r.integer(12);
    const bool decibels = r.integer(13) == 1;
    const float floorDb = r.number(14), k = r.number(15);
    const int64_t inset = r.integer(16), extra = r.integer(17);
    const int32_t idSwitch = r.integer(18);

    sdBitmap& d = walk.destination;
    const cClipRestorer restore(d);
    const int32_t area[4] = {int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
    d.intersectClipRect(area);

    // Lists in the order A, B, C; mode 1 never reads B, whose id may name nothing.
    Model::iStore* store = walk.context.store;
    thread_local std::vector<int32_t> listA, listB, listC;
    const bool readB = mode != 1;
    const bool hasC = idC != -1;
    readStoreArray(store, idA, listA);
    if (readB)
        readStoreArray(store, idB, listB);
    else
        listB.clear();
    if (hasC)
        readStoreArray(store, idC, listC);
    else
        listC.clear();

    // The ring holds w + e values, or fewer when A names fewer; B and C read 0 past what their lists name (a mode
    // that does not draw B then needs no list for it).
    const int64_t n = std::min<int64_t>(w + extra, int64_t(listA.size()) - 3);
    if (n <= 0)
        return i + 19;
    thread_local std::vector<float> a, b, c;
    readHistory(store, listA, n, a);
    readHistory(store, listB, n, b);
    readHistory(store, listC, n, c);
    const int64_t pos = ((int64_t(truncatedInt32(readStoreFloat(store, listA[2]))) % n) + n) % n;
    const bool scaleB = mode != 4; // mode 4 draws B as it is read

    if (idGain != -1)
    {
        const float gain = readStoreFloat(store, idGain);
        for (float& v : a)
            v *= gain;
        if (scaleB)
            for (float& v : b)
                v *= gain;
        for (float& m : c)
        {
            const cMarkerValue split = splitMarker(m);
            m = split.kind + std::clamp(split.level * gain, 0.0f, 0.9999f);
        }
    }
    if (decibels || k != 0.5f)
    {
        const auto shape = [&](float v) { return decibels ? drawListDbShape(v, floorDb, k) : drawListBend(v, k); };
        for (float& v : a)
            v = shape(v);
        if (scaleB)
            for (float& v : b)
                v = shape(v);
        for (float& m : c)
            if (m != 0.0f) // no marker stays no marker
            {
                const float whole = std::trunc(m);
                m = whole + std::clamp(shape(m - whole), 0.0f, 0.9999f);
            }
    }

    const int64_t top = y + inset, height = h - 2 * inset;
    const int64_t half = height >> 1;
    const int64_t yc = top + half;
    const int64_t limit = std::max<int64_t>(h - inset, 0);
    const float fyc = float(yc), fhalf = float(half);
    const int32_t routineLimit = int32_t(h);

    if (drawsEnvelope(mode))
    {
        int32_t prev = 0;
        for (int64_t col = 0, p = pos; col < n; ++col, p = olderIndex(p, n))
        {
            const float level =
                p == 0 ? std::fabs(a[0]) : std::max(std::fabs(a[size_t(p - 1)]), std::fabs(a[size_t(p)]));
            const int32_t amplitude =
                int32_t(std::clamp<int64_t>(drawListInt(std::fabs(level * 0.5f) * float(height)), 0, limit));
            // The newest value takes the rightmost pixel column inside the rectangle, as the peaks and the mode 7
            // bars do (one further right it would never be seen).
            drawEnvelopeColumn(d, saturatedInt32(x + w - 1 - col), saturatedInt32(yc), amplitude, prev, routineLimit,
                               colourA, alpha, 5);
            if (mode == 7 && c[size_t(p)] != 0.0f)
            {
                const int32_t bar[4] = {saturatedInt32(x + w - 1 - col), saturatedInt32(top), 1,
                                        saturatedInt32(height)};
                d.fillRect(bar, 0x53CE3E, 5, 229);
            }
        }
    }
    if (mode == 3 || mode == 4)
    {
        const auto strokes = [&](const std::vector<float>& v, uint32_t colour, bool toCentre) {
            d.setStrokeWidth(1.0f);
            for (int64_t col = 0, p = pos; col < n; ++col, p = olderIndex(p, n))
            {
                const float fx = float(x + w - col);
                d.strokeMoveTo(fx, fyc - v[size_t(p)] * fhalf);
                d.strokeLineTo(fx, toCentre ? fyc : fyc + v[size_t(p)] * fhalf);
            }
            d.strokePath(colour, 5, alpha);
        };
        strokes(a, colourA, false);
        strokes(b, colourB, mode == 4);
    }
    if (mode == 5)
    {
        d.beginStroke(float(x + w), fyc - b[size_t(pos)] * fhalf, 2.0f);
        for (int64_t col = 0, p = pos; col < n; ++col)
        {
            p = olderIndex(p, n);
            d.strokeLineTo(float(x + w - col - 1), fyc - b[size_t(p)] * fhalf);
        }
        d.strokePath(colourB, 5, alpha);
    }
    if (mode == 6)
    {
        // Faded bars over the bottom line, oldest at the left; a marker other than kinds 0, 3 and 5 lights the
        // bars up and the light fades over the next 20 columns.
        int32_t prev = 0;
        int32_t fade = 0;
        const float bright = 0.8f;
        for (int64_t col = 0, p = pos + 1 >= n ? 0 : pos + 1; col < n; ++col, p = p + 1 >= n ? 0 : p + 1)
        {
            const float level = p == 0 ? a[0] : std::max(a[size_t(p - 1)], a[size_t(p)]);
            const int32_t amplitude =
                int32_t(std::clamp<int64_t>(drawListInt(level * float(height)), 0, limit));
            const float kind = splitMarker(c[size_t(p)]).kind;
            if (kind != 0.0f && kind != 3.0f && kind != 5.0f)
                fade = 20;
            float columnAlpha = alphaValue;
            if (fade != 0)
            {
                columnAlpha = drawListBend(float(fade) / 20.0f, 0.1f) * (bright - alphaValue) + alphaValue;
                --fade;
            }
            drawEnvelopeColumn(d, saturatedInt32(x - extra + col), saturatedInt32(top + height), amplitude, prev,
                               routineLimit, colourA, drawListInt(columnAlpha * 255.0f) & 0xFF, 0);
        }
    }
    if (mode == 8 || mode == 9)
    {
        const auto trace = [&](const std::vector<float>& v, uint32_t colour) {
            const auto at = [&](float value) { return mode == 8 ? fyc - value * fhalf : fyc + fhalf - value * fhalf; };
            d.beginStroke(float(x + w), at(v[size_t(pos)]), 2.0f);
            for (int64_t col = 1, p = pos; col < n; ++col)
            {
                p = olderIndex(p, n);
                d.strokeLineTo(float(x + w - col), at(v[size_t(p)]));
            }
            d.strokePath(colour, 5, alpha);
        };
        trace(a, colourA);
        if (idSwitch == -1 || readStoreFloat(store, idSwitch) != 0.0f)
            trace(b, colourB);
    }

    if (!hasC || mode == 7)
        return i + 19;
    const float base = mode == 6 ? float(top + height) : fyc;
    const float scale = mode == 6 ? float(height) : fhalf;
    const bool mirrored = mode != 4 && mode != 6;
    const uint32_t kindFiveAlpha = uint32_t(-int64_t(drawListInt(((1.0f - alphaValue) - 0.1f) * 255.0f))) & 0xFF;
    for (int64_t col = 0, p = mode == 6 ? (pos + 1 >= n ? 0 : pos + 1) : pos; col < n; ++col)
    {
        const float m = c[size_t(p)];
        const float fx = float(mode == 6 ? x - extra + col : x + w - col);
        p = mode == 6 ? (p + 1 >= n ? 0 : p + 1) : olderIndex(p, n);
        if (m == 0.0f)
            continue;
        const cMarkerValue marker = splitMarker(m);
        float size = 5.0f;
        uint32_t colour = 0x53CE3E;
        int32_t markerAlpha = 206;
        if (marker.kind == 3.0f)
            size = 4.0f, colour = 0xC72A1A, markerAlpha = 255;
        else if (marker.kind == 5.0f)
            size = 4.0f, colour = colourA, markerAlpha = int32_t(kindFiveAlpha);
        const float tipY = base - (marker.level * scale + size);
        d.beginPath(fx, tipY - size / 2.0f);
        d.lineTo(fx, tipY + size / 2.0f);
        d.lineTo(fx + size, tipY);
        d.fillPath(colour, 5, markerAlpha);
        if (mirrored)
        {
            const float y2 = fyc + marker.level * fhalf + size;
            d.beginPath(fx - 1.0f, y2 - 2.5f);
            d.lineTo(fx - 1.0f, y2 + 2.5f);
            d.lineTo(fx + 4.0f, y2);
            d.fillPath(colour, 5, markerAlpha);
        }
    }
    return i + 19;
}
