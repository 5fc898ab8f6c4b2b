#pragma once
// The anti-aliased scanline rasteriser: filled polygons with exact coverage,
// non-zero winding, blended into the rows of a bitmap's clip rectangle.
//
// Points are 24.8 fixed point (256 steps per pixel) relative to the clip's
// top-left corner, clamped to ±kRasterLimit (±31250 pixels), which keeps cell
// columns and rows within 16 bits and every span below 65536 pixels. Each edge
// is cut into cells, one per pixel it passes through, holding the signed
// vertical extent of the edge in the pixel (cover) and how far into the pixel
// that extent lies (area). Only the window's pixels get their own cells: the
// cells of a row left of the window add up in column −1, those right of it in
// column width, and rows above or below it are not walked at all (their cells
// would draw nothing), so an edge costs the cells the window shows whatever
// its length; every pixel inside the window comes out as it would from the
// whole edge. A render sorts the cells by row and column and
// sweeps them: one running sum of the covers gives the coverage of the runs
// between cells, cover and area together the coverage of the cell's own pixel.
//
// Memory: cells live in 4096-cell blocks that are kept from path to path; the
// sorted array and the scanline arrays only grow. Once they have their working
// size, adding edges and rendering allocate nothing. At most kMaxCellBlocks
// blocks are used; cells beyond them are dropped and the path renders without
// them.

#include <cstdint>
#include <memory>
#include <vector>

/** Largest 24.8 coordinate magnitude the rasteriser accepts; larger ones are clamped to it. */
constexpr int32_t kRasterLimit = 8000000;
/** Cells per block of the cell store. */
constexpr uint32_t kCellsPerBlock = 4096;
/** Blocks the cell store may use at once. */
constexpr uint32_t kMaxCellBlocks = 1024;
/** The block pointer array grows by this many entries. */
constexpr uint32_t kCellBlockGrowth = 256;

struct sdImage;

/**
 * Converts a point in pixels to the rasteriser's 24.8 units relative to the image's clip corner:
 * (pixel − clip corner) in single precision, × 256 in double, clamped to ±kRasterLimit and truncated.
 * False, and nothing written, when a coordinate is not a number.
 */
bool sdPixelToRaster(const sdImage& image, float pixelX, float pixelY, int32_t& x, int32_t& y);

/** One pixel an edge passes through. */
struct sdCell
{
    int16_t x;     ///< pixel column, relative to the clip
    int16_t y;     ///< pixel row, relative to the clip
    int32_t key;   ///< y × 65536 + x: orders cells by row, then column
    int32_t cover; ///< signed vertical extent in 1/256 pixel, downward positive
    int32_t area;  ///< sum of vertical extent × (entry x fraction + exit x fraction)
};

/**
 * The rows a render writes into: the bitmap's clip rectangle. Rows are found from the origin and the
 * stride, not from a table: a table sized by the clip height would cost a bitmap of no width (which has
 * no pixels at all) eight bytes for each of up to 2^31 rows, and a narrow one twice its pixel array.
 */
struct sdRenderWindow
{
    uint32_t* origin = nullptr;     ///< top-left pixel of the clip
    int32_t width = 0;              ///< clip width in pixels
    int32_t height = 0;             ///< clip height in pixels
    int32_t stride = 0;             ///< bytes between rows

    /** Aims the window at a new origin and size. */
    void aim(uint32_t* newOrigin, int32_t newWidth, int32_t newHeight, int32_t newStride);
    /** The first pixel of window row r (0 to height − 1). */
    uint32_t* row(int64_t r) const
    {
        return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(origin) + r * int64_t(stride));
    }
};

/** One row's coverage: bytes per pixel and the runs of pixels that are covered. */
struct sdScanline
{
    int32_t minX = 0;              ///< column of covers[0]
    uint32_t capacity = 0;         ///< bytes of covers in use since the last reset
    int32_t xOffset = 0;           ///< added to columns when blending
    int32_t yOffset = 0;           ///< added to the row when blending
    int32_t lastX = 0x7FFF;        ///< covers index of the last covered pixel
    int32_t y = 0x7FFF;            ///< the row the spans belong to
    std::vector<uint8_t> covers;   ///< coverage per pixel
    std::vector<int32_t> spanStarts; ///< covers index of each span's first pixel
    std::vector<uint16_t> spanLengths;
    uint32_t spanCount = 0;

    /** Empties the scanline for columns minX to maxX (exclusive); the arrays grow when smaller. */
    void reset(int32_t newMinX, int32_t maxX);
    /** Sets `count` pixels from column x of row `row` to coverage m, blending the spans of another row first. */
    void addPixels(const sdRenderWindow& window, const uint8_t colour[4], int32_t x, int32_t row, int32_t count,
                   uint8_t m);
    /**
     * Blends the spans into the window: each byte p with colour byte k becomes
     * (p × 65536 + (k − p) × w) >> 16, w = colour alpha × coverage. Parts outside the window are cut.
     */
    void blend(const sdRenderWindow& window, const uint8_t colour[4]) const;
};

struct sdRasterizer
{
    /** A rasteriser on the given window, with an empty, open outline. */
    explicit sdRasterizer(const sdRenderWindow& window);
    ~sdRasterizer();
    sdRasterizer(const sdRasterizer&) = delete;
    sdRasterizer& operator=(const sdRasterizer&) = delete;

    /** Closes the open sub-path and starts a new one at a 24.8 point; the first after a render empties the store. */
    void moveTo(int32_t x, int32_t y);
    /**
     * Adds an edge from the current point to a 24.8 point (clamped), widening the column bounds; nothing when
     * the outline was rendered or the point is the current one.
     */
    void edgeTo(int32_t x, int32_t y);
    /** Adds the cells of one edge between two 24.8 points within the clamp, cut to the window as above. */
    void line(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
    /** Closes the outline, stores the current cell and sorts the store; null when it holds no cell. */
    const sdCell* const* finish();
    /** Closes and sorts the outline and blends it into the window; colour bytes are blue, green, red, alpha.
     *  The cells were cut to the rasteriser's own window, so that is what another window or an offset shows. */
    void render(const sdRenderWindow& renderer, const uint8_t colour[4], int32_t xOffset, int32_t yOffset);

    /** Cells in the store (the current cell not counted until it is stored). */
    uint32_t cellCount() const { return fCellCount; }
    /** Blocks allocated so far (in use or kept for reuse). */
    uint32_t blocksAllocated() const { return uint32_t(fBlocks.size()); }

    // Path state of the bitmap's path and stroke operations.
    uint8_t needsMove = 0;          ///< the next point starts a sub-path instead of adding an edge
    uint8_t strokeHasSegment = 0;   ///< a stroke segment was added since the stroke width was set
    float strokeHalfWidth = 0.0f;   ///< half the stroke width in pixels
    float penX = 0.0f, penY = 0.0f; ///< stroke pen in pixels

    sdRenderWindow window;          ///< the clip rectangle rendered into

private:
    /** Stores the current cell unless it is empty; dropped once the store is full. */
    void addCurrentCell();
    /** Makes (cx, cy), limited to one column and row around the window, the current cell, storing the
     *  previous one when the key differs. */
    void setCell(int32_t cx, int32_t cy);
    /** Whether a column lies outside the window. */
    bool columnHidden(int32_t column) const;
    /** Whether a row lies outside the window. */
    bool rowHidden(int32_t row) const;
    /** Where a walk from hidden column (row) `from` towards `to` by `step` comes into a window `size` wide
     *  (high), or `to` when it does not. */
    static int32_t hiddenRunEnd(int32_t from, int32_t to, int32_t step, int32_t size);
    /** The part of an edge inside pixel row ey, fy1 and fy2 being 0 to 256. */
    void renderRow(int32_t ey, int32_t x1, int32_t fy1, int32_t x2, int32_t fy2);
    /** Adds the closing edge of the sub-path when it has edges; clears bit 0 of the status. */
    void closeSubPath();
    /** Widens the column bounds with the column of a 24.8 x. */
    void widenColumns(int32_t x);
    /** Empties the store and the bounds for a new outline. */
    void resetOutline();

    enum : uint32_t
    {
        kStatusHasEdges = 1, ///< the current sub-path has edges and must be closed
        kStatusOpen = 2,     ///< the outline is open: cells not yet sorted
    };

    // cell store
    std::vector<std::unique_ptr<sdCell[]>> fBlocks; ///< every block allocated; capacity grows by kCellBlockGrowth
    uint32_t fBlocksInUse = 0;
    uint32_t fCellCount = 0;
    sdCell* fNextFree = nullptr;   ///< next free cell of the last block in use
    uint32_t fFreeInBlock = 0;     ///< cells left in the last block in use
    std::vector<const sdCell*> fSorted; ///< sorted pointers, null-terminated after a finish
    std::vector<uint32_t> fRowStarts;   ///< per-row bucket bounds while sorting

    sdCell fCurrent{};
    int32_t fCurX = 0, fCurY = 0;
    int32_t fStartX = 0, fStartY = 0;
    int32_t fMinX, fMinY, fMaxX, fMaxY;
    uint32_t fStatus = kStatusOpen;

    sdScanline fScanline;
    uint8_t fCoverage[256]; ///< coverage to alpha: the identity
};
