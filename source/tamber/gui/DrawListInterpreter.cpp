/*
 * Walks a flat list of floats as a sequence of records and draws them on a bitmap.
 * drawFromFloatSpec turns the float at the current index into an opcode, finds its handler in
 * kOpcodes and goes on at the index the handler returns, so a handler must return the exact end of
 * its record even when it draws nothing. Handlers share the cWalk: the cursor that pairs text
 * records with strings, the count of ignored clip pushes, and the context, whose tables are read
 * under their locks. A record that reaches past the storage ends the walk quietly; other
 * exceptions reach the caller.
 */
#include "tamber/gui/DrawListInterpreter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "imaging/Bitmap.h"
#include "imaging/Image.h"
#include "tamber/gui/DrawListDataOpcodes.h"
#include "tamber/gui/DrawListRecord.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/gui/WaveFormDrawer.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
using tHandler = size_t (*)(cWalk& walk, size_t i);

size_t drawBitmapTint(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    int64_t x = r.integer(1), y = r.integer(2), w = r.integer(3), h = r.integer(4);
    const int32_t id = r.integer(5);
    const int32_t frame = r.integer(6);
    const int32_t alpha = r.alpha(7);
    const uint32_t tint = r.colour(8);

    // Held until the drawing is done and declared before the holder, so the bitmap is also
    // released under the lock.
    std::lock_guard<std::recursive_mutex> lock(*walk.context.bitmapLock);
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    const cTamberGUIBitmap* bitmap = walk.context.getBitmapBuffer(id, holder);
    // An id without a bitmap draws nothing, but its nine floats are still consumed.
    if (!bitmap)
        return i + 9;
    // The rectangle describes the picture without its border, so it grows on all sides: x 10 and w
    // 100 with a border of 4 become 6 and 108.
    if (bitmap->border != 0)
    {
        const int64_t b = bitmap->border;
        x -= b, y -= b, w += 2 * b, h += 2 * b;
    }
    // At least one frame, because the height is divided by the count; a frame number out of range
    // shows frame 0.
    const int32_t frames = std::max(bitmap->frameCount, 1);
    const int32_t shown = (frame >= 0 && frame < frames) ? frame : 0;
    const int32_t fh = bitmap->image.getScaledHeight() / frames;
    const int32_t fw = bitmap->image.getScaledWidth();
    // Frames are stacked from top to bottom: in an image 300 high with 3 frames, frame 2 starts at
    // 200.
    const int32_t source[4] = {0, saturatedInt32(int64_t(shown) * fh), fw, fh};
    // A nine-slice bitmap is fitted to the rectangle. Others keep their own size and are centred
    // in it: w 100 and a frame 40 wide start 30 to the right of x.
    if (bitmap->nineSlice)
    {
        const int32_t target[4] = {saturatedInt32(x), saturatedInt32(y), saturatedInt32(w), saturatedInt32(h)};
        walk.destination.blitNineSlice(bitmap->image, target, source, bitmap->blendMode, alpha, tint);
    }
    else
        walk.destination.drawBitmapPart(bitmap->image, saturatedInt32(x + (w - fw) / 2), saturatedInt32(y + (h - fh) / 2),
                                        source, bitmap->blendMode, alpha, tint);
    return i + 9;
}

// Shared by both text records, which have the same fields and differ in the final drawing call.
// The clip is narrowed to the rectangle in both cases.
size_t drawTextRecord(cWalk& walk, size_t i, bool box)
{
    const cRecord r(walk, i);
    const std::array<int32_t, 4> rect = r.rect(1);
    int32_t fontId = r.integer(5);
    const uint32_t colour = r.colour(6);
    const int32_t alpha = r.alpha(7);
    const int32_t alignment = r.integer(8);
    const int32_t layout = r.integer(9);
    const int32_t length = r.integer(10);

    std::lock_guard<std::recursive_mutex> lock(*walk.context.fontLock);
    const auto& fonts = *walk.context.fonts;
    // −1 passes this check and stands for font 0.
    if (fontId < -1 || int64_t(fontId) >= int64_t(fonts.size()))
        TRACED_THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!"));
    if (fontId == -1)
        fontId = 0;
    const int32_t index = getPotentialRetinaResource(fontId, *walk.context.retina);
    cUseCachedResourceInScope<cTamberGUIFont> font;
    // The retina lookup may give another index than the id checked above, so it is checked again;
    // as size_t a negative index fails too.
    if (size_t(index) < fonts.size())
        font.reset(fonts[size_t(index)], false);
    if (!font)
        TRACED_THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!"));

    static const std::string kNoText;
    const std::string& source = walk.textCursor < walk.strings.size() ? walk.strings[walk.textCursor] : kNoText;
    // Strings are matched to text records by order, not by an index in the record. Once they run
    // out, further records draw an empty text.
    ++walk.textCursor;
    bool overrun = false;
    // The length counts UTF-8 bytes of the source, not characters.
    const std::string text = drawListLatin1(source, length, overrun);
    if (overrun && gTraceFlag)
        trace("Warning! Error in UTF-8 to Latin-1 conversion : %s", text.c_str());

    sdBitmap& d = walk.destination;
    const cClipRestorer restore(d);
    const int32_t boxRect[4] = {rect[0], rect[1], rect[2], rect[3]};
    d.intersectClipRect(boxRect);
    const int32_t mode = font->blendMode;
    if (box)
        d.drawTextInRect(text.c_str(), font->font, rect[0], rect[1], boxRect, colour, alignment | 16, layout, mode,
                         uint8_t(alpha));
    else
    {
        // drawText takes an anchor point rather than a box: with x 10 and w 100 the anchor is 10,
        // 60 for alignment 1 and 110 for alignment 2.
        int64_t x = rect[0];
        if (alignment == 1)
            x += rect[2] / 2;
        else if (alignment == 2)
            x += rect[2];
        // Centres the line vertically and gives its baseline: y 0, h 20, ascent 10 and font height
        // 12 make 10 + 10 − 6 = 14, with the text from 4 to 16.
        const int64_t y = int64_t(rect[1]) + rect[3] / 2 + font->font.getAscent() - font->font.getHeight() / 2;
        d.drawText(text.c_str(), font->font, saturatedInt32(x), saturatedInt32(y), colour, alignment, layout, mode,
                   uint8_t(alpha));
    }
    return i + 11;
}

size_t drawText(cWalk& walk, size_t i)
{
    return drawTextRecord(walk, i, false);
}

size_t drawTextBox(cWalk& walk, size_t i)
{
    return drawTextRecord(walk, i, true);
}

size_t drawFilledRect(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const std::array<int32_t, 4> rect = r.rect(1);
    const uint32_t colour = r.colour(5);
    const int32_t alpha = r.alpha(6);
    walk.destination.fillRect(rect.data(), colour, 0, alpha);
    // The record is nine floats long though its fields end at index 6; the last two are skipped.
    return i + 9;
}

size_t drawRect(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const std::array<int32_t, 4> rect = r.rect(1);
    const int32_t lineWidth = r.integer(5);
    const uint32_t colour = r.colour(6);
    const int32_t alpha = r.alpha(7);
    walk.destination.drawRect(rect.data(), lineWidth, colour, 0, alpha);
    return i + 9;
}

/** drawLine and drawPolygon: two points, then one more for every whole or partial point count above 2. */
size_t drawPointsRecord(cWalk& walk, size_t i, bool polygon)
{
    const cRecord r(walk, i);
    const float x0 = r.number(1), y0 = r.number(2), x1 = r.number(3), y1 = r.number(4);
    const uint32_t colour = r.colour(5);
    const int32_t alpha = r.alpha(6);
    const float n = r.number(7);
    sdBitmap& d = walk.destination;
    if (polygon)
    {
        d.beginPath(x0, y0);
        d.lineTo(x1, y1);
    }
    else
    {
        d.beginStroke(x0, y0, r.number(8));
        d.strokeLineTo(x1, y1);
    }
    // Extra points start at index 9 in both records; index 8 is the line width, which a polygon
    // leaves unread. A count of 4 reads two more points and returns i + 13. If a point is missing,
    // the walk ends before the path is drawn, so no partial shape appears.
    size_t end = 9;
    for (int64_t k = 0; n > float(2 + k); ++k, end += 2)
    {
        const float x = r.number(end), y = r.number(end + 1);
        if (polygon)
            d.lineTo(x, y);
        else
            d.strokeLineTo(x, y);
    }
    if (polygon)
        d.fillPath(colour, 5, alpha);
    else
        d.strokePath(colour, 5, alpha);
    return i + end;
}

size_t drawLine(cWalk& walk, size_t i)
{
    return drawPointsRecord(walk, i, false);
}

size_t drawPolygon(cWalk& walk, size_t i)
{
    return drawPointsRecord(walk, i, true);
}

size_t drawCircle(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const float cx = r.number(1), cy = r.number(2), rx = r.number(3), ry = r.number(4);
    const uint32_t colour = r.colour(5);
    const int32_t alpha = r.alpha(6);
    const float thickness = r.number(7);
    walk.destination.drawEllipse(colour, 0, alpha, -1, cx, cy, rx, ry, thickness);
    return i + 9;
}

size_t drawFilledCircle(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const float cx = r.number(1), cy = r.number(2), radius = r.number(3);
    const uint32_t colour = r.colour(4);
    const int32_t alpha = r.alpha(5);
    walk.destination.fillCircle(colour, 4, alpha, cx, cy, radius);
    return i + 6;
}

// Saves the current clip and narrows it to its overlap with the rectangle, so a nested clip cannot
// reach outside the one around it.
size_t pushClipRect(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const std::array<int32_t, 4> rect = r.rect(1);
    // At full depth the clip stays as it is and the push is just counted, so that its pop can be
    // told from the pop of a recorded push.
    if (walk.context.clipStack->size() >= kMaxClipDepth)
    {
        ++*walk.clipPushesIgnored;
        return i + 9;
    }
    tClipRect c;
    walk.destination.getClipRect(c.data());
    walk.context.clipStack->push_back(c);
    // Edges are worked out in 64 bits because x + w may exceed 32. A clip from 0 to 100 and a
    // rectangle at 80 with width 50 leave 80 to 100; without overlap the size becomes 0.
    const int64_t left = std::max<int64_t>(c[0], rect[0]);
    const int64_t top = std::max<int64_t>(c[1], rect[1]);
    const int64_t right = std::min<int64_t>(int64_t(c[0]) + c[2], int64_t(rect[0]) + rect[2]);
    const int64_t bottom = std::min<int64_t>(int64_t(c[1]) + c[3], int64_t(rect[1]) + rect[3]);
    const int32_t clip[4] = {saturatedInt32(left), saturatedInt32(top), saturatedInt32(std::max<int64_t>(right - left, 0)),
                             saturatedInt32(std::max<int64_t>(bottom - top, 0))};
    walk.destination.setClipRect(clip);
    return i + 9;
}

size_t popClipRect(cWalk& walk, size_t i)
{
    // An empty stack leaves the clip as it is, and so does the pop of a push that was not recorded.
    if (*walk.clipPushesIgnored > 0)
    {
        --*walk.clipPushesIgnored;
        return i + 1;
    }
    std::vector<tClipRect>& stack = *walk.context.clipStack;
    if (!stack.empty())
    {
        walk.destination.setClipRect(stack.back().data());
        stack.pop_back();
    }
    return i + 1;
}

// Changes the pixels in place, row by row: it holds a colour over several pixels, blends from one
// held colour to the next, drops low bits and mixes the result with the original pixel.
size_t degradeRect(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const std::array<int32_t, 4> rect = r.rect(1);
    const float sampleRate = r.number(5), bitDepth = r.number(6), hardness = r.number(7), mix = r.number(8);
    sdBitmap& d = walk.destination;
    uint32_t* pixels = d.getPixels();
    if (rect[3] <= 0 || !pixels)
        return i + 9;
    const sdImage& image = *d.getImage();
    // The rectangle and the rates are logical: at double density the effect covers the same part of the window and
    // holds each sample over as many logical pixels, so the picture is the single-density one, sharper.
    const float scale = image.fScale > 0.0f ? image.fScale : 1.0f;

    // The rates stay within what the fixed-point steps below hold; values from 0 to 1 are unchanged.
    const int64_t rate = std::clamp<int64_t>(drawListInt(sampleRate * 128.0f / scale), -(1 << 16), 1 << 16);
    // Above a bit depth of 1.125 the count would go negative: removed bits stay within 0..8.
    const int32_t removed = std::clamp(drawListInt((1.0f - std::max(bitDepth, 0.001f)) * 8.0f), 0, 8);
    // A bit depth of 0.5 removes 4 bits and gives the mask 0xF0, which turns a channel of 0xAB
    // into 0xA0.
    const int32_t mask = (0xFF << removed) & 0xFF;
    // Hardness 1 gives 0, so a new colour applies at once; hardness 0 gives 128, a straight ramp
    // from the previous colour to the current one.
    const int64_t smooth = std::clamp<int64_t>(drawListInt((1.0f - hardness) * 128.0f), -(1 << 16), 1 << 16);
    // The mix as a fraction of 65536: 0 leaves the picture unchanged and 1 falls just short of
    // whole.
    const int64_t mixQ = drawListInt(mix * 65535.0f);

    // In pixels: the rectangle at the image's scale, and the image's clip; nothing outside the image is touched.
    const int32_t s1024 = image.fScale1024;
    const int64_t x0 = sdToPixels(rect[0], s1024), y0 = sdToPixels(rect[1], s1024);
    // The right edge is converted, not the width, so rectangles that touch in logical units also
    // touch in pixels.
    const int64_t x1 = sdToPixels(int64_t(rect[0]) + rect[2], s1024);
    const int64_t yEnd = sdToPixels(int64_t(rect[1]) + rect[3], s1024);
    const int64_t width = d.getWidth(), height = d.getHeight();
    const int64_t clipTop = std::max<int64_t>(image.fClipY1, 0);
    const int64_t clipBottom = std::min<int64_t>(image.fClipY2, height);
    const int64_t first = std::max<int64_t>({x0, image.fClipX1, 0});
    const int64_t end = std::min<int64_t>({x1, image.fClipX2, width});
    // Also keeps the row reads below within the image, since first is then a valid column.
    if (end <= first)
        return i + 9;
    for (int64_t y = std::max<int64_t>(y0, clipTop); y < yEnd && y < clipBottom; ++y)
    {
        uint32_t* row = pixels + y * width;
        // The phase counts 128 per sample. Starting at 128 makes the first pixel of a row take a
        // sample, so rows do not depend on each other.
        int64_t p = 128;
        // The blend starts from the pixel left of the area, if there is one, which this effect
        // does not change.
        uint32_t previous = row[first > 0 ? first - 1 : first];
        uint32_t current = previous;
        for (int64_t column = first; column < end; ++column)
        {
            const uint32_t orig = row[column];
            // With a rate of 32, a quarter sample per pixel, samples are taken at pixels 0, 4, 8
            // and so on. A pixel takes at most one, even when the phase has run further ahead.
            if (p > 127)
            {
                p -= 128;
                previous = current;
                current = orig;
            }
            // 16384 stands for the whole step to the current colour. With smooth 128 this is p ·
            // 128, so phase 64 gives 8192, halfway. The bounds keep the product with a channel
            // difference within 64 bits.
            const int64_t weight = std::clamp<int64_t>((p - 128) * smooth + 16384, -(int64_t(1) << 40),
                                                       int64_t(1) << 40);
            uint32_t out = orig & 0xFF000000u; // alpha untouched
            for (const int shift : {0, 8, 16})
            {
                const int64_t o = (previous >> shift) & 0xFF, n = (current >> shift) & 0xFF;
                const int64_t c = (orig >> shift) & 0xFF;
                // Blending comes before the mask, so the blended values are reduced to the coarse
                // levels too: from 0 to 200 at weight 8192 gives 100, and the mask 0xF0 makes it
                // 96.
                const int64_t v = (o + (((n - o) * weight) >> 14)) & mask;
                out |= uint32_t((c + (((v - c) * mixQ) >> 16)) & 0xFF) << shift;
            }
            row[column] = out;
            p += rate;
        }
    }
    return i + 9;
}

size_t drawVectorKnob(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const float cx = r.number(1), cy = r.number(2), radius = r.number(3), angle = r.number(4);
    const uint32_t colour = r.colour(5);
    const int32_t alpha = r.alpha(6);
    const float ringWidth = r.number(7), pointerWidth = r.number(8);
    walk.destination.drawVectorKnob(colour, 0, alpha, cx, cy, radius, angle, ringWidth, 0.8f, pointerWidth, 1.0f);
    return i + 9;
}

size_t drawVectorDial(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const float cx = r.number(1), cy = r.number(2), radius = r.number(3), start = r.number(4), end = r.number(5);
    const uint32_t colour = r.colour(6);
    const int32_t alpha = r.alpha(7);
    const float thickness = r.number(8);
    walk.destination.drawVectorDial(colour, 0, alpha, cx, cy, radius, start, end, thickness, 1.0f);
    return i + 9;
}

size_t drawDelerbGraph(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    float v[11];
    for (size_t k = 0; k < 11; ++k)
        v[k] = r.number(k + 1);
    const int32_t variant = r.integer(12);
    const uint32_t fillColour = r.colour(13);
    const int32_t fillAlpha = r.alpha(14);
    const uint32_t lineColour = r.colour(15);
    const int32_t lineAlpha = r.alpha(16);
    // This mutex is not recursive, so whoever runs the interpreter must not hold it already.
    std::lock_guard<std::mutex> lock(*walk.context.delayReverbGraphLock);
    walk.context.delayReverbGraph->draw(walk.destination, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                        v[10], variant, fillColour, fillAlpha, lineColour, lineAlpha);
    // The fields end at index 16; the record has one more float, which is skipped.
    return i + 18;
}

size_t drawWaveform(cWalk& walk, size_t i)
{
    const cRecord r(walk, i);
    const std::array<int32_t, 4> rect = r.rect(1);
    const int32_t id = r.integer(5);
    const float start = r.number(6), end = r.number(7), style = r.number(8);
    const float barWidth = r.number(9), barGap = r.number(10), fatten = r.number(11), alpha = r.number(12);
    // A negative count is read as no colours, which keeps the conversion to size_t from giving a
    // huge number.
    const size_t n = size_t(std::max(r.integer(13), 0));
    // Worked out before the lookup, so a record with an unknown id is skipped together with its
    // colours: 3 colours give i + 17.
    const size_t next = i + 14 + n;
    // The procedures that create or refill an entry take the same lock: no entry is drawn while it is replaced.
    std::lock_guard<std::recursive_mutex> lock(*walk.context.waveFormDrawersLock);
    auto& drawers = *walk.context.waveFormDrawers;
    const auto found = drawers.find(id);
    if (found == drawers.end())
        return next;
    cWaveFormDrawer& drawer = found->second;
    // A drawn entry is in use: the cache's budget lets go of others first.
    drawer.lastUse = stampWaveformUse();
    // Read one by one: a count the list does not hold ends the walk at the first missing colour.
    std::vector<uint32_t> colours;
    for (size_t k = 0; k < n; ++k)
        colours.push_back(r.colour(14 + k));
    // The settings change after the last colour has been read: if one is missing, the drawer keeps
    // its earlier look.
    drawer.colours = std::move(colours);
    drawer.barWidth = barWidth;
    drawer.barGap = barGap;
    drawer.alpha = alpha;
    drawer.dotThreshold = 0.33f;
    drawer.dotRadius = 3.0f;
    drawer.dotColour = drawer.colours.empty() ? 0xFFFFFFu : drawer.colours.front();
    // The style is a float, so it is compared with a tolerance. Near 0 draws the path with dots
    // over it; other values draw bars, and near 2 passes a flag to the bar drawing.
    if (std::fabs(style) < 0.01f)
    {
        drawer.drawPath(walk.destination, rect[0], rect[1], rect[2], rect[3], start, end);
        drawer.drawDots(walk.destination, rect[0], rect[1], rect[2], rect[3], start, end);
    }
    else
        drawer.drawBars(walk.destination, rect[0], rect[1], rect[2], rect[3], std::fabs(style - 2.0f) < 0.01f, start,
                        end, fatten);
    return next;
}

// Retired records: logged through the throw logging (the text caught right here), and the next float is read as
// an opcode.
size_t setCircleAsState(cWalk& walk, size_t i)
{
    std::lock_guard<std::recursive_mutex> lock(*walk.context.statePointLock);
    try
    {
        TRACED_THROW("setCircleAsState is deprecated");
    }
    catch (const char*)
    {
    }
    return i + 1;
}

size_t clearCircleState(cWalk& walk, size_t i)
{
    std::lock_guard<std::recursive_mutex> lock(*walk.context.statePointLock);
    try
    {
        TRACED_THROW("clearCircleState is deprecated");
    }
    catch (const char*)
    {
    }
    return i + 1;
}

size_t drawCircleState(cWalk& walk, size_t i)
{
    // The sample map's dots: offset, scale, radius and reference size; the ninth float is spare.
    const cRecord r(walk, i);
    std::lock_guard<std::recursive_mutex> lock(*walk.context.statePointLock);
    float f[8];
    for (size_t k = 1; k < 9; ++k)
        f[k - 1] = r.number(k);
    // Checked after the numbers are read, so a record cut short ends the walk whether or not there
    // is a grid.
    if (walk.context.statePointGrid == nullptr)
        return i + 9;
    int32_t clip[4];
    walk.destination.getClipRect(clip);
    walk.context.statePointGrid->drawPoints(walk.destination, clip[0], clip[1], clip[2], clip[3], f[0], f[1], f[2],
                                            f[3], f[4], f[5], f[6]);
    return i + 9;
}

struct cOpcodeEntry
{
    // Receives the index of the record's opcode, not of its first field, and returns the index of
    // the next opcode.
    tHandler handler;
    const char* name; // the profiler scope's name
};

/** Handlers by opcode − 1000; a null handler fails like an unassigned opcode. */
constexpr cOpcodeEntry kOpcodes[28] = {
    {drawBitmapTint, "drawBitmapTint"},
    {drawText, "drawText"},
    {drawFilledRect, "drawFilledRect"},
    {drawRect, "drawRect"},
    {drawLine, "drawLine"},
    {drawPolygon, "drawPolygon"},
    {drawCircle, "drawCircle"},
    {pushClipRect, "pushClipRect"},
    {popClipRect, "popClipRect"},
    {degradeRect, "degradeRect"},
    {drawVectorKnob, "drawVectorKnob"},
    {drawVectorDial, "drawVectorDial"},
    {drawDelerbGraph, "drawDelerbGraph"},
    {drawTextBox, "drawText"},
    {DrawListData::drawRectBars, "drawRectBars"},
    {DrawListData::drawMidiData, "drawMidiData"},
    {DrawListData::drawMusicalGrid, "drawMusicalGrid"},
    {DrawListData::drawAudioWave, "drawAudioWave"},
    {DrawListData::drawFFT, "drawFFT"},
    {DrawListData::drawSpliceAudio, "drawSpliceAudio"},
    {DrawListData::drawGonioRing, "drawGonioRing"},
    {nullptr, nullptr},
    {drawFilledCircle, "drawFilledCircle"},
    {setCircleAsState, "setCircleAsState"},
    {clearCircleState, "clearCircleState"},
    {drawCircleState, "drawCircleState"},
    {nullptr, nullptr},
    {drawWaveform, "drawWaveform"},
};
} // namespace

int32_t drawListInt(float value) noexcept
{
    return truncatedInt32Exact(value);
}

// Converts at most n bytes of UTF-8 to one byte per character, putting 0x01 in place of what
// Latin-1 cannot hold. The loop steps by whole sequences, so j may end beyond m.
std::string drawListLatin1(const std::string& text, int32_t n, bool& overrun)
{
    overrun = false;
    if (n < 0)
        TRACED_THROW(std::length_error("drawFromFloatSpec: negative text length"));
    const size_t m = std::min(size_t(n), text.size());
    std::string out;
    out.reserve(m);
    for (size_t j = 0; j < m;)
    {
        const uint8_t lead = uint8_t(text[j]);
        if (lead < 0x80)
        {
            out += char(lead);
            ++j;
        }
        else if (!(lead & 0x20))
        {
            // The bytes C3 A9 give 3 · 64 + 41 = 0xE9. If the limit cuts off the second byte, 0 is
            // used in its place, so nothing is read past m.
            const uint32_t next = j + 1 < m ? uint8_t(text[j + 1]) : 0;
            const uint32_t code = ((lead & 0x1Fu) << 6) | (next & 0x3Fu);
            out += char(code <= 0xFF ? code : 0x01);
            j += 2;
        }
        else
        {
            const size_t length = (lead & 0x10) ? 4 : 3;
            // Tells the caller that the limit cut through a sequence; the placeholder is still
            // written.
            if (j + length > m)
                overrun = true;
            out += char(0x01);
            j += length;
        }
    }
    return out;
}

void drawFromFloatSpec(const cDrawListContext& context, sdBitmap& destination, int32_t count,
                       std::span<const float> floats, const std::vector<std::string>& strings)
{
    // Returns before count is converted to size_t, where a negative number would become a huge
    // one.
    if (count <= 0)
        return;
    size_t walkPushesIgnored = 0;
    // With a counter in the context, ignored pushes carry over to later walks on the same clip
    // stack; the local one is forgotten at the end of this walk.
    size_t& ignored = context.clipPushesIgnored ? *context.clipPushesIgnored : walkPushesIgnored;
    cWalk walk{context, destination, floats, strings, 0, &ignored};
    // A walk that ends early drops the pushes it has not popped: their pops come after the end, never walked.
    std::vector<tClipRect>& stack = *context.clipStack;
    // The levels at the start belong to earlier walks. Clean-up goes back to them but does not
    // restore what this walk has popped, hence the size test and the minimum below.
    const size_t depth = stack.size(), ignoredBefore = ignored;
    const auto dropUnpopped = [&] {
        if (stack.size() > depth)
            stack.resize(depth);
        ignored = std::min(ignored, ignoredBefore);
    };
    size_t i = 0;
    try
    {
        while (i < size_t(count))
        {
            // The count comes from the caller and may be larger than the storage, so the index is
            // checked against both.
            if (i >= floats.size())
                throw cDrawListEnd();
            const int32_t opcode = drawListInt(floats[i]);
            // Computed in 64 bits so that an extreme opcode cannot overflow; opcode 1002 gives
            // slot 2, drawFilledRect.
            const int64_t slot = int64_t(opcode) - eDrawingOpcode_drawBitmapTint;
            if (slot < 0 || slot >= int64_t(std::size(kOpcodes)) || !kOpcodes[slot].handler)
                TRACED_THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!"));
            const VantorMicroprofile::cScope scope("paint", kOpcodes[slot].name);
            i = kOpcodes[slot].handler(walk, i);
        }
    }
    catch (const cDrawListEnd&)
    {
        dropUnpopped();
        // The handler threw before i was assigned, so i still names the record that was cut short.
        // What was drawn before it stays.
        if (gTraceFlag)
            trace("drawFromFloatSpec: the record at %zu reaches past the draw list's storage; the walk ends", i);
    }
    catch (...)
    {
        // The stack and the counter may outlive this walk, so they are put in order before the
        // exception goes on to the caller.
        dropUnpopped();
        throw;
    }
}
