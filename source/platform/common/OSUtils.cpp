// OS helpers for Linux; the time-zone lookup stands in for CoreFoundation's default time zone, and the system's
// facts are read from the sources a desktop toolkit reads on Linux (host name, password database, /proc, cpuid).
#include "platform/common/OSUtils.h"

#include <pwd.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "utilities/StringUtils.h"

namespace
{
// "…/zoneinfo/Europe/Berlin" → "Europe/Berlin"; other texts unchanged.
std::string zoneNameFromPath(const std::string& path)
{
    static const std::string kMarker = "zoneinfo/";
    // The last marker counts, and whatever follows it is kept whole:
    // "/usr/share/zoneinfo/posix/Europe/Berlin" gives "posix/Europe/Berlin".
    const size_t at = path.rfind(kMarker);
    return at == std::string::npos ? path : path.substr(at + kMarker.size());
}

std::string trimLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    // Cannot fail here, since a character that is not blank was found above.
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string readWholeFile(const char* path, bool& readable)
{
    std::ifstream in(path, std::ios::binary);
    readable = static_cast<bool>(in);
    // Reads to the end of the stream instead of asking for a size first, because files under /proc
    // report a size of 0.
    return readable ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

/** The value of a "key : value" line of /proc/cpuinfo or /proc/meminfo when its key is key. */
bool fieldValue(const std::string& line, const char* key, std::string& value)
{
    // The first colon splits the line, so a value may contain colons itself. The key must match
    // whole once its padding is trimmed: "cpu MHz\t\t: 2400.000" matches "cpu MHz" but not "cpu".
    const size_t colon = line.find(':');
    if (colon == std::string::npos || trimmed(line.substr(0, colon)) != key)
        return false;
    value = trimmed(line.substr(colon + 1));
    return true;
}

/** The first value of key in a /proc text; "" when none. */
std::string firstField(const std::string& text, const char* key)
{
    std::string value;
    for (const std::string& line : linesOf(text))
        if (fieldValue(line, key, value))
            return value;
    return std::string();
}

/** A decimal number as the system writes it, whatever the process locale; false when there is none. */
bool parseNumber(const std::string& text, double& number)
{
    const char* const end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, number);
    // Text after the number is ignored, and empty text is reported as an error by from_chars. The
    // finite check is needed because from_chars also accepts "inf" and "nan". Leading blanks are
    // not skipped, so callers pass trimmed text.
    return result.ec == std::errc() && std::isfinite(number);
}

struct cProcessorFacts
{
    int32_t logicalCpus = 1;
    int32_t physicalCpus = 1;
    std::string vendor;
    bool mmx = false, threeDNow = false, sse = false, sse2 = false, sse3 = false, ssse3 = false, sse41 = false,
         sse42 = false, avx = false, avx2 = false;
};

cProcessorFacts readProcessorFacts()
{
    cProcessorFacts facts;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes one processor.
    facts.logicalCpus = online > 0 ? static_cast<int32_t>(std::min<long>(online, INT32_MAX)) : 1;
    bool readable = false;
    const int32_t cores = countPhysicalCores(readWholeFile("/proc/cpuinfo", readable));
    facts.physicalCpus = cores > 0 ? cores : facts.logicalCpus;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d))
    {
        // Kept apart because the next query overwrites a.
        const unsigned maxLeaf = a;
        char vendor[12];
        for (int i = 0; i < 4; ++i)
        {
            // Each register holds four characters, lowest byte first, in the order EBX, EDX, ECX.
            // With i = 1 the second byte of each goes to places 1, 5 and 9.
            vendor[i] = static_cast<char>(b >> (8 * i));
            vendor[4 + i] = static_cast<char>(d >> (8 * i));
            vendor[8 + i] = static_cast<char>(c >> (8 * i));
        }
        // The array has no terminating 0, so the length must be given.
        facts.vendor.assign(vendor, sizeof vendor);
        if (maxLeaf >= 1 && __get_cpuid(1, &a, &b, &c, &d))
        {
            facts.mmx = (d >> 23) & 1;
            facts.sse = (d >> 25) & 1;
            facts.sse2 = (d >> 26) & 1;
            facts.sse3 = c & 1;
            facts.ssse3 = (c >> 9) & 1;
            facts.sse41 = (c >> 19) & 1;
            facts.sse42 = (c >> 20) & 1;
            facts.avx = (c >> 28) & 1;
        }
        // Unlike __get_cpuid, __cpuid_count does not check that the leaf exists, so the highest
        // leaf is tested first.
        if (maxLeaf >= 7)
        {
            __cpuid_count(7, 0, a, b, c, d);
            facts.avx2 = (b >> 5) & 1;
        }
        // Extended leaves have a maximum of their own, which __get_cpuid checks; maxLeaf says
        // nothing about them.
        if (__get_cpuid(0x80000001u, &a, &b, &c, &d))
            facts.threeDNow = (d >> 31) & 1;
    }
#endif
    return facts;
}

std::string hostName()
{
    char name[256] = {};
    // One byte less than the array is offered, so the last 0 survives even when a long name is cut
    // without a terminator.
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return std::string(name);
}

/** The login name and the full name of the process's user. */
std::pair<std::string, std::string> userNames()
{
    std::string logon;
    std::string full;
    if (const char* user = std::getenv("USER"))
        logon = user;
    struct passwd entry;
    struct passwd* found = nullptr;
    // The strings of entry point into this buffer, so it must live until they have been copied.
    std::vector<char> buffer(16384);
    // A missing user is not an error: the call then returns 0 and leaves found null, so both are
    // tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    {
        if (logon.empty() && found->pw_name != nullptr)
            logon = found->pw_name;
        if (found->pw_gecos != nullptr)
        {
            // The comment field: the full name, then room, telephones and the like after commas.
            full = found->pw_gecos;
            // Without a comma, find gives npos and the whole field is kept.
            full = trimmed(full.substr(0, full.find(',')));
        }
    }
    return {logon, full.empty() ? logon : full};
}
} // namespace

bool hasFileExtension(const std::string& path, const std::string& extension)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    // The extension is given without its dot: "wav" matches "a/b.WAV", while ".wav" would not.
    return stricmpAscii(path.c_str() + dot + 1, extension.c_str()) == 0;
}

cSystemStats getSystemStats()
{
    // Initialised on the first call and shared by later ones; the other facts are read anew each
    // time.
    static const cProcessorFacts processor = readProcessorFacts();
    cSystemStats stats;
    stats.computerName = hostNameWithoutLocal(hostName());
    const auto [logon, full] = userNames();
    stats.logonName = logon;
    stats.fullUserName = full;
    bool readable = false;
    const std::string osRelease = readWholeFile("/etc/os-release", readable);
    stats.operatingSystem = readable ? linuxSystemName(osRelease) : std::string("Linux");
    stats.logicalCpus = processor.logicalCpus;
    stats.physicalCpus = processor.physicalCpus;
    stats.cpuVendor = processor.vendor;
    stats.hasMMX = processor.mmx;
    stats.has3DNow = processor.threeDNow;
    stats.hasSSE = processor.sse;
    stats.hasSSE2 = processor.sse2;
    stats.hasSSE3 = processor.sse3;
    stats.hasSSSE3 = processor.ssse3;
    stats.hasSSE41 = processor.sse41;
    stats.hasSSE42 = processor.sse42;
    stats.hasAVX = processor.avx;
    stats.hasAVX2 = processor.avx2;

    const std::string cpuInfo = readWholeFile("/proc/cpuinfo", readable);
    stats.cpuModel = firstField(cpuInfo, "model name");
    stats.cpuSpeedMegahertz = cpuMegahertzOf(cpuInfo);
    double kilobytes = 0.0;
    // "MemTotal:  16303540 kB": the number ends at the blank before the unit.
    const std::string memTotal = firstField(readWholeFile("/proc/meminfo", readable), "MemTotal");
    // The bounds are tested before the cast, so the value fits int64_t. For the line above,
    // 16303540 / 1024 gives 15921; on failure the field keeps its 0.
    if (parseNumber(memTotal.substr(0, memTotal.find(' ')), kilobytes) && kilobytes > 0.0 && kilobytes < 1.0e15)
        stats.memoryMegabytes = static_cast<int64_t>(kilobytes) / 1024;
    return stats;
}

std::string hostNameWithoutLocal(const std::string& hostName)
{
    std::string lower = hostName;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // The lowered copy has the same length as the original, so the position found in it also cuts
    // hostName, whose own case is kept: "Studio.LOCAL" gives "Studio".
    const size_t at = lower.rfind(".local");
    return at == std::string::npos ? hostName : hostName.substr(0, at);
}

std::string gigahertzText(int32_t megahertz)
{
    // Adding 50 before splitting lets rounding carry into the whole part: 2960 becomes 3010 and
    // prints "3.0", while 2340 becomes 2390 and prints "2.3". The 64-bit sum cannot overflow near
    // INT32_MAX.
    const int64_t m = static_cast<int64_t>(megahertz) + 50;
    return std::to_string(m / 1000) + "." + std::to_string((m / 100) % 10);
}

std::string gigabytesText(int64_t megabytes)
{
    // Adding half a gibibyte rounds to the nearest: 15921 + 512 = 16433, which gives "16".
    return std::to_string((megabytes + 512) / 1024);
}

std::string linuxSystemName(const std::string& osRelease)
{
    for (const std::string& line : linesOf(osRelease))
    {
        if (line.compare(0, 12, "PRETTY_NAME=") != 0)
            continue;
        std::string name = trimmed(line.substr(12));
        // The size test keeps a lone quote from counting as both ends, where size() - 2 would wrap
        // around.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
            name = name.substr(1, name.size() - 2);
        return name.empty() ? std::string("Linux") : "Linux " + name;
    }
    return "Linux";
}

int32_t cpuMegahertzOf(const std::string& cpuInfo)
{
    double megahertz = 0.0;
    // The upper bound keeps the rounded value within int32_t.
    if (!parseNumber(firstField(cpuInfo, "cpu MHz"), megahertz) || megahertz <= 0.0 || megahertz >= 1.0e9)
        return 0;
    return static_cast<int32_t>(std::lround(megahertz));
}

int32_t countPhysicalCores(const std::string& cpuInfo)
{
    // Each logical processor has its own block of lines, and a set merges those sharing a core:
    // blocks (0,0), (0,1), (0,0), (0,1) count as 2 cores.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical;
    std::string core;
    bool hasCore = false;
    const auto endProcessor = [&] {
        // A block without a core id adds nothing, so a text with none gives 0 and
        // readProcessorFacts falls back to the logical count.
        if (hasCore)
            cores.emplace(physical, core);
        // Cleared so that no id carries over into the next block.
        physical.clear();
        core.clear();
        hasCore = false;
    };
    std::string value;
    for (const std::string& line : linesOf(cpuInfo))
    {
        if (trimmed(line).empty())
            endProcessor();
        else if (fieldValue(line, "physical id", value))
            physical = value;
        else if (fieldValue(line, "core id", value))
        {
            core = value;
            hasCore = true;
        }
    }
    // Closes a last block that no blank line follows; after a blank line it adds nothing.
    endProcessor();
    return static_cast<int32_t>(std::min<size_t>(cores.size(), INT32_MAX));
}

std::string getTimeZoneName()
{
    // Same order as the C library: TZ first, then the system's /etc/localtime
    // (a link into the zoneinfo tree), then Debian's /etc/timezone.
    if (const char* tz = std::getenv("TZ"))
    {
        std::string name = tz;
        // A leading ':' is allowed in TZ and is not part of the name; a TZ that is set but empty
        // means UTC.
        if (!name.empty() && name.front() == ':')
            name.erase(0, 1);
        return name.empty() ? std::string("UTC") : zoneNameFromPath(name);
    }
    char link[4096];
    // readlink writes no terminating 0, so the text is built from the returned length. It returns
    // -1 when the path is not a link, and the search goes on with /etc/timezone.
    const ssize_t linkLength = readlink("/etc/localtime", link, sizeof(link) - 1);
    if (linkLength > 0)
    {
        const std::string target(link, static_cast<size_t>(linkLength));
        // A link to somewhere outside a zoneinfo tree names no zone, so it also falls through.
        if (target.find("zoneinfo/") != std::string::npos)
            return zoneNameFromPath(target);
    }
    std::ifstream timezoneFile("/etc/timezone");
    std::string line;
    if (timezoneFile && std::getline(timezoneFile, line))
        return trimLineEnd(line);
    return std::string();
}

// The path is left as it came, so the caller goes on with the text it passed.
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
