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

/** What a record's mode field asks for; other values draw only the markers. */
enum class eWaveMode : int32_t
{
    kEnvelope = 0,
    /** The envelope, without reading list B (whose id may name nothing). */
    kEnvelopeWithoutB = 1,
    /** Drawn as kEnvelope. */
    kEnvelopeToo = 2,
    /** Vertical strokes of A and of B through the centre line. */
    kStrokes = 3,
    /** Strokes of A through the centre line, of B (read raw) from the centre up. */
    kStrokesBToCentre = 4,
    /** The envelope, and a trace of B. */
    kEnvelopeAndTraceB = 5,
    /** Faded bars over the bottom line, oldest at the left; markers light them up. */
    kFadedBars = 6,
    /** The envelope, with a bar wherever C holds a marker (and no triangles). */
    kEnvelopeWithMarkerBars = 7,
    /** Traces of A and B about the centre line. */
    kBipolarTraces = 8,
    /** Traces of A and B rising from the bottom of the middle band. */
    kRisingTraces = 9,
};

/** The fields of one drawAudioWave record. */
struct cWaveRecord
{
    int64_t x, y, w, h;
    uint32_t colourA;
    float alphaValue;
    int32_t alpha;
    int32_t idA, idB;
    eWaveMode mode;
    uint32_t colourB;
    int32_t idC, idGain;
    bool decibels;
    float floorDb, k;
    int64_t inset, extra;
    int32_t idSwitch;

    explicit cWaveRecord(const cRecord& r)
        : x(r.integer(1)), y(r.integer(2)), w(r.integer(3)), h(r.integer(4)), colourA(r.colour(5)),
          alphaValue(r.number(6)), alpha(r.alpha(6)), idA(r.integer(7)), idB(r.integer(8)),
          mode(eWaveMode(r.integer(9))), colourB(r.colour(10)), idC(r.integer(11)), idGain(r.integer(12)),
          decibels(r.integer(13) == 1), floorDb(r.number(14)), k(r.number(15)), inset(r.integer(16)),
          extra(r.integer(17)), idSwitch(r.integer(18))
    {
    }
    /** List B is read in every mode but one. */
    bool readsB() const { return mode != eWaveMode::kEnvelopeWithoutB; }
    /** B is scaled and shaped as A is, except where its strokes show it raw. */
    bool scalesB() const { return mode != eWaveMode::kStrokesBToCentre; }
    bool hasMarkers() const { return idC != -1; }
};

/** The three histories of a record (a ring of n values each, the newest at pos) and their id lists. */
struct cWaveHistories
{
    std::vector<int32_t> listA, listB, listC;
    std::vector<float> a, b, c;
    int64_t n = 0;
    int64_t pos = 0;
};

/** Where the strip lies in the destination. */
struct cWaveGeometry
{
    int64_t top, height, half, yc, limit;
    float fyc, fhalf;
    int32_t routineLimit;

    explicit cWaveGeometry(const cWaveRecord& rec)
        : top(rec.y + rec.inset), height(rec.h - 2 * rec.inset), half(height >> 1), yc(top + half),
          limit(std::max<int64_t>(rec.h - rec.inset, 0)), fyc(float(yc)), fhalf(float(half)),
          routineLimit(int32_t(rec.h))
    {
    }
};

/** The ring index after p (the next newer value), wrapping from n − 1 to 0. */
int64_t newerIndex(int64_t p, int64_t n)
{
    return p + 1 >= n ? 0 : p + 1;
}

/**
 * Reads the lists in the order A, B, C and the values they name; false when the ring is empty. The ring holds
 * w + e values, or fewer when A names fewer; B and C read 0 past what their lists name (a mode that does not draw
 * B then needs no list for it).
 */
bool readHistories(Model::iStore* store, const cWaveRecord& rec, cWaveHistories& hist)
{
    readStoreArray(store, rec.idA, hist.listA);
    if (rec.readsB())
        readStoreArray(store, rec.idB, hist.listB);
    else
        hist.listB.clear();
    if (rec.hasMarkers())
        readStoreArray(store, rec.idC, hist.listC);
    else
        hist.listC.clear();

    hist.n = std::min<int64_t>(rec.w + rec.extra, int64_t(hist.listA.size()) - 3);
    if (hist.n <= 0)
        return false;
    readHistory(store, hist.listA, hist.n, hist.a);
    readHistory(store, hist.listB, hist.n, hist.b);
    readHistory(store, hist.listC, hist.n, hist.c);
    hist.pos = ((int64_t(truncatedInt32(readStoreFloat(store, hist.listA[2]))) % hist.n) + hist.n) % hist.n;
    return true;
}

/** Multiplies A and B by the gain float, and each marker's level (kept below its next kind). */
void applyGain(Model::iStore* store, const cWaveRecord& rec, cWaveHistories& hist)
{
    if (rec.idGain == -1)
        return;
    const float gain = readStoreFloat(store, rec.idGain);
    for (float& v : hist.a)
        v *= gain;
    if (rec.scalesB())
        for (float& v : hist.b)
            v *= gain;
    for (float& m : hist.c)
    {
        const cMarkerValue split = splitMarker(m);
        m = split.kind + std::clamp(split.level * gain, 0.0f, 0.9999f);
    }
}

/** Shapes the values by the decibel curve, or by the bend curve when it is not the identity. */
void shapeValues(const cWaveRecord& rec, cWaveHistories& hist)
{
    if (!rec.decibels && rec.k == 0.5f)
        return;
    const auto shape = [&](float v) {
        return rec.decibels ? drawListDbShape(v, rec.floorDb, rec.k) : drawListBend(v, rec.k);
    };
    for (float& v : hist.a)
        v = shape(v);
    if (rec.scalesB())
        for (float& v : hist.b)
            v = shape(v);
    for (float& m : hist.c)
        if (m != 0.0f) // no marker stays no marker
        {
            const float whole = std::trunc(m);
            m = whole + std::clamp(shape(m - whole), 0.0f, 0.9999f);
        }
}

/** The mirrored envelope of A, newest at the right; with marker bars in their mode. */
void drawEnvelope(sdBitmap& d, const cWaveRecord& rec, const cWaveGeometry& geo, const cWaveHistories& hist)
{
    const std::vector<float>& a = hist.a;
    int32_t prev = 0;
    for (int64_t col = 0, p = hist.pos; col < hist.n; ++col, p = olderIndex(p, hist.n))
    {
        // A column shows its value and the next older one, wherever the ring's storage starts (ring index 0 has
        // its older neighbour at the end); the oldest has none older (before it in the ring lies the newest
        // value), so it shows its own alone.
        const bool oldest = col == hist.n - 1;
        const float level = oldest ? std::fabs(a[size_t(p)])
                                   : std::max(std::fabs(a[size_t(olderIndex(p, hist.n))]), std::fabs(a[size_t(p)]));
        const int32_t amplitude =
            int32_t(std::clamp<int64_t>(drawListInt(std::fabs(level * 0.5f) * float(geo.height)), 0, geo.limit));
        // The newest value takes the rightmost pixel column inside the rectangle, as the peaks and the marker bars
        // do (one further right it would never be seen).
        const int32_t columnX = saturatedInt32(rec.x + rec.w - 1 - col);
        drawEnvelopeColumn(d, columnX, saturatedInt32(geo.yc), amplitude, prev, geo.routineLimit, rec.colourA,
                           rec.alpha, 5);
        if (rec.mode == eWaveMode::kEnvelopeWithMarkerBars && hist.c[size_t(p)] != 0.0f)
        {
            const int32_t bar[4] = {columnX, saturatedInt32(geo.top), 1, saturatedInt32(geo.height)};
            d.fillRect(bar, 0x53CE3E, 5, 229);
        }
    }
}

/** A vertical stroke per column of A, then of B (from the centre up in the mode that shows B raw). */
void drawStrokes(sdBitmap& d, const cWaveRecord& rec, const cWaveGeometry& geo, const cWaveHistories& hist)
{
    const auto strokes = [&](const std::vector<float>& v, uint32_t colour, bool toCentre) {
        d.setStrokeWidth(1.0f);
        for (int64_t col = 0, p = hist.pos; col < hist.n; ++col, p = olderIndex(p, hist.n))
        {
            const float fx = float(rec.x + rec.w - col);
            d.strokeMoveTo(fx, geo.fyc - v[size_t(p)] * geo.fhalf);
            d.strokeLineTo(fx, toCentre ? geo.fyc : geo.fyc + v[size_t(p)] * geo.fhalf);
        }
        d.strokePath(colour, 5, rec.alpha);
    };
    strokes(hist.a, rec.colourA, false);
    strokes(hist.b, rec.colourB, rec.mode == eWaveMode::kStrokesBToCentre);
}

/** One stroke of width 2 through B, one column left of the envelope's. */
void drawTraceOfB(sdBitmap& d, const cWaveRecord& rec, const cWaveGeometry& geo, const cWaveHistories& hist)
{
    const std::vector<float>& b = hist.b;
    d.beginStroke(float(rec.x + rec.w), geo.fyc - b[size_t(hist.pos)] * geo.fhalf, 2.0f);
    for (int64_t col = 0, p = hist.pos; col < hist.n; ++col)
    {
        p = olderIndex(p, hist.n);
        d.strokeLineTo(float(rec.x + rec.w - col - 1), geo.fyc - b[size_t(p)] * geo.fhalf);
    }
    d.strokePath(rec.colourB, 5, rec.alpha);
}

/** The x of the faded bars' first (oldest) column: the ring ends at the rectangle's right edge with its newest
 *  value, also when it holds fewer values than the strip has columns (then the strip's left part stays empty). */
int64_t firstBarX(const cWaveRecord& rec, const cWaveHistories& hist)
{
    return rec.x + rec.w - hist.n;
}

/**
 * Faded bars over the bottom line, oldest at the left; a marker other than kinds 0, 3 and 5 lights the bars up and
 * the light fades over the next 20 columns.
 */
void drawFadedBars(sdBitmap& d, const cWaveRecord& rec, const cWaveGeometry& geo, const cWaveHistories& hist)
{
    const std::vector<float>& a = hist.a;
    int32_t prev = 0;
    int32_t fade = 0;
    const float bright = 0.8f;
    for (int64_t col = 0, p = newerIndex(hist.pos, hist.n); col < hist.n; ++col, p = newerIndex(p, hist.n))
    {
        // As in the envelope: the oldest column (the first here) has no older value to share.
        const float level = col == 0 ? a[size_t(p)] : std::max(a[size_t(olderIndex(p, hist.n))], a[size_t(p)]);
        const int32_t amplitude = int32_t(std::clamp<int64_t>(drawListInt(level * float(geo.height)), 0, geo.limit));
        const float kind = splitMarker(hist.c[size_t(p)]).kind;
        if (kind != 0.0f && kind != 3.0f && kind != 5.0f)
            fade = 20;
        float columnAlpha = rec.alphaValue;
        if (fade != 0)
        {
            columnAlpha = drawListBend(float(fade) / 20.0f, 0.1f) * (bright - rec.alphaValue) + rec.alphaValue;
            --fade;
        }
        drawEnvelopeColumn(d, saturatedInt32(firstBarX(rec, hist) + col), saturatedInt32(geo.top + geo.height),
                           amplitude, prev, geo.routineLimit, rec.colourA, drawListInt(columnAlpha * 255.0f) & 0xFF,
                           0);
    }
}

/** Traces of A and, when the second-trace switch is on, of B. */
void drawTraces(sdBitmap& d, Model::iStore* store, const cWaveRecord& rec, const cWaveGeometry& geo,
                const cWaveHistories& hist)
{
    const auto trace = [&](const std::vector<float>& v, uint32_t colour) {
        const auto at = [&](float value) {
            return rec.mode == eWaveMode::kBipolarTraces ? geo.fyc - value * geo.fhalf
                                                         : geo.fyc + geo.fhalf - value * geo.fhalf;
        };
        d.beginStroke(float(rec.x + rec.w), at(v[size_t(hist.pos)]), 2.0f);
        for (int64_t col = 1, p = hist.pos; col < hist.n; ++col)
        {
            p = olderIndex(p, hist.n);
            d.strokeLineTo(float(rec.x + rec.w - col), at(v[size_t(p)]));
        }
        d.strokePath(colour, 5, rec.alpha);
    };
    trace(hist.a, rec.colourA);
    if (rec.idSwitch == -1 || readStoreFloat(store, rec.idSwitch) != 0.0f)
        trace(hist.b, rec.colourB);
}

/** A triangle per marker of C pointing right, with a mirrored one below the centre line where the mode has one. */
void drawMarkers(sdBitmap& d, const cWaveRecord& rec, const cWaveGeometry& geo, const cWaveHistories& hist)
{
    const bool bars = rec.mode == eWaveMode::kFadedBars;
    const float base = bars ? float(geo.top + geo.height) : geo.fyc;
    const float scale = bars ? float(geo.height) : geo.fhalf;
    const bool mirrored = rec.mode != eWaveMode::kStrokesBToCentre && !bars;
    const uint32_t kindFiveAlpha =
        uint32_t(-int64_t(drawListInt(((1.0f - rec.alphaValue) - 0.1f) * 255.0f))) & 0xFF;
    // Columns run as the mode draws them: from the oldest at the left for the bars, else from the newest at the right.
    for (int64_t col = 0, p = bars ? newerIndex(hist.pos, hist.n) : hist.pos; col < hist.n; ++col)
    {
        const float m = hist.c[size_t(p)];
        const float fx = float(bars ? firstBarX(rec, hist) + col : rec.x + rec.w - col);
        p = bars ? newerIndex(p, hist.n) : olderIndex(p, hist.n);
        if (m == 0.0f)
            continue;
        const cMarkerValue marker = splitMarker(m);
        float size = 5.0f;
        uint32_t colour = 0x53CE3E;
        int32_t markerAlpha = 206;
        if (marker.kind == 3.0f)
            size = 4.0f, colour = 0xC72A1A, markerAlpha = 255;
        else if (marker.kind == 5.0f)
            size = 4.0f, colour = rec.colourA, markerAlpha = int32_t(kindFiveAlpha);
        const float tipY = base - (marker.level * scale + size);
        d.beginPath(fx, tipY - size / 2.0f);
        d.lineTo(fx, tipY + size / 2.0f);
        d.lineTo(fx + size, tipY);
        d.fillPath(colour, 5, markerAlpha);
        if (mirrored)
        {
            const float y2 = geo.fyc + marker.level * geo.fhalf + size;
            d.beginPath(fx - 1.0f, y2 - 2.5f);
            d.lineTo(fx - 1.0f, y2 + 2.5f);
            d.lineTo(fx + 4.0f, y2);
            d.fillPath(colour, 5, markerAlpha);
        }
    }
}
} // namespace

size_t DrawListData::drawAudioWave(cWalk& walk, size_t i)
{
    const cWaveRecord rec{cRecord(walk, i)};
    sdBitmap& d = walk.destination;
    const cClipRestorer restore(d);
    const int32_t area[4] = {int32_t(rec.x), int32_t(rec.y), int32_t(rec.w), int32_t(rec.h)};
    d.intersectClipRect(area);

    Model::iStore* store = walk.context.store;
    thread_local cWaveHistories hist;
    if (!readHistories(store, rec, hist))
        return i + 19;
    applyGain(store, rec, hist);
    shapeValues(rec, hist);

    const cWaveGeometry geo(rec);
    switch (rec.mode)
    {
    case eWaveMode::kEnvelope:
    case eWaveMode::kEnvelopeWithoutB:
    case eWaveMode::kEnvelopeToo:
    case eWaveMode::kEnvelopeWithMarkerBars:
        drawEnvelope(d, rec, geo, hist);
        break;
    case eWaveMode::kEnvelopeAndTraceB:
        drawEnvelope(d, rec, geo, hist);
        drawTraceOfB(d, rec, geo, hist);
        break;
    case eWaveMode::kStrokes:
    case eWaveMode::kStrokesBToCentre:
        drawStrokes(d, rec, geo, hist);
        break;
    case eWaveMode::kFadedBars:
        drawFadedBars(d, rec, geo, hist);
        break;
    case eWaveMode::kBipolarTraces:
    case eWaveMode::kRisingTraces:
        drawTraces(d, store, rec, geo, hist);
        break;
    }
    if (rec.hasMarkers() && rec.mode != eWaveMode::kEnvelopeWithMarkerBars)
        drawMarkers(d, rec, geo, hist);
    return i + 19;
}
