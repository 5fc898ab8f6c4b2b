#pragma once
// The dots of the sample map as the window draws them: one point per loaded
// sample at its first two map coordinates (the unit square), with its colour,
// an opacity (opaque for samples in the current filter, dim for the rest) and
// its row in the sample database as id.
//
// Points are bucketed into a square grid of cells and, inside a cell, ordered
// by falling opacity. A draw caps the dots per cell so dense regions stay
// readable and records how many dots of each cell it drew, with its scale and
// dot radius; the hit test looks only at those drawn dots, in as many cells
// around the pointer as the dot radius covers, and measures in pixels on
// screen: it finds the dot under the pointer, or none.
//
// The grid has no lock of its own: its owner (the window) calls every member
// under its recursive sample-map mutex.

#include <array>
#include <cstdint>
#include <vector>

#include <boost/optional.hpp>

class sdBitmap;

class cStatePointGrid
{
public:
    /** One dot of the map. */
    struct StatePoint
    {
        float x = 0.0f;     // map coordinate x
        float y = 0.0f;     // map coordinate y
        float value = 0.0f; // opacity, 0 to 1
        uint32_t colour = 0;
        uint32_t cell = 0;
        uint32_t id = 0; // the sample's row
    };
    /** The largest number of cells per axis; larger step counts are capped to it. */
    static constexpr uint32_t kMaxGridSteps = 4096;

    /** Sets the cells per axis (capped at kMaxGridSteps) and the base dots per cell; re-buckets the points at
        once, so the cell tables always match the step count (every draw count becomes 0). */
    void setGridSettings(uint32_t steps, uint32_t maxPerCell);
    /** Removes every point; the cell tables become empty ones for the current step count. */
    void clear();
    /** Appends a dot in the cell of (x, y); it is drawn and hit only after the next sortIntoCells. */
    void addStatePoint(uint32_t colour, uint32_t id, float x, float y, float value);
    /** Orders the points by cell and, inside a cell, by falling opacity; rebuilds the cell tables. */
    void sortIntoCells();
    /** Sets the visible map area in window pixels {x, y, width, height}. */
    void setSpaceRect(int32_t x, int32_t y, int32_t width, int32_t height);

    /**
     * Draws the dots of the cells under the clip rectangle {clipX, clipY, clipWidth, clipHeight} (logical units),
     * at pixel = map × scale + offset, each a filled circle of radius in blend mode 4 with alpha from its opacity,
     * at most a capped number per cell. Also sets the draw rectangle (the space rectangle in map coordinates).
     * Nothing without points or cells; throws boost::bad_optional_access with points and no space rectangle.
     */
    void drawPoints(sdBitmap& bitmap, int32_t clipX, int32_t clipY, int32_t clipWidth, int32_t clipHeight,
                    float offsetX, float offsetY, float scaleX, float scaleY, float radius, float referenceWidth,
                    float referenceHeight);
    /** The id of the drawn dot under the pointer at (x, y) (map coordinates): of the dots the last draw drew inside
        the draw rectangle, more opaque than minOpacity and whose circle holds the pointer (distance in pixels at
        the draw's scales at most its radius), the one whose centre is nearest; -1 when none or without a space
        rectangle. */
    int32_t findNearest(float x, float y, float minOpacity) const;

    /** The points, in cell order after sortIntoCells. */
    const std::vector<StatePoint>& getPoints() const { return points; }
    /** How many dots of each cell the last draw covering it drew. */
    const std::vector<int32_t>& getCellDrawCounts() const { return fCellDrawCount; }
    /** The space rectangle in map coordinates {x0, y0, x1, y1}, as the last draw set it. */
    const std::array<float, 4>& getDrawCoordRect() const { return fDrawCoordRect; }
    /** The space rectangle {x, y, width, height}, absent until set. */
    const boost::optional<std::array<int32_t, 4>>& getSpaceRect() const { return fSpaceRect; }
    /** Cells per axis. */
    uint32_t getGridSteps() const { return fGridSteps; }

private:
    /** The cell of a map position for the current step count (x-major). */
    uint32_t cellOf(float x, float y) const;
    /** The column or row of a map coordinate. */
    int32_t gridIndex(float v) const;

    std::array<float, 4> fDrawCoordRect{0.0f, 0.0f, 0.0f, 0.0f};
    float fDrawScaleX = 1.0f; // pixels per map unit, as the last draw had them
    float fDrawScaleY = 1.0f;
    float fDrawRadius = 0.0f; // the last draw's dot radius in pixels
    boost::optional<std::array<int32_t, 4>> fSpaceRect;
    std::vector<StatePoint> points;
    std::vector<uint32_t> fCellStart{0};
    std::vector<int32_t> fCellDrawCount;
    uint32_t fGridSteps = 0;
    uint32_t fMaxPerCell = 0;
};
