#pragma once
// The tracker protocol a standard collector accepts: the schemas of its
// envelopes, the paths it is reached at, and the requests made from the
// events of the event store. A stored event is the JSON object of one
// event's fields, every value a string; the time it is sent ("stm") is added
// when its request is made.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

/** The envelope of a batch of events sent with POST. */
constexpr const char* kPayloadDataSchema = "iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4";
/** The wrapper of a self-describing event ("ue_pr"). */
constexpr const char* kUnstructEventSchema = "iglu:com.snowplowanalytics.snowplow/unstruct_event/jsonschema/1-0-0";
/** The wrapper of an event's context entities ("co"). */
constexpr const char* kContextsSchema = "iglu:com.snowplowanalytics.snowplow/contexts/jsonschema/1-0-1";
/** The entity that describes the computer the tracker runs on. */
constexpr const char* kDesktopContextSchema = "iglu:com.snowplowanalytics.snowplow/desktop_context/jsonschema/1-0-0";
/** Where batches are POSTed. */
constexpr const char* kCollectorPostPath = "/com.snowplowanalytics.snowplow/tp2";
/** Where single events are sent with GET. */
constexpr const char* kCollectorGetPath = "/i";

/** One row of the event store. */
struct cStoredEvent
{
    int id = 0;
    std::string text;
};

/** One request to the collector: its body (POST) or query (GET), the rows it carries, and whether it is one event
    too large for any request. */
struct cCollectorRequest
{
    std::string content;
    std::list<int> rowIds;
    bool oversize = false;
};

/** The requests that send rows, and the rows that could not be read. */
struct cCollectorBatches
{
    std::vector<cCollectorRequest> requests;
    std::vector<int> unreadableRows;
};

/** The event of a stored row: a JSON object of string values; none for anything else. */
std::optional<nlohmann::ordered_json> parseStoredEvent(const std::string& text);

/** JSON text of value in compact form; text that is not UTF-8 has its bad bytes replaced. */
std::string dumpJson(const nlohmann::ordered_json& value);

/** POST bodies for rows in their order, each a payload_data envelope of at most byteLimit bytes; an event too large
    for that on its own goes alone, flagged oversize. sentMs is the sending time ("stm"). */
cCollectorBatches makePostRequests(const std::vector<cStoredEvent>& rows, size_t byteLimit, int64_t sentMs);

/** One GET query per row ("name=value&..." escaped), flagged oversize when longer than byteLimit. */
cCollectorBatches makeGetRequests(const std::vector<cStoredEvent>& rows, size_t byteLimit, int64_t sentMs);
