/*
 * Checks the events an analytics reporter produces for plug-in start and stop, window sessions and
 * parameter changes: their schema, data, attached entities and order. The fixture gives the
 * reporter an emitter that only records and a clock that moves only through advance(), so
 * durations are predictable. Creating a reporter already records a start event, and destroying it
 * records a stop event, which is why the record is shared and outlives the reporter. Further tests
 * cover session ids, the verbose log of the context, and the whole way from createAnalytics to a
 * local collector.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "AnalyticsEvents.h"
#include "AnalyticsTestServer.h"
#include "tamber/analytics/SnowplowAnalytics.h"

namespace
{

using Json = nlohmann::ordered_json;
using namespace AnalyticsSchemas;
using Clock = std::chrono::steady_clock;

/** Keeps every event handed to it, readable after the reporter is gone. */
class cCapturingEmitter : public iEventEmitter
{
public:
    explicit cCapturingEmitter(std::shared_ptr<std::vector<Json>> events) : events(std::move(events)) {}
    void add(const Json& event) override { events->push_back(event); }

private:
    std::shared_ptr<std::vector<Json>> events;
};

class SnowplowAnalyticsTest : public ::testing::Test
{
protected:
    // The clock function captures the fixture, so a reporter must not outlive it; the tests keep
    // theirs in local variables. Both the emitter and the fixture own the record.
    std::unique_ptr<cSnowplowAnalytics> make(iAnalytics::Context context)
    {
        return std::make_unique<cSnowplowAnalytics>(":memory:", std::move(context),
                                                    std::make_unique<cCapturingEmitter>(sent),
                                                    [this] { return now; });
    }
    // Reads the whole record anew on each call and returns copies, so an earlier result does not
    // change when more events are sent.
    std::vector<cReadEvent> events() const
    {
        std::vector<cReadEvent> read;
        for (const Json& event : *sent)
            read.push_back(readEvent(event));
        return read;
    }
    void advance(double seconds)
    {
        // A duration in double seconds does not convert to integer clock ticks by itself. The cast
        // drops a fraction of a tick, which is far below the whole seconds the tests compare.
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    std::shared_ptr<std::vector<Json>> sent = std::make_shared<std::vector<Json>>();
    // Starts well away from the clock's zero: a reporter that failed to note its start time would
    // report a duration of 3,600,000 s or more instead of a few seconds.
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
};

// regex_match has to cover the whole text, so 31 or 33 digits fail, and so do upper-case ones.
bool isSessionId(const Json& value)
{
    return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{32}"));
}

} // namespace

TEST_F(SnowplowAnalyticsTest, StartEventCarriesItsEntitiesInOrderAndOnlyThoseTheContextHas)
{
    struct Case
    {
        const char* host;
        const char* hostVersion;
        const char* computerId;
        std::vector<std::string> contexts;
        Json hostData;
    };
    // A version without a host name gives no host entity. A name without a version gives one that
    // leaves the hostVersion key out rather than sending it empty.
    const std::vector<Case> cases = {
        {"", "1.2", "", {kUser, kPluginSession, kProduct}, nullptr},
        {"DAW", "", "", {kUser, kPluginSession, kProduct, kHost}, Json{{"hostName", "DAW"}}},
        {"DAW", "7.1", "pc-9", {kUser, kPluginSession, kProduct, kHost, kComputer},
         Json{{"hostName", "DAW"}, {"hostVersion", "7.1"}}},
        {"", "", "pc-9", {kUser, kPluginSession, kProduct, kComputer}, nullptr},
    };
    for (const Case& c : cases)
    {
        // The reporter of the previous pass added its stop event when it was destroyed, so the
        // record is not empty here.
        sent->clear();
        iAnalytics::Context context;
        context.userId = 9007199254740993; // beyond a double's exact integers
        context.spliceId = "sp-1";
        context.host = c.host;
        context.hostVersion = c.hostVersion;
        context.computerId = c.computerId;
        context.productName = "Brindle";
        auto reporter = make(context);
        const auto read = events();
        ASSERT_EQ(1u, read.size());
        const cReadEvent& start = read[0];
        SCOPED_TRACE(std::string(c.host) + "/" + c.hostVersion + "/" + c.computerId);
        EXPECT_EQ(kPluginStart, start.schema);
        EXPECT_EQ(Json::object(), start.data);
        EXPECT_EQ(c.contexts, start.contexts);
        // A missing entity has to read as null, which is what hostData holds for the cases without
        // a host.
        EXPECT_EQ(c.hostData, start.entity(kHost));
        // The id is 2^53 + 1. Passed through a double anywhere on its way it would end in 992
        // instead of 993.
        EXPECT_EQ((Json{{"userId", 9007199254740993}, {"spliceId", "sp-1"}}), start.entity(kUser));
        EXPECT_TRUE(isSessionId(start.entity(kPluginSession)["sessionId"]));
        // Unlike the host's version, an empty product version is sent as an empty text.
        EXPECT_EQ((Json{{"productName", "Brindle"}, {"productVersion", ""}}), start.entity(kProduct));
        EXPECT_EQ("9007199254740993", start.fields["uid"]);
        EXPECT_EQ("Brindle", start.fields["aid"]);
        EXPECT_EQ("pc", start.fields["p"]);
        EXPECT_EQ((c.computerId[0] != '\0' ? Json{{"computerId", "pc-9"}} : Json(nullptr)), start.entity(kComputer));
    }
}

TEST_F(SnowplowAnalyticsTest, ResolutionNeedsBothSizesAndTimeZoneNeedsAName)
{
    struct Case
    {
        int32_t width;
        int32_t height;
        const char* timezone;
        const char* resolution; // nullptr: not sent
    };
    // A zero or negative size on either side drops the resolution. The time zone does not depend
    // on it: the second case sends "tz" but no "res".
    for (const Case& c : {Case{1920, 0, "", nullptr}, Case{0, 1080, "Europe/Berlin", nullptr},
                          Case{-1, 1080, "", nullptr}, Case{1920, 1080, "UTC", "1920x1080"}})
    {
        sent->clear();
        iAnalytics::Context context;
        context.screenWidth = c.width;
        context.screenHeight = c.height;
        context.timezone = c.timezone;
        auto reporter = make(context);
        // at() throws if no start event was recorded, where plain indexing would read past the
        // end. The reference holds because nothing more is sent while it is in use.
        const Json& fields = sent->at(0);
        EXPECT_EQ(c.resolution != nullptr, fields.contains("res")) << c.width << "x" << c.height;
        EXPECT_EQ(c.resolution ? Json(c.resolution) : Json(nullptr), fields.value("res", Json(nullptr)));
        EXPECT_EQ(c.timezone[0] != '\0', fields.contains("tz")) << c.timezone;
    }
}

TEST_F(SnowplowAnalyticsTest, ParameterValuesKeepTheirJsonTypeAndNonFiniteNumbersGoAsNull)
{
    auto reporter = make({});
    iAnalytics& analytics = *reporter;
    // JSON has no way to write NaN or infinity, so both must arrive as null and the event itself
    // must still be sent.
    analytics.trackParameterChanged("Attack", std::nan(""));
    analytics.trackParameterChanged("Attack", std::numeric_limits<double>::infinity());
    analytics.trackParameterChanged("Sustain", 0.25);
    analytics.trackParameterChanged("Bypass", true);
    // Overload rules prefer the built-in conversion of a char pointer to bool over building a
    // std::string, so a literal could easily arrive as true.
    analytics.trackParameterChanged("Mode", "abc"); // a literal stays a text
    analytics.trackParameterChanged("Mode", std::string("x\"y"));
    const auto read = events();
    // The start event and six changes, hence the offset of one in the loop below.
    ASSERT_EQ(7u, read.size());
    const std::vector<Json> expected = {
        Json{{"parameterName", "Attack"}, {"parameterValue", nullptr}},
        Json{{"parameterName", "Attack"}, {"parameterValue", nullptr}},
        Json{{"parameterName", "Sustain"}, {"parameterValue", 0.25}},
        Json{{"parameterName", "Bypass"}, {"parameterValue", true}},
        Json{{"parameterName", "Mode"}, {"parameterValue", "abc"}},
        Json{{"parameterName", "Mode"}, {"parameterValue", "x\"y"}},
    };
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(kParameter, read[i + 1].schema);
        EXPECT_EQ(expected[i], read[i + 1].data) << i;
        // No window is open, so there is no window session; product and host are not repeated
        // after the start event.
        EXPECT_EQ((std::vector<std::string>{kUser, kPluginSession}), read[i + 1].contexts);
    }
    // Text sent as JSON: the raw field holds null, not a number.
    EXPECT_NE(std::string::npos, read[1].fields["ue_pr"].get<std::string>().find("\"parameterValue\":null"));
}

TEST_F(SnowplowAnalyticsTest, WindowSessionsCloseBeforeANewOneAndCountWholeSeconds)
{
    auto reporter = make({});
    // Time before the window opens must not count: the first window session below lasts 2 s, not
    // 12.
    advance(10.0);
    reporter->guiSessionStart();
    advance(2.9);
    reporter->trackParameterChanged("Gain", 1.0);
    reporter->guiSessionStart(); // the first window session closes itself
    advance(1.0);
    reporter->guiSessionEnd();
    reporter->trackParameterChanged("Gain", 2.0);

    const auto read = events();
    // The second guiSessionStart() accounts for two of the seven: the stop of the first window
    // session, then the start of the next.
    ASSERT_EQ(7u, read.size());
    const std::vector<std::string> schemas = {kPluginStart, kGuiStart, kParameter, kGuiStop,
                                              kGuiStart,    kGuiStop,  kParameter};
    for (size_t i = 0; i < schemas.size(); ++i)
        EXPECT_EQ(schemas[i], read[i].schema) << i;

    const Json first = read[1].entity(kGuiSession);
    const Json second = read[4].entity(kGuiSession);
    EXPECT_TRUE(isSessionId(first["sessionId"]));
    EXPECT_TRUE(isSessionId(second["sessionId"]));
    EXPECT_NE(first, second);
    EXPECT_EQ((std::vector<std::string>{kUser, kPluginSession, kGuiSession}), read[1].contexts);
    EXPECT_EQ(first, read[2].entity(kGuiSession));
    // The stop event still carries the session it ends, so the session may be dropped only after
    // that event is built.
    EXPECT_EQ(first, read[3].entity(kGuiSession));
    // The fraction is cut off, as rounding would give 3.
    EXPECT_EQ(Json({{"duration", 2}}), read[3].data); // 2.9 s
    EXPECT_EQ(second, read[5].entity(kGuiSession));
    EXPECT_EQ(Json({{"duration", 1}}), read[5].data);
    // Closed: later events go without a window session, and all share the plug-in session.
    EXPECT_EQ((std::vector<std::string>{kUser, kPluginSession}), read[6].contexts);
    for (const cReadEvent& event : read)
        EXPECT_EQ(read[0].entity(kPluginSession), event.entity(kPluginSession));
}

TEST_F(SnowplowAnalyticsTest, DestroyingWithAnOpenWindowSendsOnlyThePluginStopWithTheWindowSession)
{
    auto reporter = make({});
    reporter->guiSessionStart();
    advance(61.5);
    // The destructor sends the stop event, so the record is read only after this.
    reporter.reset();
    const auto read = events();
    ASSERT_EQ(3u, read.size());
    EXPECT_EQ(kPluginStop, read[2].schema);
    // 61.5 s is cut to 61. No separate window stop is sent; the window session on this event is
    // the only sign that the window was open.
    EXPECT_EQ(Json({{"duration", 61}}), read[2].data);
    EXPECT_EQ((std::vector<std::string>{kUser, kPluginSession, kGuiSession}), read[2].contexts);
    EXPECT_EQ(read[1].entity(kGuiSession), read[2].entity(kGuiSession));

    // Each reporter is a new plug-in session.
    auto next = make({});
    // The record was not cleared, so its last event is the start of the second reporter, while
    // read still holds the first one's events.
    EXPECT_NE(read[0].entity(kPluginSession), events().back().entity(kPluginSession));
}

TEST_F(SnowplowAnalyticsTest, SessionIdsAreLowerHexOfThirtyTwoCharacters)
{
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i)
    {
        const std::string id = generateSessionId();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        ids.insert(id);
    }
    // The set drops repeats, so a size of 50 means that no id occurred twice.
    EXPECT_EQ(50u, ids.size());
}

// Gives the log test its own suite on the trace capture, without the clock and record of the
// fixture above.
class AnalyticsContextLogTest : public TraceFixture
{
};

TEST_F(AnalyticsContextLogTest, TenLinesInFieldOrderOnlyWhileVerbose)
{
    // The user id is 2^40 = 1099511627776, which needs more than 32 bits. Each value differs from
    // the others, so two swapped fields would show.
    iAnalytics::Context context{int64_t(1) << 40, 1920, -1, "s", "c", "Europe/Paris", "h", "hv", "p", "pv"};
    logAnalyticsContext(context);
    EXPECT_FALSE(capture.anyContains("Context:"));
    gTraceFlag = true;
    logAnalyticsContext(context);
    // The flag is global and is switched off before the comparison, so the tests that follow do
    // not run verbose.
    gTraceFlag = false;
    std::vector<std::string> lines;
    // A captured text may have something in front of the message, so each one is compared from
    // "Context:" on.
    for (const std::string& text : capture.texts())
        if (text.find("Context:") != std::string::npos)
            lines.push_back(text.substr(text.find("Context:")));
    EXPECT_EQ((std::vector<std::string>{"Context: userId = 1099511627776", "Context: screenWidth = 1920",
                                        "Context: screenHeight = -1", "Context: spliceId = s",
                                        "Context: computerId = c", "Context: timezone = Europe/Paris",
                                        "Context: host = h", "Context: hostVersion = hv",
                                        "Context: productName = p", "Context: productVersion = pv"}),
              lines);
}

TEST(CreateAnalyticsTest, AnEmptyPathKeepsEventsInMemoryAndTheyStillReachTheCollector)
{
    auto server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); });
    cTempFolder folder;
    cCollectorEndpoint collector;
    collector.host = "127.0.0.1:" + std::to_string(server->port());
    collector.transport.caBundlePath = writeTestBundle(folder);
    {
        iAnalytics::Context context;
        context.productName = "Brindle";
        std::unique_ptr<iAnalytics> reporter = createAnalytics("", context, collector);
        // The store path is not part of the interface, so the test needs the concrete type; the
        // cast also proves which class createAnalytics made.
        auto* snowplow = dynamic_cast<cSnowplowAnalytics*>(reporter.get());
        ASSERT_NE(nullptr, snowplow);
        EXPECT_EQ(":memory:", snowplow->getEventStorePath());
    } // the emitter sends what is pending before it goes
    std::string all;
    // Joined because the events may be spread over several requests, and the test does not depend
    // on how they are grouped.
    for (const cTestHttpRequest& request : server->requests())
        all += request.body;
    EXPECT_NE(std::string::npos, all.find("plugin_session_start"));
    // This event only comes into being while the reporter is destroyed, so finding it shows that
    // the emitter sends even what is added that late.
    EXPECT_NE(std::string::npos, all.find("plugin_session_stop"));
    // The name must not have been taken for a file in the working directory.
    EXPECT_FALSE(std::filesystem::exists(":memory:"));
}
