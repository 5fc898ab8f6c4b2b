#pragma once
// The notification text that scripts receive from a resource monitor: a Lua
// table constructor whose items are long strings, each holding the Lua table
// text of up to 4096 notifications (the first chunk 4095), so a script can
// load a huge list one chunk at a time.
//
// Every name and domain is written as a double-quoted Lua string: backslashes
// doubled, double quotes escaped, and line feed, carriage return and "]"
// written as decimal escapes, so no file name can end a quoted string or the
// long string around it. Every other byte is written as it stands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tamber/globals/ResourceMonitor.h"

/** The long-string level of the chunks: this many "=" between the brackets. */
constexpr size_t kNotificationTextLevel = 57;
/** Notifications per chunk after the first (which holds one fewer). */
constexpr size_t kNotificationsPerChunk = 4096;

/** The notifications as chunked Lua table text (see above); records in the order given. */
std::string makeResourceMonitorNotificationText(const std::vector<cResourceMonitorNotification>& notifications);
/** text as a double-quoted Lua string in the notification text's quoting. */
std::string quoteNotificationName(const std::string& text);
/** "None", "Add", "Remove", "Modify", "Rename_from" or "Rename_to" for actions 0 to 5; "None" for any other. */
const char* notificationActionName(int32_t action);
