/*
 * Turns notifications into nested Lua text: appendRecord writes each one as a table constructor,
 * its names passed through the quoting function, and the chunk loop packs the records into long
 * strings of one shared bracket level. The outer text therefore parses without looking into the
 * records, whose own text is parsed when a script loads their chunk.
 */
#include "tamber/globals/ResourceMonitorText.h"

#include <cstdint>
#include <string>

namespace
{
const std::string& levelEquals()
{
    static const std::string equals(kNotificationTextLevel, '=');
    return equals;
}

void appendRecord(std::string& out, const cResourceMonitorNotification& n)
{
    out += "{domain=";
    out += quoteNotificationName(n.domain);
    out += ",name=";
    out += quoteNotificationName(n.name);
    out += ",time=";
    out += std::to_string(n.time);
    out += ",size=";
    out += std::to_string(n.size);
    out += ",isDir=";
    out += n.isDir ? "true" : "false";
    out += ",action='";
    out += notificationActionName(n.action);
    // Lua allows a comma after the last field, so the final record needs no special case.
    out += "'},\n";
}
} // namespace

const char* notificationActionName(int32_t action)
{
    static const char* const names[] = {"None", "Add", "Remove", "Modify", "Rename_from", "Rename_to"};
    return action >= 0 && action < 6 ? names[action] : names[0];
}

std::string quoteNotificationName(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\\' || c == '"')
        {
            out += '\\';
            out += c;
        }
        else if (c == '\n' || c == '\r' || c == ']')
        {
            // A decimal escape takes up to three digits: a digit after it must not join it.
            const bool digitFollows = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
            // For "]5" this writes \0935; the short form would give \935, a single escape above
            // Lua's limit of 255.
            out += c == '\n' ? (digitFollows ? "\\010" : "\\10") : c == '\r' ? (digitFollows ? "\\013" : "\\13")
                                                                              : (digitFollows ? "\\093" : "\\93");
        }
        else
            out += c;
    }
    out += '"';
    return out;
}

std::string makeResourceMonitorNotificationText(const std::vector<cResourceMonitorNotification>& notifications)
{
    const std::string& s = levelEquals();
    std::string out;
    out.reserve(notifications.size() * 80 + 2 * s.size() + 16);
    out += "{\n[" + s + "[{\n";
    const std::string chunkBreak = "}]" + s + "],[" + s + "[{\n";
    for (size_t i = 0; i < notifications.size(); ++i)
    {
        // The break precedes index 4095 (4096 % 4096 is 0), so 4096 records make chunks of 4095
        // and 1; an empty list still yields one chunk with an empty table.
        if ((i + 1) % kNotificationsPerChunk == 0)
            out += chunkBreak;
        appendRecord(out, notifications[i]);
    }
    out += "}]" + s + "]\n}";
    return out;
}
