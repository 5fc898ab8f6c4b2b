#include <gtest/gtest.h>

#include <string>

#include "tamber/resources/TamberProductIdentity.h"
#include "utilities/StringUtils.h"

TEST(ProductIdentityTest, ProductIdAndBinaryVersion)
{
    EXPECT_STREQ("QMQM0001", getProductId());
    EXPECT_STREQ("1.1.3", getBinaryVersion());
    // The version the product publishes is the packed version 1.1.3 in text.
    EXPECT_EQ(formatPackedVersion(0x010103), std::string(getBinaryVersion()));
    // The texts live for the whole process.
    EXPECT_EQ(getProductId(), getProductId());
    EXPECT_EQ(getBinaryVersion(), getBinaryVersion());
}
