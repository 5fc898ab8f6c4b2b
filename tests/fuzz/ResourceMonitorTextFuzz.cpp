// Builds the notification text of fuzzed records (names and domains of any
// bytes, any times and sizes, any action) and reads it back as a script does
// with Lua 5.1's loadstring: it must always load and give back the same
// records, in order. (Chunk breaks come every 4096 records, too many for a
// fast run: the unit tests read them back.)
//
// Input, per record: a domain and a name (a length byte, then that many
// bytes), eight bytes of time, eight of size and one byte for the folder flag
// and the action.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tamber/globals/NotificationTextLoader.h"
#include "FuzzByteReader.h"
#include "tamber/globals/ResourceMonitorText.h"

namespace
{
constexpr size_t kMaxRecords = 64;

std::string bytes(cFuzzByteReader& in)
{
    const size_t length = in.byte();
    std::string text;
    for (size_t i = 0; i < length && !in.empty(); ++i)
        text += static_cast<char>(in.byte());
    return text;
}

uint64_t eightBytes(cFuzzByteReader& in)
{
    return uint64_t(in.word()) | (uint64_t(in.word()) << 32);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cFuzzByteReader in{data, size};
    std::vector<cResourceMonitorNotification> list;
    for (size_t i = 0; i < kMaxRecords && !in.empty(); ++i)
    {
        cResourceMonitorNotification n;
        n.domain = bytes(in);
        n.name = bytes(in);
        n.time = static_cast<int64_t>(eightBytes(in));
        n.size = eightBytes(in);
        const uint8_t flags = in.byte();
        n.isDir = (flags & 1) != 0;
        n.action = (flags >> 1) % 6;
        list.push_back(n);
    }

    const auto loaded = NotificationTextTesting::loadNotificationText(makeResourceMonitorNotificationText(list));
    if (!loaded.error.empty() || loaded.records.size() != list.size())
        __builtin_trap();
    for (size_t i = 0; i < list.size(); ++i)
        if (!NotificationTextTesting::sameRecord(list[i], loaded.records[i]))
            __builtin_trap();
    if (loaded.chunks != 1)
        __builtin_trap();
    return 0;
}
