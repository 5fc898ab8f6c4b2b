#pragma once
// The facts every instance publishes at boot about the product, the binary,
// the host, the machine and the process: as store objects that scripts, the
// window and the state code read by name, and as the log header. Also the
// small readers of the boot's own configuration files ("MaxModelObjects.txt",
// the installer's "user.csv").

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/Model.h"

namespace PlugWrap
{
class iHost;
}
class iTamberGlobals;

/** The ordered text and number entries of the boot's information list. */
struct cInstanceInfo
{
    /** (key, text) pairs; each becomes a string object. */
    std::vector<std::pair<std::string, std::string>> texts;
    /** (key, integer) pairs; each becomes a float object. */
    std::vector<std::pair<std::string, int32_t>> numbers;

    /** The text of key, empty when the list has none. */
    const std::string& text(const std::string& key) const;
};

/** Collects the information entries: instanceUuid for both UUID keys, host facts from host (may be null). */
cInstanceInfo collectInstanceInfo(iTamberGlobals& globals, PlugWrap::iHost* host, const std::string& instanceUuid,
                                  bool idleRate30);

/**
 * Creates each entry's object when absent (an existing object keeps its value), then returns the log header:
 * CR LF "Tamber Boot" CR LF, "InstanceId: %d", then "key: value" per entry, each line ending in CR LF.
 */
std::string publishInstanceInfo(const Model::pStore& store, const cInstanceInfo& info);

/** A new version-4 UUID as 32 lower-case hexadecimal digits without dashes. */
std::string makeInstanceUuid();
/** The six digits YYMMDD of a compiler build date "Mmm dd yyyy" (an unknown month gives 00). */
std::string buildDateDigits(const char* compilerDate);
/** The platform name scripts test ("linux" on this build). */
const char* getPlatformName();

/** Store capacity used when "MaxModelObjects.txt" is absent, unreadable or out of range. */
inline constexpr int32_t kDefaultMaxModelObjects = 10000;
/** Smallest capacity "MaxModelObjects.txt" may ask for: the boot alone needs about a hundred objects. */
inline constexpr int32_t kMinMaxModelObjects = 1000;
/** Largest capacity "MaxModelObjects.txt" may ask for: each object costs its record whether used or not. */
inline constexpr int32_t kMaxMaxModelObjects = 1000000;
/** The capacity a "MaxModelObjects.txt" text asks for: a whole decimal integer within range, else the default. */
int32_t parseMaxModelObjects(const std::string& text);

/** The account of the installer's "user.csv": id -1 and no name without the file. */
struct cUserAccount
{
    int32_t id = -1;
    std::string forumName;
};
/** Reads a "user.csv" text: first cell of the first row as decimal (0 without digits), second cell as the name. */
cUserAccount parseUserAccount(const std::string& csvText);
