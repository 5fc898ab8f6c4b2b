// The system facts as a GUI script gets them: one table of exactly the
// documented keys, each of its type.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "LuaGGUIWindowFixture.h"

namespace
{
using namespace GUITesting;

class LuaGGUIWindowSystemStatsProcsTest : public WindowFixture
{
};

// An empty text answers false, so a fact that came back blank fails the check instead of passing
// with nothing examined. "16" passes; "-1" and "2.5" do not, because sign and dot are no digits.
bool allDigits(const std::string& text)
{
    if (text.empty())
        return false;
    // The cast keeps a negative char, as a UTF-8 byte can be, out of std::isdigit, whose behaviour
    // is undefined for such values.
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}
} // namespace

TEST_F(LuaGGUIWindowSystemStatsProcsTest, OneTableOfTheTwentyOneFactsWithTheirTypes)
{
    auto window = makeWindow("");
    const LuaBind::LuaValue stats = lua(*window, "return cpp:proc('getSystemStats', 'ignored', 1)");
    const std::set<std::string> flags = {"is_cpu_mmx",   "is_cpu_3dnow", "is_cpu_sse",   "is_cpu_sse2",
                                         "is_cpu_sse3",  "is_cpu_ssse3", "is_cpu_sse41", "is_cpu_sse42",
                                         "is_cpu_avx",   "is_cpu_avx2"};
    const std::set<std::string> texts = {"name",      "full_username", "logon_username", "operating_system",
                                         "cpu_cores", "cpu_physical_cores", "cpu_vendor", "cpu_model",
                                         "cpu_speed", "memory",        "browser_version"};
    std::set<std::string> keys;
    // A key in neither set is judged as a string here and then caught by the comparison of the
    // whole key set below, which also catches a missing key.
    for (const auto& [key, value] : stats.asTable())
    {
        keys.insert(key.asString());
        EXPECT_EQ(flags.count(key.asString()) ? LUA_TBOOLEAN : LUA_TSTRING, value.type()) << key.asString();
    }
    std::set<std::string> expected = flags;
    expected.insert(texts.begin(), texts.end());
    EXPECT_EQ(expected, keys);

    const auto text = [&](const char* key) { return stats[LuaBind::LuaValue(key)].asString(); };
    EXPECT_TRUE(allDigits(text("cpu_cores"))) << text("cpu_cores");
    EXPECT_TRUE(allDigits(text("cpu_physical_cores"))) << text("cpu_physical_cores");
    // Both counts arrive as text, so they are converted first; compared as strings, "8" would sort
    // after "16".
    EXPECT_LE(std::stoi(text("cpu_physical_cores")), std::stoi(text("cpu_cores")));
    EXPECT_EQ(0u, text("operating_system").find("Linux"));
    EXPECT_EQ("", text("browser_version"));
    // "%d.%d" and "%d": the texts the formatting rules give, whatever the machine.
    const std::string speed = text("cpu_speed");
    const size_t dot = speed.find('.');
    ASSERT_NE(std::string::npos, dot) << speed;
    // Exactly one digit may follow the dot: "3.4" has its dot at 1 and size 3, which is 1 + 2,
    // while "3.40" has size 4 and fails.
    EXPECT_TRUE(allDigits(speed.substr(0, dot)) && speed.size() == dot + 2 && allDigits(speed.substr(dot + 1)))
        << speed;
    EXPECT_TRUE(allDigits(text("memory"))) << text("memory");
    EXPECT_GE(std::stoi(text("memory")), 1);
}
