#pragma once
// A k-d tree over the four map coordinates of the sample map: a flat array of
// nodes, built once per load and only read afterwards, searched for the
// nearest points within a distance that a row filter accepts, with no two
// results of one content hash.
//
// Build and search walk the tree with explicit stacks: rows with identical
// coordinates make a chain as deep as their number, deeper than a job thread's
// stack allows for recursion. Tree, node numbers and result order are those of
// the plain recursive walk.

#include <cstdint>
#include <functional>
#include <vector>

/** One point of the tree: a database row, its content hash id (0 in a query) and its coordinates x, y, z, w. */
struct kdPoint
{
    uint32_t row = 0;
    uint32_t hashId = 0;
    float coordinates[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

/** One node: its point and the indices of its children, -1 for none. */
struct kdNode
{
    kdPoint point;
    int32_t left = -1;
    int32_t right = -1;
};

namespace kdTree
{
/** Tells whether a row may be a result. */
using tRowFilter = std::function<bool(uint32_t row)>;

/** Δx² + Δy² + Δz² + Δw², summed in float in that order. */
float distanceSquared(const kdPoint& a, const kdPoint& b) noexcept;

/**
 * Builds the subtree of points[low..high] (inclusive; reordered) into nodes, which must already hold a node for
 * every point; nodes are numbered in pre-order from nodeCounter on, which ends past the last one. A node on axis a
 * keeps keys <= its own on the left, greater ones on the right; its children use axis (a + 1) mod 4.
 * Returns the subtree's root index, -1 for an empty range. Throws std::invalid_argument, changing nothing, when a
 * point has a coordinate that is not a finite number.
 */
int32_t build(std::vector<kdNode>& nodes, int32_t axis, std::vector<kdPoint>& points, int32_t low, int32_t high,
              uint32_t& nodeCounter);

/** Reorders points[low..high] around a median-of-three pivot on axis; returns the pivot's final index. */
uint32_t partition(int32_t axis, std::vector<kdPoint>& points, int32_t low, int32_t high);

/**
 * Adds to results (kept nearest first, never more than wantedCount) the points of the subtree at node, searched
 * from axis, whose squared distance to query is strictly below maxDistanceSquared, that filter accepts and whose
 * hash id no result holds yet. Equal distances keep the order the search met them in. filter is asked only about
 * points near enough; calling an empty filter throws std::bad_function_call.
 */
void findNearest(const std::vector<kdNode>& nodes, int32_t axis, const kdPoint& query, uint32_t wantedCount,
                 int32_t node, std::vector<kdPoint>& results, const tRowFilter& filter, float maxDistanceSquared);
} // namespace kdTree
