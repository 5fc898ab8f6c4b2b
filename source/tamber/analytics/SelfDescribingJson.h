#pragma once
// A self-describing JSON value of the tracker protocol: the name of the
// schema the data follows, and the data.

#include <string>

#include <nlohmann/json.hpp>

class cSelfDescribingJson
{
public:
    /** Data of the named schema ("iglu:vendor/name/jsonschema/1-0-0"). */
    cSelfDescribingJson(std::string schema, nlohmann::ordered_json data);

    /** The schema's name. */
    const std::string& getSchema() const { return schema; }
    /** The data. */
    const nlohmann::ordered_json& getData() const { return data; }
    /** {"schema": schema, "data": data}. */
    nlohmann::ordered_json toJson() const;

private:
    std::string schema;
    nlohmann::ordered_json data;
};
