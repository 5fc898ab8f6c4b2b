#include <gtest/gtest.h>

#include <set>

#include "tamber/samples/AESampleDataSupplier.h"

TEST(AESampleLoadJobTest, JobsOrderBySortKeyThenSupplierClustersAndPriority)
{
    auto* a = reinterpret_cast<iAESampleDataSupplier*>(uintptr_t{0x1000});
    auto* b = reinterpret_cast<iAESampleDataSupplier*>(uintptr_t{0x2000});
    // Each pair: the first is less, by the field named.
    struct Case
    {
        const char* field;
        cAESampleLoadJob less;
        cAESampleLoadJob more;
    };
    const Case cases[] = {
        {"sortKey is signed", {4, -1, b, 9, 9}, {1, 0, a, 0, 0}},
        {"sortKey's high word first", {4, int64_t{1} << 32, a, 0, 0}, {1, (int64_t{1} << 33) - 1, a, 0, 0}},
        {"supplier", {4, 5, a, 9, 9}, {1, 5, b, 0, 0}},
        {"firstCluster", {4, 5, a, 1, 9}, {1, 5, a, 2, 0}},
        {"clusterCount", {4, 5, a, 1, 2}, {1, 5, a, 1, kAEClustersToEnd}},
        {"priority last", {1, 5, a, 1, 2}, {2, 5, a, 1, 2}},
    };
    for (const Case& c : cases)
    {
        EXPECT_TRUE(c.less < c.more) << c.field;
        EXPECT_FALSE(c.more < c.less) << c.field;
        EXPECT_FALSE(c.less == c.more) << c.field;
    }

    // Equal in all five fields: one job in a map of jobs; differing only in priority: two.
    std::set<cAESampleLoadJob> jobs{{2, 7, a, 3, 4}, {2, 7, a, 3, 4}, {3, 7, a, 3, 4}};
    EXPECT_EQ(2u, jobs.size());
    EXPECT_TRUE((cAESampleLoadJob{2, 7, a, 3, 4} == cAESampleLoadJob{2, 7, a, 3, 4}));
}
