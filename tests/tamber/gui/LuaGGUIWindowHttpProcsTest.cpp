// HTTP requests as a GUI script makes them through `cpp:proc`, against the
// loopback test server over TLS with the test CA as the app's "cacert.pem":
// methods and headers, query text, failures, the time limit, and the
// asynchronous request's order, alert and result object.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/HttpTestServer.h"
#include "../../utilities/ProcessFigures.h"
#include "GUIWindowFixture.h"
#include "platform/model/ModelSets.h"
#include "utilities/TamberHTTP.h"

namespace
{
using namespace std::chrono_literals;

const cTestPem& testAuthority()
{
    static const cTestPem authority = cTestCertificates::makeAuthority("Tamber Test CA");
    return authority;
}

const cTestPem& serverCertificate(bool trusted)
{
    static const cTestPem good = cTestCertificates::makeServer(testAuthority(), "DNS:localhost,IP:127.0.0.1");
    static const cTestPem stranger =
        cTestCertificates::makeServer(cTestCertificates::makeAuthority("Stranger CA"), "DNS:localhost,IP:127.0.0.1");
    return trusted ? good : stranger;
}

cTestHttpResponse reply(int status, const std::string& body)
{
    cTestHttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// Keeps every value a string object takes, in order, from whichever thread sets it.
class cValueRecorder : public Model::iObserver
{
public:
    cValueRecorder(const Model::pStore& store, const char* name) : store(store)
    {
        handle = store->createObserverHandle(this, true, -1);
        store->addListener(handle, Model::getIdOrThrow(store, name), 0, nullptr, true);
    }
    ~cValueRecorder() override { handle.reset(); }
    void objectChanged(int id, int) override
    {
        std::string text;
        store->getString(id, text);
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(text.c_str());
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    /** Waits up to timeout for count values. */
    std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (get().size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        return get();
    }

private:
    Model::pStore store;
    Model::ObserverHandle handle;
    std::mutex mutex;
    std::vector<std::string> values;
};

class LuaGGUIWindowHttpProcsTest : public GUIWindowFixture
{
protected:
    void SetUp() override
    {
        GUIWindowFixture::SetUp();
        write("app", "certs/cacert.pem", testAuthority().certificate);
    }
    void TearDown() override
    {
        windows.clear(); // the windows' requests end before the servers go
        servers.clear();
        GUIWindowFixture::TearDown();
    }
    cHttpTestServer& serve(cHttpTestServer::tHandler handler, bool tls = true, bool trusted = true)
    {
        cTestHttpServerOptions options;
        if (tls)
            options.tls = serverCertificate(trusted);
        servers.push_back(std::make_unique<cHttpTestServer>(options, std::move(handler)));
        return *servers.back();
    }
    /** Sets the script global url to text. */
    static void setUrl(cLuaGGUIWindow& window, const std::string& text)
    {
        window.getLua()->getLuaState()->setGlobal("url", LuaBind::LuaValue(text));
    }

    /** Runs the window's idle until recorder holds count values (or 10 s went by); returns them. */
    static std::vector<std::string> idleUntil(cLuaGGUIWindow& window, cValueRecorder& recorder, size_t count)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (recorder.get().size() < count && std::chrono::steady_clock::now() < until)
        {
            window.idle();
            std::this_thread::sleep_for(2ms);
        }
        return recorder.get();
    }

    std::vector<std::unique_ptr<cHttpTestServer>> servers;
};

TEST(HttpMethodFromTextTest, NamesAndLetterCase)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"post", cHttpRequest::kFormPost}, {"POST", cHttpRequest::kFormPost}, {"pOsT", cHttpRequest::kFormPost},
        {"put", cHttpRequest::kJsonPut},   {"Put", cHttpRequest::kJsonPut},   {"get", cHttpRequest::kGet},
        {"delete", cHttpRequest::kGet},    {"", cHttpRequest::kGet},          {"posts", cHttpRequest::kGet},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(kind, httpMethodFromText(text)) << text;
}

// The method name picks POST, PUT or GET; arguments 4 and 5 alone add the token and the JSON header.
TEST_F(LuaGGUIWindowHttpProcsTest, MethodsAndOptionalHeaders)
{
    cHttpTestServer& server = serve([](const cTestHttpRequest& r, int) { return reply(200, "got " + r.method); });
    auto window = makeWindow();
    setUrl(*window, server.url() + "/api");
    lua(*window, R"(
        postStatus, postBody = cpp:proc("httpRequest", url, "POST", {a = "1"})
        putStatus, putBody = cpp:proc("httpRequest", url, "Put", {a = "true", b = "True"})
        deleteStatus, deleteBody = cpp:proc("httpRequest", url, "delete", {})
        cpp:proc("httpRequest", url, "get", {}, "secret-token", true)
        cpp:proc("httpRequest", url, "get", {}, "secret-token")
    )");
    EXPECT_EQ(200, lua(*window, "return postStatus").asNumber());
    EXPECT_EQ("got POST", lua(*window, "return postBody").asString());
    EXPECT_EQ("got PUT", lua(*window, "return putBody").asString());
    EXPECT_EQ("got GET", lua(*window, "return deleteBody").asString());
    const std::vector<cTestHttpRequest> seen = server.requests();
    ASSERT_EQ(5u, seen.size());
    EXPECT_TRUE(contains(seen[0].body, "name=\"a\"")) << seen[0].body;
    EXPECT_EQ(R"({"a":true,"b":"True"})", seen[1].body);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ("", seen[i].header("Authorization")) << i;
        EXPECT_FALSE(contains(seen[i].header("Accept"), "json")) << i;
    }
    EXPECT_EQ("Bearer secret-token", seen[3].header("Authorization"));
    EXPECT_TRUE(seen[3].hasHeaderLine("Accept: application/json"));
    EXPECT_EQ("Bearer secret-token", seen[4].header("Authorization"));
    EXPECT_FALSE(seen[4].hasHeaderLine("Accept: application/json"));
}

TEST_F(LuaGGUIWindowHttpProcsTest, QueryTextOfAGet)
{
    cHttpTestServer& server = serve([](const cTestHttpRequest&, int) { return reply(200, "ok"); });
    auto window = makeWindow();
    setUrl(*window, server.url() + "/list");
    lua(*window, R"(
        cpp:proc("httpRequest", url, "GET", {a = "1", b = "x y"})
        cpp:proc("httpRequest", url, "GET", {})
        cpp:proc("httpRequest", url .. "?page=2", "GET", {a = "1"})
    )");
    const std::vector<cTestHttpRequest> seen = server.requests();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("/list?dummy=0&a=1&b=x%20y", seen[0].target);
    EXPECT_EQ("/list", seen[1].target);
    EXPECT_EQ("/list?page=2&a=1", seen[2].target);
}

// A server's error keeps its body; a certificate outside the bundle answers 0 with the client's reason; a token
// for a plain http address is refused before anything is sent; a request that outlasts the limit answers 0.
TEST_F(LuaGGUIWindowHttpProcsTest, FailuresAndRefusals)
{
    cHttpTestServer& server = serve([](const cTestHttpRequest&, int) { return reply(404, "no such page"); });
    cHttpTestServer& stranger = serve([](const cTestHttpRequest&, int) { return reply(200, "ok"); }, true, false);
    cHttpTestServer& plain = serve([](const cTestHttpRequest&, int) { return reply(200, "ok"); }, false);
    auto window = makeWindow();
    setUrl(*window, server.url() + "/missing");
    lua(*window, R"(status, body = cpp:proc("httpRequest", url, "GET", {}))");
    EXPECT_EQ(404, lua(*window, "return status").asNumber());
    EXPECT_EQ("no such page", lua(*window, "return body").asString());

    setUrl(*window, stranger.url() + "/x");
    lua(*window, R"(status, body = cpp:proc("httpRequest", url, "GET", {}))");
    EXPECT_EQ(0, lua(*window, "return status").asNumber());
    EXPECT_EQ(0u, lua(*window, "return body").asString().rfind("ConnectionFailed: ", 0));
    EXPECT_TRUE(stranger.requests().empty());

    setUrl(*window, plain.url() + "/x?key=k");
    for (const char* code : {R"(cpp:proc("httpRequest", url, "GET", {}, "tok"))",
                             R"(cpp:proc("httpRequestAsync", "R", url, "GET", {}, "tok", false, 3))"})
    {
        const std::string error = scriptError(*window, code);
        EXPECT_TRUE(contains(error, "a bearer token is sent only to an https:// address")) << error;
        EXPECT_FALSE(contains(error, "key=k")) << "a URL reaches the message only masked: " << error;
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, plain.connections());

    cHttpTestServer& holding = serve([](const cTestHttpRequest&, int) {
        cTestHttpResponse held;
        held.mode = cTestHttpResponse::kHoldOpen;
        return held;
    });
    cLuaGGUIWindowTestAccess::setHttpRequestTimeLimit(*window, 300);
    setUrl(*window, holding.url() + "/slow");
    const auto start = std::chrono::steady_clock::now();
    lua(*window, R"(status, body = cpp:proc("httpRequest", url, "GET", {}))");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(0, lua(*window, "return status").asNumber());
    EXPECT_EQ(0u, lua(*window, "return body").asString().rfind("ConnectionFailed: ", 0));
}

// A second request while the first is held: one alert, the call returns at once, the second waits unsent and goes
// out at the first idle after the first was answered, and the results come in call order.
TEST_F(LuaGGUIWindowHttpProcsTest, ConcurrentAsyncRequestsKeepCallOrderWithoutBlocking)
{
    std::promise<void> releaseFirst;
    std::shared_future<void> released = releaseFirst.get_future().share();
    cHttpTestServer& server = serve([released](const cTestHttpRequest&, int index) {
        if (index == 0)
        {
            released.wait();
            return reply(200, "first");
        }
        return reply(201, "second");
    });
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    store->create("Result", Model::kTypeString);
    cValueRecorder recorder(store, "Result");
    setUrl(*window, server.url() + "/job");

    lua(*window, R"(cpp:proc("httpRequestAsync", "Result", url, "GET", {n = "1"}, "", false, 1))");
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    const auto start = std::chrono::steady_clock::now();
    lua(*window, R"(cpp:proc("httpRequestAsync", "Result", url, "GET", {n = "2"}, "", false, 1))");
    // The first request is held until released below: a call that waited for it would not return at all, so a
    // generous bound tells the two apart on a busy machine too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ((std::vector<std::string>{"httpRequestAsync - Old thread still alive!"}), alertTexts());
    window->idle();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1u, server.requests().size()) << "the second request went out before the first was answered";
    EXPECT_TRUE(cLuaGGUIWindowTestAccess::hasQueuedHttpDownload(*window));

    releaseFirst.set_value();
    EXPECT_EQ((std::vector<std::string>{"200,first", "201,second"}), idleUntil(*window, recorder, 2));
    const std::vector<cTestHttpRequest> seen = server.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("/job?dummy=0&n=2", seen[1].target);
    EXPECT_FALSE(cLuaGGUIWindowTestAccess::hasQueuedHttpDownload(*window));
}

// A script asking 100 times while the server stalls: one download thread, one alert, and only the first and the
// newest request reach the server. A replaced request that answered into another object learns so there; the next
// burst alerts again.
TEST_F(LuaGGUIWindowHttpProcsTest, ConcurrentBurstOfAsyncRequestsCostsOneThreadAndOneAlert)
{
    std::promise<void> releaseFirst;
    std::shared_future<void> released = releaseFirst.get_future().share();
    // The first request of the second burst is held too: otherwise it may be answered before the burst's next
    // call, which then finds no thread to wait for and rightly shows no alert.
    std::promise<void> releaseNextBurst;
    std::shared_future<void> nextBurstReleased = releaseNextBurst.get_future().share();
    cHttpTestServer& server = serve([released, nextBurstReleased](const cTestHttpRequest& r, int index) {
        if (index == 0)
            released.wait();
        if (index == 2)
            nextBurstReleased.wait();
        return reply(200, r.target);
    });
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    store->create("Result", Model::kTypeString);
    store->create("Other", Model::kTypeString);
    cValueRecorder recorder(store, "Result");
    cValueRecorder other(store, "Other");
    setUrl(*window, server.url() + "/n");

    const int threadsIdle = ProcessFigures::threadCount();
    lua(*window, R"(cpp:proc("httpRequestAsync", "Result", url, "GET", {n = "0"}, "", false, 1))");
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    const int threadsBefore = ProcessFigures::threadCount();
    lua(*window, R"(cpp:proc("httpRequestAsync", "Other", url, "GET", {n = "other"}, "", false, 1))");
    lua(*window, R"(
        for i = 1, 99 do
            cpp:proc("httpRequestAsync", "Result", url, "GET", {n = tostring(i)}, "", false, 1)
        end
    )");
    window->idle();
    std::printf("[ figure ] threads while one request is held: %d; after 100 more calls: %d\n", threadsBefore,
                ProcessFigures::threadCount());
    EXPECT_LE(ProcessFigures::threadCountSettledAtMost(threadsBefore + 1), threadsBefore + 1)
        << "threads grew with the calls";
    EXPECT_EQ((std::vector<std::string>{"httpRequestAsync - Old thread still alive!"}), alertTexts());
    EXPECT_EQ((std::vector<std::string>{"0,replaced by a newer request"}), other.get());

    releaseFirst.set_value();
    EXPECT_EQ((std::vector<std::string>{"200,/n?dummy=0&n=0", "200,/n?dummy=0&n=99"}), idleUntil(*window, recorder, 2));
    EXPECT_EQ(2u, server.requests().size());
    EXPECT_LE(ProcessFigures::threadCountSettledAtMost(threadsBefore), threadsBefore);
    // The last answer is written just before its thread ends: the idle after the end re-arms the alert. The
    // count above still held one request thread (the first was counted in threadsBefore), so the idle waits
    // for the count from before any request; on a loaded machine the last thread can outlive its answer.
    ProcessFigures::threadCountSettledAtMost(threadsIdle);
    window->idle();

    // Done: the next request that has to wait shows the alert again, once.
    lua(*window, R"(
        cpp:proc("httpRequestAsync", "Result", url, "GET", {n = "a"}, "", false, 1)
        cpp:proc("httpRequestAsync", "Result", url, "GET", {n = "b"}, "", false, 1)
        cpp:proc("httpRequestAsync", "Result", url, "GET", {n = "c"}, "", false, 1)
    )");
    window->idle();
    EXPECT_EQ(2u, alertTexts().size());
    releaseNextBurst.set_value();
    idleUntil(*window, recorder, 4);
    EXPECT_EQ(2u, alertTexts().size());
}

// The body limit is a quarter of the script's 64 MiB: a 100 MB answer is refused while it arrives, with or without
// a length announced, as status 0 and a text naming the limit, and the process never holds it; 1 MB arrives whole.
TEST_F(LuaGGUIWindowHttpProcsTest, BodiesPastTheScriptLimitAreRefusedWhileTheyArrive)
{
    constexpr int64_t kHundredMB = 100 * 1000 * 1000;
    cHttpTestServer& server = serve([](const cTestHttpRequest& r, int) {
        cTestHttpResponse response;
        response.mode = cTestHttpResponse::kStream;
        response.streamBytes = contains(r.target, "small") ? 1000000 : kHundredMB;
        response.announceLength = contains(r.target, "announced");
        return response;
    });
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    store->create("Result", Model::kTypeString);
    cValueRecorder recorder(store, "Result");
    const std::string limitText = "the response body is larger than the limit of 16777216 bytes";

    // Each answer's peak from what is resident just before it: what the allocator keeps of an earlier answer (in
    // the arena of the thread that took it) is no part of the next, and three such remainders together came within
    // a few megabytes of the bound on a busy machine.
    bool peakMeasured = true;
    long long grown = 0;
    const auto measured = [&](const std::function<void()>& answer) {
        const bool reset = ProcessFigures::resetResidentPeak();
        const long long residentBefore = ProcessFigures::residentBytes();
        answer();
        peakMeasured = peakMeasured && reset;
        grown = std::max(grown, ProcessFigures::residentPeakBytes() - residentBefore);
    };
    for (const char* path : {"/streamed", "/announced"})
    {
        SCOPED_TRACE(path);
        setUrl(*window, server.url() + path);
        measured([&] { lua(*window, R"(status, body = cpp:proc("httpRequest", url, "GET", {}))"); });
        EXPECT_EQ(0, lua(*window, "return status").asNumber());
        const std::string body = lua(*window, "return body").asString();
        EXPECT_TRUE(contains(body, limitText)) << body;
    }
    setUrl(*window, server.url() + "/streamed");
    std::vector<std::string> outcome;
    measured([&] {
        lua(*window, R"(cpp:proc("httpRequestAsync", "Result", url, "GET", {}, "", false, 1))");
        outcome = idleUntil(*window, recorder, 1);
    });
    ASSERT_EQ(1u, outcome.size());
    EXPECT_EQ(0u, outcome[0].rfind("0,ConnectionFailed: ", 0)) << outcome[0];
    EXPECT_TRUE(contains(outcome[0], limitText)) << outcome[0];
    if (peakMeasured)
    {
        std::printf("[ figure ] resident peak over a 100 MB answer: %lld MB at most\n", grown / 1000000);
        // The limit's 16 MiB, the string's growth to it, the transfer's buffers and the allocator's slack.
        EXPECT_LT(grown, kHundredMB * 6 / 10);
    }

    setUrl(*window, server.url() + "/small");
    lua(*window, R"(status, body = cpp:proc("httpRequest", url, "GET", {}))");
    EXPECT_EQ(200, lua(*window, "return status").asNumber());
    EXPECT_EQ(1000000u, lua(*window, "return body").asString().size());
}

// 0 tries writes "0," without a request; a missing result object raises at the call and starts nothing; httpGet
// only shows "deprecated".
TEST_F(LuaGGUIWindowHttpProcsTest, ConcurrentAsyncEdgesAndTheRetiredName)
{
    cHttpTestServer& server = serve([](const cTestHttpRequest&, int) { return reply(200, "ok"); });
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    store->create("Result", Model::kTypeString);
    cValueRecorder recorder(store, "Result");
    setUrl(*window, server.url() + "/x");

    lua(*window, R"(cpp:proc("httpRequestAsync", "Result", url, "GET", {}, "", false, 0))");
    EXPECT_EQ((std::vector<std::string>{"0,"}), recorder.waitFor(1, 10s));

    const std::string missing =
        scriptError(*window, R"(cpp:proc("httpRequestAsync", "Nope", url, "GET", {}, "", false, 2))");
    EXPECT_TRUE(contains(missing, "httpRequestAsync: no store object named Nope")) << missing;
    EXPECT_TRUE(contains(scriptError(*window, R"(cpp:proc("httpRequestAsync", "Result", url, "GET", {}, "", false))"),
                         "httpRequestAsync: missing argument 7"));
    EXPECT_TRUE(contains(scriptError(*window, R"(cpp:proc("httpRequest", url, "GET"))"),
                         "httpRequest: missing argument 3"));

    // Verbose traces show the address masked and never the token.
    setTraceFlag(true);
    setUrl(*window, server.url() + "/x?key=querysecret");
    lua(*window, R"(
        cpp:proc("httpRequest", url, "GET", {}, "tokensecret")
        cpp:proc("httpRequestAsync", "Result", url, "GET", {}, "tokensecret", false, 1)
    )");
    EXPECT_EQ((std::vector<std::string>{"0,", "200,ok"}), recorder.waitFor(2, 10s));
    setTraceFlag(false);
    EXPECT_TRUE(capture.anyContains("/x?key=***"));
    EXPECT_FALSE(capture.anyContains("querysecret"));
    EXPECT_FALSE(capture.anyContains("tokensecret"));
    const int connectionsBeforeHttpGet = server.connections();

    lua(*window, R"(nothing = { cpp:proc("httpGet", url, "anything") })");
    EXPECT_EQ(0, lua(*window, "return #nothing").asNumber());
    const std::vector<std::string> shown = alertTexts();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ("deprecated", shown.back());
    EXPECT_EQ(1, std::count(shown.begin(), shown.end(), "deprecated"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(connectionsBeforeHttpGet, server.connections());
}

} // namespace
