/*
 * Checks the event a tracker builds and hands to its emitter: a flat JSON object of text fields,
 * in which the event's data and its attached entities are themselves JSON texts. The emitter here
 * only records, so a test creates a subject and a tracker, tracks, and parses the recorded event
 * back. Covered are a full event with the desktop context, one with everything optional left out,
 * and input that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tamber/analytics/Tracker.h"
#include "tamber/analytics/TrackerProtocol.h"

namespace
{

using Json = nlohmann::ordered_json;

/** Keeps every event handed to it. */
class cRecordingEmitter : public iEventEmitter
{
public:
    void add(const Json& event) override { events.push_back(event); }
    // Read directly by the tests, so the tracker has to work on this very object; it is declared
    // before the tracker and outlives it.
    std::vector<Json> events;
};

// Returns the line without its line end, or an empty text if the file cannot be opened.
std::string firstLineOf(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

cSelfDescribingJson entity(const std::string& name, Json data)
{
    return cSelfDescribingJson("iglu:com.example/" + name + "/jsonschema/1-0-0", std::move(data));
}

} // namespace

TEST(TrackerTest, EventCarriesTheTrackerSubjectEventAndContextsAsProtocolFields)
{
    cRecordingEmitter emitter;
    cSubject subject;
    subject.setUserId("12345");
    subject.setScreenResolution(1920, 1080);
    subject.setTimezone("Europe/Berlin");
    // The first three settings appear below as "p", "aid" and "tna"; the last one switches the
    // desktop context on.
    cTracker tracker(emitter, subject, cTrackerSettings{"pc", "Brindle", "", true});
    const auto before = std::chrono::system_clock::now();
    tracker.trackSelfDescribingEvent(entity("parameter_change", {{"parameterName", "Attack"}, {"parameterValue", 0.5}}),
                                     {entity("user", {{"userId", 12345}}), entity("session", {{"sessionId", "ab"}})});
    ASSERT_EQ(1u, emitter.events.size());
    const Json& event = emitter.events[0];

    // Every field of the protocol is a string.
    for (const auto& member : event.items())
        EXPECT_TRUE(member.value().is_string()) << member.key();
    EXPECT_EQ("ue", event["e"]);
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(event["eid"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const int64_t created = std::stoll(event["dtm"].get<std::string>());
    const int64_t beforeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    // Both times are whole milliseconds, and before was taken first, so equal values are possible
    // but a smaller one is not. The 5 s above it leave room for a slow machine.
    EXPECT_GE(created, beforeMs);
    EXPECT_LT(created, beforeMs + 5000);
    EXPECT_EQ("pc", event["p"]);
    EXPECT_EQ("Brindle", event["aid"]);
    // An empty setting is still sent as an empty text, whereas a subject field that was not set is
    // left out.
    EXPECT_EQ("", event["tna"]);
    EXPECT_EQ(kTrackerVersion, event["tv"]);
    EXPECT_EQ("12345", event["uid"]);
    EXPECT_EQ("1920x1080", event["res"]);
    EXPECT_EQ("Europe/Berlin", event["tz"]);
    EXPECT_EQ(0u, event.count("ue_px")); // no base64
    EXPECT_EQ(0u, event.count("cx"));

    // The field needs a parse of its own, and the result is nested twice: an outer envelope with
    // its schema, then the event's own schema and data.
    const Json unstruct = Json::parse(event["ue_pr"].get<std::string>());
    EXPECT_EQ(kUnstructEventSchema, unstruct["schema"]);
    EXPECT_EQ("iglu:com.example/parameter_change/jsonschema/1-0-0", unstruct["data"]["schema"]);
    EXPECT_EQ(0.5, unstruct["data"]["data"]["parameterValue"]);

    const Json contexts = Json::parse(event["co"].get<std::string>());
    EXPECT_EQ(kContextsSchema, contexts["schema"]);
    // The two entities passed in keep their order, and the tracker adds the desktop context behind
    // them.
    ASSERT_EQ(3u, contexts["data"].size());
    EXPECT_EQ("iglu:com.example/user/jsonschema/1-0-0", contexts["data"][0]["schema"]);
    EXPECT_EQ(12345, contexts["data"][0]["data"]["userId"]);
    EXPECT_EQ("iglu:com.example/session/jsonschema/1-0-0", contexts["data"][1]["schema"]);

    // The desktop context: only its four fields, with this computer's values read independently here.
    const Json& desktop = contexts["data"][2];
    EXPECT_EQ(kDesktopContextSchema, desktop["schema"]);
    // Compared as a whole, so an additional field would fail as well. The values are those of a
    // 64-bit Linux machine.
    const Json expected = {{"osType", "Linux"},
                           {"osVersion", firstLineOf("/proc/sys/kernel/osrelease")},
                           {"osIs64Bit", true},
                           {"deviceProcessorCount", static_cast<int>(std::thread::hardware_concurrency())}};
    EXPECT_EQ(expected, desktop["data"]);
}

TEST(TrackerTest, UnsetSubjectFieldsAndDesktopContextOffAddNothing)
{
    cRecordingEmitter emitter;
    cTracker tracker(emitter, cSubject(), cTrackerSettings{"pc", "", "", false});
    // With no entities and the desktop context off, "co" is missing altogether rather than holding
    // an empty list.
    tracker.trackSelfDescribingEvent(entity("start", Json::object()), {});
    tracker.trackSelfDescribingEvent(entity("start", Json::object()), {entity("user", {{"userId", 0}})});
    ASSERT_EQ(2u, emitter.events.size());
    for (const char* field : {"uid", "res", "tz", "co"})
        EXPECT_EQ(0u, emitter.events[0].count(field)) << field;
    const Json contexts = Json::parse(emitter.events[1]["co"].get<std::string>());
    EXPECT_EQ(1u, contexts["data"].size());
    // Two events with the same content otherwise still get different ids.
    EXPECT_NE(emitter.events[0]["eid"], emitter.events[1]["eid"]);
}

TEST(TrackerTest, TextThatIsNotUtf8StillMakesAStorableEvent)
{
    cRecordingEmitter emitter;
    cSubject subject;
    // The byte 0xff cannot occur in UTF-8, and neither can 0xfe below. In the parameter name, 0xc3
    // opens a two-byte character that never ends.
    subject.setUserId("user\xff");
    cTracker tracker(emitter, subject, cTrackerSettings{"pc", "app\xfe", "", false});
    // The JSON library's dump() throws on invalid UTF-8 by default, so such text has to be dealt
    // with before or while the event is written out.
    EXPECT_NO_THROW(tracker.trackSelfDescribingEvent(entity("change", {{"parameterName", "name\xc3"}}), {}));
    ASSERT_EQ(1u, emitter.events.size());
    // What the store keeps reads back as an event.
    EXPECT_TRUE(parseStoredEvent(dumpJson(emitter.events[0])).has_value());
}
