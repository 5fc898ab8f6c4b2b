/*
 * Checks the exact trace text that exceptions leave behind, read back through the fixture's
 * capture in the order it was written. TRACED_THROW writes a throw line, a stack and the message,
 * and framework exceptions add a line on each side of the message. Verbose tracing adds the
 * enclosing scope's heading and braces, while the indent stays the same. Direct throws and
 * traceStack run outside that scope, so their text has no indent.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "utilities/Exceptions.h"
#include "TraceCapture.h"

class ExceptionsTest : public TraceFixture
{
};

namespace
{
// Counts '\n' alone, so a "\r\n" ending counts once: "a\r\nb\r\n" gives 2.
int countLines(const std::string& text)
{
    int count = 0;
    for (char c : text)
        count += c == '\n';
    return count;
}
} // namespace

TEST_F(ExceptionsTest, TracedThrowOfFrameworkExceptionLogsInOrder)
{
    int throwLine = 0;
    try
    {
        // Has to stay directly above the throw, since the logged position is expected to be this
        // line plus one.
        throwLine = __LINE__ + 1;
        TRACED_THROW(xRZFormatException("bad data"));
    }
    catch (const xRZFormatException& caught)
    {
        EXPECT_STREQ("bad data", caught.what());
    }

    const auto texts = capture.texts();
    ASSERT_EQ(5u, texts.size());
    // Quiet tracing: the "Exception thrown" scope writes nothing but indents every line.
    EXPECT_EQ("  Exception xRZFormatException(\"bad data\") thrown at " + std::string(__FILE__) + ":" +
                  std::to_string(throwLine),
              texts[0]);
    // Matched by its start only, as the frames after the heading vary between builds.
    EXPECT_EQ(0u, texts[1].find("  traceStack\r\n"));
    EXPECT_EQ("  Exception: bad data", texts[2]);
    EXPECT_EQ("  bad data", texts[3]);
    EXPECT_EQ("  Exception: bad data", texts[4]);
    EXPECT_EQ(0, getTraceIndentDepth()) << "the scope closed while the exception left";
}

TEST_F(ExceptionsTest, VerboseTracedThrowIsBracketedByItsScope)
{
    setTraceFlag(true);
    EXPECT_THROW(TRACED_THROW(xRZEOFException("past the end")), xRZEOFException);

    const auto texts = capture.texts();
    // The five lines of the quiet case plus the heading and two braces: 5 + 3 = 8.
    ASSERT_EQ(8u, texts.size());
    EXPECT_EQ("Exception thrown", texts[0]);
    EXPECT_EQ("{", texts[1]);
    EXPECT_EQ(0u, texts[2].find("  Exception xRZEOFException(\"past the end\") thrown at "));
    EXPECT_EQ("  Exception: past the end", texts[4]);
    EXPECT_EQ("  past the end", texts[5]);
    EXPECT_EQ("  Exception: past the end", texts[6]);
    EXPECT_EQ("}", texts[7]);
}

TEST_F(ExceptionsTest, TracedThrowOfStandardExceptionHasNoConstructorLines)
{
    EXPECT_THROW(TRACED_THROW(std::runtime_error("plain")), std::runtime_error);

    const auto texts = capture.texts();
    // Two fewer than for a framework exception, because std::runtime_error writes no "Exception: "
    // lines of its own.
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ(0u, texts[0].find("  Exception std::runtime_error(\"plain\") thrown at "));
    EXPECT_EQ(0u, texts[1].find("  traceStack\r\n"));
    EXPECT_EQ("  plain", texts[2]);
}

TEST_F(ExceptionsTest, TypesAndTheirTraceLines)
{
    try
    {
        throw xRZEOFException("End of file error (trying to read beyond end of data)");
    }
    catch (const xRZException& caught) // the subclasses are caught through their base
    {
        EXPECT_STREQ("End of file error (trying to read beyond end of data)", caught.what());
    }
    EXPECT_EQ(std::vector<std::string>{"Exception: End of file error (trying to read beyond end of data)"},
              capture.texts());

    // Drops the line left by the throw above, or the empty check below would fail.
    capture.clear();
    const xEOFException eof; // the readers' exception writes nothing itself
    EXPECT_STREQ("End of file error", eof.what());
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE((std::is_base_of_v<std::runtime_error, xEOFException>));
    EXPECT_TRUE((std::is_base_of_v<xRZException, xRZFormatException>));
}

TEST_F(ExceptionsTest, TraceStackListsTheCallingFrames)
{
    traceStack();
    const auto texts = capture.texts();
    ASSERT_EQ(1u, texts.size());
    ASSERT_EQ(0u, texts[0].find("traceStack\r\n"));
    // gtest alone puts several frames between main and this test.
    EXPECT_GT(countLines(texts[0]), 5);
    EXPECT_EQ(0u, getStackBacktrace().find("0: "));
}
