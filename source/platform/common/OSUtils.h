#pragma once
// Small platform questions: file extensions, the system's facts, the
// default time zone's name, and the path hooks file code calls around file
// operations (no-ops on this platform).

#include <cstdint>
#include <string>

/** True when the text after the path's last '.' equals extension, ignoring ASCII case; false without a '.'. */
bool hasFileExtension(const std::string& path, const std::string& extension);
/** Facts about the computer, its user and its processor, read from the system (Linux sources). */
struct cSystemStats
{
    /** The host name with its ".local" cut (hostNameWithoutLocal); "" when it cannot be read. */
    std::string computerName;
    /** The user's full name from the password database; the login name when that has none. */
    std::string fullUserName;
    /** The login name: $USER, else the password database's. */
    std::string logonName;
    /** "Linux " + PRETTY_NAME of /etc/os-release, or "Linux" when that file is unreadable. */
    std::string operatingSystem;
    /** Processors online; at least 1. */
    int32_t logicalCpus = 1;
    /** Distinct (physical id, core id) pairs of /proc/cpuinfo; the logical count when it names none. */
    int32_t physicalCpus = 1;
    /** The 12-character processor vendor (identification leaf 0: EBX, EDX, ECX); "" off x86. */
    std::string cpuVendor;
    /** The processor's brand text ("model name"); "" when it cannot be read. */
    std::string cpuModel;
    bool hasMMX = false;
    bool has3DNow = false;
    bool hasSSE = false;
    bool hasSSE2 = false;
    bool hasSSE3 = false;
    bool hasSSSE3 = false;
    bool hasSSE41 = false;
    bool hasSSE42 = false;
    bool hasAVX = false;
    bool hasAVX2 = false;
    /** The first processor's "cpu MHz", rounded; 0 when it cannot be read. */
    int32_t cpuSpeedMegahertz = 0;
    /** MemTotal of /proc/meminfo in mebibytes; 0 when it cannot be read. */
    int64_t memoryMegabytes = 0;
};
/** Reads the system's facts; the processor's flags, vendor and counts once per process. Never throws. */
cSystemStats getSystemStats();
/** The host name with everything from its last ".local" on removed (case ignored); other names whole. */
std::string hostNameWithoutLocal(const std::string& hostName);
/** Megahertz as gigahertz with one decimal, "%d.%d" of m / 1000 and (m / 100) % 10 with m = megahertz + 50. */
std::string gigahertzText(int32_t megahertz);
/** Mebibytes as whole gibibytes to the nearest, "%d" of (megabytes + 512) / 1024. */
std::string gigabytesText(int64_t megabytes);
/** "Linux " + the PRETTY_NAME of an os-release text (quotes taken off); "Linux" when it names none. */
std::string linuxSystemName(const std::string& osRelease);
/** The first "cpu MHz" of a /proc/cpuinfo text, rounded, read the same in every locale; 0 when it names none. */
int32_t cpuMegahertzOf(const std::string& cpuInfo);
/** The number of distinct (physical id, core id) pairs a /proc/cpuinfo text names; 0 when it names none. */
int32_t countPhysicalCores(const std::string& cpuInfo);
/** The IANA name of the system's default time zone (e.g. "Europe/Berlin"); empty when unknown. */
std::string getTimeZoneName();

/** Hook before a file operation on path; the options are platform specific. Returns 0 (nothing to adjust here). */
int adjustPlatformPath(std::string& path, bool option1, bool option2, bool option3);
/** Hook before a file operation on a wide path. Returns 0 (nothing to adjust here). */
int adjustPlatformWidePath(std::wstring& path, bool option1, bool option2);
/** Hook after a file operation on path. Returns 0 (nothing to release here). */
int releasePlatformPath(std::string& path);
