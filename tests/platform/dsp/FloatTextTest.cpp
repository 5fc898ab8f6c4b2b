/*
 * Checks formatFloat and parseFloat on fixed inputs with exact results. The first tests pin
 * rounding, cutting at the buffer's end and the results for null, empty and overlong text. The
 * last two run one case of each under a comma locale, where the decimal separator must still be a
 * point.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dsp/FloatText.h"
#include "../../utilities/CommaLocale.h"

TEST(FloatTextTest, FormatFloatDecimals)
{
    struct Row
    {
        int decimals;
        float value;
        const char* text;
    };
    // Exact ties go to the even digit: 2.5 gives "2" and -0.25 gives "-0.2". A negative count of
    // decimals acts as 0, so 7.75 gives "8".
    for (const Row& row : {Row{3, 1.23456f, "1.235"}, Row{0, 2.5f, "2"}, Row{1, -0.25f, "-0.2"},
                           Row{2, 100.0f, "100.00"}, Row{12, 0.5f, "0.500000000000"}, Row{-3, 7.75f, "8"}})
    {
        char buffer[64];
        formatFloat(row.decimals, buffer, row.value);
        EXPECT_STREQ(buffer, row.text) << row.decimals << " " << row.value;
    }
}

TEST(FloatTextTest, FormatFloatStaysInsideTheBuffer)
{
    char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // Five characters hold four of the text and the terminator, so the sixth must still be 'x'.
    formatFloat(6, std::span<char>(buffer, 5), 123.456f);
    EXPECT_STREQ(buffer, "123.");
    EXPECT_EQ(buffer[5], 'x');
    formatFloat(3, std::span<char>(), 1.0f); // nothing to write into
}

TEST(FloatTextTest, ParseFloat)
{
    EXPECT_EQ(parseFloat(nullptr), -1.0);
    EXPECT_EQ(parseFloat("12.5dB"), 12.5);
    EXPECT_EQ(parseFloat("  -3e2"), -300.0);
    EXPECT_EQ(parseFloat("abc"), 0.0);
    EXPECT_EQ(parseFloat(""), 0.0);
    // Only the first 255 characters are read, and the caller's text is left as it was.
    const std::string within = std::string(254, ' ') + "7";
    EXPECT_EQ(parseFloat(within.c_str()), 7.0);
    const std::string beyond = std::string(255, ' ') + "7";
    EXPECT_EQ(parseFloat(beyond.c_str()), 0.0);
    // At 256 characters this is longer than what is read, so a cut made in the caller's own text
    // would show.
    const std::string digits = std::string(254, '1') + "99";
    const std::string copy = digits;
    parseFloat(digits.c_str());
    EXPECT_EQ(digits, copy);
}

TEST(FloatTextTest, ParseFloatUnderACommaLocale)
{
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    EXPECT_EQ(parseFloat("12.5dB"), 12.5);
}

TEST(FloatTextTest, FormatFloatUnderACommaLocale)
{
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    char text[32];
    formatFloat(3, text, 2.0683f);
    EXPECT_STREQ(text, "2.068");
    // The process's own locale is back afterwards.
    EXPECT_TRUE(comma.inForce());
}
