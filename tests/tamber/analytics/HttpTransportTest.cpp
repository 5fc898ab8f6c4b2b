/*
 * Sends requests with http_post and http_get to local test servers and checks which answers count
 * as success, what goes over the wire, how pooled curl handles are reused and how failures are
 * reported. A test starts a server whose handler answers on the server's thread, sends through the
 * fixture's options, then compares the returned result with the requests the server recorded. The
 * options carry the path of a CA bundle in a temporary folder, against which the servers'
 * certificates are checked. The handle pool is one shared instance, so the fixture empties it
 * before and after each test; the handle counts rely on that clean start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../utilities/TraceCapture.h"
#include "AnalyticsTestServer.h"
#include "CurlHandlePoolTestAccess.h"
#include "tamber/analytics/HttpTransport.h"
#include "utilities/CurlGlobal.h"

namespace
{

/** A URL of server's authority (as host) with path. */
CrackedUrl urlOf(const cHttpTestServer& server, const std::string& path, const std::string& host = "127.0.0.1")
{
    const std::string full = server.url(host);
    const size_t authority = full.find("://") + 3;
    return CrackedUrl(full.substr(0, authority - 3), full.substr(authority), path);
}

class HttpTransportTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        // The base class is set up first here and torn down last below, so the trace capture spans
        // the emptying of the pool at both ends.
        TraceFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test counts handles on
        // a pool that could not be emptied.
        ASSERT_TRUE(cCurlHandlePool::instance().emptyIfIdle());
        options.caBundlePath = writeTestBundle(temp);
    }
    void TearDown() override
    {
        EXPECT_TRUE(cCurlHandlePool::instance().emptyIfIdle());
        TraceFixture::TearDown();
    }

    // Holds the bundle file that options.caBundlePath names, so it has to live as long as the test
    // sends requests.
    cTempFolder temp;
    cHttpTransportOptions options;
};

/** Holds every request the server reads until opened. */
struct cGate
{
    // Guards open, which the server's thread reads in wait() and the test's thread sets in
    // release().
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate lets a wait that begins after release() return at once. The 10 s cap keeps
        // a failed test from blocking the server's thread for good; when it runs out, the request
        // is simply answered.
        changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that a waiter cannot check open, miss the notification and then
        // sleep. Nothing sets it back to false: a gate opens once.
        open = true;
        changed.notify_all();
    }
};

} // namespace

TEST_F(HttpTransportTest, OnlyAnExactOkIsAccepted)
{
    // Only status 200 with exactly "ok" succeeds. A 200 with another body, even one differing in
    // case or by a line end, is reported as response 0, while a 500 keeps its own code although
    // its body is "ok".
    const struct Case
    {
        int status;
        std::string body;
        int internalError;
        int response;
        bool success;
    } cases[] = {
        {200, "ok", 0, 200, true}, {200, "OK", 0, 0, false},  {200, "ok\n", 0, 0, false},
        {200, "", 0, 0, false},    {500, "ok", 0, 500, false}, {200, " ok", 0, 0, false},
    };
    for (const Case& c : cases)
    {
        // Each case gets a fresh server. Its handler refers to c, which is valid because the
        // server is destroyed at the end of the same pass.
        auto server = serveCollector([&](const cTestHttpRequest&, int) { return collectorAnswer(c.status, c.body); });
        const HttpRequestResult result = http_post(urlOf(*server, "/tp2"), "{}", {4, 7}, false, options);
        EXPECT_EQ(c.internalError, result.getInternalError()) << c.status << " " << c.body;
        EXPECT_EQ(c.response, result.getResponseCode()) << c.status << " " << c.body;
        EXPECT_EQ(c.success, result.isSuccess()) << c.status << " " << c.body;
        // The row ids come back unchanged whether the request succeeded or not, so the caller can
        // tell which events a result belongs to.
        EXPECT_EQ((std::list<int>{4, 7}), result.getRowIds());
    }
}

TEST_F(HttpTransportTest, PostSendsItsBodyWholeAndAGetAfterItCarriesNoneOfIt)
{
    auto server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); });
    // A body with a NUL byte inside: its length is passed, not found by the first zero.
    const std::string body = std::string("{\"a\":\"x\"}") + '\0' + "tail \xc3\xa9";
    EXPECT_TRUE(http_post(urlOf(*server, "/com.x/tp2"), body, {}, false, options).isSuccess());
    EXPECT_TRUE(http_get(urlOf(*server, "/i"), "", {}, false, options).isSuccess());
    EXPECT_TRUE(http_get(urlOf(*server, "/i"), "e=ue&p=pc", {}, false, options).isSuccess());
    EXPECT_EQ(1u, cCurlHandlePoolTestAccess::idle().size()); // one handle served all three

    const auto seen = server->requests();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ("/com.x/tp2", seen[0].target);
    EXPECT_TRUE(seen[0].hasHeaderLine("Content-Type: application/json"));
    // Compares the full length, so a body cut at the NUL byte would lack "tail" and the two bytes
    // after it.
    EXPECT_EQ(body, seen[0].body);
    EXPECT_EQ(kTrackerUserAgent, seen[0].header("User-Agent"));
    // Both GETs ran on the handle that had just posted, so a body or content type left set on it
    // would show up here.
    for (size_t i = 1; i < 3; ++i)
    {
        EXPECT_EQ("GET", seen[i].method);
        EXPECT_EQ("", seen[i].header("Content-Type"));
        EXPECT_EQ("", seen[i].body);
        EXPECT_EQ(kTrackerUserAgent, seen[i].header("User-Agent"));
    }
    // The question mark is sent even when the query is empty.
    EXPECT_EQ("/i?", seen[1].target);
    EXPECT_EQ("/i?e=ue&p=pc", seen[2].target);
}

TEST_F(HttpTransportTest, ConcurrentRequestsTakeTwoHandlesAndTheLastReturnedIsUsedFirst)
{
    // Declared before the server, as are the mutex and the deque, because the handler refers to
    // them: locals are destroyed in reverse order, so they outlast the server.
    cGate gate;
    std::mutex thirdMutex; // the server's thread writes it, the test reads it
    std::deque<CURL*> poolDuringThird;
    auto server = serveCollector(
        [&](const cTestHttpRequest& request, int)
        {
            if (request.target == "/third")
            {
                // The handler runs while the client still waits for its answer, so the handle of
                // this request is out of the pool and the copy shows only what was left behind.
                std::lock_guard<std::mutex> lock(thirdMutex);
                poolDuringThird = cCurlHandlePoolTestAccess::idle();
            }
            else if (request.target == "/slow")
                gate.wait();
            return collectorAnswer(200, "ok");
        });
    bool fastSent = false;
    // A plain bool is enough: the thread writes it and the test reads it only after join().
    bool slowSent = false;
    std::thread slow([&] { slowSent = http_post(urlOf(*server, "/slow"), "{}", {}, false, options).isSuccess(); });
    // Makes sure that the slow request is under way, and its handle therefore taken, before the
    // fast one asks the pool for a handle.
    ASSERT_TRUE(server->waitForRequests(1, 10000));
    // With the first request in flight, the pool is empty and the second makes a handle of its own.
    fastSent = http_post(urlOf(*server, "/fast"), "{}", {}, false, options).isSuccess();
    // Copied before the gate opens, while the slow request still holds its handle, so the single
    // entry must be the fast request's handle.
    const std::deque<CURL*> afterFast = cCurlHandlePoolTestAccess::idle();
    gate.release();
    slow.join();
    EXPECT_TRUE(fastSent);
    EXPECT_TRUE(slowSent);
    ASSERT_EQ(1u, afterFast.size());
    const std::deque<CURL*> both = cCurlHandlePoolTestAccess::idle();
    ASSERT_EQ(2u, both.size());
    // Returned handles are added at the back: the fast one came first and stays in front, the slow
    // one is behind it.
    EXPECT_EQ(afterFast.front(), both.front());
    EXPECT_NE(both.front(), both.back());

    // The slow request's handle came back last: the next request takes it and leaves the other waiting.
    EXPECT_TRUE(http_post(urlOf(*server, "/third"), "{}", {}, false, options).isSuccess());
    {
        std::lock_guard<std::mutex> lock(thirdMutex);
        // Only the front handle was idle during the third request, so that request had taken the
        // one at the back.
        EXPECT_EQ(std::deque<CURL*>{both.front()}, poolDuringThird);
    }
    // The third request put its handle back where it took it from, so the order is the same as
    // before.
    EXPECT_EQ(both, cCurlHandlePoolTestAccess::idle());
}

TEST_F(HttpTransportTest, FailedRequestsReportTheTransferErrorAndAnOversizeOneCountsAsSent)
{
    const CrackedUrl refusing("https", "127.0.0.1:" + std::to_string(findRefusingPort()), "/tp2");
    setTraceFlag(true);
    const HttpRequestResult plain = http_post(refusing, "{}", {1}, false, options);
    EXPECT_EQ(CURLE_COULDNT_CONNECT, plain.getInternalError());
    // -1 means that no HTTP answer arrived at all, unlike the 0 given for a 200 with the wrong
    // body.
    EXPECT_EQ(-1, plain.getResponseCode());
    EXPECT_FALSE(plain.isSuccess());
    EXPECT_TRUE(capture.anyContains("Failed to report usage data"));
    setTraceFlag(false);

    // Without this, the failure text captured from the first request would break the check below
    // that it is absent.
    capture.clear();
    // The port still refuses connections, so the success cannot come from a collector. The true
    // argument marks the request as oversize, and that makes its result a 200 for row 2.
    const HttpRequestResult oversize = http_post(refusing, std::string(60000, 'x'), {2}, true, options);
    EXPECT_TRUE(oversize.isOversize());
    EXPECT_TRUE(oversize.isSuccess());
    EXPECT_EQ(200, oversize.getResponseCode());
    EXPECT_EQ(std::list<int>{2}, oversize.getRowIds());
    // Dropping an event is logged even without verbose tracing.
    EXPECT_TRUE(capture.anyContains("too large"));
    EXPECT_FALSE(capture.anyContains("Failed to report usage data"));

    // The collector's answer goes to the log in verbose mode only.
    auto server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "busy"); });
    capture.clear();
    setTraceFlag(true);
    EXPECT_EQ(0, http_post(urlOf(*server, "/tp2"), "{}", {}, false, options).getResponseCode());
    // The text has to match the log's own spelling, letter for letter.
    EXPECT_TRUE(capture.anyContains("Reponse string was: busy"));
    setTraceFlag(false);
}

TEST_F(HttpTransportTest, UntrustedOldOrPlainCollectorsAreRefused)
{
    const cAnalyticsTestPki& pki = cAnalyticsTestPki::get();
    // Presents a certificate from a CA other than the one the client is given, so verification has
    // to fail.
    auto foreign = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); }, pki.foreign);
    auto oldTls = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); }, pki.server,
                                 true);
    cHttpTestServer plain(cTestHttpServerOptions{}, [](const cTestHttpRequest&, int)
                          { return collectorAnswer(200, "ok"); });
    // The first two are refused in the TLS handshake, each with its own curl error; the third is
    // refused for its scheme, before anything is connected.
    const struct Case
    {
        const char* name;
        CrackedUrl url;
        CURLcode expected;
    } cases[] = {
        {"certificate of another CA", urlOf(*foreign, "/tp2"), CURLE_PEER_FAILED_VERIFICATION},
        {"TLS 1.1 only", urlOf(*oldTls, "/tp2"), CURLE_SSL_CONNECT_ERROR},
        {"http collector", urlOf(plain, "/tp2"), CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const Case& c : cases)
    {
        const HttpRequestResult result = http_post(c.url, "{}", {}, false, options);
        EXPECT_EQ(c.expected, result.getInternalError()) << c.name;
        EXPECT_FALSE(result.isSuccess()) << c.name;
    }
    // The handshake failed before a request could be sent, so no event data reached either server.
    // The plain server saw not even a connection.
    EXPECT_TRUE(foreign->requests().empty());
    EXPECT_TRUE(oldTls->requests().empty());
    EXPECT_EQ(0, plain.connections());
}

TEST_F(HttpTransportTest, RedirectsAreNotFollowed)
{
    // Created first because the redirecting handler asks it for its URL.
    cHttpTestServer plain(cTestHttpServerOptions{}, [](const cTestHttpRequest&, int)
                          { return collectorAnswer(200, "ok"); });
    auto redirecting = serveCollector(
        [&](const cTestHttpRequest&, int)
        {
            cTestHttpResponse moved = collectorAnswer(302, "");
            moved.headers.push_back("Location: " + plain.url() + "/tp2");
            return moved;
        });
    EXPECT_FALSE(http_post(urlOf(*redirecting, "/tp2"), "{}", {}, false, options).isSuccess());
    // The target named in the Location header was never contacted, so the events were not passed
    // on to it.
    EXPECT_EQ(0, plain.connections());
}

TEST_F(HttpTransportTest, AHeldRequestEndsAtTheTotalTimeOut)
{
    auto server = serveHoldingCollector();
    // Long enough for the TLS handshake on a loaded machine, so that the time-out meets the held request
    // and not the handshake (300 ms was cut in the handshake once, the request never sent).
    options.totalTimeoutMs = 1500;
    const auto start = std::chrono::steady_clock::now();
    const HttpRequestResult result = http_post(urlOf(*server, "/tp2"), "{}", {}, false, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, result.getInternalError());
    // The lower bound leaves 50 ms of tolerance under the 1500 ms limit. The upper one shows that
    // this limit, and not some much longer one, ended the request.
    EXPECT_GE(took, std::chrono::milliseconds(1450));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The request was sent; the server's thread may read it a moment after the client gave up.
    EXPECT_TRUE(server->waitForRequests(1, 2000));
    // Still a single request: one that timed out is not sent again by the transport.
    EXPECT_EQ(1u, server->requests().size());
}

TEST_F(HttpTransportTest, CredentialsReachTheConfiguredHostOnly)
{
    auto server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); });
    // The first value is the host the credentials belong to. It differs from the URL's "localhost"
    // in case and has no port, and the first request must match it all the same.
    options.credentials = {"LocalHost", "qjzu5w", "pw0y9l1x5r5x7s8i0c"};
    // The same pooled handle serves all three: the second must not keep the first one's credentials.
    EXPECT_TRUE(http_post(urlOf(*server, "/tp2", "localhost"), "{}", {}, false, options).isSuccess());
    EXPECT_TRUE(http_post(urlOf(*server, "/tp2", "127.0.0.1"), "{}", {}, false, options).isSuccess());
    // A copy keeps the CA bundle path, so the third request differs from the first only in having
    // no credentials.
    cHttpTransportOptions without = options;
    without.credentials = {};
    EXPECT_TRUE(http_post(urlOf(*server, "/tp2", "localhost"), "{}", {}, false, without).isSuccess());

    const auto seen = server->requests();
    ASSERT_EQ(3u, seen.size());
    // "qjzu5w:pw0y9l1x5r5x7s8i0c" in base64
    EXPECT_EQ("Basic cWp6dTV3OnB3N2sybTl4NGMxdjhiM242eg==", seen[0].header("Authorization"));
    // This request reached the same server, but under another name: the host is compared as
    // written, not by the address it stands for.
    EXPECT_EQ("", seen[1].header("Authorization"));
    EXPECT_EQ("", seen[2].header("Authorization"));
}

TEST_F(HttpTransportTest, PooledHandlesOutliveTheServicesCleaningLibcurlUp)
{
    auto server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); });
    // The services object's life: libcurl set up with it and cleaned up when it goes.
    curlGlobalInit();
    EXPECT_TRUE(http_post(urlOf(*server, "/one"), "{}", {}, false, options).isSuccess());
    // The pool still holds the handle from the first request at this point, and the next request
    // has to work with the pool as it is.
    curlGlobalCleanup();
    curlGlobalInit();
    EXPECT_TRUE(http_post(urlOf(*server, "/two"), "{}", {}, false, options).isSuccess());
    curlGlobalCleanup();
    // Sent after the last cleanup with no new curlGlobalInit() from the test, so the transport
    // cannot depend on the caller's pair of calls.
    EXPECT_TRUE(http_post(urlOf(*server, "/three"), "{}", {}, false, options).isSuccess());
    EXPECT_EQ(1u, cCurlHandlePoolTestAccess::idle().size());
    EXPECT_EQ(3u, server->requests().size());
}
