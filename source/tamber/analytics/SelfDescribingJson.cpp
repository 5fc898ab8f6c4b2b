/*
 * Pairs a schema name with its data; toJson relies on ordered_json keeping insertion order, so
 * "schema" precedes "data".
 */
#include "tamber/analytics/SelfDescribingJson.h"

#include <utility>

cSelfDescribingJson::cSelfDescribingJson(std::string schemaIn, nlohmann::ordered_json dataIn)
    : schema(std::move(schemaIn)), data(std::move(dataIn))
{
}

nlohmann::ordered_json cSelfDescribingJson::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["schema"] = schema;
    json["data"] = data;
    return json;
}
