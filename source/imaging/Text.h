#pragma once
// Text with a bitmap font: laid out word by word into placed glyphs, with
// optional wrapping at a box width, line alignment and a height limit, then
// drawn glyph by glyph onto a bitmap (sdBitmap::drawTextInRect and drawText,
// declared in Bitmap.h) or only measured (sdTextExtent).
//
// Layout (sdFont::layoutText), in font pixels, for a box W × H and letter spacing L:
// - a word is a run of bytes other than NUL, LF and space (other control bytes belong to words);
// - a word of k glyphs and width w overflows when w + x + k·L > W; with wrapping (flag 16) the line is
//   ended first; glyph j of a word moves right by x + j·L, and one whose right edge would pass W ends the
//   word there. With wrapping the rest of such a word carries on to the next lines, so nothing is lost;
// - without wrapping and without alignment bits a line that overflowed is skipped up to the next LF;
// - a space adds the space's advance and is pending at the line's end; after any LF or space the layout
//   stops when the line top has reached H;
// - a line is min(x, W) wide, less a pending space when it ended by wrapping or by the height limit;
//   centring (bit 0) moves it by (W − width) / 2 (even when the font asks for even centring), right
//   alignment (bit 1) by W − width;
// - lines are (int)(bandHeight × 1.2) apart; the result is the widest line × (last line top + line
//   height), so an empty text is 0 wide and one line high.

#include <cstdint>
#include <memory>

#include "imaging/Font.h"

/** Flags of text layout, drawing and measuring. */
enum : int32_t
{
    kTextCentre = 1,           ///< centre each line (wins over right alignment)
    kTextRight = 2,            ///< right-align each line
    kTextWrap = 16,            ///< wrap words at the box width
    kTextClipToBox = 32,       ///< drawing: clip to the box (which replaces the clip for the call)
    kTextAnchor = 0x40000000,  ///< drawing: x is the text's left end, centre or right end, y its baseline
};

/** One glyph placed by a layout: destination (relative to the layout origin), source box, character index. */
struct sdPlacedGlyph
{
    int32_t x = 0, y = 0;
    int32_t srcX = 0, srcY = 0, width = 0, height = 0;
    int32_t index = 0;
};

/** A layout's result; the glyph buffer is the caller's. */
struct sdTextLayout
{
    int32_t width = 0, height = 0;
    int32_t boxX = 0, boxY = 0, boxW = 0, boxH = 0; ///< x: 0, or the alignment offset of the widest line
    int32_t placedCount = 0;
    sdPlacedGlyph* glyphs = nullptr;
};

/** A measured text: a font (not owned, it must outlive the extent), a copy of the text and its layout. */
class sdTextExtent
{
public:
    sdTextExtent() = default;
    ~sdTextExtent();
    sdTextExtent(const sdTextExtent&) = delete;
    sdTextExtent& operator=(const sdTextExtent&) = delete;

    /**
     * Releases, then measures a text (null: empty) in a box width × height font pixels (−1: unbounded,
     * reported as measured) with flags and letter spacing in font pixels.
     */
    void measure(const char* text, const sdFont& font, int32_t width, int32_t height, int32_t flags,
                 int32_t letterSpacing);
    /**
     * Lays out again: a non-null text replaces the stored one (the buffers grow only when it is longer), a
     * letter spacing other than kLetterSpacingFromImage replaces the stored one.
     */
    void layout(const char* text, int32_t letterSpacing = kLetterSpacingFromImage);
    /** Width in logical units: the requested one, or the measured one where −1 was requested. */
    int32_t getWidth() const;
    /** Height in logical units: the requested one, or the measured one where −1 was requested. */
    int32_t getHeight() const;
    /** Frees the buffers; the extent is empty. */
    void release();

    /** The last layout, null when empty. */
    const sdTextLayout* getLayout() const { return fRecord ? &fRecord->layout : nullptr; }

private:
    struct Record
    {
        sdTextLayout layout;
        int32_t requestedWidth = -1, requestedHeight = -1;
        int32_t layoutWidth = -1, layoutHeight = -1;
        int32_t flags = 0;
        int32_t textCapacity = 0;
        int32_t letterSpacing = 0;
        const sdFont* font = nullptr;
        std::unique_ptr<char[]> text;
        std::unique_ptr<sdPlacedGlyph[]> glyphs;
    };
    std::unique_ptr<Record> fRecord;
};
