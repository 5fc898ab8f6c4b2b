/*
 * Checks the platform helpers for file names, paths, the time zone and system information. The
 * parsing and formatting helpers take their input as arguments, so tables of cases can cover them
 * without depending on the machine. One test reads the live system instead and therefore asserts
 * bounds and relations rather than fixed values. The time zone test changes the process
 * environment and has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "../../utilities/CommaLocale.h"
#include "platform/common/OSUtils.h"

TEST(OSUtilsTest, HasFileExtensionComparesTextAfterLastDot)
{
    struct cCase
    {
        const char* path;
        const char* extension;
        bool result;
    };
    // The last dot of the whole string decides, even one inside a folder name, and case is
    // ignored. For name.tar.gz the extension is gz, so tar.gz does not match. An empty extension
    // needs a dot at the end: "trailing." matches, "noextension" does not.
    for (const cCase& c : {cCase{"kit/Kick.WAV", "wav", true}, cCase{"archive.zip", "zip", true},
                           cCase{"noextension", "", false}, cCase{"name.tar.gz", "tar.gz", false},
                           cCase{"name.tar.gz", "gz", true}, cCase{"folder.brik/file", "brik/file", true},
                           cCase{"trailing.", "", true}, cCase{"a.wavx", "wav", false}})
        EXPECT_EQ(c.result, hasFileExtension(c.path, c.extension)) << c.path << " / " << c.extension;
}

TEST(OSUtilsTest, PathHooksDoNothing)
{
    std::string path = "/tmp/a b";
    std::wstring widePath = L"/tmp/\u00e9";
    EXPECT_EQ(0, adjustPlatformPath(path, true, false, true));
    EXPECT_EQ(0, adjustPlatformWidePath(widePath, true, true));
    EXPECT_EQ(0, releasePlatformPath(path));
    EXPECT_EQ("/tmp/a b", path);
    EXPECT_EQ(L"/tmp/\u00e9", widePath);
}

TEST(OSUtilsTest, TimeZoneNameFollowsTZ)
{
    const char* saved = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has replaced it.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct cCase
    {
        const char* tz;
        const char* name;
    };
    // A leading colon and the zoneinfo directory are stripped, leaving the zone name; an empty TZ
    // means UTC.
    for (const cCase& c : {cCase{"Europe/Berlin", "Europe/Berlin"}, cCase{":America/New_York", "America/New_York"},
                           cCase{"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"}, cCase{"", "UTC"}})
    {
        setenv("TZ", c.tz, 1);
        EXPECT_EQ(c.name, getTimeZoneName()) << c.tz;
    }
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // rather than set to empty.
    if (previous)
        setenv("TZ", previous->c_str(), 1);
    else
        unsetenv("TZ");
}

TEST(OSUtilsTest, SystemStatsFormatSpeedMemoryAndHostNameAsScriptsShowThem)
{
    // Tenths are rounded half up: 2650 gives 2.7. Printing 2.65 as a double with one decimal would
    // give 2.6, since the nearest double lies just below it.
    const std::pair<int32_t, const char*> speeds[] = {{2649, "2.6"}, {2650, "2.7"}, {2949, "2.9"}, {2950, "3.0"},
                                                      {3000, "3.0"}, {0, "0.0"},     {949, "0.9"},  {12345, "12.3"}};
    for (const auto& [megahertz, text] : speeds)
        EXPECT_EQ(text, gigahertzText(megahertz)) << megahertz;
    // Divided by 1024 and rounded half up: 1535 is 1.499 and gives 1, 1536 is exactly 1.5 and
    // gives 2, 512 is 0.5 and gives 1.
    const std::pair<int64_t, const char*> memories[] = {{16384, "16"}, {1535, "1"}, {1536, "2"}, {0, "0"},
                                                        {511, "0"},    {512, "1"},  {int64_t(4) << 20, "4096"}};
    for (const auto& [megabytes, text] : memories)
        EXPECT_EQ(text, gigabytesText(megabytes)) << megabytes;
    // The cut is made at the last .local in any letter case, which need not end the name:
    // x.localdomain becomes x. Without the dot, as in localhost, nothing is cut.
    const std::pair<const char*, const char*> names[] = {
        {"studio.local", "studio"},  {"box.LOCAL", "box"},          {"Studio-Mac.local", "Studio-Mac"},
        {"plain-host", "plain-host"}, {"a.local.b.local", "a.local.b"}, {"", ""},
        {"localhost", "localhost"},  {"x.localdomain", "x"}};
    for (const auto& [host, name] : names)
        EXPECT_EQ(name, hostNameWithoutLocal(host)) << host;
}

TEST(OSUtilsTest, SystemNameAndPhysicalCoresComeFromTheSystemTexts)
{
    // The value may stand in double quotes, single quotes or none. A missing or empty PRETTY_NAME
    // leaves the bare word Linux, and the NAME line must not be taken for it.
    const std::pair<const char*, const char*> releases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Linux Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Arch Linux'\n", "Linux Arch Linux"},
        {"PRETTY_NAME=Plain\n", "Linux Plain"},
        {"ID=none\n", "Linux"},
        {"", "Linux"},
        {"PRETTY_NAME=\"\"\n", "Linux"},
    };
    for (const auto& [text, name] : releases)
        EXPECT_EQ(name, linuxSystemName(text)) << text;

    // Two sockets of two cores with two threads each: eight processors, four physical cores.
    std::string cpuInfo;
    // Core ids repeat on each socket, so cores must be told apart by socket and core together.
    // Processor 5, for example, is socket 1, core 0, the same core as processor 4.
    for (int processor = 0; processor < 8; ++processor)
        cpuInfo += "processor\t: " + std::to_string(processor) + "\nphysical id\t: " + std::to_string(processor / 4)
                   + "\ncore id\t\t: " + std::to_string((processor / 2) % 2) + "\ncpu MHz\t\t: 2649.998\n\n";
    EXPECT_EQ(4, countPhysicalCores(cpuInfo));
    EXPECT_EQ(1, countPhysicalCores("processor : 0\ncore id : 0\n\nprocessor : 1\ncore id : 0"));
    // Without core ids the count is 0, which tells the caller that the text gives no answer.
    EXPECT_EQ(0, countPhysicalCores("processor : 0\nmodel name : Some CPU\n"));
    EXPECT_EQ(0, countPhysicalCores(""));
}

TEST(OSUtilsTest, SystemStatsReadTheMachine)
{
    const cSystemStats stats = getSystemStats();
    EXPECT_GE(stats.logicalCpus, 1);
    EXPECT_GE(stats.physicalCpus, 1);
    EXPECT_LE(stats.physicalCpus, stats.logicalCpus);
    EXPECT_EQ(0u, stats.operatingSystem.find("Linux"));
    EXPECT_GT(stats.memoryMegabytes, 0);
    EXPECT_FALSE(stats.logonName.empty());
    EXPECT_FALSE(stats.fullUserName.empty());
    EXPECT_EQ(std::string::npos, stats.computerName.find(".local"));
#if defined(__x86_64__)
    // The CPUID vendor string is three registers of four characters, such as GenuineIntel.
    EXPECT_EQ(12u, stats.cpuVendor.size());
    EXPECT_TRUE(stats.hasSSE && stats.hasSSE2); // every x86-64 processor has them
#endif
}

TEST(OSUtilsTest, ClockSpeedIsReadAsTheSystemWritesItInAnyLocale)
{
    // With a comma as decimal separator, a parser that follows the locale would stop at the point
    // in 2649.6 and yield 2649 instead of 2650. Checking that the locale is in force keeps the
    // cases below from passing without testing this.
    const cCommaLocale comma;
    EXPECT_TRUE(comma.inForce());
    // The first processor's speed is taken and rounded to the nearest megahertz. Text, NaN and a
    // value too large for the result all give 0.
    const std::pair<const char*, int32_t> cases[] = {
        {"processor : 0\ncpu MHz\t\t: 2649.6\n\nprocessor : 1\ncpu MHz : 800.000\n", 2650},
        {"cpu MHz : 3000\n", 3000},
        {"model name : x\n", 0},
        {"cpu MHz : fast\n", 0},
        {"cpu MHz : nan\n", 0},
        {"cpu MHz : 1e300\n", 0},
    };
    for (const auto& [text, megahertz] : cases)
        EXPECT_EQ(megahertz, cpuMegahertzOf(text)) << text;
}
