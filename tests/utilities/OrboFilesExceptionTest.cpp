/*
 * Checks how a file exception builds its text from a message, a path and a numeric code, and that
 * the throwing helper raises that same type. An empty path and a code of 0 are each left out of
 * the text together with their punctuation.
 */
#include <gtest/gtest.h>

#include "utilities/OrboFilesException.h"

using OrboFiles::Exception;
using OrboFiles::Path;

TEST(ExceptionTest, TextIsMessagePathAndCode)
{
    struct Case
    {
        Exception exception;
        const char* expected;
    };
    const Case cases[] = {
        {Exception("Error opening file", Path(L"/tmp/a.txt"), -43), "Error opening file : /tmp/a.txt [-43]"},
        {Exception("Error opening file", Path(), 0), "Error opening file"},
        {Exception("Error listing file directory", Path(L"/tmp/"), 0), "Error listing file directory : /tmp/"},
        {Exception("Error converting string to path", Path(), 13), "Error converting string to path [13]"},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(c.expected, c.exception.what());
        EXPECT_STREQ(c.expected, c.exception.what()); // the same text on every call
    }
    // A copy has to keep the separate parts, not just the combined text, so callers can still test
    // the code.
    const Exception copy = cases[0].exception;
    EXPECT_EQ(-43, copy.code());
    EXPECT_EQ("Error opening file", copy.getMessage());
    EXPECT_EQ(L"/tmp/a.txt", copy.getPath().toString());
}

TEST(ExceptionTest, ThrowErrorThrowsTheFileLibraryException)
{
    try
    {
        OrboFiles::throwError("Error reading from file", Path(L"/x"), -39);
        FAIL() << "nothing thrown";
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ("Error reading from file : /x [-39]", e.what());
    }
}
