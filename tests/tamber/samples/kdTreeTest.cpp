/*
 * Tests the kd-tree's partition, build and findNearest against independent answers worked out
 * here: a walk that checks the tree's structure, a plain recursive build, and a brute-force scan
 * over the points. The tests mostly go through two helpers, one that builds a node array from
 * points and one that searches it from the root at index 0. Building reorders the point vector it
 * is given, so tests that need the original order keep a copy. Random clouds come from generators
 * with fixed seeds, so a failing case comes back on the next run with the same standard library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamber/samples/kdTree.h"
#include "utilities/OrboThreads.h"

namespace
{
kdPoint pointAt(uint32_t row, uint32_t hashId, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f)
{
    return kdPoint{row, hashId, {x, y, z, w}};
}

// Takes the points by value because build reorders them in place; the caller's vector stays as it
// was. The node array must be sized beforehand, one slot per point, and the counter must start at
// 0, since it hands out the node indices and so ends at the number of points.
std::vector<kdNode> buildTree(std::vector<kdPoint> points)
{
    std::vector<kdNode> nodes(points.size());
    uint32_t counter = 0;
    // The size is cast to a signed type before 1 is subtracted, so an empty vector gives the
    // inclusive range 0 to -1 instead of a wrapped unsigned value.
    kdTree::build(nodes, 0, points, 0, static_cast<int32_t>(points.size()) - 1, counter);
    EXPECT_EQ(points.size(), counter);
    return nodes;
}

std::vector<kdPoint> search(const std::vector<kdNode>& nodes, const kdPoint& query, uint32_t count,
                            const kdTree::tRowFilter& filter, float maxDistanceSquared)
{
    std::vector<kdPoint> results;
    results.reserve(count);
    // Pre-order numbering puts the root at index 0; an empty tree has no such node, so -1, the
    // same value that marks a missing child, is passed instead.
    kdTree::findNearest(nodes, 0, query, count, nodes.empty() ? -1 : 0, results, filter, maxDistanceSquared);
    return results;
}

std::vector<uint32_t> rowsOf(const std::vector<kdPoint>& points)
{
    std::vector<uint32_t> rows;
    for (const kdPoint& point : points)
        rows.push_back(point.row);
    return rows;
}

// Written out here rather than taken from the tree: ((dx² + dy²) + dz²) + dw² in float.
float referenceDistance(const kdPoint& a, const kdPoint& b)
{
    const float dx = a.coordinates[0] - b.coordinates[0];
    const float dy = a.coordinates[1] - b.coordinates[1];
    const float dz = a.coordinates[2] - b.coordinates[2];
    const float dw = a.coordinates[3] - b.coordinates[3];
    // Float addition is not associative: another grouping could round differently in the last bit
    // and swap two nearly equal neighbours in the expected order.
    float sum = dx * dx;
    sum += dy * dy;
    sum += dz * dz;
    sum += dw * dw;
    return sum;
}

/** Checks the subtree at node: pre-order numbering over [node, node + size), each point once, and the split rule
    (keys on the left <= the node's, on the right greater). Returns the subtree's size. */
size_t checkSubtree(const std::vector<kdNode>& nodes, int32_t node, int32_t axis, std::vector<int>& seen)
{
    const kdNode& current = nodes[static_cast<size_t>(node)];
    // Counts visits per row instead of setting a flag, so a point that sits in two nodes shows up
    // as 2 and a lost one as 0. Rows must therefore be below the size of seen.
    ++seen[current.point.row];
    size_t size = 1;
    const float key = current.point.coordinates[axis];
    // Collects one axis over a whole subtree with an explicit stack. Looking at the direct child
    // alone would miss a deeper descendant on the wrong side of the split. Missing children are
    // pushed as -1 and skipped when popped.
    const auto keysOf = [&nodes](int32_t root, int32_t onAxis) {
        std::vector<float> keys;
        std::vector<int32_t> todo{root};
        while (!todo.empty())
        {
            const int32_t at = todo.back();
            todo.pop_back();
            if (at < 0)
                continue;
            keys.push_back(nodes[static_cast<size_t>(at)].point.coordinates[onAxis]);
            todo.push_back(nodes[static_cast<size_t>(at)].left);
            todo.push_back(nodes[static_cast<size_t>(at)].right);
        }
        return keys;
    };
    if (current.left >= 0)
    {
        EXPECT_EQ(node + 1, current.left) << "the left child follows its parent";
        for (float left : keysOf(current.left, axis))
            EXPECT_LE(left, key);
        // The splitting axis moves on by one per level and wraps from 3 to 0.
        size += checkSubtree(nodes, current.left, (axis + 1) % 4, seen);
    }
    if (current.right >= 0)
    {
        // Here size is 1 plus the left subtree. For node 4 with three nodes on its left, those
        // take 5 to 7, size is 4, and the right child has to be 8. Without a left subtree the
        // right child directly follows its parent.
        EXPECT_EQ(node + static_cast<int32_t>(size), current.right) << "the right child follows the left subtree";
        for (float right : keysOf(current.right, axis))
            EXPECT_GT(right, key);
        size += checkSubtree(nodes, current.right, (axis + 1) % 4, seen);
    }
    return size;
}

/** The plain recursive build, for comparing trees on small inputs. */
int32_t recursiveBuild(std::vector<kdNode>& nodes, int32_t axis, std::vector<kdPoint>& points, int32_t low,
                       int32_t high, uint32_t& counter)
{
    if (low > high)
        return -1;
    // Uses the same partition as the tree under test, so a comparison with this build checks the
    // numbering, the links and the order of work, not the split itself; checkSubtree covers that
    // one.
    const auto m = static_cast<int32_t>(kdTree::partition(axis, points, low, high));
    // The index is taken before either child is built, and the left side is built before the
    // right. Changing either order would give something other than pre-order numbers.
    const auto index = static_cast<int32_t>(counter++);
    int32_t left = -1;
    int32_t right = -1;
    if (m != low)
        left = recursiveBuild(nodes, (axis + 1) % 4, points, low, m - 1, counter);
    if (m != high)
        right = recursiveBuild(nodes, (axis + 1) % 4, points, m + 1, high, counter);
    // The point at m can still be read after the children are built, because their ranges end at m
    // - 1 and start at m + 1 and so never move it.
    nodes[static_cast<size_t>(index)] = kdNode{points[static_cast<size_t>(m)], left, right};
    return index;
}

// Makes points whose row equals their position. With sharedHashes the ids cycle through 1 to 7, so
// rows 0 and 7 both get 1; otherwise each row has its own id, row + 1. No id is ever 0.
std::vector<kdPoint> randomCloud(std::mt19937& random, size_t count, bool sharedHashes)
{
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<kdPoint> points;
    for (size_t row = 0; row < count; ++row)
    {
        const auto hashId = static_cast<uint32_t>(sharedHashes ? 1 + row % 7 : row + 1);
        // Braced initialisers are evaluated from left to right, so the four draws always land on
        // the same axes.
        points.push_back(kdPoint{static_cast<uint32_t>(row), hashId,
                                 {coordinate(random), coordinate(random), coordinate(random), coordinate(random)}});
    }
    return points;
}
} // namespace

TEST(kdTreeTest, BuildNumbersNodesInPreOrderAndSendsEqualKeysLeft)
{
    std::vector<kdNode> none;
    std::vector<kdPoint> nothing;
    uint32_t counter = 0;
    // A range whose high end lies below its low end is empty: build returns -1 and uses up no
    // index.
    EXPECT_EQ(-1, kdTree::build(none, 0, nothing, 0, -1, counter));
    EXPECT_EQ(0u, counter);

    const std::vector<kdNode> single = buildTree({pointAt(0, 1, 3.0f)});
    EXPECT_EQ(0, single[0].point.row);
    EXPECT_EQ(-1, single[0].left);
    EXPECT_EQ(-1, single[0].right);

    // Three equal keys on the root's axis: the root keeps them all on its left.
    const std::vector<kdNode> equal = buildTree({pointAt(0, 1, 5.0f, 1.0f), pointAt(1, 2, 5.0f, 2.0f),
                                                 pointAt(2, 3, 5.0f, 3.0f)});
    EXPECT_EQ(-1, equal[0].right);
    EXPECT_EQ(1, equal[0].left);

    // Random clouds, some with many repeated keys: every point once, numbering and split rule hold.
    std::mt19937 random(11);
    for (size_t size : {2u, 3u, 10u, 257u})
        for (bool coarse : {false, true})
        {
            std::vector<kdPoint> points = randomCloud(random, size, false);
            // Rounding twice the coordinate leaves only the whole numbers from -2 to 2, for
            // example 0.3 becomes 0.6 and then 1. With five values per axis, 257 points must share
            // many keys.
            if (coarse)
                for (kdPoint& point : points)
                    for (float& c : point.coordinates)
                        c = std::round(c * 2.0f);
            const std::vector<kdNode> nodes = buildTree(points);
            std::vector<int> seen(size, 0);
            EXPECT_EQ(size, checkSubtree(nodes, 0, 0, seen));
            EXPECT_EQ(std::vector<int>(size, 1), seen) << size;
        }
}

TEST(kdTreeTest, BuildGivesTheTreeOfThePlainRecursionAlsoForRowsAtOnePlace)
{
    // Clusters of identical points among spread ones take the build's constant-time path; the tree must not change.
    std::mt19937 random(5);
    for (int cluster : {0, 1, 40, 300})
    {
        std::vector<kdPoint> points = randomCloud(random, 60, false);
        // The row is the size before the push, so numbering continues at 60 and rows stay unique
        // although place and hash id are the same throughout the cluster.
        for (int i = 0; i < cluster; ++i)
            points.push_back(pointAt(static_cast<uint32_t>(points.size()), 999, 0.25f, -0.5f, 0.0f, 0.0f));
        std::shuffle(points.begin(), points.end(), random);

        // Each build reorders its input, so both start from their own copy of the same shuffled
        // order.
        std::vector<kdPoint> ours = points;
        std::vector<kdNode> built(points.size());
        uint32_t counter = 0;
        EXPECT_EQ(0, kdTree::build(built, 0, ours, 0, static_cast<int32_t>(points.size()) - 1, counter));

        std::vector<kdPoint> theirs = points;
        std::vector<kdNode> reference(points.size());
        uint32_t referenceCounter = 0;
        recursiveBuild(reference, 0, theirs, 0, static_cast<int32_t>(points.size()) - 1, referenceCounter);

        for (size_t i = 0; i < points.size(); ++i)
        {
            EXPECT_EQ(reference[i].point.row, built[i].point.row) << cluster << " node " << i;
            EXPECT_EQ(reference[i].left, built[i].left) << cluster << " node " << i;
            EXPECT_EQ(reference[i].right, built[i].right) << cluster << " node " << i;
        }
        // Equal trees alone would not show this: the points must also end up in the same
        // permutation, which includes the order among the identical ones.
        for (size_t i = 0; i < points.size(); ++i)
            EXPECT_EQ(theirs[i].row, ours[i].row) << "the points end in the same order";
    }
}

TEST(kdTreeTest, PartitionRefusesAnInvertedRangeAndAKeyThatIsNoMedian)
{
    std::vector<kdPoint> points{pointAt(0, 1, 1.0f), pointAt(1, 2, 2.0f)};
    // A plain try block is used because the message is compared as well, not only the fact that
    // something is thrown.
    try
    {
        kdTree::partition(0, points, 1, 0);
        FAIL() << "an inverted range was partitioned";
    }
    catch (const std::exception& error)
    {
        EXPECT_STREQ("left is to the right of right!", error.what());
    }
    // A NaN key is neither above nor below anything.
    std::vector<kdPoint> nan{pointAt(0, 1, std::numeric_limits<float>::quiet_NaN()), pointAt(1, 2, 2.0f),
                             pointAt(2, 3, 3.0f)};
    try
    {
        kdTree::partition(0, nan, 0, 2);
        FAIL() << "a NaN key was taken as a median";
    }
    catch (const std::exception& error)
    {
        EXPECT_STREQ("points[left][dim] is not the median of the three points", error.what());
    }
}

// A point that is not finite anywhere in the range is refused before the build moves a point: the message names
// its row, not the median check it would trip later.
TEST(kdTreeTest, BuildRefusesAPointThatIsNotFiniteAndLeavesThePointsAlone)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The bad values sit on the first, last and second axis. The root splits on the first axis
    // only, so the check has to look at all coordinates of a point.
    for (const kdPoint& bad : {pointAt(7, 7, nan), pointAt(7, 7, 0.0f, 0.0f, 0.0f, -inf), pointAt(7, 7, 0.0f, inf)})
    {
        // The bad point has row 7 but stands at index 2, so a message that named the position
        // instead of the row would not match.
        std::vector<kdPoint> points{pointAt(0, 1, 3.0f), pointAt(1, 2, 1.0f), bad, pointAt(3, 4, 2.0f)};
        const std::vector<kdPoint> before = points;
        std::vector<kdNode> nodes(points.size());
        uint32_t counter = 0;
        try
        {
            kdTree::build(nodes, 0, points, 0, 3, counter);
            // Records the failure without leaving the test, so the order of the points and the
            // counter are still checked.
            ADD_FAILURE() << "built over a point that is not finite";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ("kd-tree point of row 7 has a coordinate that is not a finite number", error.what());
        }
        for (size_t i = 0; i < points.size(); ++i)
            EXPECT_EQ(before[i].row, points[i].row);
        EXPECT_EQ(0u, counter);
    }
}

TEST(kdTreeTest, FindNearestMatchesABruteForceScan)
{
    struct cCase
    {
        size_t points;
        uint32_t count;
        float maxDistanceSquared;
        const char* filter;
    };
    // Coordinates lie between -1 and 1, so a squared distance can reach 4 * 2² = 16 and even a
    // maximum of 10 may cut off far corners. The table also covers a count above the number of
    // points (5000 of 1000), a filter that rejects every row, and a maximum of 0, which no
    // distance can be below.
    const cCase cases[] = {
        {1, 1, 10.0f, "all"},      {7, 3, 10.0f, "all"},      {100, 1, 10.0f, "all"},
        {100, 1, 10.0f, "odd"},    {100, 20, 0.3f, "all"},    {100, 100, 10.0f, "odd"},
        {1000, 20, 10.0f, "none"}, {1000, 20, 0.05f, "odd"},  {1000, 5000, 0.5f, "all"},
        {1000, 50, 1e30f, "odd"},  {1000, 20, 0.0f, "all"},
    };
    std::mt19937 random(3);
    for (const cCase& c : cases)
    {
        const std::vector<kdPoint> points = randomCloud(random, c.points, false);
        const std::vector<kdNode> nodes = buildTree(points);
        const std::string filterName = c.filter;
        int asked = 0;
        const kdTree::tRowFilter filter = [&](uint32_t row) {
            ++asked;
            return filterName == "all" || (filterName == "odd" && row % 2 == 1);
        };
        for (int q = 0; q < 5; ++q)
        {
            const kdPoint query = randomCloud(random, 1, false)[0];
            asked = 0;
            // The query is rebuilt with hash id 0, which no point of the cloud carries; the one
            // drawn from randomCloud has id 1, like row 0.
            const std::vector<kdPoint> found = search(nodes, kdPoint{0, 0, {query.coordinates[0], query.coordinates[1],
                                                                            query.coordinates[2], query.coordinates[3]}},
                                                      c.count, filter, c.maxDistanceSquared);

            std::vector<std::pair<float, uint32_t>> expected;
            for (const kdPoint& point : points)
            {
                const float distance = referenceDistance(point, query);
                if (distance < c.maxDistanceSquared && (filterName == "all" || (filterName == "odd" && point.row % 2)))
                    expected.emplace_back(distance, point.row);
            }
            // Pairs sort by distance first and by row second. The search orders ties by when it
            // meets them, so this comparison counts on random points having distinct distances.
            std::sort(expected.begin(), expected.end());
            // The minimum keeps resize from growing the list: with a count of 5000 it would
            // otherwise be padded with zero pairs.
            expected.resize(std::min<size_t>(expected.size(), c.count));

            const std::string where = std::to_string(c.points) + " points, count " + std::to_string(c.count)
                                      + ", " + filterName;
            // Must stop the test on a mismatch, since the loop below indexes expected by the size
            // of found.
            ASSERT_EQ(expected.size(), found.size()) << where;
            for (size_t i = 0; i < found.size(); ++i)
            {
                // Exact equality is fine for these floats because both sides come from
                // referenceDistance with the same arguments.
                EXPECT_EQ(expected[i].first, referenceDistance(found[i], query)) << where << " result " << i;
                EXPECT_EQ(expected[i].second, found[i].row) << where << " result " << i;
            }
            EXPECT_LE(asked, static_cast<int>(c.points)) << "each point is offered at most once";
        }
    }
}

TEST(kdTreeTest, FindNearestWithSharedHashesKeepsOnePerHashAndFillsAsFarAsThePointsAllow)
{
    // Seven hash ids over the cloud: a list holds at most one point of each, and is short only when fewer distinct
    // hashes lie within reach.
    std::mt19937 random(8);
    const std::vector<kdPoint> points = randomCloud(random, 500, true);
    const std::vector<kdNode> nodes = buildTree(points);
    const kdTree::tRowFilter all = [](uint32_t) { return true; };
    // The counts lie below, at and above the seven ids. With a maximum of 100 every point is in
    // reach, so a count of 20 must give min(20, 7) = 7 results.
    for (uint32_t count : {1u, 3u, 7u, 20u})
        for (float maxDistanceSquared : {0.01f, 0.2f, 100.0f})
        {
            const kdPoint query = pointAt(0, 0, 0.1f, -0.2f, 0.3f, 0.0f);
            const std::vector<kdPoint> found = search(nodes, query, count, all, maxDistanceSquared);
            std::vector<uint32_t> reachable;
            for (const kdPoint& point : points)
                if (referenceDistance(point, query) < maxDistanceSquared)
                    reachable.push_back(point.hashId);
            std::sort(reachable.begin(), reachable.end());
            // unique only drops neighbours that are equal, so the ids have to be sorted first.
            // What remains is one entry per hash id within reach.
            reachable.erase(std::unique(reachable.begin(), reachable.end()), reachable.end());

            EXPECT_EQ(std::min<size_t>(count, reachable.size()), found.size()) << count << " " << maxDistanceSquared;
            // Checks that ids are unique, distances are in reach and the order is ascending, but
            // not that each id is represented by its nearest point: the search keeps the one it
            // meets first.
            std::vector<uint32_t> hashes;
            for (size_t i = 0; i < found.size(); ++i)
            {
                hashes.push_back(found[i].hashId);
                EXPECT_LT(referenceDistance(found[i], query), maxDistanceSquared);
                if (i > 0)
                {
                    EXPECT_LE(referenceDistance(found[i - 1], query), referenceDistance(found[i], query));
                }
            }
            std::sort(hashes.begin(), hashes.end());
            EXPECT_EQ(hashes.end(), std::adjacent_find(hashes.begin(), hashes.end()));
        }
}

TEST(kdTreeTest, FindNearestOrderAndAcceptanceAtTheEdges)
{
    const kdTree::tRowFilter all = [](uint32_t) { return true; };
    const kdPoint origin = pointAt(0, 0, 0.0f);

    // Built from [A, B] with A at x = 1 (row 1) and B at x = -1 (row 0): the pivot ends at the root, so the search
    // meets A first, then B on the root's left. Equal distances keep that order, and k = 1 keeps the first met.
    const std::vector<kdNode> tied = buildTree({pointAt(1, 1, 1.0f), pointAt(0, 2, -1.0f)});
    // The expectations on ties below depend on this layout, so the test stops here if the root is
    // another point.
    ASSERT_EQ(1u, tied[0].point.row);
    EXPECT_EQ((std::vector<uint32_t>{1, 0}), rowsOf(search(tied, origin, 2, all, 10.0f)));
    EXPECT_EQ((std::vector<uint32_t>{1}), rowsOf(search(tied, origin, 1, all, 10.0f)));

    // A point exactly at the maximum squared distance is out; just inside it is in.
    EXPECT_TRUE(search(tied, origin, 2, all, 1.0f).empty());
    // nextafter gives the smallest float above 1, so both points, at squared distance 1, are just
    // inside.
    EXPECT_EQ(2u, search(tied, origin, 2, all, std::nextafter(1.0f, 2.0f)).size());

    // One hash id for A (x = 1, met first) and a nearer B (x = 0.5): A stays, B is a duplicate of it.
    const std::vector<kdNode> sameHash = buildTree({pointAt(0, 7, 1.0f), pointAt(1, 7, 0.5f)});
    const std::vector<kdPoint> kept = search(sameHash, origin, 2, all, 10.0f);
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(0u, kept[0].row);

    // The filter is asked only about points near enough, and an empty one cannot be called.
    std::vector<uint32_t> asked;
    // Row 1 is refused and row 0 accepted, yet both are asked about, in the order the search meets
    // them.
    search(tied, origin, 2, [&asked](uint32_t row) { asked.push_back(row); return row == 0; }, 10.0f);
    EXPECT_EQ((std::vector<uint32_t>{1, 0}), asked);
    asked.clear();
    // Both points are at squared distance 1, beyond 0.5, so the filter must not be called at all.
    search(tied, origin, 2, [&asked](uint32_t row) { asked.push_back(row); return true; }, 0.5f);
    EXPECT_TRUE(asked.empty());
    // Calling an empty std::function throws. The maximum of 10 matters here: with no point in
    // reach the filter would not be called and nothing would be thrown.
    EXPECT_THROW(search(tied, origin, 2, kdTree::tRowFilter(), 10.0f), std::bad_function_call);

    // No room for a result, an empty tree and a NaN query find nothing.
    EXPECT_TRUE(search(tied, origin, 0, all, 10.0f).empty());
    EXPECT_TRUE(search({}, origin, 3, all, 10.0f).empty());
    // Every distance from this query is NaN, and NaN is not below any maximum.
    EXPECT_TRUE(search(tied, pointAt(0, 0, std::nanf("")), 2, all, 10.0f).empty());
}

// Spread over 100,000 levels, 512 KiB leaves about 5 bytes per level, far less than a stack frame.
// Neither build nor findNearest can get through this chain with one recursive call per node.
TEST(kdTreeTest, HundredThousandRowsAtOnePlaceBuildAndSearchOnAJobThread)
{
    // All-zero coordinates make one chain of 100,000 nodes; a job thread has a 512 KiB stack.
    class cChainJob : public OrboThreads::Thread
    {
    public:
        void run() override
        {
            std::vector<kdPoint> points;
            // Each row gets its own hash id; with a shared one the search would keep a single
            // point instead of twenty.
            for (uint32_t row = 0; row < 100000; ++row)
                points.push_back(kdPoint{row, row + 1, {0.0f, 0.0f, 0.0f, 0.0f}});
            nodes.resize(points.size());
            uint32_t counter = 0;
            root = kdTree::build(nodes, 0, points, 0, static_cast<int32_t>(points.size()) - 1, counter);
            found.reserve(20);
            kdTree::findNearest(nodes, 0, kdPoint{}, 20, root, found, [](uint32_t) { return true; }, 1.0f);
            // Set last, so it is true only if both the build and the search returned.
            done = true;
        }
        std::vector<kdNode> nodes;
        std::vector<kdPoint> found;
        int32_t root = -1;
        std::atomic<bool> done{false};
    } job;
    job.start();
    // The members are filled on the job's thread, so they may be read only after the join.
    job.join();
    ASSERT_TRUE(job.done);
    EXPECT_EQ(0, job.root);
    for (size_t i = 0; i < job.nodes.size(); ++i)
    {
        ASSERT_EQ(-1, job.nodes[i].right) << i;
        // Each node's left child is the next index, and only the last node, 99,999, has none.
        ASSERT_EQ(i + 1 < job.nodes.size() ? static_cast<int32_t>(i) + 1 : -1, job.nodes[i].left) << i;
    }
    // All at distance 0: the first twenty the search meets, down the chain.
    ASSERT_EQ(20u, job.found.size());
    // Nodes 0 to 19 in order: a later point at the same distance must not push out or overtake an
    // earlier one.
    for (size_t i = 0; i < job.found.size(); ++i)
        EXPECT_EQ(job.nodes[i].point.row, job.found[i].row);
}
