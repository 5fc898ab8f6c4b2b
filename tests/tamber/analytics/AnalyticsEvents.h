#pragma once
// Reads tracked events back as the collector sees them: the event's schema
// and data, and its context entities in order (the tracker's desktop entity
// left out).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamber/analytics/TrackerProtocol.h"

struct cReadEvent
{
    std::string schema;
    nlohmann::ordered_json data;
    /** The context entities' schemas, in order. */
    std::vector<std::string> contexts;
    /** The entities' data by position in contexts. */
    std::vector<nlohmann::ordered_json> contextData;
    /** The event's protocol fields as sent. */
    nlohmann::ordered_json fields;

    /** The data of the entity of schema; null when the event has none. */
    nlohmann::ordered_json entity(const std::string& entitySchema) const
    {
        for (size_t i = 0; i < contexts.size(); ++i)
            if (contexts[i] == entitySchema)
                return contextData[i];
        return nullptr;
    }
};

/** One event of the tracker protocol (an object of string fields), read back. */
inline cReadEvent readEvent(const nlohmann::ordered_json& fields)
{
    using Json = nlohmann::ordered_json;
    cReadEvent read;
    read.fields = fields;
    const Json unstruct = Json::parse(fields.at("ue_pr").get<std::string>());
    read.schema = unstruct.at("data").at("schema").get<std::string>();
    read.data = unstruct.at("data").at("data");
    const Json co = fields.contains("co") ? Json::parse(fields.at("co").get<std::string>()) : Json::object();
    if (co.contains("data"))
        for (const Json& entity : co.at("data"))
        {
            const std::string schema = entity.at("schema").get<std::string>();
            if (schema == kDesktopContextSchema)
                continue;
            read.contexts.push_back(schema);
            read.contextData.push_back(entity.at("data"));
        }
    return read;
}

namespace AnalyticsSchemas
{
inline const std::string kPluginSession = "iglu:com.vantoraudio.plugin/plugin_session/jsonschema/1-0-1";
inline const std::string kUser = "iglu:com.vantoraudio/user/jsonschema/1-0-1";
inline const std::string kGuiSession = "iglu:com.vantoraudio.plugin/gui_session/jsonschema/1-0-1";
inline const std::string kComputer = "iglu:com.vantoraudio/computer/jsonschema/1-0-1";
inline const std::string kHost = "iglu:com.vantoraudio/host/jsonschema/1-0-0";
inline const std::string kProduct = "iglu:com.vantoraudio/product/jsonschema/1-0-1";
inline const std::string kPluginStart = "iglu:com.vantoraudio.plugin/plugin_session_start/jsonschema/1-0-0";
inline const std::string kParameter = "iglu:com.vantoraudio.plugin/parameter_change/jsonschema/1-0-0";
inline const std::string kGuiStart = "iglu:com.vantoraudio.plugin/gui_session_start/jsonschema/1-0-0";
inline const std::string kGuiStop = "iglu:com.vantoraudio.plugin/gui_session_stop/jsonschema/1-0-0";
inline const std::string kPluginStop = "iglu:com.vantoraudio.plugin/plugin_session_stop/jsonschema/1-0-0";
} // namespace AnalyticsSchemas
