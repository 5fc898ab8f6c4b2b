/*
 * Checks that an exception raised through TRACED_THROW reaches its handler with type and message
 * intact.
 */
#include <gtest/gtest.h>

#include "utilities/Exceptions.h"

TEST(TraceSmokeTest, TracedThrowCarriesMessage)
{
    try
    {
        TRACED_THROW(xRZFormatException("bad data"));
    }
    catch (const xRZFormatException& e)
    {
        // Compares the text, since EXPECT_EQ would compare two pointers.
        EXPECT_STREQ("bad data", e.what());
        return;
    }
    FAIL() << "nothing thrown";
}
