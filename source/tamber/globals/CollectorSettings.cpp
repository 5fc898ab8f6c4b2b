/*
 * Turns a small JSON text into credentials, all or nothing. readCollectorSettings fetches the text
 * from the app domain and passes it to parseCollectorSettings, which answers unusable text with
 * empty credentials instead of an exception.
 */
#include "tamber/globals/CollectorSettings.h"

#include <nlohmann/json.hpp>

#include "tamber/globals/TamberGlobals.h"
#include "utilities/Trace.h"

namespace
{
/** The file holds one flat object: anything nested deeper is refused while parsing. */
constexpr int kMaxSettingsDepth = 2;
} // namespace

cCollectorCredentials parseCollectorSettings(const std::string& text)
{
    cCollectorCredentials credentials;
    if (text.size() > kMaxCollectorSettingsBytes)
        return credentials;
    bool tooDeep = false;
    nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&)
    {
        // Returning false discards the value at hand but does not end the parse, so the flag stays
        // set and is tested again afterwards.
        if (depth > kMaxSettingsDepth)
            tooDeep = true;
        return !tooDeep;
    };
    // The last argument turns parse exceptions off; malformed text gives a discarded value.
    const nlohmann::json settings = nlohmann::json::parse(text, limit, false);
    if (tooDeep || settings.is_discarded() || !settings.is_object())
        return credentials;
    const auto member = [&settings](const char* name)
    {
        const auto found = settings.find(name);
        // A member of another type counts as missing: "user": 5 reads as an empty string.
        return found != settings.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    cCollectorCredentials read{member("host"), member("user"), member("password")};
    return read.isSet() ? read : credentials;
}

cCollectorCredentials readCollectorSettings(iTamberGlobals& globals)
{
    if (!globals.resourceExists("app", kCollectorSettingsFile, false))
        return {};
    std::string text;
    globals.getTextResource("app", kCollectorSettingsFile, false, text, false);
    const cCollectorCredentials credentials = parseCollectorSettings(text);
    if (!credentials.isSet())
        trace("%s holds no usable collector settings", kCollectorSettingsFile);
    return credentials;
}
