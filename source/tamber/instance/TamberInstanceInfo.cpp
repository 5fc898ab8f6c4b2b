/*
 * Gathers facts about the product, machine, process and host into one ordered list, then publishes
 * that list to the store and as log text. The collecting function fills both vectors from the
 * small system queries above it, which fall back to a plain value when the system gives no answer.
 * The publishing function walks the texts first and the numbers second, so the order of the
 * initialiser lists is the order of the log header. The UUID, date and configuration readers keep
 * no state and can be called on their own.
 */
#include "tamber/instance/TamberInstanceInfo.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/TamberProductIdentity.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// The JUCE version the plug-in shell is built against, given by the build where it has JUCE;
// a framework build without the plug-in has none.
#ifndef TAMBER_JUCE_VERSION_TEXT
#define TAMBER_JUCE_VERSION_TEXT "none"
#endif

// Chosen at compile time, so it names the architecture this binary was built for, whatever kernel
// runs it.
const char* binaryIsa()
{
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

/** "Linux " followed by the kernel release. */
std::string platformDescription()
{
    utsname name{};
    if (uname(&name) != 0)
        return "Linux";
    return std::string(name.sysname) + " " + name.release;
}

std::string computerName()
{
    // Zero-filled and passed one byte short, so the name stays terminated even when gethostname
    // truncates it.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0)
        return {};
    return buffer;
}

std::string localeName(int category)
{
    // A null locale argument only queries the current setting; passing a string here would change
    // it for the whole process.
    const char* name = std::setlocale(category, nullptr);
    return name ? name : "";
}

int32_t memorySizeMB()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // The product is formed in 64 bits because it exceeds 32 bits on ordinary machines: 4194304
    // pages of 4096 bytes are 17179869184 bytes, which gives 16384 MB.
    return static_cast<int32_t>((static_cast<int64_t>(pages) * pageSize) / (1024 * 1024));
}

/** The first "cpu MHz" of /proc/cpuinfo, 0 when the system does not say. */
int32_t cpuSpeedMHz()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
    {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // that does not scan the rest.
        if (line.rfind("cpu MHz", 0) != 0)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return 0;
        // The cast drops the fraction: 2399.998 becomes 2399.
        return static_cast<int32_t>(parseLeadingDoubleC(line.c_str() + colon + 1));
    }
    return 0;
}

int32_t cpuCores()
{
    // Counts the processors online now; an error (-1) is reported as one core.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int32_t>(count) : 1;
}

/** The low 32 bits of a resource limit (an unlimited one reads -1). */
int32_t low32(rlim_t value)
{
    // RLIM_INFINITY has all bits set, so its low half is 0xFFFFFFFF and reads as -1; a limit of
    // 1024 stays 1024.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

/** The log file's path below the "logs" folder. */
std::string currentLogFile(iIOResourceInstance* resources)
{
    const std::string logPath = getLogPath();
    if (!resources)
        return logPath;
    const std::string folder = wStringToNativePath(resources->getResourcePath("logs", nullptr));
    // Only a leading match is cut off; a log written outside the folder keeps its full path.
    if (logPath.size() >= folder.size() && logPath.compare(0, folder.size(), folder) == 0)
        return logPath.substr(folder.size());
    return logPath;
}

} // namespace

const std::string& cInstanceInfo::text(const std::string& key) const
{
    // Static, so that a reference can be returned for a missing key. A found text is a reference
    // into this object and ends with it.
    static const std::string empty;
    for (const auto& [name, value] : texts)
        if (name == key)
            return value;
    return empty;
}

const char* getPlatformName()
{
    return "linux";
}

std::string makeInstanceUuid()
{
    std::random_device device;
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof(bytes); i += 4)
    {
        const uint32_t word = device();
        std::memcpy(bytes + i, &word, 4);
    }
    // Keeps the low four random bits and forces the high ones: 0xA7 becomes 0x47, so the 13th
    // digit is always 4.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    // Keeps six random bits: 0xFF becomes 0xBF, so the 17th digit is 8, 9, a or b.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 10
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (uint8_t b : bytes)
    {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

std::string buildDateDigits(const char* compilerDate)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string date = compilerDate ? compilerDate : "";
    int month = 0;
    for (int i = 0; i < 12 && date.size() >= 3; ++i)
        if (date.compare(0, 3, kMonths[i]) == 0)
            month = i + 1;
    // The compiler pads a one-digit day with a blank, which atoi skips: "Mar  7 2024" gives day 7
    // and year 2024, hence "240307". The size checks keep both offsets inside a short or empty
    // text.
    const int day = date.size() >= 6 ? std::atoi(date.c_str() + 4) : 0;
    const int year = date.size() >= 11 ? std::atoi(date.c_str() + 7) : 0;
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%02d%02d%02d", year % 100, month, day % 100);
    return buffer;
}

cInstanceInfo collectInstanceInfo(iTamberGlobals& globals, PlugWrap::iHost* host, const std::string& instanceUuid,
                                  bool idleRate30)
{
    iIOResourceInstance* resources = globals.getIOResourceInstance();

    std::string version;
    const std::string versionName = std::string(getProductId()) + ".version";
    // Without the version resource the text stays empty, and the "Version" entry is still listed.
    if (globals.resourceExists("app", versionName.c_str(), true))
        globals.getTextResource("app", versionName.c_str(), true, version, false);

    std::string binaryFolder;
    std::string binaryName;
    if (resources)
    {
        binaryFolder = wStringToNativePath(resources->getResourcePath("binary", nullptr));
        // Joined without a separator, so the folder path has to end in one.
        binaryName = binaryFolder + resources->getApplicationFileName();
    }

    cInstanceInfo info;
    info.texts = {
        {"StateInstanceUUID", instanceUuid},
        {"SessionUUID", instanceUuid},
        {"ProductId", getProductId()},
        {"ProductLineName", getProductLineName()},
        {"PluginName", getPluginName()},
        {"PluginManufacturer", getPluginManufacturer()},
        {"OnlineInstallerName", getOnlineInstallerName()},
        {"BinaryISA", binaryIsa()},
        {"Version", version},
        {"BinaryVersion", getBinaryVersion()},
        {"TamberJuceVersion", TAMBER_JUCE_VERSION_TEXT},
        {"CurrentLogFile", currentLogFile(resources)},
        {"PlatformISA", sizeof(void*) == 8 ? "x64" : "x86"},
        {"PlatformDescription", platformDescription()},
        {"BinBuildDate", buildDateDigits(__DATE__)},
        {"BinaryName", binaryName},
        {"BinaryType", host ? host->getWrapperType() : std::string()},
        {"BinaryLocation", binaryFolder},
        {"HostDescription", host ? host->getHostName() : std::string()},
        {"CommandLine", host ? host->getCommandLine() : std::string()},
        {"ComputerName", computerName()},
        {"LocaleALL", localeName(LC_ALL)},
        {"LocaleCOLLATE", localeName(LC_COLLATE)},
        {"LocaleCTYPE", localeName(LC_CTYPE)},
        {"LocaleMONETARY", localeName(LC_MONETARY)},
        {"LocaleNUMERIC", localeName(LC_NUMERIC)},
        {"LocaleTIME", localeName(LC_TIME)},
        {"StartDate", globals.getStartDate()},
    };

    rlimit files{};
    // A failed query counts as zero, so both limits are published as 0.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        files = rlimit{};
    info.numbers = {
        {"RELEASE_BUILD", 1},
        {"Standalone", 0},
        {"MemorySizeMB", memorySizeMB()},
        {"CPUSpeedMHz", cpuSpeedMHz()},
        {"CPUCores", cpuCores()},
        {"ProcessId", static_cast<int32_t>(getpid())},
        {"UseLegacyAutomationParamIds", 0},
        {"OpenGLDisabledForHost", 0},
        {"FileLimitCountCur", low32(files.rlim_cur)},
        {"FileLimitCountMax", low32(files.rlim_max)},
        {"TamberIdleRate", idleRate30 ? 30 : 60},
    };
    return info;
}

std::string publishInstanceInfo(const Model::pStore& store, const cInstanceInfo& info)
{
    std::string header = "\r\nTamber Boot\r\n";
    // A negative index means the store has no such object; the header then shows instance 0.
    const int instanceId = store->find("InstanceId");
    const int instanceNumber = instanceId >= 0 ? static_cast<int>(store->getFloat(instanceId)) : 0;
    header += "InstanceId: " + std::to_string(instanceNumber) + "\r\n";

    for (const auto& [key, text] : info.texts)
    {
        if (store->find(key.c_str()) < 0)
        {
            const int id = store->create(key.c_str(), Model::kTypeString);
            // The length passed includes the terminating zero.
            store->setString(id, text.c_str(), static_cast<int>(text.size()) + 1);
        }
        // Logs the collected text even when an existing object kept a different value in the
        // store.
        header += key + ": " + text + "\r\n";
    }
    for (const auto& [key, number] : info.numbers)
    {
        if (store->find(key.c_str()) < 0)
        {
            const int id = store->create(key.c_str(), Model::kTypeFloat);
            // A float holds whole numbers exactly up to 16777216; a larger one is rounded in the
            // store, while the header prints the integer itself.
            store->setFloat(id, static_cast<float>(number));
        }
        header += key + ": " + std::to_string(number) + "\r\n";
    }
    return header;
}

int32_t parseMaxModelObjects(const std::string& text)
{
    int32_t value = 0;
    if (!stringToInt(text, value))
        return kDefaultMaxModelObjects;
    // stringToInt keeps the low 32 bits; a text beyond them is no sane size either.
    const long long exact = std::strtoll(text.c_str(), nullptr, 10);
    // The check uses the wide value: "4294968296" is 2^32 + 1000, whose low 32 bits alone would
    // pass as 1000. strtoll saturates on still longer texts, which also lands outside the range.
    if (exact < kMinMaxModelObjects || exact > kMaxMaxModelObjects)
    {
        trace("MaxModelObjects.txt asks for %lld objects, outside %d to %d; using %d", exact, kMinMaxModelObjects,
              kMaxMaxModelObjects, kDefaultMaxModelObjects);
        return kDefaultMaxModelObjects;
    }
    return value;
}

cUserAccount parseUserAccount(const std::string& csvText)
{
    cUserAccount account;
    const cCSVParser parser(csvText.c_str(), static_cast<int>(csvText.size()), ',', '"', '\r', '\n');
    // strtol yields 0 for a cell without digits, so -1 remains only in an account that never went
    // through this function.
    account.id = static_cast<int32_t>(std::strtol(parser.getCell(0, 0), nullptr, 10));
    // Copied into the account's own string, so the result does not depend on the parser, which
    // ends with this function.
    account.forumName = parser.getCell(0, 1);
    return account;
}
