#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/common/OSUtils.h"

TEST(OSUtilsTest, HasFileExtensionComparesTextAfterLastDot)
{
    struct cCase
    {
        const char* path;
        const char* extension;
        bool result;
    };
    for (const cCase& c : {cCase{"kit/Kick.WAV", "wav", true}, cCase{"archive.zip", "zip", true},
                           cCase{"noextension", "", false}, cCase{"name.tar.gz", "tar.gz", false},
                           cCase{"name.tar.gz", "gz", true}, cCase{"folder.brik/file", "brik/file", true},
                           cCase{"trailing.", "", true}, cCase{"a.wavx", "wav", false}})
        EXPECT_EQ(c.result, hasFileExtension(c.path, c.extension)) << c.path << " / " << c.extension;
}

TEST(OSUtilsTest, SystemStatsAndPathHooksDoNothing)
{
    EXPECT_EQ("", getSystemStatsText());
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
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct cCase
    {
        const char* tz;
        const char* name;
    };
    for (const cCase& c : {cCase{"Europe/Berlin", "Europe/Berlin"}, cCase{":America/New_York", "America/New_York"},
                           cCase{"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"}, cCase{"", "UTC"}})
    {
        setenv("TZ", c.tz, 1);
        EXPECT_EQ(c.name, getTimeZoneName()) << c.tz;
    }
    if (previous)
        setenv("TZ", previous->c_str(), 1);
    else
        unsetenv("TZ");
}
