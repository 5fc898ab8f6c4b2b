/*
 * Turns rows of the event store into collector requests. Both makers parse each row with
 * parseStoredEvent, list the ids of refused rows and stamp the other events with the sending time.
 * For POST the events are then packed into envelopes by size; for GET each row becomes one query.
 * POST sizes are measured on dumpJson text, the same form that is sent, so they match the finished
 * body.
 */
#include "tamber/analytics/TrackerProtocol.h"

#include <curl/curl.h>

#include <new>
#include <utility>

namespace
{

using Json = nlohmann::ordered_json;

/** A stored event is one flat object: anything nested is refused while parsing. */
constexpr int kMaxStoredEventDepth = 1;

/** The event with its sending time. */
Json withSentTime(Json event, int64_t sentMs)
{
    event["stm"] = std::to_string(sentMs);
    return event;
}

std::string escapeQueryText(const std::string& text)
{
    // An empty text passes length 0, which makes curl use strlen; that works because data() ends
    // in a null byte.
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr)
        throw std::bad_alloc();
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

} // namespace

std::optional<Json> parseStoredEvent(const std::string& text)
{
    bool tooDeep = false;
    // The outer object starts at depth 0 and its members come at 1, so {"a":{"b":"c"}} is refused
    // when "b" arrives at 2. An empty nested object stays at 1 and falls to the string check
    // below.
    Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t, Json&)
    {
        if (depth > kMaxStoredEventDepth)
            tooDeep = true;
        return !tooDeep;
    };
    // With exceptions off, a syntax error comes back as a discarded value.
    Json event = Json::parse(text, limit, false);
    if (tooDeep || event.is_discarded() || !event.is_object() || event.empty())
        return std::nullopt;
    for (const auto& member : event.items())
        if (!member.value().is_string())
            return std::nullopt;
    return event;
}

// The default error handler would throw on bytes that are not UTF-8.
std::string dumpJson(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

cCollectorBatches makePostRequests(const std::vector<cStoredEvent>& rows, size_t byteLimit, int64_t sentMs)
{
    cCollectorBatches batches;
    Json envelope = Json::object();
    envelope["schema"] = kPayloadDataSchema;
    envelope["data"] = Json::array();
    // The compact envelope grows by exactly each event's text and one comma between events.
    const size_t emptySize = dumpJson(envelope).size();

    Json batch = Json::array();
    std::list<int> batchIds;
    size_t batchSize = emptySize;
    // Moves the batch into a request and gives batch and batchIds fresh values for the next one.
    // An empty batch makes no request.
    const auto flush = [&](bool oversize)
    {
        if (batch.empty())
            return;
        envelope["data"] = std::move(batch);
        batches.requests.push_back(cCollectorRequest{dumpJson(envelope), std::move(batchIds), oversize});
        batch = Json::array();
        batchIds.clear();
        batchSize = emptySize;
    };

    for (const cStoredEvent& row : rows)
    {
        std::optional<Json> event = parseStoredEvent(row.text);
        if (!event)
        {
            batches.unreadableRows.push_back(row.id);
            continue;
        }
        Json sent = withSentTime(std::move(*event), sentMs);
        const size_t eventSize = dumpJson(sent).size();
        // Too large even alone: the waiting batch goes out first, which keeps the rows in order.
        if (emptySize + eventSize > byteLimit)
        {
            flush(false);
            batch.push_back(std::move(sent));
            batchIds.push_back(row.id);
            flush(true);
            continue;
        }
        // If the empty envelope took 100 bytes and the limit were 150, events of 20 bytes would
        // give 120, then 141 with a comma, then 162: the third starts a new batch at 120, without
        // a comma.
        const size_t grown = batchSize + eventSize + (batch.empty() ? 0 : 1);
        if (grown > byteLimit)
            flush(false);
        batchSize += eventSize + (batch.empty() ? 0 : 1);
        batch.push_back(std::move(sent));
        batchIds.push_back(row.id);
    }
    flush(false);
    return batches;
}

cCollectorBatches makeGetRequests(const std::vector<cStoredEvent>& rows, size_t byteLimit, int64_t sentMs)
{
    cCollectorBatches batches;
    for (const cStoredEvent& row : rows)
    {
        std::optional<Json> event = parseStoredEvent(row.text);
        if (!event)
        {
            batches.unreadableRows.push_back(row.id);
            continue;
        }
        std::string query;
        const Json sent = withSentTime(std::move(*event), sentMs);
        for (const auto& member : sent.items())
        {
            if (!query.empty())
                query += '&';
            query += escapeQueryText(member.key()) + "=" + escapeQueryText(member.value().get<std::string>());
        }
        // Measured before query is moved into the request.
        const bool oversize = query.size() > byteLimit;
        batches.requests.push_back(cCollectorRequest{std::move(query), {row.id}, oversize});
    }
    return batches;
}
