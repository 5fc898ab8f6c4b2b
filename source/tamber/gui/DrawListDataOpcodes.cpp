/*
 * Draws the draw-list records whose content is data: bars that follow the record, a grid computed
 * from the record alone, and MIDI events, spectrum bins, peaks, transients and ring points read
 * from the store. A handler reads its fields through a cRecord, fetches its arrays, draws on the
 * walk's destination and returns the index just past its record. The early returns for empty data
 * give that same index, so the walk stays in step when nothing is drawn. The arrays are
 * thread-local, so handlers on different threads do not share them.
 */
#include "tamber/gui/DrawListDataOpcodes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Text.h"
#include "tamber/beats/TamberMIDIUtils.h"
#include "tamber/gui/DrawListEnvelope.h"
#include "tamber/gui/DrawListRecord.h"
#include "tamber/gui/DrawListStoreData.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/gui/UseCachedResourceInScope.h"
#include "tamber/samples/TransientRecord.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"

namespace
{
/** The heat colour of a spectrum value: black below 0, through blue, magenta, red and yellow to white above 1. */
uint32_t heatColour(float v)
{
    // Scales the position within a band to a byte: 0 gives 0 and 1 gives 255.
    const auto channel = [](float fraction) { return uint32_t(drawListInt(fraction * 255.0f)) & 0xFFu; };
    // Written as a negation so that NaN gives black too; with v < 0 it would fail the comparisons
    // below as well and come out white.
    if (!(v >= 0.0f))
        return 0;
    // Five bands of 0.2 change one channel apiece: blue rises, red rises, blue falls, green rises,
    // blue rises again. A value of 0.3 is halfway through the second band: full blue with half
    // red.
    if (v <= 0.2f)
        return channel(v / 0.2f);
    if (v <= 0.4f)
        return channel((v - 0.2f) / 0.2f) << 16 | 0xFFu;
    if (v <= 0.6f)
        return 0xFF0000u | channel(1.0f - (v - 0.4f) / 0.2f);
    if (v <= 0.8f)
        return 0xFF0000u | channel((v - 0.6f) / 0.2f) << 8;
    if (v <= 1.0f)
        return 0xFFFF00u | channel((v - 0.8f) / 0.2f);
    return 0xFFFFFFu;
}

/** The window's font 0 (its retina entry on a retina window), held by font; throws as the text records do. */
void holdFontZero(const cDrawListContext& context, cUseCachedResourceInScope<cTamberGUIFont>& font)
{
    // The table is read and its entry acquired here, so the caller must hold the font lock.
    const auto& fonts = *context.fonts;
    const int32_t index = getPotentialRetinaResource(0, *context.retina);
    if (index >= 0 && size_t(index) < fonts.size())
        font.reset(fonts[size_t(index)], false);
    // An index outside the table leaves font empty, so this check covers that case as well.
    if (!font)
        TRACED_THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!"));
}
} // namespace

namespace DrawListData
{
// Bar k starts at x + k·w/n: with w 100 and n 4 the bars start 0, 25, 50 and 75 to the right of x.
// A partial count draws one more bar, so n 2.5 reads three pairs.
size_t drawRectBars(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const float x = r.number(1), y = r.number(2), w = r.number(3), h = r.number(4);
    const uint32_t colour = r.colour(5);
    const int32_t alpha = r.alpha(6);
    const float n = r.number(7);
    const int32_t barWidth = r.integer(8);
    sdBitmap& d = walk.destination;
    // The narrowed clip is meant for this record alone; the restorer also undoes it when a missing
    // pair ends the walk by an exception.
    const cClipRestorer restore(d);
    const int32_t area[4] = {drawListInt(x), drawListInt(y), drawListInt(w), drawListInt(h)};
    d.intersectClipRect(area);
    // The bars are read one pair at a time: a count the list does not hold ends the walk after the bars it holds.
    size_t next = 9;
    for (int64_t k = 0; float(k) < n; ++k, next += 2)
    {
        const float top = float(drawListInt(r.number(next))) + y;
        const float bottom = float(drawListInt(r.number(next + 1))) + y;
        const int32_t bar[4] = {drawListInt(float(k) * w / n + x), drawListInt(top), barWidth,
                                drawListInt(bottom - top)};
        d.fillRect(bar, colour, 5, alpha);
    }
    return i + next;
}

// Places a note by its time as a fraction t of the take. Style 0 draws by lane, with y from the
// drum type; other styles take y from the velocity and the shape from the lane.
size_t drawMidiData(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const float x0 = r.number(1), y0 = r.number(2), w = r.number(3), h = r.number(4);
    const uint32_t colour = r.colour(5);
    const float alphaScale = r.number(6), length = r.number(7);
    const int32_t id = r.integer(8);
    const int32_t style = r.integer(9);
    const float s = r.number(10);

    thread_local std::vector<cDrawListMidiEvent> events;
    readStoreArray(walk.context.store, id, events);
    // A zero length would make the total below zero, and the event times are divided by it.
    if (events.empty() || length * 4.0f == 0.0f)
        return i + 11;
    sdBitmap& d = walk.destination;
    // The factors come to 1920 time units per unit of length: length 2 gives 3840, so an event at
    // time 960 has t = 0.25.
    const float total = ((length * 4.0f) * 1920.0f) * 0.25f;
    const float laneHeight = h / 6.0f;
    for (const cDrawListMidiEvent& event : events)
    {
        if ((event.status & 0xF0) != 0x90) // note-ons, velocity 0 included
            continue;
        const float t = float(event.time) / total;
        // A note exactly at the end, t = 1, is still drawn.
        if (t > 1.0f)
            continue;
        // Velocity covers the upper half of the range: at alphaScale 1, velocity 127 gives 255 and
        // velocity 0 about half of that.
        const int32_t alpha =
            drawListInt((((float(event.velocity) * 0.5f) / 127.0f) + 0.5f) * alphaScale * 255.0f) & 0xFF;
        // A drum type outside the six lanes goes to the nearest one, so −1 lands in lane 0.
        const int32_t lane = std::clamp(getDrumTypeFromNote(event.note), 0, 5);
        const float x = t * w + x0;
        if (style == 0)
        {
            // At w = 200 the limit is t = 0.98, and a triangle there, 0.02·w = 4 units wide, ends
            // just at the right edge.
            if (t < 1.0f - 4.0f / w)
            {
                const float yc = ((float(lane) + 0.5f) * h) / 6.0f + y0;
                const float hh = laneHeight * 0.5f;
                d.beginPath(x, yc - hh);
                d.lineTo(x, yc + hh);
                d.lineTo(x + w * 0.02f, yc);
                d.fillPath(colour, 5, alpha);
            }
            else
            {
                // A triangle here would reach past the right edge: the note becomes a small block.
                const int32_t block[4] = {drawListInt(w * (1.0f - 4.0f / w) + x0),
                                          drawListInt(float(lane) * h / 6.0f + y0), 4, drawListInt(laneHeight)};
                d.fillRect(block, colour, 5, alpha);
            }
            continue;
        }
        // Loud notes are at the top: velocity 127 gives y0 and velocity 0 gives y0 + h.
        const float y = (float(event.velocity) / -127.0f + 1.0f) * h + y0;
        if (lane == 4)
        {
            const float a = 0.6f * s;
            d.beginStroke(x - a, y - a, 1.6f);
            d.strokeLineTo(x + a, y + a);
            d.strokeMoveTo(x + a, y - a);
            d.strokeLineTo(x - a, y + a);
            d.strokePath(colour, 5, alpha);
        }
        else if (lane == 5)
        {
            // The order matters: the smaller ellipse in colour 0 goes over the coloured one, whose
            // rim stays visible around it.
            d.drawEllipse(colour, 5, alpha, -1, x, y, 0.7f * s, 0.7f * s, -1.0f);
            d.drawEllipse(0, 5, 255, -1, x, y, 0.5f * s, 0.5f * s, -1.0f);
        }
        else
        {
            d.beginPath(x, y - 0.5f * s);
            d.lineTo(x, y + 0.5f * s);
            d.lineTo(x + s, y);
            d.fillPath(colour, 5, alpha);
        }
    }
    return i + 11;
}

// Walks groups of steps lines: the first line of a group is 3 units wide, the others 1. The line
// at j = steps falls where the next group's wide line goes, and that one is drawn over it.
size_t drawMusicalGrid(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const float x = r.number(1);
    const int32_t y = r.integer(2);
    const float w = r.number(3);
    const int32_t h = r.integer(4);
    const uint32_t colour = r.colour(5);
    const int32_t alpha = r.alpha(6);
    const float length = r.number(7), swing = r.number(8);
    const int32_t steps = r.integer(9);
    // The number of steps that fit across w: steps 16 and length 8 give 4 · 8 = 32. The division
    // is of integers, so 1 to 3 steps give 0 and draw nothing.
    const float beats = float(steps / 4) * length;
    if (steps == 0 || beats == 0.0f)
        return i + 10;
    // A square that keeps its sign: swing 0.5 gives 0, 0.75 gives 0.25 and 0.25 gives −0.25. Odd
    // lines move by that part of a step.
    const double sw = std::fabs(2.0 * (double(swing) - 0.5)) * 2.0 * (double(swing) - 0.5);
    // More than a few lines per pixel only pile up (and a huge or negative length would draw without end): the
    // grid stops after that many.
    const double pixels = std::min(std::fabs(double(w)), 1048576.0);
    // A width of 100 allows 4 · 102 = 408 passes. NaN is replaced first because its conversion to
    // an integer is undefined.
    int64_t budget = 4 * (int64_t(std::isnan(pixels) ? 0.0 : pixels) + 2);
    sdBitmap& d = walk.destination;
    for (int64_t b = 0;; ++b)
    {
        double p = 0.0;
        for (int64_t j = 0;; ++j)
        {
            if (--budget < 0)
                return i + 10;
            // Must be set before the break: the test after the inner loop reads p to decide
            // whether another group follows.
            p = (double(b) * steps + double(j) + ((j & 1) ? sw : 0.0)) / double(beats);
            if (j > steps)
                break;
            const double at = double(w) * p + double(x);
            if (j == 0)
            {
                // Starting one unit earlier centres the wide line on the column a thin one would
                // take: at 10 it covers 9, 10 and 11.
                const int32_t line[4] = {truncatedInt32(at - 1.0), y, 3, h};
                d.fillRect(line, colour, 0, alpha);
            }
            else
            {
                const int32_t line[4] = {truncatedInt32(at), y, 1, h};
                d.fillRect(line, colour, 0, alpha);
            }
            if (p >= 1.0)
                return i + 10;
        }
        if (!(p < 1.0))
            break;
    }
    return i + 10;
}

size_t drawFFT(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const int64_t x = r.integer(1), y = r.integer(2);
    const float w = r.number(3);
    const int64_t h = r.integer(4);
    const int32_t id = r.integer(5);
    const int32_t n = r.integer(6);
    const int64_t gap = r.integer(7);
    const int32_t style = r.integer(8);
    const uint32_t colour = r.colour(9);

    thread_local std::vector<int32_t> ids;
    readStoreArray(walk.context.store, id, ids);
    if (ids.size() < 3 || n <= 0 || (style != 1 && style != 2))
        return i + 10;
    // The pitch is a whole number: w 100 and n 30 give 3, so the bins cover 90 units and the rest
    // stays empty.
    const int64_t pitch = drawListInt(float(drawListInt(w)) / float(n));
    // Entries 0 and 1 are not bins: no more bins are drawn than the list names past them.
    const size_t bins = std::min(size_t(n), ids.size() - 2);
    sdBitmap& d = walk.destination;
    for (size_t k = 0; k < bins; ++k)
    {
        const float v = readStoreFloat(walk.context.store, ids[k + 2]);
        if (style == 1)
        {
            int64_t barHeight = drawListInt(v * float(h));
            // An odd height grows by one so that the bar stays centred: with h 20 and v 0.25,
            // height 5 becomes 6 and the top is 7, so the bar spans 7 to 13 about the middle, 10.
            barHeight += barHeight & 1;
            const int32_t bar[4] = {saturatedInt32(x + int64_t(k) * pitch),
                                    saturatedInt32(drawListInt((float(h) - v * float(h)) * 0.5f) + y),
                                    saturatedInt32(pitch - 2 * gap), saturatedInt32(barHeight)};
            d.fillRect(bar, colour, 0, drawListInt(v * 255.0f) & 0xFF);
        }
        else
        {
            // Step and width are both pitch − gap, so the cells of the strip touch; in style 1 the
            // gap leaves space between the bars instead.
            const int32_t bar[4] = {saturatedInt32(x + int64_t(k) * (pitch - gap)), saturatedInt32(y),
                                    saturatedInt32(pitch - gap), saturatedInt32(h)};
            d.fillRect(bar, heatColour(v), 0, 229);
        }
    }
    return i + 10;
}

// Draws two independent parts, either of which is left out when its id is −1. The envelope goes
// first, so markers and details lie on top of it.
size_t drawSpliceAudio(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const int64_t x = r.integer(1), y = r.integer(2), w = r.integer(3), h = r.integer(4);
    const uint32_t waveColour = r.colour(5);
    const int32_t waveAlpha = r.alpha(6);
    const uint32_t markerColour = r.colour(7);
    const int32_t markerAlpha = r.alpha(8);
    const int32_t peaksId = r.integer(9), transientsId = r.integer(10);
    const float transThreshold = r.number(11), peakThreshold = r.number(12), energyThreshold = r.number(13);
    const bool details = r.integer(14) != 0;
    // With details on, the envelope gives up 20 units at the bottom: for y 0 and h 100 the centre
    // moves from 50 to 40 and the span shrinks to 80, so it fills 0 to 80.
    const int64_t band = details ? 20 : 0;
    sdBitmap& d = walk.destination;
    Model::iStore* store = walk.context.store;

    if (peaksId != -1 && w > 0)
    {
        thread_local std::vector<float> peaks;
        readStoreArray(store, peaksId, peaks);
        // Column c from the right shows peak w − 1 − c, that is column x + k shows peak k; only peaks that exist
        // are drawn.
        const int64_t yc = (h >> 1) + y - (band >> 1);
        const float span = float(h - band);
        int32_t prev = 0;
        // Goes from right to left, so prev holds the amplitude of the column to the right; its
        // start at 0 makes the first column step up from the centre line.
        for (int64_t k = std::min<int64_t>(w, int64_t(peaks.size())) - 1; k >= 0; --k)
        {
            const int32_t a = drawListInt(std::fabs(peaks[size_t(k)] * 0.5f) * span);
            drawEnvelopeColumn(d, saturatedInt32(x + k), saturatedInt32(yc), a, prev, saturatedInt32(h), waveColour,
                               waveAlpha, 5);
        }
    }

    if (transientsId == -1)
        return i + 18;
    thread_local std::vector<cTransientRecord> transients;
    readStoreArray(store, transientsId, transients);
    if (transients.empty())
        return i + 18;
    // Taken over all transients, also those the thresholds hide, so a label does not change when a
    // threshold moves.
    float largestCentroid = 0.0f;
    for (const cTransientRecord& t : transients)
        if (t.spectralCentroid > largestCentroid)
            largestCentroid = t.spectralCentroid;

    // Declared before the font so that the font is released first, while the lock is still held.
    std::unique_lock<std::recursive_mutex> fontLock;
    cUseCachedResourceInScope<cTamberGUIFont> font;
    for (const cTransientRecord& t : transients)
    {
        // All three values must lie strictly above their thresholds; a NaN fails and hides the
        // transient.
        if (!(peakThreshold < t.peakVal && transThreshold < t.transVal && energyThreshold < t.fpEnergy))
            continue;
        const int64_t column = truncatedInt32(t.samplePosFrac * double(w) + double(x));
        const int32_t marker[4] = {saturatedInt32(column), saturatedInt32(y), 1, saturatedInt32(h)};
        d.fillRect(marker, markerColour, 5, markerAlpha);
        if (!details)
            continue;
        // Nine bars stand on every second column after the marker, from +1 to +17, clear of the
        // labels at +20. A value of 1 is a quarter of h tall, and the smallest bar is 1 unit.
        for (int64_t j = 0; j < 9; ++j)
        {
            const int64_t barHeight = std::max(1, drawListInt(t.fingerPrint[j] * float(h) * 0.25f));
            const int32_t bar[4] = {saturatedInt32(column + 1 + 2 * j), saturatedInt32(y + h - barHeight), 1,
                                    saturatedInt32(barHeight)};
            d.fillRect(bar, waveColour, 5, markerAlpha);
        }
        // The lock and the font are taken at the first transient that needs a label and kept for
        // the rest; without details neither is touched.
        if (!font)
        {
            fontLock = std::unique_lock<std::recursive_mutex>(*walk.context.fontLock);
            holdFontZero(walk.context, font);
        }
        const std::string centroid = formatDoubleC("%.3f", double(t.spectralCentroid / largestCentroid));
        const std::string energy = formatDoubleC("%.2f", double(t.fpEnergy));
        d.drawText(centroid.c_str(), font->font, saturatedInt32(column + 20), saturatedInt32(y + h - 1), waveColour,
                   0, 0, 5, 255);
        d.drawText(energy.c_str(), font->font, saturatedInt32(column + 20), saturatedInt32(y + h - 10), waveColour, 0,
                   0, 5, 255);
    }
    return i + 18;
}

size_t drawGonioRing(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const int64_t x = r.integer(1), y = r.integer(2), w = r.integer(3), h = r.integer(4);
    const float lineWidth = r.number(5);
    const uint32_t colour = r.colour(6);
    const int32_t alpha = r.alpha(7);
    const int32_t idA = r.integer(8), idB = r.integer(9);
    const int32_t count = r.integer(10);
    const int32_t rings = r.integer(11);

    Model::iStore* store = walk.context.store;
    thread_local std::vector<int32_t> listA, listB;
    readStoreArray(store, idA, listA);
    if (rings != 0)
        readStoreArray(store, idB, listB);
    // A ring has as many points as its lists name, at most the record's count.
    int64_t n = std::min<int64_t>(count, int64_t(listA.size()));
    if (rings != 0)
        n = std::min<int64_t>(n, int64_t(listB.size()));
    // From here on both lists have an entry 0, which ring reads unconditionally.
    if (n < 1)
        return i + 12;

    // Odd sizes round up: a width of 9 puts the centre 5 to the right of x.
    const float cx = float(x + (w + 1) / 2), cy = float(y + (h + 1) / 2);
    const float radius = float(h) * 0.5f;
    // With a second ring the centres move apart by about an eighth of the width: w 100 gives 104 /
    // 8 = 13 to either side.
    const float shift = rings != 0 ? float((w + 4) / 8) : 0.0f;
    sdBitmap& d = walk.destination;
    // Point k lies at angle 2πk/n, with the sine on x and the cosine on y, so point 0 is straight
    // below the centre and, with n 4, point 1 is to its right. The stored value scales the radius.
    // The first value is read once, so the closing line ends where the stroke began even if the
    // store changes in between.
    const auto ring = [&](const std::vector<int32_t>& list, float x0) {
        const float startY = cy + radius * readStoreFloat(store, list[0]);
        d.beginStroke(x0, startY, lineWidth);
        for (int64_t k = 1; k < n; ++k)
        {
            const double theta = 2.0 * std::numbers::pi * double(k) / double(n);
            const float v = readStoreFloat(store, list[size_t(k)]);
            d.strokeLineTo(x0 + float(std::sin(theta)) * radius * v, cy + float(std::cos(theta)) * radius * v);
        }
        d.strokeLineTo(x0, startY);
        d.strokePath(colour, 5, alpha);
    };
    ring(listA, cx - shift);
    if (rings == 1)
        ring(listB, cx + shift);
    return i + 12;
}
} // namespace DrawListData
