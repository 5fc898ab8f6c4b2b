// OS helpers for Linux; the time-zone lookup stands in for CoreFoundation's default time zone.
#include "platform/common/OSUtils.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "utilities/StringUtils.h"

namespace
{
// "…/zoneinfo/Europe/Berlin" → "Europe/Berlin"; other texts unchanged.
std::string zoneNameFromPath(const std::string& path)
{
    static const std::string kMarker = "zoneinfo/";
    const size_t at = path.rfind(kMarker);
    return at == std::string::npos ? path : path.substr(at + kMarker.size());
}

std::string trimLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}
} // namespace

bool hasFileExtension(const std::string& path, const std::string& extension)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    return stricmpAscii(path.c_str() + dot + 1, extension.c_str()) == 0;
}

std::string getSystemStatsText()
{
    return std::string();
}

std::string getTimeZoneName()
{
    // Same order as the C library: TZ first, then the system's /etc/localtime
    // (a link into the zoneinfo tree), then Debian's /etc/timezone.
    if (const char* tz = std::getenv("TZ"))
    {
        std::string name = tz;
        if (!name.empty() && name.front() == ':')
            name.erase(0, 1);
        return name.empty() ? std::string("UTC") : zoneNameFromPath(name);
    }
    char link[4096];
    const ssize_t linkLength = readlink("/etc/localtime", link, sizeof(link) - 1);
    if (linkLength > 0)
    {
        const std::string target(link, static_cast<size_t>(linkLength));
        if (target.find("zoneinfo/") != std::string::npos)
            return zoneNameFromPath(target);
    }
    std::ifstream timezoneFile("/etc/timezone");
    std::string line;
    if (timezoneFile && std::getline(timezoneFile, line))
        return trimLineEnd(line);
    return std::string();
}

int adjustPlatformPath(std::string& path, bool option1, bool option2, bool option3)
{
    return 0;
}

int adjustPlatformWidePath(std::wstring& path, bool option1, bool option2)
{
    return 0;
}

int releasePlatformPath(std::string& path)
{
    return 0;
}
