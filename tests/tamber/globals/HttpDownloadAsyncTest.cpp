/*
 * Tests HTTPS requests against a local TLS server, both blocking ones through doHttpRequest and
 * background ones through cHttpDownloadAsync. The fixture puts a test CA into the app domain as
 * the trust bundle, and the server presents a certificate signed by that CA. A background job
 * writes its outcome into a string object of a model store as status, comma, then body or reason,
 * and the tests read it back after the job has finished or been destroyed. They compare that text
 * with what the server recorded, so a wrong retry shows up as a wrong request count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../../utilities/HttpTestServer.h"
#include "TamberGlobalsFixture.h"
#include "platform/model/ModelSets.h"
#include "tamber/globals/CollectorSettings.h"
#include "tamber/globals/HttpDownloadAsync.h"
#include "utilities/Trace.h"

namespace
{

// The function-local static makes the CA once per process. The bundle written in SetUp and the
// server certificate must come from the same CA; a new one per call would break verification.
const cTestPem& testAuthority()
{
    static const cTestPem authority = cTestCertificates::makeAuthority("Tamber Test CA");
    return authority;
}

const cTestPem& testServerCertificate()
{
    static const cTestPem server = cTestCertificates::makeServer(testAuthority(), "DNS:localhost,IP:127.0.0.1");
    return server;
}

cTestHttpResponse reply(int status, const std::string& body)
{
    cTestHttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// Sets the mode alone. The tests use it for a connection closed without an answer and for one held
// open.
cTestHttpResponse silence(cTestHttpResponse::Mode mode)
{
    cTestHttpResponse response;
    response.mode = mode;
    return response;
}

class HttpDownloadAsyncTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // The services find the CA bundle by its bare name, wherever the app domain keeps it.
        write("app", "certs/cacert.pem", testAuthority().certificate);
        services = getTamberGlobals(); // kept alive as an instance would
    }
    void TearDown() override
    {
        // Released before the base TearDown, in the reverse order of SetUp, where the base is set
        // up first.
        services = nullptr;
        TamberGlobalsFixture::TearDown();
    }

    // Starts a TLS server whose handler decides the reply to a request. The caller owns it, so it
    // stops being available when the test's local variable goes.
    std::unique_ptr<cHttpTestServer> serve(cHttpTestServer::tHandler handler)
    {
        cTestHttpServerOptions options;
        options.tls = testServerCertificate();
        return std::make_unique<cHttpTestServer>(options, std::move(handler));
    }

    /** A store with the string object "result", and the services alive while it runs. */
    Model::pStore makeStore()
    {
        Model::pStore store = Model::createStore(64);
        store->create("result", 1);
        return store;
    }
    static std::string outcome(const Model::pStore& store)
    {
        std::string text;
        store->getString(Model::getIdOrThrow(store, "result"), text);
        return text.c_str(); // the store keeps the terminating zero
    }
    /** Runs a download to its end and returns the outcome text. */
    std::string download(const Model::pStore& store, const std::string& url, int32_t attempts,
                         const char* resultName = "result")
    {
        cHttpRequest request;
        request.url = url;
        auto job = std::make_shared<cHttpDownloadAsync>(store, resultName, request, attempts);
        job->start();
        EXPECT_TRUE(job->waitForFinish(60000));
        // Reads the object "result" whatever resultName says. A job given another name therefore
        // returns the untouched text of "result", not its own outcome.
        return outcome(store);
    }

    pTamberGlobals services = nullptr;
};

} // namespace

TEST_F(HttpDownloadAsyncTest, DoHttpRequestVerifiesWithTheAppDomainBundle)
{
    auto server = serve([](const cTestHttpRequest&, int) { return reply(200, "hello"); });
    std::string body;
    cHttpRequest request;
    request.url = server->url() + "/a";
    EXPECT_EQ(200, doHttpRequest(body, request, 10));
    EXPECT_EQ("hello", body);

    // Another bundle in the app domain: the same server is no longer trusted.
    write("app", "certs/cacert.pem", cTestCertificates::makeAuthority("Other CA").certificate);
    // The assignment empties the body left from the first call and then passes the same string by
    // reference. On failure the status is 0 and the body carries the reason, so finding the prefix
    // at position 0 means the text starts with it.
    EXPECT_EQ(0, doHttpRequest(body = "", request, 10));
    EXPECT_EQ(0u, body.find("ConnectionFailed: "));
}

TEST_F(HttpDownloadAsyncTest, DoHttpRequestEndsAtTheOverallLimitWhileBytesStillCome)
{
    // Two bytes every 100 ms never trip the stall limit; only the overall limit ends the request.
    auto server = serve([](const cTestHttpRequest&, int) {
        // At two bytes per 100 ms, 2000 bytes take 1000 steps, or 100 s. A finish within the 15 s
        // checked below thus means the request was cut off, not completed.
        cTestHttpResponse response = reply(200, std::string(2000, 'x'));
        response.mode = cTestHttpResponse::kTrickle;
        return response;
    });
    cHttpRequest request;
    request.url = server->url() + "/slow";
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, doHttpRequest(body, request, 300, nullptr, 1000));
    EXPECT_EQ(0u, body.find("ConnectionFailed: ")) << body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)); // not the 100 s of the body
}

TEST_F(HttpDownloadAsyncTest, VerboseTranscriptLandsBesideTheLogWithoutTheToken)
{
    // The log path must be set before the request, since the transcript's path is derived from it
    // and the file is looked for there afterwards.
    setLogPath(f / "logs/2026-01-01 - 10-00-00 Plugin Log.txt");
    std::filesystem::create_directories(f / "logs");
    setTraceFlag(true);
    auto server = serve([](const cTestHttpRequest&, int) { return reply(200, "{}"); });
    cHttpRequest request;
    request.url = server->url() + "/t";
    request.bearerToken = "tok";
    request.acceptJson = true;
    std::string body;
    EXPECT_EQ(200, doHttpRequest(body, request, 10));
    // Switched off before the ASSERT lines, which leave the test on failure and would otherwise
    // let the flag leak into later tests.
    setTraceFlag(false);

    const auto seen = server->requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].hasHeaderLine("Authorization: Bearer tok"));
    EXPECT_TRUE(seen[0].hasHeaderLine("Accept: application/json"));
    const std::string transcript = getSuffixedLogPath("Curl");
    EXPECT_NE(std::string::npos, transcript.find(" Curl Log.txt"));
    std::ifstream in(transcript, std::ios::binary);
    ASSERT_TRUE(in.good()) << transcript;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Proves that the request was really recorded. Without this, an empty transcript would also
    // pass the check for the missing token.
    EXPECT_NE(std::string::npos, text.find("> GET /t"));
    EXPECT_EQ(std::string::npos, text.find("tok"));
}

TEST_F(HttpDownloadAsyncTest, CollectorSettingsFromTheAppDomainReachOnlyTheirHost)
{
    write("app", kCollectorSettingsFile, R"({"host": "localhost", "user": "qj", "password": "pw7k2m9x4c1v8b3n6z"})");
    auto server = serve([](const cTestHttpRequest&, int) { return reply(200, "ok"); });
    std::string body;
    cHttpRequest request;
    request.url = server->url("localhost") + "/eventlogger";
    EXPECT_EQ(200, doHttpRequest(body, request, 10));
    // Same server, port and path as before; just the host text differs from the "localhost" in the
    // settings, and that alone must keep the credentials back.
    request.url = server->url("127.0.0.1") + "/eventlogger";
    EXPECT_EQ(200, doHttpRequest(body, request, 10));
    const auto seen = server->requests();
    ASSERT_EQ(2u, seen.size());
    // HTTP Basic sends the base64 form of user, colon, password, so a change to either value in
    // the settings above needs a new text here.
    EXPECT_EQ("Basic cWo6cHc3azJtOXg0YzF2OGIzbjZ6", seen[0].header("Authorization"));
    EXPECT_EQ("", seen[1].header("Authorization"));
    EXPECT_FALSE(capture.anyContains("pw7k2m9x4c1v8b3n6z"));
}

TEST(CollectorSettingsTest, OnlyACompleteFlatObjectConfiguresCredentials)
{
    // Each refused case breaks one thing: a missing field, a number as password, an unclosed
    // object, an array, nesting, excessive length, empty text. The nested and the long case hold
    // all three fields as strings and are still refused.
    const struct Case
    {
        std::string text;
        bool configured;
    } cases[] = {
        {R"({"host":"h.example","user":"ab","password":"p"})", true},
        {R"({"host":"h.example","user":"ab"})", false},
        {R"({"host":"h.example","user":"ab","password":7})", false},
        {R"({"host":"h.example","user":"ab","password":"p")", false},
        {R"(["h","ab","p"])", false},
        {R"({"host":"h.example","user":"ab","password":"p","x":{"y":{"z":1}}})", false},
        {R"({"host":"h.example","user":"ab","password":")" + std::string(5000, 'p') + "\"}", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        const cCollectorCredentials credentials = parseCollectorSettings(c.text);
        // Cut to 80 characters so that a failure of the 5000-letter case stays readable.
        EXPECT_EQ(c.configured, credentials.isSet()) << c.text.substr(0, 80);
        if (c.configured)
        {
            EXPECT_EQ("h.example", credentials.host);
            EXPECT_EQ("ab", credentials.user);
            EXPECT_EQ("p", credentials.password);
        }
    }
}

TEST_F(HttpDownloadAsyncTest, ConcurrentAnyAnswerEndsTheAttempts)
{
    auto server = serve([](const cTestHttpRequest&, int) { return reply(500, "broken"); });
    Model::pStore store = makeStore();
    // A status of 500 is still an answer, so with three attempts allowed the server sees one
    // request and the outcome is "500,broken".
    EXPECT_EQ("500,broken", download(store, server->url() + "/x", 3));
    EXPECT_EQ(1u, server->requests().size());
}

TEST_F(HttpDownloadAsyncTest, ConcurrentNoAnswerIsRetriedUpToTheAttempts)
{
    auto server = serve([](const cTestHttpRequest&, int) { return silence(cTestHttpResponse::kCloseSilently); });
    Model::pStore store = makeStore();
    EXPECT_EQ(0u, download(store, server->url() + "/x", 3).find("0,ConnectionFailed: "));
    EXPECT_EQ(3u, server->requests().size());
}

// A server that gives no answer sees each retry after a pause that grows, not a burst of tries in a row; a job
// destroyed while it pauses ends at once and tries nothing more.
TEST_F(HttpDownloadAsyncTest, ConcurrentNoAnswerIsRetriedAfterAGrowingPauseThatAStopEnds)
{
    // The handler runs while the test thread waits in download, hence the lock. Mutex and list are
    // declared before the server so that they outlive it and the handler that refers to them.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    auto server = serve(
        [&](const cTestHttpRequest&, int)
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
            return silence(cTestHttpResponse::kCloseSilently);
        });
    Model::pStore store = makeStore();
    EXPECT_EQ(0u, download(store, server->url() + "/x", 3).find("0,ConnectionFailed: "));
    {
        // The lock is held for this block alone. Kept longer, it would block the handler when the
        // next job's request arrives.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(3u, arrivals.size());
        // Lower bounds only, since a busy machine can lengthen a pause but not shorten it: at
        // least 250 ms before the second try and 500 ms before the third.
        EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(250));
        EXPECT_GE(arrivals[2] - arrivals[1], std::chrono::milliseconds(500));
    }

    // A script asking for a thousand tries: destroyed during its first pause, it has sent one request.
    cHttpRequest request;
    request.url = server->url() + "/many";
    auto job = std::make_shared<cHttpDownloadAsync>(store, "result", request, 1000);
    job->start();
    // The server's count runs on across jobs: three requests from the download above plus the
    // first of this job make four.
    ASSERT_TRUE(server->waitForRequests(4, 30000));
    const auto start = std::chrono::steady_clock::now();
    job.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the pause held the stop";
    // Four requests are expected; the fifth allows for a retry that slips in before the job is
    // destroyed.
    EXPECT_LE(server->requests().size(), 5u) << "tries in a row";
}

TEST_F(HttpDownloadAsyncTest, ConcurrentFailureThenSuccessWritesOnlyTheAnswer)
{
    // The request with index 0 gets no answer and the next one gets 200, so two of the three
    // attempts are used and the failure leaves no trace in the outcome.
    auto server = serve([](const cTestHttpRequest&, int index)
                        { return index == 0 ? silence(cTestHttpResponse::kCloseSilently) : reply(200, "second"); });
    Model::pStore store = makeStore();
    EXPECT_EQ("200,second", download(store, server->url() + "/x", 3));
    EXPECT_EQ(2u, server->requests().size());
}

TEST_F(HttpDownloadAsyncTest, ConcurrentNoAttemptsSendsNothing)
{
    auto server = serve([](const cTestHttpRequest&, int) { return reply(200, "never"); });
    Model::pStore store = makeStore();
    for (int32_t attempts : {0, -2})
        EXPECT_EQ("0,", download(store, server->url() + "/x", attempts));
    // Counts connections rather than requests, so even a handshake without a request would fail
    // the test.
    EXPECT_EQ(0, server->connections());
}

TEST_F(HttpDownloadAsyncTest, ConcurrentMissingResultObjectIsTracedNotFatal)
{
    auto server = serve([](const cTestHttpRequest&, int) { return reply(200, "lost"); });
    Model::pStore store = makeStore();
    // The returned text is ignored because it comes from "result". The check inside download still
    // requires the job to finish although it has nowhere to write.
    download(store, server->url() + "/x", 1, "noSuchResult");
    EXPECT_TRUE(capture.anyContains("No such model param: noSuchResult"));

}

// A request refused before sending still ends in an outcome, so a script waiting on the result never waits forever:
// "0," and the reason, without a retry.
TEST_F(HttpDownloadAsyncTest, ConcurrentARefusedRequestWritesZeroAndItsReason)
{
    auto server = serve([](const cTestHttpRequest&, int) { return reply(200, "never"); });
    struct cCase
    {
        const char* name;
        int32_t kind;
        std::vector<std::pair<std::string, std::string>> parameters;
        std::string token;
        // The expected start of the outcome, including the "0," status; the rest of the message is
        // left open.
        std::string reason;
    };
    const cCase cases[] = {
        {"bad JSON value", cHttpRequest::kJsonPut, {{"body", "{oops"}}, "", "0,JSON request: the value of field \"body\""},
        {"token with CR LF", cHttpRequest::kGet, {}, "abc\r\nX-Injected: 1", "0,HTTP request: the bearer token holds"},
        {"token with LF", cHttpRequest::kGet, {}, "abc\nX-Injected: 1", "0,HTTP request: the bearer token holds"},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new store per case, so an outcome left by the previous case cannot satisfy this one.
        Model::pStore store = makeStore();
        cHttpRequest request;
        request.url = server->url() + "/refused";
        request.kind = c.kind;
        request.parameters = c.parameters;
        request.bearerToken = c.token;
        auto job = std::make_shared<cHttpDownloadAsync>(store, "result", request, 3);
        job->start();
        EXPECT_TRUE(job->waitForFinish(60000));
        EXPECT_EQ(0u, outcome(store).find(c.reason)) << outcome(store);
    }
    EXPECT_EQ(0, server->connections());
}

TEST_F(HttpDownloadAsyncTest, ConcurrentDestroyingStopsAHeldRequestAtOnce)
{
    auto server = serve([](const cTestHttpRequest&, int) { return silence(cTestHttpResponse::kHoldOpen); });
    Model::pStore store = makeStore();
    cHttpRequest request;
    request.url = server->url() + "/held";
    auto job = std::make_shared<cHttpDownloadAsync>(store, "result", request, 3);
    job->start();
    // Waits until the request has reached the server. Destroying the job earlier could stop it
    // before it sent anything, and the test would not cover a transfer in progress.
    ASSERT_TRUE(server->waitForRequests(1, 30000));
    const auto start = std::chrono::steady_clock::now();
    job.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Still one request although three attempts were allowed: a stop is not treated as a missing
    // answer to be retried.
    EXPECT_EQ(1u, server->requests().size());
    EXPECT_EQ("", outcome(store)); // a stopped request writes no outcome
}
