#pragma once
// sdBitmap: the handle every drawing of the imaging library lands in. It owns
// one image record (or none: an empty bitmap), plus two companions of the
// vector drawing code that are made on first use: the rasteriser state and the
// 75 cached circle-mask slots.
//
// Failure is reported only by an empty handle or a null / 0 / false result;
// nothing here throws except the allocator. A bitmap has no lock and the span
// choosers write its record's registers on every draw, so one thread draws into
// a bitmap at a time (a source bitmap is only read).

#include <cstdint>
#include <memory>
#include <span>

#include "imaging/Image.h"

class sdFont;
struct sdRasterizer;  // the anti-aliased scanline rasteriser's state, made by the first path
struct sdCircleMasks; // the cached coverage masks of small circles, made by the first small circle

/** Deleter of an object whose type only its maker knows: the maker hands its destroy function over with it. */
template <typename T>
struct sdDestroyer
{
    void (*destroy)(T*) noexcept = nullptr;
    void operator()(T* object) const noexcept { destroy(object); }
};

/** Owning pointer to a forward-declared companion of a bitmap. */
template <typename T>
using sdOwned = std::unique_ptr<T, sdDestroyer<T>>;

class sdBitmap
{
public:
    /** An empty handle. */
    sdBitmap() = default;
    /** Releases everything the handle owns. */
    ~sdBitmap();
    sdBitmap(const sdBitmap&) = delete;
    sdBitmap& operator=(const sdBitmap&) = delete;

    /** Frees the record as its flags allow, then the rasteriser state and the circle masks; the handle is empty. */
    void release();

    /**
     * Releases, then makes a width × height record.
     * - pixels null: all words 0; flags keep the caller's bits (not the wrap request) plus record and pixels owned.
     * - pixels given with kImageWrapRequest: the record points at the caller's pixels, unowned, rows exactly
     *   width words apart (stride unused); flags are the caller's without the wrap request, plus record owned.
     * - pixels given otherwise: converted into a new array, rows of the source stride units apart (−1: width);
     *   flags are record and pixels owned only (the caller's alpha-aware bit is dropped). Source formats:
     *     0: 32-bit words as they are;
     *     1: three bytes per pixel, red, green, blue (rows stride × 3 bytes apart);
     *     2: three 16-bit little-endian samples per pixel, red, green, blue, of which the high byte counts
     *        (rows stride × 6 bytes apart);
     *     3: one grey byte g per pixel, giving g × 0x010101 (rows stride bytes apart).
     *   Formats 1 to 3 give alpha byte 0. Any other format leaves the handle empty.
     * A width or height of 2^31 or more, or a pixel array above kMaxImageBytes, leaves the handle empty.
     * The new record's clip is the whole image, its registers 0 and its scale 1.0.
     */
    void create(uint32_t width, uint32_t height, uint32_t flags, const void* pixels, int32_t stride,
                int32_t sourceFormat);

    /** Releases, then decodes a PNG, BMP or TGA image from size bytes at data (PngDecode.cpp); false when the
     *  data is not recognised or fails a check, and the handle is then empty. */
    bool loadPNG(int32_t size, const void* data);

    /** Width in pixels, 0 when empty. */
    int32_t getWidth() const;
    /** Height in pixels, 0 when empty. */
    int32_t getHeight() const;
    /** The pixel array, null when empty. */
    uint32_t* getPixels() const;
    /** Width in logical units, 0 when empty. */
    int32_t getScaledWidth() const;
    /** Height in logical units, 0 when empty. */
    int32_t getScaledHeight() const;
    /** Sets the scale (scale1024 = s × 1024 truncated); nothing when empty or when that is not 1 to 2^31 − 1. */
    void setScale(float s);
    /** The scale, 1.0 when empty. */
    float getScale() const;

    /** Sets the clip from a logical rectangle {x, y, w, h}, clamped into the image. */
    void setClipRect(const int32_t rect[4]);
    /** Narrows the clip to its intersection with a logical rectangle; an empty one leaves a zero-size clip. */
    void intersectClipRect(const int32_t rect[4]);
    /** The clip as a logical rectangle, each edge converted by itself. */
    void getClipRect(int32_t rect[4]) const;

    // --- blits (Blit.cpp) ----------------------------------------------------------
    // Rectangles are {x, y, w, h} in the logical units of the bitmap they belong to.
    // Only the low 8 bits of alpha count and 0 draws nothing; a tint of 0x808080 is none.

    /** Draws the source rectangle into the destination rectangle, nearest-pixel scaled when their pixel sizes differ. */
    void blit(const sdBitmap& src, const int32_t dstRect[4], const int32_t srcRect[4], int32_t mode, int32_t alpha,
              uint32_t tint);
    /** Draws the whole source (its logical size) at (x, y). */
    void drawBitmap(const sdBitmap& src, int32_t x, int32_t y, int32_t mode, int32_t alpha, uint32_t tint);
    /** Draws a source rectangle at (x, y), unscaled in logical units. */
    void drawBitmapPart(const sdBitmap& src, int32_t x, int32_t y, const int32_t srcRect[4], int32_t mode,
                        int32_t alpha, uint32_t tint);
    /** Draws a source rectangle cut into 3 × 3 cells: corners as they are, edges tiled, the centre one flat colour. */
    void blitNineSlice(const sdBitmap& src, const int32_t dstRect[4], const int32_t srcRect[4], int32_t mode,
                       int32_t alpha, uint32_t tint);

    // --- whole-image operations (Resample.cpp); they ignore the clip ------------------

    /** Replaces this bitmap by the source's pixels on a width × height canvas (−1: the source's), zero elsewhere. */
    void createCopy(const sdBitmap& src, int32_t width = -1, int32_t height = -1);
    /** Replaces the image by a half-size 2 × 2 box-filtered one (a last odd row or column is dropped). */
    void halveSize();
    /** Replaces the image by a width × height pixel one at scale 1.0: halved and bilinear, or nearest pixel. */
    void resize(int32_t width, int32_t height, bool halveFirst);
    /** Transforms the colour channels of every pixel in 8.8 fixed point (saturation, then gains and offsets). */
    void adjustColours(float saturation, float gain, float offset, float gainRed, float gainGreen, float gainBlue,
                       float offsetRed, float offsetGreen, float offsetBlue);

    // --- rectangle fills (Fills.cpp); rectangles in logical units, clipped ---------

    /** Stores the colour word, alpha byte included, into every pixel of the rectangle; no blending. */
    void clearRect(const int32_t rect[4], uint32_t colour);
    /** Fills the rectangle through the fill span of the fill mode; nothing at alpha 0. */
    void fillRect(const int32_t rect[4], uint32_t colour, int32_t fillMode, int32_t alpha);
    /** Fills the rectangle with an alpha running linearly from alphaTop on its first row towards alphaBottom. */
    void fillRectGradient(const int32_t rect[4], uint32_t colour, int32_t fillMode, int32_t alphaTop,
                          int32_t alphaBottom);
    /** Draws an outline of lineWidth pixels (whatever the scale) inside the rectangle. */
    void drawRect(const int32_t rect[4], int32_t lineWidth, uint32_t colour, int32_t fillMode, int32_t alpha);

    // --- text (Text.cpp); see Text.h for the layout and the flags ----------------------------

    /**
     * Draws a text with a bitmap font from (x, y) (logical units), laid out in box {x, y, w, h}: its width
     * wraps and aligns, its height limits the lines, and with kTextClipToBox the box (limited to the image)
     * replaces the clip for the call. kTextAnchor makes x the left end, centre or right end and y the
     * baseline. Glyphs go through the blit span of mode, alpha and the tint colour (mode 5 paints the colour
     * through the glyphs' alpha). Letter spacing is in logical units.
     */
    void drawTextInRect(const char* text, const sdFont& font, int32_t x, int32_t y, const int32_t box[4],
                        uint32_t colour, int32_t flags, int32_t letterSpacing, int32_t mode, uint8_t alpha);
    /** drawTextInRect in an unbounded box, anchored: x by the alignment bits, y the baseline. */
    void drawText(const char* text, const sdFont& font, int32_t x, int32_t y, uint32_t colour, int32_t flags,
                  int32_t letterSpacing, int32_t mode, uint8_t alpha);

    // --- paths (Rasterizer.cpp); points in logical units, filled inside the clip ----

    /** Aims the rasteriser (made on first use) at the current clip; the next point starts the path. */
    void resetPath();
    /** Adds an edge to a logical point, or starts a sub-path there after resetPath; a NaN point is left out. */
    void lineTo(float x, float y);

    /** Starts a path at a logical point: resetPath, then lineTo. */
    void beginPath(float x, float y);
    /** Fills the path in colour 0x00RRGGBB at alpha (low 8 bits) by the non-zero rule; the mode is not used. */
    void fillPath(uint32_t colour, int32_t mode, int32_t alpha);

    // --- arcs, knobs, dials, strokes and curves (VectorPaths.cpp) -------------------
    // Turns: 0 is up, positive turns run anticlockwise on screen; degrees become
    // turns as degrees / −360 (clockwise from 12 o'clock). A shape with a value that
    // is not finite draws nothing.

    /** Appends the points of a circular arc from turn t0 to turn t1 (both ends) to the path. */
    void addArc(float cx, float cy, float radius, float t0, float t1, float detail);
    /** Draws a knob: an optional ring and a pointer of pointerWidth at the angle, with a round end. */
    void drawVectorKnob(uint32_t colour, int32_t mode, int32_t alpha, float cx, float cy, float radius,
                        float angleDegrees, float ringWidth, float pointerPosition, float pointerWidth, float detail);
    /** Draws the band between radius − bandWidth and radius from startDegrees clockwise to endDegrees. */
    void drawVectorDial(uint32_t colour, int32_t mode, int32_t alpha, float cx, float cy, float radius,
                        float startDegrees, float endDegrees, float bandWidth, float detail);
    /** Starts a stroke of the given logical width; the next strokeLineTo only places the pen. */
    void setStrokeWidth(float width);
    /** Starts a stroke of the given width with the pen at (x, y). */
    void beginStroke(float x, float y, float width);
    /** Moves the pen without drawing. */
    void strokeMoveTo(float x, float y);
    /** Adds a segment from the pen to (x, y) as its own rectangle (butt ends, no joins). */
    void strokeLineTo(float x, float y);
    /** Fills the stroke's segments when there is one; the mode is not used. */
    void strokePath(uint32_t colour, int32_t mode, int32_t alpha);
    /**
     * Draws values as a curve over rect {x, y, width, height}, one value per logical unit from x: value / divisor
     * + y + yOffset. Filled: the area between the curve and that baseline; else stroked 1.6 units wide. At most
     * values.size() − 1 columns are drawn. The mode, the height and the two unused floats are not read.
     */
    void drawCurve(bool filled, const int32_t rect[4], std::span<const float> values, uint32_t colour, int32_t mode,
                   float unused1, float divisor, float unused2, float yOffset, uint8_t alpha);

    // --- circles and ellipses (Ellipses.cpp) ------------------------------------------

    /** Fills an ellipse, or a ring of the given thickness when both radii exceed it, as a polygon of `segments`
     *  edges (−1: 2 × (rx + ry)); the mode is not used. */
    void drawEllipse(uint32_t colour, int32_t mode, int32_t alpha, int32_t segments, float cx, float cy, float rx,
                     float ry, float thickness);
    /** Fills a circle: a 2 × 2 dot up to one pixel radius, a cached mask below 18.75 pixels, else an ellipse;
     *  the mode (2 add, 3 multiply, 4 screen, other blend) applies to the dot and the mask. */
    void fillCircle(uint32_t colour, int32_t mode, int32_t alpha, float cx, float cy, float r);
    /** The cached masks of circle-mask slot n (16 squares of 2 × (n / 4 + 1) + 1 pixels), null until made. */
    const uint8_t* getCircleMask(int32_t n) const;

    /** The rasteriser state, null before the first path. */
    sdRasterizer* getRasterizer() const { return fRasterizer.get(); }

    /** The image record, null when empty (for the span, blit and fill code). */
    sdImage* getImage() const { return fImage.get(); }

private:
    /** Frees a record's pixels when it owns them, then the record when it is owned; else clears its flags. */
    struct ImageRelease
    {
        void operator()(sdImage* image) const noexcept;
    };
    using ImagePtr = std::unique_ptr<sdImage, ImageRelease>;

    /** A new owned width × height record, all pixels 0, whole-image clip, scale 1; null when the size is refused. */
    static ImagePtr makeRecord(int64_t width, int64_t height, uint32_t flags);
    /** Sets the pixel clip from (x, y, w, h) in pixels, clamped into the image. */
    void setPixelClip(int64_t x, int64_t y, int64_t w, int64_t h);

    ImagePtr fImage;
    sdOwned<sdRasterizer> fRasterizer;
    sdOwned<sdCircleMasks> fCircleMasks;
};
