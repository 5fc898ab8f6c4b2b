// Usage reports as a GUI script drives them through `cpp:proc`, with a
// loopback collector: nothing without the user's consent, after an opt-out
// or without collector settings; the context table's keys and defaults; the
// argument checks of parameter changes; and the events reaching the
// collector through the user's event store, in order.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../analytics/AnalyticsEvents.h"
#include "../analytics/AnalyticsTestServer.h"
#include "GUIWindowFixture.h"
#include "platform/common/OSUtils.h"
#include "tamber/analytics/EventStore.h"
#include "tamber/globals/CollectorSettings.h"

namespace
{
using namespace GUITesting;
using namespace AnalyticsSchemas;
using Json = nlohmann::ordered_json;

const char* const kWrapperError = "Unknown exception caught by wrapper.";

class LuaGGUIWindowAnalyticsProcsTest : public GUIWindowFixture
{
protected:
    void SetUp() override
    {
        GUIWindowFixture::SetUp();
        server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); });
    }
    void TearDown() override
    {
        GUIWindowFixture::TearDown(); // the windows, and with them their reporters, go first
        server.reset();
    }

    /** Collector settings naming the loopback collector, and its CA as the app domain's bundle. */
    void configureCollector() const
    {
        write("app", kCollectorSettingsFile,
              "{\"host\": \"127.0.0.1:" + std::to_string(server->port()) +
                  "\", \"user\": \"reports\", \"password\": \"pw-4r8t2\"}");
        write("app", "cacert.pem", cAnalyticsTestPki::get().authority.certificate);
    }
    /** The marker the product's script writes when the user agrees to usage reports. */
    void giveConsent() const { write("user", "collect_usage.txt", "yes"); }
    void optOut() const { write("user", "no_collect_usage.txt", ""); }

    std::string userPath(const std::string& path) const { return folderOf("user") + path; }

    /** Every event the collector took, in the order sent. */
    std::vector<cReadEvent> received() const
    {
        std::vector<cReadEvent> events;
        for (const cTestHttpRequest& request : server->requests())
        {
            const Json payload = Json::parse(request.body);
            for (const Json& event : payload.at("data"))
                events.push_back(readEvent(event));
        }
        return events;
    }
    std::vector<std::string> receivedSchemas() const
    {
        std::vector<std::string> schemas;
        for (const cReadEvent& event : received())
            schemas.push_back(event.schema);
        return schemas;
    }

    /** Whether the window holds a reporter: only then does a parameter change check its arguments. */
    static bool hasReporter(cLuaGGUIWindow& window)
    {
        return scriptError(window, "cpp:proc('analyticsParameterChanged', 'probe')") != "(none)";
    }

    std::unique_ptr<cHttpTestServer> server;
};
} // namespace

TEST_F(LuaGGUIWindowAnalyticsProcsTest, NothingIsMadeWithoutConsentSettingsOrAfterAnOptOut)
{
    struct Case
    {
        const char* name;
        bool consent;
        bool settings;
        bool optedOut;
    };
    for (const Case& c : {Case{"no consent", false, true, false}, Case{"no collector", true, false, false},
                          Case{"opted out", true, true, true}, Case{"opted out only", false, true, true}})
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderOf("user"));
        std::filesystem::remove_all(folderOf("app") + kCollectorSettingsFile);
        if (c.consent)
            giveConsent();
        if (c.settings)
            configureCollector();
        if (c.optedOut)
            optOut();
        auto window = makeWindow("");
        EXPECT_EQ("(none)", scriptError(*window, "cpp:proc('analyticsInitialize', {userId = 5, host = 'DAW'})"));
        EXPECT_FALSE(hasReporter(*window));
        // Without a reporter every procedure is silent, whatever its arguments.
        for (const char* call : {"cpp:proc('analyticsParameterChanged')", "cpp:proc('analyticsParameterChanged', 1, nil)",
                                 "cpp:proc('analyticsGuiStart')", "cpp:proc('analyticsGuiEnd')",
                                 "cpp:proc('analyticsShutDown')", "cpp:proc('analyticsShutDown')"})
            EXPECT_EQ("(none)", scriptError(*window, call)) << call;
        EXPECT_FALSE(std::filesystem::exists(userPath("Data")));
        windows.clear();
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LuaGGUIWindowAnalyticsProcsTest, ContextTableKeysTruncateSaturateAndDefault)
{
    giveConsent();
    configureCollector();
    auto window = makeWindow("");
    const std::string zone = getTimeZoneName();
    struct Case
    {
        const char* argument;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {"userId = 0", "screenWidth = 0", "screenHeight = 0", "spliceId = ", "computerId = ",
              "timezone = " + zone, "host = ", "hostVersion = ", "productName = ", "productVersion = "}},
        {", 'not a table'", {"userId = 0", "screenWidth = 0", "screenHeight = 0", "spliceId = ", "computerId = ",
                             "timezone = " + zone, "host = ", "hostVersion = ", "productName = ", "productVersion = "}},
        {", {userId = 12345.9, screenWidth = -1, screenHeight = 1e12, spliceId = 's', computerId = 'c', "
         "timezone = 'Asia/Tokyo', host = 'DAW', hostVersion = '7', productName = 'Brindle', productVersion = '1.0'}",
         {"userId = 12345", "screenWidth = -1", "screenHeight = 2147483647", "spliceId = s", "computerId = c",
          "timezone = Asia/Tokyo", "host = DAW", "hostVersion = 7", "productName = Brindle", "productVersion = 1.0"}},
        {", {userId = 2^53, screenWidth = 0/0, screenHeight = -1/0, timezone = ''}",
         {"userId = 9007199254740992", "screenWidth = 0", "screenHeight = -2147483648", "spliceId = ", "computerId = ",
          "timezone = ", "host = ", "hostVersion = ", "productName = ", "productVersion = "}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        capture.clear();
        setTraceFlag(true);
        EXPECT_EQ("(none)", scriptError(*window, std::string("cpp:proc('analyticsInitialize'") + c.argument + ")"));
        setTraceFlag(false);
        EXPECT_TRUE(hasReporter(*window));
        for (const std::string& line : c.lines)
            EXPECT_EQ(1u, countLines("Context: " + line)) << line;
        lua(*window, "cpp:proc('analyticsShutDown')");
        EXPECT_FALSE(hasReporter(*window));
    }

    // What reached the collector: the third reporter's user and missing resolution, the fourth's missing zone.
    std::vector<cReadEvent> starts;
    for (const cReadEvent& event : received())
        if (event.schema == kPluginStart)
            starts.push_back(event);
    ASSERT_EQ(4u, starts.size());
    EXPECT_EQ((Json{{"userId", 12345}, {"spliceId", "s"}}), starts[2].entity(kUser));
    EXPECT_FALSE(starts[2].fields.contains("res"));
    EXPECT_EQ("Asia/Tokyo", starts[2].fields["tz"]);
    EXPECT_EQ(zone, starts[0].fields.value("tz", std::string()));
    EXPECT_FALSE(starts[3].fields.contains("tz"));
}

TEST_F(LuaGGUIWindowAnalyticsProcsTest, AKeyOfTheWrongTypeFailsAndLeavesTheSlotEmpty)
{
    giveConsent();
    configureCollector();
    auto window = makeWindow("");
    for (const char* table : {"{productName = 5}", "{userId = '12'}", "{timezone = true}"})
    {
        const std::string error = scriptError(*window, std::string("cpp:proc('analyticsInitialize', ") + table + ")");
        EXPECT_TRUE(contains(error, "Type mismatch")) << table << ": " << error;
        EXPECT_FALSE(hasReporter(*window)) << table;
    }
    windows.clear();
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LuaGGUIWindowAnalyticsProcsTest, ParameterChangesCheckTheirArgumentsAndKeepTheValueType)
{
    giveConsent();
    configureCollector();
    auto window = makeWindow("");
    lua(*window, "cpp:proc('analyticsInitialize')");
    struct Failure
    {
        const char* call;
        const char* logged;
    };
    for (const Failure& f :
         {Failure{"cpp:proc('analyticsParameterChanged')", "incorrect number of arguments to analyticsParameterChanged"},
          Failure{"cpp:proc('analyticsParameterChanged', 'Attack')",
                  "incorrect number of arguments to analyticsParameterChanged"},
          Failure{"cpp:proc('analyticsParameterChanged', 'Attack', nil)", "invalid value type to analyticsParameterChanged"},
          Failure{"cpp:proc('analyticsParameterChanged', 'Attack', {})", "invalid value type to analyticsParameterChanged"},
          Failure{"cpp:proc('analyticsParameterChanged', 3, 0.5)",
                  "first argument to analyticsParamterChanged should be a string"}})
    {
        capture.clear();
        EXPECT_TRUE(contains(scriptError(*window, f.call), kWrapperError)) << f.call;
        EXPECT_TRUE(capture.anyContains(f.logged)) << f.call;
    }
    lua(*window, "cpp:proc('analyticsParameterChanged', 'Attack', 0.5)");
    lua(*window, "cpp:proc('analyticsParameterChanged', 'Bypass', true)");
    lua(*window, "cpp:proc('analyticsParameterChanged', 'Mode', 'x')");
    lua(*window, "cpp:proc('analyticsInitialize')"); // a second initialisation changes nothing
    lua(*window, "cpp:proc('analyticsShutDown')");
    lua(*window, "cpp:proc('analyticsShutDown')");

    const auto events = received();
    ASSERT_EQ(5u, events.size());
    EXPECT_EQ(kPluginStart, events[0].schema);
    EXPECT_EQ((Json{{"parameterName", "Attack"}, {"parameterValue", 0.5}}), events[1].data);
    EXPECT_EQ((Json{{"parameterName", "Bypass"}, {"parameterValue", true}}), events[2].data);
    EXPECT_EQ((Json{{"parameterName", "Mode"}, {"parameterValue", "x"}}), events[3].data);
    EXPECT_EQ(kPluginStop, events[4].schema);
}

TEST_F(LuaGGUIWindowAnalyticsProcsTest, AScriptsSessionReachesTheCollectorInOrderUntilTheUserOptsOut)
{
    giveConsent();
    configureCollector();
    auto window = makeWindow("");
    lua(*window, "cpp:proc('analyticsInitialize', {userId = 77, spliceId = 'sp', computerId = 'pc-1', host = 'DAW', "
                 "hostVersion = '8.2', productName = 'Brindle', productVersion = '2.1', screenWidth = 2560, "
                 "screenHeight = 1440})");
    EXPECT_TRUE(std::filesystem::exists(userPath("Data/events.db")));
    lua(*window, "cpp:proc('analyticsGuiStart')");
    lua(*window, "cpp:proc('analyticsParameterChanged', 'Attack', 0.25)");
    lua(*window, "cpp:proc('analyticsGuiEnd')");
    lua(*window, "cpp:proc('analyticsShutDown')");

    const auto events = received();
    ASSERT_EQ((std::vector<std::string>{kPluginStart, kGuiStart, kParameter, kGuiStop, kPluginStop}),
              receivedSchemas());
    EXPECT_EQ((std::vector<std::string>{kUser, kPluginSession, kProduct, kHost, kComputer}), events[0].contexts);
    EXPECT_EQ((Json{{"hostName", "DAW"}, {"hostVersion", "8.2"}}), events[0].entity(kHost));
    EXPECT_EQ((Json{{"productName", "Brindle"}, {"productVersion", "2.1"}}), events[0].entity(kProduct));
    EXPECT_EQ((Json{{"userId", 77}, {"spliceId", "sp"}}), events[0].entity(kUser));
    EXPECT_EQ("2560x1440", events[0].fields["res"]);
    EXPECT_EQ("77", events[0].fields["uid"]);
    for (size_t i = 1; i < 4; ++i)
    {
        EXPECT_EQ((std::vector<std::string>{kUser, kPluginSession, kGuiSession}), events[i].contexts) << i;
        EXPECT_EQ(events[1].entity(kGuiSession), events[i].entity(kGuiSession)) << i;
    }
    EXPECT_EQ((Json{{"parameterName", "Attack"}, {"parameterValue", 0.25}}), events[2].data);
    EXPECT_EQ((std::vector<std::string>{kUser, kPluginSession}), events[4].contexts);
    for (const cReadEvent& event : events)
        EXPECT_EQ(events[0].entity(kPluginSession), event.entity(kPluginSession));

    // The user opts out: a new initialisation makes nothing and nothing more is sent.
    optOut();
    lua(*window, "cpp:proc('analyticsInitialize', {userId = 77})");
    EXPECT_FALSE(hasReporter(*window));
    lua(*window, "cpp:proc('analyticsGuiStart')");
    windows.clear();
    EXPECT_EQ(5u, received().size());
}

TEST_F(LuaGGUIWindowAnalyticsProcsTest, ClosingTheWindowEndsThePluginSession)
{
    giveConsent();
    configureCollector();
    auto window = makeWindow("");
    lua(*window, "cpp:proc('analyticsInitialize')");
    lua(*window, "cpp:proc('analyticsGuiStart')");
    window.reset();
    windows.clear();
    const auto events = received();
    ASSERT_EQ((std::vector<std::string>{kPluginStart, kGuiStart, kPluginStop}), receivedSchemas());
    EXPECT_EQ(events[1].entity(kGuiSession), events[2].entity(kGuiSession));
}

// The user opts out while a reporter runs: the next procedure drops it without a further event, nothing more is
// sent, and the store keeps no event and no identifier. A store an earlier session left is emptied by the next
// initialisation without consent; a new consent starts from nothing.
TEST_F(LuaGGUIWindowAnalyticsProcsTest, ConcurrentOptOutMidSessionStopsSendingAndDeletesTheStoredEvents)
{
    server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(503, "busy"); });
    giveConsent();
    configureCollector();
    const std::string store = userPath("Data/events.db");
    auto window = makeWindow("");
    lua(*window, "cpp:proc('analyticsInitialize', {userId = 4242, computerId = 'pc-secret-9'})");
    lua(*window, "cpp:proc('analyticsParameterChanged', 'Attack', 0.5)");
    ASSERT_TRUE(server->waitForRequests(1, 10000));
    EXPECT_NE(std::string::npos, storeFileBytes(store).find("pc-secret-9"));

    optOut();
    EXPECT_EQ("(none)", scriptError(*window, "cpp:proc('analyticsParameterChanged', 'Attack', 0.75)"));
    EXPECT_FALSE(hasReporter(*window));
    const size_t sent = server->requests().size();
    EXPECT_EQ(std::string::npos, storeFileBytes(store).find("pc-secret-9"));
    EXPECT_EQ(std::string::npos, storeFileBytes(store).find("Attack"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent, server->requests().size());
    windows.clear();

    // What an earlier session left while the user has opted out goes at the next initialisation.
    {
        cEventStore left(store);
        left.add("{\"e\":\"ue\",\"uid\":\"old-secret-5\"}");
    }
    auto next = makeWindow("");
    lua(*next, "cpp:proc('analyticsInitialize', {userId = 4242})");
    EXPECT_FALSE(hasReporter(*next));
    EXPECT_EQ(std::string::npos, storeFileBytes(store).find("old-secret-5"));
    EXPECT_EQ(0, cEventStore(store).count());
}

// The user opts out while another process holds the event store beyond the busy time-out: the clear at the
// withdrawal fails and the window drops its reporter. The stored events, with their identifiers, go from the file
// moments after it frees up, without a further procedure or initialisation.
TEST_F(LuaGGUIWindowAnalyticsProcsTest, ConcurrentOptOutWhileTheStoreIsHeldDeletesTheEventsOnceItFreesUp)
{
    server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(503, "busy"); });
    giveConsent();
    configureCollector();
    const std::string store = userPath("Data/events.db");
    auto window = makeWindow("");
    lua(*window, "cpp:proc('analyticsInitialize', {userId = 4243, computerId = 'pc-secret-10'})");
    ASSERT_TRUE(server->waitForRequests(1, 10000));
    {
        SQLite::Database holder(store, SQLite::OPEN_READWRITE, 10000);
        holder.exec("BEGIN IMMEDIATE");
        optOut();
        lua(*window, "cpp:proc('analyticsGuiStart')");
        EXPECT_FALSE(hasReporter(*window));
        EXPECT_NE(std::string::npos, storeFileBytes(store).find("pc-secret-10")) << "the store was not held";
        holder.exec("COMMIT");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (storeFileBytes(store).find("pc-secret-10") != std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::string::npos, storeFileBytes(store).find("pc-secret-10")) << "still stored after the opt-out";
    EXPECT_EQ(0, cEventStore(store).count());
}

// Another instance finds the consent gone and this window's reporter stops with it, between two of this window's
// procedures; the user agrees again before this window calls one. The silenced reporter is dropped at the next
// procedure, and the next initialisation starts a session whose events reach the collector again.
TEST_F(LuaGGUIWindowAnalyticsProcsTest, AReporterSilencedByAnotherInstanceIsReplacedOnceTheUserAgreesAgain)
{
    giveConsent();
    configureCollector();
    auto window = makeWindow("");
    auto other = makeWindow("");
    lua(*window, "cpp:proc('analyticsInitialize', {userId = 1})");
    lua(*other, "cpp:proc('analyticsInitialize', {userId = 2})");

    optOut();
    // The other instance drops its reporter, whose emitter tells this one's, which stops for good.
    lua(*other, "cpp:proc('analyticsGuiStart')");
    EXPECT_FALSE(hasReporter(*other));
    std::filesystem::remove(userPath("no_collect_usage.txt"));

    lua(*window, "cpp:proc('analyticsParameterChanged', 'Attack', 0.25)");
    lua(*window, "cpp:proc('analyticsInitialize', {userId = 3})");
    lua(*window, "cpp:proc('analyticsParameterChanged', 'Attack', 0.75)");
    lua(*window, "cpp:proc('analyticsShutDown')");
    windows.clear();

    // The new session reached the collector whole; of the silenced one nothing after the opt-out. (The first two
    // sessions' starts may or may not have gone out before it.)
    const std::vector<cReadEvent> events = received();
    std::vector<cReadEvent> starts;
    for (const cReadEvent& event : events)
        if (event.schema == kPluginStart && event.entity(kUser).value("userId", 0) == 3)
            starts.push_back(event);
    ASSERT_EQ(1u, starts.size());
    std::vector<std::string> session;
    for (const cReadEvent& event : events)
    {
        if (event.schema == kParameter)
            EXPECT_NE(Json(0.25), event.data.value("parameterValue", Json())) << "a change the silenced session took";
        if (event.entity(kPluginSession) == starts[0].entity(kPluginSession))
            session.push_back(event.schema);
    }
    EXPECT_EQ((std::vector<std::string>{kPluginStart, kParameter, kPluginStop}), session);
}
