#include "tamber/samples/kdTree.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "utilities/Exceptions.h"

namespace
{
constexpr int32_t kAxes = 4;

int32_t nextAxis(int32_t axis) noexcept
{
    return (axis + 1) % kAxes;
}

void checkAxis(int32_t axis)
{
    if (axis < 0 || axis >= kAxes)
        TRACED_THROW(std::invalid_argument("kd-tree axis must be 0 to 3"));
}

float keyOf(const std::vector<kdPoint>& points, int64_t index, int32_t axis) noexcept
{
    return points[static_cast<size_t>(index)].coordinates[axis];
}

void swapPoints(std::vector<kdPoint>& points, int64_t a, int64_t b) noexcept
{
    std::swap(points[static_cast<size_t>(a)], points[static_cast<size_t>(b)]);
}

/** True when every point of points[low..high] has the coordinates of points[low] (a NaN equals nothing). */
bool allAtOnePlace(const std::vector<kdPoint>& points, int32_t low, int32_t high) noexcept
{
    const kdPoint& first = points[static_cast<size_t>(low)];
    for (int64_t i = static_cast<int64_t>(low); i <= high; ++i)
        for (int32_t axis = 0; axis < kAxes; ++axis)
            if (!(points[static_cast<size_t>(i)].coordinates[axis] == first.coordinates[axis]))
                return false;
    return true;
}

/** What partition does to a range whose points all sit at one place: the median swap, the pivot's swap to the
    end of the range (every key is <= the pivot), in constant time. */
int32_t partitionAtOnePlace(std::vector<kdPoint>& points, int32_t low, int32_t high) noexcept
{
    const int64_t mid = (static_cast<int64_t>(low) + high) / 2;
    swapPoints(points, low, mid);
    swapPoints(points, low, high);
    return high;
}

/** Moves the last result toward the front past every result strictly farther from query. */
void sinkLast(std::vector<kdPoint>& results, const kdPoint& query) noexcept
{
    size_t at = results.size() - 1;
    const float distance = kdTree::distanceSquared(results[at], query);
    while (at > 0 && kdTree::distanceSquared(results[at - 1], query) > distance)
    {
        std::swap(results[at - 1], results[at]);
        --at;
    }
}

bool holdsHash(const std::vector<kdPoint>& results, uint32_t hashId) noexcept
{
    for (const kdPoint& result : results)
        if (result.hashId == hashId)
            return true;
    return false;
}

/** Offers one node's point to the results (the search's per-node step). */
void offer(const kdPoint& point, const kdPoint& query, uint32_t wantedCount, std::vector<kdPoint>& results,
           const kdTree::tRowFilter& filter, float maxDistanceSquared)
{
    const float distance = kdTree::distanceSquared(point, query);
    if (results.size() < wantedCount)
    {
        if (maxDistanceSquared > distance && filter(point.row) && !holdsHash(results, point.hashId))
        {
            results.push_back(point);
            sinkLast(results, query);
        }
    }
    else if (kdTree::distanceSquared(results.back(), query) > distance && filter(point.row)
             && !holdsHash(results, point.hashId))
    {
        if (!(maxDistanceSquared > distance))
            TRACED_THROW(std::logic_error("pDistSqr < maxDistSqr invariant violated"));
        results.back() = point;
        sinkLast(results, query);
    }
    if (results.size() > wantedCount)
        TRACED_THROW(std::logic_error("Too many items in results array"));
}
} // namespace

float kdTree::distanceSquared(const kdPoint& a, const kdPoint& b) noexcept
{
    float sum = 0.0f;
    for (int32_t axis = 0; axis < kAxes; ++axis)
    {
        const float delta = a.coordinates[axis] - b.coordinates[axis];
        sum += delta * delta;
    }
    return sum;
}

uint32_t kdTree::partition(int32_t axis, std::vector<kdPoint>& points, int32_t low, int32_t high)
{
    checkAxis(axis);
    if (low > high)
        TRACED_THROW(std::logic_error("left is to the right of right!"));
    if (low < 0 || static_cast<size_t>(high) >= points.size())
        TRACED_THROW(std::out_of_range("kd-tree partition range outside the points"));
    const int64_t mid = (static_cast<int64_t>(low) + high) / 2;

    const float a = keyOf(points, low, axis);
    const float b = keyOf(points, mid, axis);
    const float c = keyOf(points, high, axis);
    if ((b >= a && c >= b) || (a >= b && b >= c))
        swapPoints(points, low, mid);
    else if ((c >= a && b >= c) || (c >= b && a >= c))
        swapPoints(points, low, high);

    const float pivot = keyOf(points, low, axis);
    const float midKey = keyOf(points, mid, axis);
    const float highKey = keyOf(points, high, axis);
    if (!((pivot >= midKey && highKey >= pivot) || (pivot >= highKey && midKey >= pivot)))
        TRACED_THROW(std::logic_error("points[left][dim] is not the median of the three points"));

    int64_t i = static_cast<int64_t>(low) + 1;
    int64_t j = high;
    for (;;)
    {
        while (i <= high && keyOf(points, i, axis) <= pivot)
            ++i;
        while (j > low && keyOf(points, j, axis) > pivot)
            --j;
        if (j < i)
            break;
        swapPoints(points, i, j);
    }
    swapPoints(points, low, j);
    return static_cast<uint32_t>(j);
}

int32_t kdTree::build(std::vector<kdNode>& nodes, int32_t axis, std::vector<kdPoint>& points, int32_t low,
                      int32_t high, uint32_t& nodeCounter)
{
    checkAxis(axis);
    if (low > high)
        return -1;

    if (low < 0 || static_cast<size_t>(high) >= points.size())
        TRACED_THROW(std::out_of_range("kd-tree build range outside the points"));
    // A NaN compares false with everything: no median, no order. Such points are refused before any is moved.
    for (int64_t i = low; i <= high; ++i)
        for (const float coordinate : points[static_cast<size_t>(i)].coordinates)
            if (!std::isfinite(coordinate))
                TRACED_THROW(std::invalid_argument("kd-tree point of row " +
                                                   std::to_string(points[static_cast<size_t>(i)].row) +
                                                   " has a coordinate that is not a finite number"));

    // A range still to build and where its root is linked: the parent's node and side (-1: the whole tree).
    // Rows at one place (NULL coordinates read as 0) make a chain; partitioning each of its ranges would take
    // time quadratic in their number, so a range known to sit at one place is partitioned in constant time,
    // with the very swaps the full pass makes there.
    struct cRange
    {
        int32_t low;
        int32_t high;
        int32_t axis;
        int32_t parent;
        bool left;
        bool onePlace;
    };
    std::vector<cRange> pending{{low, high, axis, -1, false, allAtOnePlace(points, low, high)}};
    int32_t root = -1;
    while (!pending.empty())
    {
        const cRange range = pending.back();
        pending.pop_back();
        const int32_t m = range.onePlace ? partitionAtOnePlace(points, range.low, range.high)
                                         : static_cast<int32_t>(partition(range.axis, points, range.low, range.high));
        if (nodeCounter >= nodes.size() || nodeCounter > static_cast<uint32_t>(INT32_MAX))
            TRACED_THROW(std::out_of_range("kd-tree has fewer nodes than points"));
        const auto index = static_cast<int32_t>(nodeCounter++);
        nodes[static_cast<size_t>(index)] = kdNode{points[static_cast<size_t>(m)], -1, -1};
        if (range.parent < 0)
            root = index;
        else if (range.left)
            nodes[static_cast<size_t>(range.parent)].left = index;
        else
            nodes[static_cast<size_t>(range.parent)].right = index;

        // The left range is taken first, so nodes are numbered parent, left subtree, right subtree.
        const int32_t childAxis = nextAxis(range.axis);
        if (m != range.high)
            pending.push_back({m + 1, range.high, childAxis, index, false, range.onePlace});
        if (m != range.low)
        {
            // Everything went left: the rest may be one place (checked once, it usually fails at once).
            const bool onePlace = range.onePlace || (m == range.high && allAtOnePlace(points, range.low, m - 1));
            pending.push_back({range.low, m - 1, childAxis, index, true, onePlace});
        }
    }
    return root;
}

void kdTree::findNearest(const std::vector<kdNode>& nodes, int32_t axis, const kdPoint& query, uint32_t wantedCount,
                         int32_t node, std::vector<kdPoint>& results, const tRowFilter& filter,
                         float maxDistanceSquared)
{
    checkAxis(axis);
    if (node < 0 || wantedCount == 0)
        return; // with no room for a result there is nothing to compare a point with
    if (static_cast<size_t>(node) >= nodes.size())
        TRACED_THROW(std::out_of_range("kd-tree node index outside the tree"));

    // A node whose own point was offered waits, with its splitting distance, until its near side is searched.
    struct cVisit
    {
        int32_t node;
        int32_t axis;
        float split;
        bool nearDone;
    };
    std::vector<cVisit> pending{{node, axis, 0.0f, false}};
    while (!pending.empty())
    {
        cVisit& visit = pending.back();
        const kdNode& current = nodes[static_cast<size_t>(visit.node)];
        const int32_t childAxis = nextAxis(visit.axis);
        if (!visit.nearDone)
        {
            offer(current.point, query, wantedCount, results, filter, maxDistanceSquared);
            const float split = current.point.coordinates[visit.axis] - query.coordinates[visit.axis];
            visit.split = split;
            visit.nearDone = true;
            const int32_t nearChild = split < 0.0f ? current.right : current.left;
            if (nearChild >= 0)
                pending.push_back({nearChild, childAxis, 0.0f, false}); // visit is invalid from here on
            continue;
        }
        const float split = visit.split;
        const int32_t farChild = split < 0.0f ? current.left : current.right;
        pending.pop_back();
        const float worst = results.empty() ? maxDistanceSquared : distanceSquared(results.back(), query);
        const float splitSquared = split * split;
        if (farChild >= 0 && maxDistanceSquared > splitSquared
            && (results.size() < wantedCount || worst > splitSquared))
            pending.push_back({farChild, childAxis, 0.0f, false});
    }
}
