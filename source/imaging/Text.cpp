/*
 * Turns strings into positioned glyphs, then either blits them onto a bitmap or keeps them to
 * answer size questions. Both paths share one layout routine, which works in font pixels, lays out
 * a word at a time and writes into a glyph buffer that its caller must supply with room for one
 * glyph per text byte. Drawing converts its logical coordinates to pixels first, then blits each
 * placed glyph relative to an origin. Measuring holds the text, the buffers and the result in one
 * record, so the same text can be laid out again without being passed in again.
 */
#include "imaging/Text.h"

#include <algorithm>
#include <cstring>

#include "imaging/Bitmap.h"
#include "imaging/Blit.h"
#include "imaging/SpanChoosers.h"
#include "utilities/SaturatingCast.h"

namespace
{
/** Texts up to this many characters are laid out into a buffer on the stack when drawn. */
constexpr size_t kStackGlyphs = 512;
} // namespace

// Places count glyphs on one line starting at 0 and returns the pen position after the last one.
// Letter spacing is left out on purpose of the result: layoutText adds it per glyph when it moves
// the word into place.
int64_t sdFont::layoutRun(const sdGlyphTable& table, const char* text, int32_t count, int32_t letterIndexBase,
                          sdPlacedGlyph* out)
{
    int64_t pen = 0;
    for (int32_t i = 0; i < count; ++i)
    {
        const sdGlyph& g = table.glyphFor(uint8_t(text[i]));
        // The pen moves on from the offset position, so a glyph takes up xOffset + advance. With
        // offset 1 and advance 7 two such glyphs start at 1 and 9, and the run is 16 wide.
        const int64_t x = pen + g.xOffset;
        out[i] = sdPlacedGlyph{saturatedInt32(x), g.yOffset, g.x, g.y, g.width, g.height, letterIndexBase + i};
        pen = x + g.advance;
    }
    return pen;
}

void sdFont::layoutText(const sdGlyphTable& table, const char* text, int32_t width, int32_t height,
                        int32_t letterSpacing, int32_t flags, sdTextLayout& result)
{
    // A null text becomes an empty one, so it still produces one line of height and no glyphs.
    if (!text)
        text = "";
    // Sums are kept in 64 bits and narrowed by saturatedInt32 only when stored, so long texts or
    // large spacings do not wrap around.
    const int64_t W = width, H = height, L = letterSpacing;
    const int64_t lineHeight = int32_t(float(table.bandHeight) * 1.2f);
    // A table that ends below character 32 has no mapping for the space, so its first glyph
    // supplies the advance instead.
    const sdGlyph& space = table.glyphs[table.highestChar < 32 ? 0 : table.charToGlyph[32]];
    const int64_t spaceAdvance = int64_t(space.xOffset) + space.advance;
    const bool wrap = (flags & kTextWrap) != 0;
    const bool aligned = (flags & (kTextCentre | kTextRight)) != 0;
    sdPlacedGlyph* const buffer = result.glyphs;

    int32_t placed = 0, lineStart = 0;
    int64_t x = 0, y = 0, widest = 0;
    bool pending = false;

    // Ends the current line: its width, its alignment, the widest line; the last line keeps its top.
    auto endLine = [&](bool dropPendingSpace, bool last) {
        // x can lie beyond the box when a word was cut off, so the width is capped at W before
        // alignment uses it.
        int64_t lineWidth = std::min(x, W);
        if (dropPendingSpace && pending)
            lineWidth -= spaceAdvance;
        int64_t shift = 0;
        if (flags & kTextCentre)
        {
            shift = (W - lineWidth) / 2;
            // Clearing the lowest bit rounds the shift down to an even number: a line of 70 in a
            // box of 100 moves by 14 instead of 15.
            if (table.evenCentring)
                shift &= ~int64_t(1);
        }
        else if (flags & kTextRight)
            shift = W - lineWidth;
        // Only glyphs from lineStart up to placed move, which leaves the lines already ended where
        // they are.
        if (shift)
            for (int32_t i = lineStart; i < placed; ++i)
                buffer[i].x = saturatedInt32(buffer[i].x + shift);
        widest = std::max(widest, lineWidth);
        if (!last)
            y += lineHeight;
        // The next line starts without a space of its own, so this one must not be subtracted from
        // its width.
        pending = false;
        lineStart = placed;
    };

    bool overflowed = false, stoppedByHeight = false;
    for (size_t pos = 0;;)
    {
        const size_t start = pos;
        while (text[pos] && text[pos] != '\n' && text[pos] != ' ')
            ++pos;
        const int32_t k = saturatedInt32(int64_t(pos - start));
        if (k > 0)
        {
            // The run goes straight into the free end of the buffer and is then adjusted in place.
            // That cannot overrun, because earlier words have placed no more glyphs than they have
            // bytes.
            const int64_t w = layoutRun(table, text + start, k, saturatedInt32(int64_t(start)), buffer + placed);
            // All k spacings count, including the one after the last glyph. With W = 100, x = 80,
            // w = 18, k = 3 and L = 1 the sum is 101, so the word overflows.
            if (w + x + k * L > W)
            {
                overflowed = true;
                if (wrap)
                {
                    endLine(true, false);
                    x = 0;
                }
            }
            // Glyph j lands at segmentX + (its run position − segmentRun) + (j − segmentJ)·L; a word that
            // wraps inside itself starts a new segment at the left edge of the next line.
            int64_t segmentX = x, segmentRun = 0;
            int32_t segmentJ = 0, kept = 0;
            bool carried = false;
            for (int32_t j = 0; j < k; ++j)
            {
                sdPlacedGlyph g = buffer[placed + j];
                int64_t gx = segmentX + (g.x - segmentRun) + (j - segmentJ) * L;
                if (gx + g.width > W)
                {
                    // Glyphs from here on are not counted in kept, and the next word overwrites
                    // them in the buffer.
                    if (!wrap)
                        break;
                    if (placed + kept > lineStart) // a glyph that cannot fit even alone stays where it is
                    {
                        // endLine takes the line's width from x, so x has to be set to the
                        // position of the glyph that did not fit before the call.
                        x = gx;
                        endLine(true, false);
                        // The new segment starts at this glyph. If it stood at 40 in the run and
                        // the next one stands at 50, that next glyph lands at 0 + (50 − 40) + 1·L.
                        segmentX = 0;
                        segmentRun = g.x;
                        segmentJ = j;
                        carried = true;
                        gx = 0;
                    }
                }
                g.x = saturatedInt32(gx);
                g.y = saturatedInt32(g.y + y);
                buffer[placed + kept++] = g;
            }
            placed += kept;
            // After a carry only the part of the run since the last break counts towards the
            // current line. Otherwise the whole width w is added, even for a word that was cut,
            // and endLine caps the result.
            if (carried)
                x = segmentX + (w - segmentRun) + (k - segmentJ) * L;
            else
                x += w + kept * L;
            // With an alignment bit the scan goes on instead, and later words meet the same edge
            // test glyph by glyph.
            if (overflowed && !wrap && !aligned)
                while (text[pos] && text[pos] != '\n')
                    ++pos; // the rest of an overflowed line is not laid out
        }
        const char separator = text[pos];
        // The end is tested before pos moves on, so the scan does not read past the terminator.
        if (separator == 0)
            break;
        ++pos;
        if (separator == '\n')
        {
            endLine(false, false);
            x = 0;
            overflowed = false;
        }
        else
        {
            x += spaceAdvance;
            pending = true;
        }
        // The height is tested only after a separator, so the first word is laid out even in a box
        // of height 0.
        if (y >= H)
        {
            stoppedByHeight = true;
            break;
        }
    }
    endLine(stoppedByHeight, true);

    result.width = saturatedInt32(widest);
    result.height = saturatedInt32(y + lineHeight);
    result.boxX = (flags & kTextCentre) ? saturatedInt32((W - widest) / 2) : (flags & kTextRight) ? saturatedInt32(W - widest) : 0;
    result.boxY = 0;
    result.boxW = result.width;
    result.boxH = result.height;
    result.placedCount = placed;
}

// Draws text with its layout origin at (x, y), or anchored there with kTextAnchor. The box's size
// steers wrapping and alignment, while its position is used only for clipping.
void sdBitmap::drawTextInRect(const char* text, const sdFont& font, int32_t x, int32_t y, const int32_t box[4],
                              uint32_t colour, int32_t flags, int32_t letterSpacing, int32_t mode, uint8_t alpha)
{
    const sdImage* fontImage = font.getImage();
    const sdGlyphTable* table = font.getGlyphTable();
    if (!fImage || !fontImage || !fontImage->fPixels || !table)
        return;
    if (!text)
        text = "";
    sdImage& target = *fImage;
    const int32_t s = target.fScale1024;
    const int64_t px = sdToPixels(x, s), py = sdToPixels(y, s);
    const int64_t bx = sdToPixels(box[0], s), by = sdToPixels(box[1], s);
    const int32_t bw = saturatedInt32(sdToPixels(box[2], s)), bh = saturatedInt32(sdToPixels(box[3], s));
    // 1024 stands for a scale of one. The shift rounds towards negative infinity: at 1536 a
    // spacing of 1 stays 1, but −1 becomes −2.
    const int32_t spacing = saturatedInt32((int64_t(s) * letterSpacing) >> 10);

    const size_t length = std::strlen(text);
    sdPlacedGlyph onStack[kStackGlyphs];
    std::unique_ptr<sdPlacedGlyph[]> onHeap;
    sdTextLayout layout;
    layout.glyphs = onStack;
    if (length > kStackGlyphs)
    {
        // The allocation comes before the clip is changed, so if it throws, the target's clip is
        // untouched.
        onHeap.reset(new sdPlacedGlyph[length]);
        layout.glyphs = onHeap.get();
    }

    const int32_t savedClip[4] = {target.fClipX1, target.fClipY1, target.fClipX2, target.fClipY2};
    if (flags & kTextClipToBox)
    {
        // The box replaces the clip for this call, limited to the image.
        const int64_t width = target.fWidth, height = target.fHeight;
        const int64_t x1 = std::clamp<int64_t>(bx, 0, width), y1 = std::clamp<int64_t>(by, 0, height);
        target.fClipX1 = int32_t(x1);
        target.fClipY1 = int32_t(y1);
        // The size is limited to what remains right of x1. In an image 200 wide a box at 150 with
        // width 100 ends at 200, and a negative width gives an empty clip.
        target.fClipX2 = int32_t(x1 + std::clamp<int64_t>(bw, 0, width - x1));
        target.fClipY2 = int32_t(y1 + std::clamp<int64_t>(bh, 0, height - y1));
    }

    sdFont::layoutText(*table, text, bw, bh, spacing, flags, layout);

    int64_t ox = px + ((s != 1024 && (flags & kTextCentre)) ? 1 : 0), oy = py;
    if (flags & kTextAnchor)
    {
        // The layout has already moved each line inside the box width, and this takes that width
        // off again. A line of 200 in a box of 1000 starts at 400, and 400 − 500 puts it 100 left
        // of x.
        if (flags & kTextCentre)
            ox -= bw / 2;
        else if (flags & kTextRight)
            ox = px - bw;
        oy -= table->ascent;
    }
    // Colour, mode and alpha are the same for the whole text, so the span routine is chosen once
    // and reused for each glyph.
    const sdRowSpan span = sdChooseBlitSpan(target, *fontImage, mode, alpha, colour);
    for (int32_t i = 0; i < layout.placedCount; ++i)
    {
        const sdPlacedGlyph& g = layout.glyphs[i];
        sdBlitUnscaled(target, ox + g.x, oy + g.y, *fontImage, g.srcX, g.srcY, g.width, g.height, span);
    }

    if (flags & kTextClipToBox)
    {
        target.fClipX1 = savedClip[0];
        target.fClipY1 = savedClip[1];
        target.fClipX2 = savedClip[2];
        target.fClipY2 = savedClip[3];
    }
}

void sdBitmap::drawText(const char* text, const sdFont& font, int32_t x, int32_t y, uint32_t colour, int32_t flags,
                        int32_t letterSpacing, int32_t mode, uint8_t alpha)
{
    // The width must be large enough that ordinary text does not overflow. Alignment is worked out
    // within it and cancelled again by kTextAnchor.
    static const int32_t kUnbounded[4] = {-50000, -500000, 100001, 100001};
    drawTextInRect(text, font, x, y, kUnbounded, colour, flags | kTextAnchor, letterSpacing, mode, alpha);
}

// --- measuring ----------------------------------------------------------------------------------

sdTextExtent::~sdTextExtent()
{
    release();
}

void sdTextExtent::release()
{
    fRecord.reset();
}

void sdTextExtent::measure(const char* text, const sdFont& font, int32_t width, int32_t height, int32_t flags,
                           int32_t letterSpacing)
{
    release();
    fRecord = std::make_unique<Record>();
    fRecord->requestedWidth = fRecord->layoutWidth = width;
    fRecord->requestedHeight = fRecord->layoutHeight = height;
    fRecord->flags = flags;
    fRecord->letterSpacing = letterSpacing;
    fRecord->font = &font;
    // The spacing is already in the record, and kLetterSpacingFromImage tells layout to leave it
    // as it is.
    layout(text ? text : "", kLetterSpacingFromImage);
}

void sdTextExtent::layout(const char* text, int32_t letterSpacing)
{
    if (!fRecord)
        return;
    Record& r = *fRecord;
    if (text)
    {
        const size_t length = std::strlen(text);
        // An empty text still gets room for 8 characters, so both buffers exist for the layout
        // that follows.
        const size_t capacity = length ? length : 8;
        if (capacity > size_t(r.textCapacity) || !r.text)
        {
            // Returning here leaves the stored text and the last layout as they were.
            if (capacity > size_t(INT32_MAX))
                return;
            r.text.reset(new char[capacity + 1]);
            // Both buffers grow together, which keeps one glyph slot for each byte of text.
            r.glyphs.reset(new sdPlacedGlyph[capacity]);
            r.textCapacity = int32_t(capacity);
        }
        std::memcpy(r.text.get(), text, length + 1);
    }
    if (letterSpacing != kLetterSpacingFromImage)
        r.letterSpacing = letterSpacing;
    if (!r.text)
        return;
    if (!r.glyphs)
        r.glyphs.reset(new sdPlacedGlyph[size_t(r.textCapacity)]);

    // The old result is cleared before the font is asked for its table, so no earlier size
    // survives when there is none.
    r.layout = sdTextLayout{};
    r.layout.glyphs = r.glyphs.get();
    const sdGlyphTable* table = r.font->getGlyphTable();
    if (!table)
        return; // a font without an image measures 0 × 0
    // An unbounded side becomes 999999 only for the layout call. The record keeps −1, which makes
    // layout give the same answer when it is called again.
    sdFont::layoutText(*table, r.text.get(), r.layoutWidth == -1 ? 999999 : r.layoutWidth,
                       r.layoutHeight == -1 ? 999999 : r.layoutHeight, r.letterSpacing, r.flags, r.layout);
}

// A requested width is returned whatever the text needs: a request of 200 counts as 200 even when
// the text measured 57.
int32_t sdTextExtent::getWidth() const
{
    if (!fRecord || !fRecord->font->getImage())
        return 0;
    const int32_t v = fRecord->requestedWidth == -1 ? fRecord->layout.width : fRecord->requestedWidth;
    return int32_t(sdToLogical(v, fRecord->font->getImage()->fScale1024));
}

int32_t sdTextExtent::getHeight() const
{
    if (!fRecord || !fRecord->font->getImage())
        return 0;
    const int32_t v = fRecord->requestedHeight == -1 ? fRecord->layout.height : fRecord->requestedHeight;
    return int32_t(sdToLogical(v, fRecord->font->getImage()->fScale1024));
}
