/*
 * Runs the HTTP client that createHttpClient returns against servers on the local machine and
 * checks both ends of the exchange. The fixture first resets tracing, starts curl and writes a
 * test CA file, without which the clients accept none of the https servers. A test then starts a
 * server with a handler, sends requests, mostly through request(), and compares the returned
 * status and body with what the server recorded. Tests about logging also search the captured
 * trace lines and the transcript file for values that must not appear there. A status of 0 marks a
 * failed transfer, whose reason follows "ConnectionFailed: " in the body.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "HttpTestServer.h"
#include "TempFolder.h"
#include "TraceCapture.h"
#include "utilities/CurlGlobal.h"
#include "utilities/TamberHTTP.h"
#include "utilities/Trace.h"

namespace
{

// Returns an empty string for a file that cannot be opened as well as for an empty one, so a
// caller cannot tell the two apart. Binary mode keeps CR LF pairs as they were written.
std::string httpReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void httpWriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the function returns. A failed open goes unnoticed here.
    std::ofstream(path, std::ios::binary) << text;
}

// Sets status, body and headers and leaves the other fields at their defaults; handlers that need
// another mode set it on the returned object. Each header is a whole "Name: value" line.
cTestHttpResponse answer(int status, const std::string& body, std::vector<std::string> headers = {})
{
    cTestHttpResponse response;
    response.status = status;
    response.body = body;
    response.headers = std::move(headers);
    return response;
}

/** Certificates shared by every case: making keys takes a moment. */
struct cTestPki
{
    // Members are initialised in the order they are declared, so both authorities must stay above
    // the certificates they sign.
    cTestPem authority = cTestCertificates::makeAuthority("Tamber Test CA");
    cTestPem otherAuthority = cTestCertificates::makeAuthority("Another Test CA");
    cTestPem server = cTestCertificates::makeServer(authority, "DNS:localhost,IP:127.0.0.1");
    // Signed by the authority the clients trust but issued for another host, so only the name
    // check can refuse it.
    cTestPem wrongName = cTestCertificates::makeServer(authority, "DNS:other.invalid");
    // The reverse of wrongName: the names fit, but the signer is not in the CA file that SetUp
    // writes.
    cTestPem foreign = cTestCertificates::makeServer(otherAuthority, "DNS:localhost,IP:127.0.0.1");
};

// The keys are made on the first call and kept until the program ends, so tests that follow reuse
// them. Callers may hold the reference for as long as they like.
const cTestPki& pki()
{
    static const cTestPki shared;
    return shared;
}

class TamberHTTPTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        // The base class goes first so that the trace is reset and the capture installed before
        // curl starts. The CA file must exist before a test creates a client with caPath.
        TraceFixture::SetUp();
        curlGlobalInit();
        caPath = temp / "cacert.pem";
        httpWriteFile(caPath, pki().authority.certificate);
    }
    // Undoes SetUp in reverse order. The test body has returned by now, so clients and servers
    // that were its local variables are gone before curl is shut down.
    void TearDown() override
    {
        curlGlobalCleanup();
        TraceFixture::TearDown();
    }

    /** An https server with the test CA's certificate for 127.0.0.1 and localhost. */
    std::unique_ptr<cHttpTestServer> serve(cHttpTestServer::tHandler handler, const cTestPem& certificate = pki().server,
                                           bool onlyTls11 = false)
    {
        cTestHttpServerOptions options;
        options.tls = certificate;
        options.onlyTls11 = onlyTls11;
        return std::make_unique<cHttpTestServer>(options, std::move(handler));
    }
    std::unique_ptr<cHttpTestServer> servePlain(cHttpTestServer::tHandler handler)
    {
        // Default options hold no certificate, which is what makes this server speak plain http.
        return std::make_unique<cHttpTestServer>(cTestHttpServerOptions{}, std::move(handler));
    }
    // The handler holds its own copy of body, because it outlives the argument it was made from.
    static cHttpTestServer::tHandler ok(const std::string& body = "fine")
    {
        return [body](const cTestHttpRequest&, int) { return answer(200, body); };
    }

    // Builds a new client for every call, so no connection or setting carries over from one
    // request to the next. Exceptions pass through to the caller. Tests that reuse a string write
    // request(body = "", ...): the assignment yields body itself, and text left from the previous
    // request cannot satisfy the next check.
    int32_t request(std::string& body, const cHttpRequest& what, bool verbose = false,
                    const cHttpClientOptions& options = {}, const std::string& transcript = "")
    {
        auto client = createHttpClient(transcript, caPath, options);
        return client->makeRequestString(body, what, 10, verbose);
    }
    // Leaves kind at its default, which sends a GET; the PUT and POST tests change kind on the
    // returned object.
    static cHttpRequest get(const std::string& url, std::vector<std::pair<std::string, std::string>> parameters = {})
    {
        cHttpRequest what;
        what.url = url;
        what.parameters = std::move(parameters);
        return what;
    }

    // Googletest creates a new fixture object for each test, so each gets its own folder. It is
    // deleted with the fixture, after TearDown, so files in it can be read until the test ends.
    cTempFolder temp;
    std::string caPath;
};

} // namespace

TEST_F(TamberHTTPTest, QueryParametersAndUrlEscapesReachTheServer)
{
    auto server = serve(ok());
    // A URL without a query gets "?dummy=0" first, so that each parameter can be joined with '&':
    // "/x" with a=1 becomes "/x?dummy=0&a=1". A URL that already has a query, such as "/x?k=v",
    // goes straight on with "&a=1". In the path a space becomes %20 and '+' becomes %2B; in
    // parameters, names are escaped as well as values.
    const struct Case
    {
        const char* path;
        std::vector<std::pair<std::string, std::string>> parameters;
        const char* expected;
    } cases[] = {
        {"/x", {{"a", "1"}, {"b", "x y"}}, "/x?dummy=0&a=1&b=x%20y"},
        {"/x?k=v", {{"a", "1"}, {"b", "x y"}}, "/x?k=v&a=1&b=x%20y"},
        {"/a b+c", {}, "/a%20b%2Bc"},
        {"/x", {{"n&m", "=?/"}}, "/x?dummy=0&n%26m=%3D%3F%2F"},
    };
    for (const Case& c : cases)
    {
        std::string body;
        EXPECT_EQ(200, request(body, get(server->url() + c.path, c.parameters))) << c.path;
        EXPECT_EQ("fine", body);
    }
    const auto seen = server->requests();
    // Stops the test on a wrong count, since the loop below uses the same index for both lists.
    // The orders match because a request is sent only after the one before it has returned.
    ASSERT_EQ(std::size(cases), seen.size());
    for (size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_EQ("GET", seen[i].method);
        EXPECT_EQ(cases[i].expected, seen[i].target);
    }
}

TEST_F(TamberHTTPTest, JsonRequestsArePutsWithTypedMembers)
{
    auto server = serve(ok());
    // The rows fix how text becomes JSON. Digits stay a string ("5"), exactly "true" or "false"
    // becomes a boolean while "True" does not, and text that is a JSON object is embedded as one.
    // Quotes inside other text are escaped, so the last row stays a single string and adds no
    // "admin" member. A repeated name keeps its first position but takes the last value: v=1, w=2,
    // v=3 gives {"v":"3","w":"2"}.
    const struct Case
    {
        std::vector<std::pair<std::string, std::string>> parameters;
        const char* body;
    } cases[] = {
        {{{"n", "5"}, {"flag", "true"}}, R"({"n":"5","flag":true})"},
        {{{"v", "a\"b"}}, R"({"v":"a\"b"})"},
        {{{"v", R"({"x":1})"}}, R"({"v":{"x":1}})"},
        {{{"v", "True"}, {"w", "false"}}, R"({"v":"True","w":false})"},
        {{{"v", "1"}, {"w", "2"}, {"v", "3"}}, R"({"v":"3","w":"2"})"},
        {{{"v", "x\",\"admin\":true,\"y\":\""}}, R"({"v":"x\",\"admin\":true,\"y\":\""})"},
    };
    setTraceFlag(true);
    for (const Case& c : cases)
    {
        cHttpRequest what = get(server->url() + "/j", c.parameters);
        what.kind = cHttpRequest::kJsonPut;
        std::string body;
        EXPECT_EQ(200, request(body, what, true));
    }
    setTraceFlag(false);
    EXPECT_TRUE(capture.anyContains("addPost: flag = ***"));
    EXPECT_FALSE(capture.anyContains("admin")); // no value reaches the trace
    const auto seen = server->requests();
    ASSERT_EQ(std::size(cases), seen.size());
    for (size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_EQ("PUT", seen[i].method);
        EXPECT_EQ("/j", seen[i].target);
        EXPECT_TRUE(seen[i].hasHeaderLine("Content-type: application/json"));
        EXPECT_EQ(cases[i].body, seen[i].body);
    }
}

TEST_F(TamberHTTPTest, JsonValueThatDoesNotParseIsRefusedBeforeSending)
{
    auto server = serve(ok());
    // A hundred opening braces, closed again below, are balanced but still not JSON, because an
    // object's members must begin with a quoted name.
    const std::string deep = std::string(100, '{');
    for (const std::string& bad : {std::string("{oops"), std::string("{\"a\":1} tail"), deep + std::string(100, '}')})
    {
        cHttpRequest what = get(server->url() + "/j", {{"fine", "1"}, {"field7", bad}});
        what.kind = cHttpRequest::kJsonPut;
        std::string body;
        try
        {
            request(body, what);
            // Reached only when request() returns without throwing. The value is cut to 20
            // characters because the nested one is 200 long.
            ADD_FAILURE() << "accepted " << bad.substr(0, 20);
        }
        catch (const std::invalid_argument& e)
        {
            // The message must name the field at fault; the parameter before it is valid and must
            // not be the one blamed.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("field7")) << e.what();
        }
    }
    // Counts connections rather than requests, so even a handshake that was started and dropped
    // would show.
    EXPECT_EQ(0, server->connections());
}

TEST_F(TamberHTTPTest, FormPostSendsFieldsInOrderAndLogsNoValues)
{
    auto server = serve(ok());
    // Field names are traced with verbose on or off, so both runs expect the same lines. Values
    // stay out in both, and the password field gets no line at all, not even a masked one.
    for (bool verbose : {false, true})
    {
        // Without this, lines from the first pass could satisfy the checks of the second.
        capture.clear();
        setTraceFlag(verbose);
        cHttpRequest what = get(server->url() + "/f", {{"user", "alice-value"}, {"password", "s3cret-value"},
                                                       {"note", "n o+te"}});
        what.kind = cHttpRequest::kFormPost;
        std::string body;
        EXPECT_EQ(200, request(body, what, verbose));

        EXPECT_TRUE(capture.anyContains("addPost: user = ")) << verbose;
        EXPECT_TRUE(capture.anyContains("addPost: note = ")) << verbose;
        EXPECT_FALSE(capture.anyContains("addPost: password")) << verbose;
        for (const char* secret : {"alice-value", "s3cret-value", "n o+te"})
            EXPECT_FALSE(capture.anyContains(secret)) << secret << " verbose " << verbose;
    }
    setTraceFlag(false);
    const auto seen = server->requests();
    ASSERT_EQ(2u, seen.size());
    for (const cTestHttpRequest& r : seen)
    {
        EXPECT_EQ("POST", r.method);
        // A result of 0 from find means the header starts with this text; the boundary after it is
        // not compared.
        EXPECT_EQ(0u, r.header("Content-Type").find("multipart/form-data; boundary="));
        const size_t user = r.body.find("name=\"user\"\r\n\r\nalice-value\r\n");
        const size_t password = r.body.find("name=\"password\"\r\n\r\ns3cret-value\r\n");
        const size_t note = r.body.find("name=\"note\"\r\n\r\nn o+te\r\n");
        // These stop the test before the order is compared: npos is the largest size_t, so a
        // missing field could otherwise pass as one that comes last.
        ASSERT_NE(std::string::npos, user);
        ASSERT_NE(std::string::npos, password);
        ASSERT_NE(std::string::npos, note);
        EXPECT_LT(user, password);
        EXPECT_LT(password, note);
    }
}

TEST_F(TamberHTTPTest, TokenAndAcceptHeadersAreSentAndMaskedInTranscriptAndTrace)
{
    auto server = serve(ok());
    setTraceFlag(true);
    const std::string transcript = temp / "transcript.txt";
    cHttpRequest what = get(server->url() + "/t?key=qvalue77", {{"p", "pvalue88"}});
    what.bearerToken = "tok";
    what.acceptJson = true;
    // The block ends the client's scope before the transcript is read, so the checks do not run
    // while the client is still in use.
    std::string body;
    {
        auto client = createHttpClient(transcript, caPath);
        EXPECT_TRUE(client->isLogEnabled());
        EXPECT_TRUE(client->hasCertificates());
        EXPECT_EQ(200, client->makeRequestString(body, what, 10, true));
    }
    setTraceFlag(false);

    const auto seen = server->requests();
    ASSERT_EQ(1u, seen.size());
    // The server must receive the real token, which shows that masking changes only what is logged
    // and not what is sent.
    EXPECT_TRUE(seen[0].hasHeaderLine("Authorization: Bearer tok"));
    EXPECT_TRUE(seen[0].hasHeaderLine("Accept: application/json"));

    const std::string text = httpReadFile(transcript);
    EXPECT_NE(std::string::npos, text.find("> GET /t?key=***&p=*** HTTP/")); // the request, its values masked
    EXPECT_NE(std::string::npos, text.find("Authorization: ***"));
    EXPECT_EQ(std::string::npos, text.find("tok"));
    EXPECT_TRUE(capture.anyContains("makeRequest: " + server->url() + "/t?key=***&p=***"));
    EXPECT_TRUE(capture.anyContains("makeRequestString " + server->url() + "/t?key=***"));
    // "Bearer" is in the list because the whole header value has to be masked, the scheme word
    // included.
    for (const char* secret : {"qvalue77", "pvalue88", "Bearer"})
    {
        EXPECT_FALSE(capture.anyContains(secret)) << secret;
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }
}

TEST_F(TamberHTTPTest, TranscriptOnlyInVerboseModeAndNeverWithoutAPath)
{
    auto server = serve(ok());
    const std::string transcript = temp / "quiet.txt";
    std::string body;
    EXPECT_EQ(200, request(body, get(server->url() + "/q"), false, {}, transcript));
    // Holds whether the file was created and left empty or never created, as httpReadFile returns
    // an empty string for both.
    EXPECT_EQ("", httpReadFile(transcript));

    auto client = createHttpClient("", caPath);
    EXPECT_FALSE(client->isLogEnabled());
    // The parent folder does not exist, so the transcript cannot be opened. The client is still
    // created, with its log switched off.
    auto unopenable = createHttpClient(temp / "missing-folder/t.txt", caPath);
    EXPECT_FALSE(unopenable->isLogEnabled());
}

TEST_F(TamberHTTPTest, AnswersAndTransportFailures)
{
    const std::string page = "<html><body>not here</body></html>";
    // The handler refers to page by reference, so page must be declared before the server and thus
    // destroyed after it.
    auto server = serve([&](const cTestHttpRequest& r, int)
                        { return r.target == "/missing" ? answer(404, page) : answer(500, "broken"); });
    std::string body;
    // An HTTP error is still an answer: its status and page are passed on unchanged. Only when the
    // error page is empty, as further down, does the body hold the bare "ConnectionFailed: " with
    // no reason after it.
    EXPECT_EQ(404, request(body, get(server->url() + "/missing")));
    EXPECT_EQ(page, body);
    EXPECT_EQ(500, request(body = "", get(server->url() + "/fail")));
    EXPECT_EQ("broken", body);

    auto empty = serve([](const cTestHttpRequest&, int) { return answer(404, ""); });
    EXPECT_EQ(404, request(body = "", get(empty->url() + "/x")));
    EXPECT_EQ("ConnectionFailed: ", body);

    capture.clear();
    EXPECT_EQ(0, request(body = "", get("https://127.0.0.1:" + std::to_string(findRefusingPort()) + "/x")));
    EXPECT_EQ(0u, body.find("ConnectionFailed: "));
    // Longer than the prefix means that a reason follows it, unlike the empty 404 above.
    EXPECT_GT(body.size(), std::string("ConnectionFailed: ").size());
    EXPECT_TRUE(capture.anyContains("ConnectionFailed: 7: ")); // written with verbose tracing off too
}

TEST_F(TamberHTTPTest, TlsPeersAreVerified)
{
    auto good = serve(ok());
    auto foreign = serve(ok(), pki().foreign);
    auto wrongName = serve(ok(), pki().wrongName);
    auto oldTls = serve(ok(), pki().server, true);
    // Each refused server differs from the good one in a single point: the signer, the host name
    // or the TLS version. "HTTPS" + url.substr(5) swaps the five letters of "https" and keeps the
    // rest from "://" on.
    const struct Case
    {
        std::string url;
        int32_t status;
    } cases[] = {
        {good->url() + "/", 200},
        {good->url("localhost") + "/", 200},
        {"HTTPS" + good->url().substr(5) + "/", 200},
        {foreign->url() + "/", 0},
        {"HTTPS" + foreign->url().substr(5) + "/", 0}, // the letter case of the scheme changes nothing
        {wrongName->url() + "/", 0},
        {oldTls->url() + "/", 0},
    };
    for (const Case& c : cases)
    {
        std::string body;
        EXPECT_EQ(c.status, request(body, get(c.url))) << c.url;
        if (c.status == 0)
        {
            EXPECT_EQ(0u, body.find("ConnectionFailed: ")) << c.url;
        }
    }
    // No request was recorded, so the client gave up during the handshake, before sending a URL or
    // headers.
    EXPECT_EQ(0u, foreign->requests().size());
    EXPECT_EQ(0u, wrongName->requests().size());
    EXPECT_EQ(0u, oldTls->requests().size());
    EXPECT_GT(oldTls->connections(), 0); // refused in the handshake, not for want of trying

    // Without the CA bundle nothing verifies.
    auto client = createHttpClient("", temp / "none.pem");
    std::string body;
    // The same server answered 200 above, so the absent CA file is the only difference.
    EXPECT_EQ(0, client->makeRequestString(body, get(good->url() + "/"), 10, false));
}

TEST_F(TamberHTTPTest, RedirectsStayOnHttpsAndOnTheWebProtocols)
{
    // Declared before secure, whose handler refers to it, so that it is destroyed later. The same
    // order holds for up, which refers to both.
    auto plain = servePlain(ok("plain"));
    auto secure = serve([&](const cTestHttpRequest& r, int)
                        {
                            if (r.target == "/down")
                                return answer(302, "", {"Location: " + plain->url() + "/landed"});
                            if (r.target == "/file")
                                return answer(302, "", {"Location: file:///etc/passwd"});
                            return answer(200, "secure");
                        });
    std::string body;
    EXPECT_NE(200, request(body, get(secure->url() + "/down")));
    EXPECT_EQ(0u, body.find("ConnectionFailed: "));
    EXPECT_NE(200, request(body = "", get(secure->url() + "/file")));
    // Shows that the redirect was not followed at all, rather than followed and its answer thrown
    // away.
    EXPECT_EQ(0u, plain->requests().size());

    // A plain request may move up to https (and is verified there); a token keeps it off plain http.
    auto up = servePlain([&](const cTestHttpRequest& r, int)
                         {
                             return r.target == "/up" ? answer(302, "", {"Location: " + secure->url() + "/top"})
                                                      : answer(302, "", {"Location: " + plain->url() + "/landed"});
                         });
    EXPECT_EQ(200, request(body = "", get(up->url() + "/up")));
    EXPECT_EQ("secure", body);
    cHttpRequest withToken = get(up->url() + "/sideways");
    withToken.bearerToken = "abc";
    EXPECT_NE(200, request(body = "", withToken));
    EXPECT_EQ(0u, plain->requests().size());
    // The same URL as the request with the token, now without one. Its success shows that the
    // token alone stopped the redirect.
    EXPECT_EQ(200, request(body = "", get(up->url() + "/sideways")));
    EXPECT_EQ("plain", body);
}

namespace
{
// Keeps the body up to takeAtMost bytes and counts the calls. Once the limit is hit, write()
// returns less than it was given, which ends the transfer.
class cRecordingWriter : public iHttpWriter
{
public:
    explicit cRecordingWriter(size_t takeAtMost) : takeAtMost(takeAtMost) {}
    size_t write(const void* data, size_t size, size_t count) override
    {
        ++writes;
        const size_t bytes = size * count;
        // The inner min keeps the unsigned subtraction from wrapping once the limit is reached.
        // With takeAtMost 10 and nothing received, a block of 16000 bytes gives min(16000, 10 - 0)
        // = 10, so the short count 10 is returned.
        const size_t taken = std::min(bytes, takeAtMost - std::min(takeAtMost, received.size()));
        received.append(static_cast<const char*>(data), taken);
        return taken;
    }
    int progress(uint64_t total, uint64_t receivedBytes) override
    {
        ++progressCalls;
        lastTotal = total;
        lastReceived = receivedBytes;
        // Returning 0 lets the transfer go on; the complete download below depends on it.
        return 0;
    }
    size_t takeAtMost;
    std::string received;
    int writes = 0;
    int progressCalls = 0;
    uint64_t lastTotal = 0;
    uint64_t lastReceived = 0;
};
} // namespace

TEST_F(TamberHTTPTest, WriterGetsBodyProgressAndResumeAndCanStop)
{
    const std::string big(200000, 'z');
    auto server = serve([&](const cTestHttpRequest& r, int)
                        {
                            // Acts as a server that supports resuming. The end of a Content-Range
                            // is inclusive, so bytes 100 to 199999 of 200000 are the 199900 that
                            // substr(100) leaves.
                            return r.header("Range").empty()
                                       ? answer(200, big)
                                       : answer(206, big.substr(100), {"Content-Range: bytes 100-199999/200000"});
                        });

    cRecordingWriter all(SIZE_MAX);
    auto client = createHttpClient("", caPath);
    EXPECT_EQ(200, client->makeRequestWriter(all, get(server->url() + "/all"), 10, 0, false));
    EXPECT_EQ(big, all.received);
    EXPECT_GT(all.progressCalls, 0);
    EXPECT_EQ(big.size(), all.lastTotal);
    EXPECT_EQ(big.size(), all.lastReceived);

    cRecordingWriter stopper(10);
    auto stopping = createHttpClient("", caPath);
    stopping->makeRequestWriter(stopper, get(server->url() + "/stop"), 10, 0, false);
    EXPECT_EQ(10u, stopper.received.size());
    EXPECT_EQ(1, stopper.writes); // the first short write ended the transfer

    cRecordingWriter resumed(SIZE_MAX);
    auto resuming = createHttpClient("", caPath);
    // The argument 100 is the offset to resume from and is sent as "bytes=100-". The calls above
    // pass 0, which sends no Range header.
    EXPECT_EQ(206, resuming->makeRequestWriter(resumed, get(server->url() + "/resume"), 10, 100, false));
    EXPECT_EQ(big.size() - 100, resumed.received.size());
    const auto seen = server->requests();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("", seen[0].header("Range"));
    EXPECT_EQ("bytes=100-", seen[2].header("Range"));
}

TEST_F(TamberHTTPTest, CollectorCredentialsGoOnlyToTheirHostOverHttps)
{
    auto secure = serve(ok());
    auto plain = servePlain(ok());
    cHttpClientOptions options;
    // A user name long enough that no random byte run of the transcript (certificates, nonces) holds it.
    options.collector = {"LocalHost", "qjzu5w", "pw0y9l1x5r5x7s8i0c"};
    const std::string transcript = temp / "collector.txt";
    setTraceFlag(true);
    // Only the first row meets both conditions, https and the collector's host, which is matched
    // without regard to letter case ("LocalHost"). The others fail by using the address instead of
    // the name, by plain http, or by having the host name only in the query.
    const struct Case
    {
        std::string url;
        bool carries;
    } cases[] = {
        {secure->url("localhost") + "/eventlogger/e", true},
        {secure->url("127.0.0.1") + "/eventlogger/e", false},
        {plain->url("localhost") + "/eventlogger/e", false},
        {secure->url("127.0.0.1") + "/x?u=localhost&eventlogger", false},
    };
    for (const Case& c : cases)
    {
        std::string body;
        EXPECT_EQ(200, request(body, get(c.url), true, options, transcript)) << c.url;
    }
    setTraceFlag(false);
    // The plain server's request ends up last here, although it was sent third. The checks need
    // only the first element to be the request that carries the credentials.
    std::vector<cTestHttpRequest> seen = secure->requests();
    for (const cTestHttpRequest& r : plain->requests())
        seen.push_back(r);
    ASSERT_EQ(std::size(cases), seen.size());
    // "qjzu5w:pw0y9l1x5r5x7s8i0c" in base64
    EXPECT_EQ("Basic cWe4mFK5ZkT0P7tsmMa7SYOmfvihW189xz==", seen[0].header("Authorization"));
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ("", seen[i].header("Authorization")) << seen[i].target;

    const std::string text = httpReadFile(transcript);
    EXPECT_NE(std::string::npos, text.find("Authorization: ***"));
    // The base64 form is searched for too, because it is what the header holds and decodes
    // straight back to the user name and password.
    for (const char* secret : {"qjzu5w", "pw0y9l1x5r5x7s8i0c", "cWe4mFK5ZkT0P7tsmMa7SYOmfvihW189xz=="})
    {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
        EXPECT_FALSE(capture.anyContains(secret)) << secret;
    }
}

TEST_F(TamberHTTPTest, ConcurrentCancelStopsARunningTransferAtOnce)
{
    // The answer is held open, so the transfer is still running when cancel() is called.
    auto server = serve([](const cTestHttpRequest&, int)
                        {
                            cTestHttpResponse held;
                            held.mode = cTestHttpResponse::kHoldOpen;
                            return held;
                        });
    cHttpCancel cancel;
    cHttpClientOptions options;
    options.cancel = &cancel;
    std::string body;
    // Starts at a value other than 0, so the 0 checked below must have come from request().
    int32_t status = -1;
    std::thread requester([&] { status = request(body, get(server->url() + "/held"), false, options); });
    ASSERT_TRUE(server->waitForRequests(1, 20000));
    // The clock starts only after the server has seen the request, so the second allowed covers
    // the cancel alone and not the connection setup.
    const auto start = std::chrono::steady_clock::now();
    cancel.cancel();
    // The thread writes status and body through references, so they may be read only after the
    // join.
    requester.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, body.find("ConnectionFailed: "));

    // A cancelled object stops every later transfer before it starts.
    EXPECT_EQ(0, request(body = "", get(server->url() + "/after"), false, options));
    EXPECT_EQ(1u, server->requests().size());
}

// Hostile or broken peers: each request ends within its limit, answers 0 and says which limit ended it.
TEST_F(TamberHTTPTest, HostilePeersEndWithinTheirLimits)
{
    cTestHttpServerOptions silentOptions;
    silentOptions.tls = pki().server;
    silentOptions.silentAfterAccept = true;
    cHttpTestServer silent(silentOptions, ok());
    auto trickling = serve([](const cTestHttpRequest&, int)
                           {
                               // At 20 bytes a second, 100000 bytes would take 5000 seconds, so
                               // the total limit has to end this one.
                               cTestHttpResponse slow = answer(200, std::string(100000, 't'));
                               slow.mode = cTestHttpResponse::kTrickle; // 20 bytes/s: above the low-speed limit
                               return slow;
                           });
    // 4 << 20 is 4194304 bytes, four times the limit of 1 << 20 = 1048576 set below.
    auto big = serve(ok(std::string(4 << 20, 'b')));
    // Declared apart from its assignment because the handler needs the server's own URL. It holds
    // a reference and reads looping only when a request arrives, by which time it is set.
    std::unique_ptr<cHttpTestServer> looping;
    looping = serve([&](const cTestHttpRequest&, int) { return answer(302, "", {"Location: " + looping->url() + "/again"}); });

    struct cCase
    {
        const char* name;
        std::string url;
        cHttpClientOptions options;
        std::string reason;
        std::chrono::milliseconds within;
    };
    // The two limits are far apart, so a finish within 3 seconds can only come from the 500 ms
    // connect limit.
    cHttpClientOptions stalled;
    stalled.connectTimeoutMs = 500;
    stalled.totalTimeoutMs = 20000;
    // Sets only the total limit, yet the expected message gives 1000 ms for connecting as well.
    cHttpClientOptions total;
    total.totalTimeoutMs = 1000;
    cHttpClientOptions limited;
    limited.maxBodyBytes = 1 << 20;
    const cCase cases[] = {
        {"handshake never answered", silent.url() + "/x", stalled, "timed out (connect limit 500 ms", std::chrono::milliseconds(3000)},
        {"body trickles", trickling->url() + "/x", total, "timed out (connect limit 1000 ms, total limit 1000 ms)", std::chrono::milliseconds(3500)},
        {"body over the limit", big->url() + "/x", limited, "larger than the limit of 1048576 bytes", std::chrono::milliseconds(5000)},
        {"redirects forever", looping->url() + "/start", {}, "Maximum (10) redirects followed", std::chrono::milliseconds(10000)},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string body;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, request(body, get(c.url), false, c.options));
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
        EXPECT_EQ(0u, body.find("ConnectionFailed: ")) << body;
        EXPECT_NE(std::string::npos, body.find(c.reason)) << body;
    }
    EXPECT_EQ(11u, looping->requests().size()) << "the first request and ten redirects";
    EXPECT_GE(silent.connections(), 1);
}

TEST_F(TamberHTTPTest, ABearerTokenWithALineBreakIsRefusedBeforeSending)
{
    auto server = serve(ok());
    // A line break would end the Authorization line early and send the rest as a header of its
    // own, as "X-Injected: 1" shows. CR LF, a lone LF and a lone CR at the end are each refused.
    for (const char* token : {"abc\r\nX-Injected: 1", "abc\nX-Injected: 1", "abc\r"})
    {
        cHttpRequest what = get(server->url() + "/t");
        what.bearerToken = token;
        std::string body;
        try
        {
            request(body, what);
            ADD_FAILURE() << "not refused";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("bearer token holds a line break")) << e.what();
        }
    }
    EXPECT_EQ(0, server->connections());
}

// Needs no server, curl or trace, so it does without the fixture.
TEST(TamberHTTPMaskTest, UrlSecretsAreMasked)
{
    // A parameter's value runs from its first '=' to the next '&' or '#', so "x=a=b" becomes
    // "x=***". An empty value is masked too, while a name without '=' and the fragment stay. A
    // colon before '@' starts a password; in "user@h:8" it comes after and marks the port, which
    // is kept.
    const struct Case
    {
        const char* url;
        const char* masked;
    } cases[] = {
        {"https://h/p", "https://h/p"},
        {"https://h/p?a=1&b=x%20y", "https://h/p?a=***&b=***"},
        {"https://h/p?flag&a=&b=2#frag=3", "https://h/p?flag&a=***&b=***#frag=3"},
        {"https://user:pw@h/p?t=9", "https://user:***@h/p?t=***"},
        {"https://user@h:8/p", "https://user@h:8/p"},
        {"h/p?x=a=b", "h/p?x=***"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.masked, maskUrlSecrets(c.url)) << c.url;
}
