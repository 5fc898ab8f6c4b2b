/*
 * Checks how stored events are packed into collector requests: POST bodies that hold several
 * events within a byte limit, and GET queries with one event each. The tests build rows of an id
 * and a JSON text, pass them on with a limit and a sending time, and read the requests back. Rows
 * that hold no usable event are listed apart, while the others keep their order and travel with
 * their row ids.
 */
#include <gtest/gtest.h>

#include <set>

#include "tamber/analytics/TrackerProtocol.h"

namespace
{

using Json = nlohmann::ordered_json;

/** A stored event whose "pad" field makes its stored text about bytes long. */
cStoredEvent eventOfSize(int id, size_t bytes)
{
    // 40 bytes are set aside for the JSON around the padding, so 100 asks for 60 letters. The
    // comparison keeps the unsigned subtraction from wrapping to a huge length for sizes under 40.
    Json event = {{"e", "ue"}, {"eid", std::to_string(id)}, {"pad", std::string(bytes > 40 ? bytes - 40 : 0, 'p')}};
    return cStoredEvent{id, dumpJson(event)};
}

} // namespace

TEST(TrackerProtocolTest, PostBatchesKeepEveryEventOnceWithinTheByteLimit)
{
    const size_t limit = 50000;
    // 60 events of about 2000 bytes make some 120,000, so 50,000 per body needs three. A
    // 60,000-byte event splits its small neighbours into separate bodies, since order is kept. One
    // of about 49,880 fits only without company, which also gives three requests but none
    // oversize.
    const struct Case
    {
        const char* name;
        std::vector<size_t> sizes;
        size_t requests;
        size_t oversize;
    } cases[] = {
        {"200 small events fit one body", std::vector<size_t>(200, 100), 1, 0},
        {"2000-byte events fill several bodies", std::vector<size_t>(60, 2000), 3, 0},
        {"one event larger than the limit goes alone", {100, 60000, 100}, 3, 1},
        {"an event that fits only an empty envelope", {100, limit - 120, 100}, 3, 0},
        {"nothing", {}, 0, 0},
    };
    for (const Case& c : cases)
    {
        std::vector<cStoredEvent> rows;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            rows.push_back(eventOfSize(static_cast<int>(i + 1), c.sizes[i]));
        const cCollectorBatches batches = makePostRequests(rows, limit, 1700000000123);
        EXPECT_EQ(c.requests, batches.requests.size()) << c.name;
        EXPECT_TRUE(batches.unreadableRows.empty()) << c.name;
        std::vector<int> carried;
        size_t oversize = 0;
        for (const cCollectorRequest& request : batches.requests)
        {
            const Json body = Json::parse(request.content);
            EXPECT_EQ(kPayloadDataSchema, body["schema"]) << c.name;
            // Must stop the test on a mismatch, because the loop below steps through the ids and
            // the events together and would run past the last id.
            ASSERT_EQ(request.rowIds.size(), body["data"].size()) << c.name;
            auto id = request.rowIds.begin();
            for (const Json& event : body["data"])
            {
                EXPECT_EQ(std::to_string(*id++), event["eid"]) << c.name;
                // The sending time given to makePostRequests is written into each event, as text.
                EXPECT_EQ("1700000000123", event["stm"]) << c.name;
            }
            // The limit may be exceeded only by an event that travels alone; a body of several
            // events always has to fit.
            if (request.oversize)
            {
                ++oversize;
                EXPECT_EQ(1u, request.rowIds.size()) << c.name;
                EXPECT_GT(request.content.size(), limit) << c.name;
            }
            else
                EXPECT_LE(request.content.size(), limit) << c.name;
            carried.insert(carried.end(), request.rowIds.begin(), request.rowIds.end());
        }
        EXPECT_EQ(c.oversize, oversize) << c.name;
        std::vector<int> all(rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            all[i] = static_cast<int>(i + 1);
        EXPECT_EQ(all, carried) << c.name; // each once, in store order
    }
}

TEST(TrackerProtocolTest, RowsThatHoldNoEventAreSetAside)
{
    // Only rows 1 and 9 are usable: an object with at least one field, all of them texts. Row 8
    // begins with a good event but is refused whole for what follows it.
    const std::vector<cStoredEvent> rows = {
        {1, "{\"e\":\"ue\"}"}, {2, "not json"},        {3, "[\"e\"]"},          {4, "{\"e\":1}"},
        {5, "{\"e\":{\"x\":\"y\"}}"}, {6, "{}"},       {7, ""},                 {8, "{\"e\":\"ue\"} trailing"},
        {9, "{\"e\":\"pv\",\"p\":\"pc\"}"},
    };
    const cCollectorBatches post = makePostRequests(rows, 50000, 1);
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 7, 8}), post.unreadableRows);
    ASSERT_EQ(1u, post.requests.size());
    // The rows set aside do not split the batch: the good ones on either side of them share one
    // body.
    EXPECT_EQ((std::list<int>{1, 9}), post.requests[0].rowIds);
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 7, 8}), makeGetRequests(rows, 1000, 1).unreadableRows);
}

TEST(TrackerProtocolTest, GetQueriesEscapeEveryFieldAndFlagTheLongOnes)
{
    const std::vector<cStoredEvent> rows = {
        {1, dumpJson(Json{{"e", "ue"}, {"ue_pr", "{\"a\":\"b c&d=e\"}"}})},
        {2, dumpJson(Json{{"e", "ue"}, {"pad", std::string(1000, 'p')}})},
    };
    const cCollectorBatches get = makeGetRequests(rows, 1000, 42);
    ASSERT_EQ(2u, get.requests.size());
    // "&" and "=" inside a value are escaped, so they cannot be taken for the start of another
    // field, and a space becomes %20. The sending time comes last.
    EXPECT_EQ("e=ue&ue_pr=%7B%22a%22%3A%22b%20c%26d%3De%22%7D&stm=42", get.requests[0].content);
    EXPECT_FALSE(get.requests[0].oversize);
    // The padding alone fills the 1000-byte limit, so the field names push it over. The request is
    // still made, only flagged.
    EXPECT_TRUE(get.requests[1].oversize);
    EXPECT_EQ(std::list<int>{2}, get.requests[1].rowIds);
}
