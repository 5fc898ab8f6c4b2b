#pragma once
// The framework's HTTP client over libcurl: one object performs one request
// (a GET with query parameters, a multipart form POST or a JSON body sent with
// PUT), optionally with a bearer token and an "Accept: application/json"
// header, into a text or a writer with progress reports.
//
// Every request, whatever the letter case of its scheme, speaks only http and
// https, verifies TLS peers (1.2 at least) against the CA bundle it was given
// and checks host names. An https request, or one that carries a bearer token
// or collector credentials, follows redirects to https only. Collector
// credentials go only to their configured host over https.
//
// Every request is bounded: a connect time-out (TLS handshake included), a
// total time-out, a largest body and at most kHttpMaxRedirects redirects; a
// request that passes one fails with a text that names the limit. A bearer
// token holding a line break is refused before anything is sent.
//
// Secrets never reach the trace or the transcript: form and JSON values,
// query values and userinfo of URLs, and the values of authorisation and
// cookie headers are masked. libcurl's transcript is written only in verbose
// mode and only when a transcript path was given.
//
// libcurl's global set-up (CurlGlobal.h) must be done before a client is made.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

/** One request, copied by value. */
struct cHttpRequest
{
    /** Request kinds. */
    enum : int32_t
    {
        kGet = 0,
        kFormPost = 1,
        kJsonPut = 2,
    };

    std::string url;
    /** Name and value pairs in order: query parameters, form fields or JSON members. */
    std::vector<std::pair<std::string, std::string>> parameters;
    /** 0 GET, 1 multipart form POST, 2 JSON body sent with PUT. */
    int32_t kind = kGet;
    /** Sent as "Authorization: Bearer <token>" when not empty. */
    std::string bearerToken;
    /** Adds "Accept: application/json". */
    bool acceptJson = false;
};

/** The request kind a method name asks for, letter case ignored: "post" kFormPost, "put" kJsonPut, else kGet. */
int32_t httpMethodFromText(const std::string& method);

/** The sink of a download. */
class iHttpWriter
{
public:
    virtual ~iHttpWriter() = default;
    /** Takes size * count bytes; returns how many were taken (fewer stops the transfer). */
    virtual size_t write(const void* data, size_t size, size_t count) = 0;
    /** Reports bytes expected (0 when unknown) and received; anything but 0 stops the transfer. */
    virtual int progress(uint64_t total, uint64_t received) = 0;
};

/** The basic credentials of the product's usage collector: sent only to host, only over https. */
struct cCollectorCredentials
{
    std::string host;
    std::string user;
    std::string password;

    /** True when all three are set. */
    bool isSet() const { return !host.empty() && !user.empty() && !password.empty(); }
};

/** Lets another thread stop the transfers of the clients it is given to, at once. Thread-safe. */
class cHttpCancel
{
public:
    /** Stops the running transfer (if any) and every later one. */
    void cancel();
    /** True once cancel was called. */
    bool isCancelled() const { return cancelled.load(); }

    /** The client's side: announces (or with nullptr withdraws) the multi handle of its running transfer. */
    void attach(CURLM* multi);

private:
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    CURLM* running = nullptr;
};

/** Sets collector's basic credentials on easy when url is https to collector's host, else clears any set before;
    true when they were set. */
bool setCollectorCredentials(CURL* easy, const cCollectorCredentials& collector, const std::string& url);
/** Sets the rules every transfer obeys on easy: only protocols ("http,https" or "https"), redirects only to
    redirectProtocols, TLS 1.2 or newer with the peer and its host name checked. Returns the first refusal, or
    CURLE_OK. */
CURLcode setTransferSecurity(CURL* easy, const char* protocols, const char* redirectProtocols);
/** Runs the transfer prepared on easy through a multi handle that cancel (may be null) can wake; a cancel, also one
    made before, ends it with CURLE_ABORTED_BY_CALLBACK. */
CURLcode performCancellableTransfer(CURL* easy, cHttpCancel* cancel);

/** Longest wait for a connection, TLS handshake included, unless a client's options say otherwise. */
constexpr int32_t kHttpDefaultConnectTimeoutMs = 30 * 1000;
/** Longest a whole request may take, unless a client's options say otherwise. */
constexpr int64_t kHttpDefaultTotalTimeoutMs = 3 * 60 * 1000;
/** Largest body a request takes, unless a client's options say otherwise. */
constexpr int64_t kHttpDefaultMaxBodyBytes = int64_t(256) << 20;
/** Most redirects one request follows. */
constexpr long kHttpMaxRedirects = 10;

/** Options of a client beyond its transcript and CA bundle. */
struct cHttpClientOptions
{
    cCollectorCredentials collector;
    /** When given, it must outlive the client. */
    cHttpCancel* cancel = nullptr;
    /** Longest wait for the connection (TLS handshake included), in milliseconds; at most the total time-out. */
    int32_t connectTimeoutMs = kHttpDefaultConnectTimeoutMs;
    /** Longest a whole request may take, in milliseconds; 0 or less takes kHttpDefaultTotalTimeoutMs. */
    int64_t totalTimeoutMs = 0;
    /** Largest body taken, in bytes; a longer body fails the request. 0 or less takes kHttpDefaultMaxBodyBytes. */
    int64_t maxBodyBytes = kHttpDefaultMaxBodyBytes;
};

/** The HTTP client interface: one object per request. */
class iTamberHTTP
{
public:
    virtual ~iTamberHTTP() = default;
    /** Performs request into body; returns the HTTP status, or 0 with "ConnectionFailed: <why>" as body when no
        complete answer came (a time-out or the body limit included). Throws std::invalid_argument, sending
        nothing, for a JSON value that does not parse or a bearer token holding CR or LF. */
    virtual int32_t makeRequestString(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                                      bool verbose) = 0;
    /** Performs request into writer from resume offset on, with progress reports; returns the HTTP status (0
        when the transfer failed or stopped). Refuses requests as makeRequestString does. */
    virtual int32_t makeRequestWriter(iHttpWriter& writer, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                                      int64_t resumeOffset, bool verbose) = 0;
    /** True while a transcript file is open. */
    virtual bool isLogEnabled() = 0;
    /** True when libcurl took the CA bundle path. */
    virtual bool hasCertificates() = 0;
};

/** A new client; an empty transcript path writes no transcript, an empty CA path keeps libcurl's default. */
std::unique_ptr<iTamberHTTP> createHttpClient(const std::string& transcriptPath, const std::string& caBundlePath,
                                              const cHttpClientOptions& options = {});

/** The mark that stands in for a secret in traces and transcripts. */
constexpr const char* kHttpSecretMark = "***";

/** url with the values of its query and the password of its userinfo replaced by the mark. */
std::string maskUrlSecrets(const std::string& url);

/**
 * The JSON body of a PUT request: an object of the parameters in order. "true" and "false" become booleans, a value
 * beginning with "{" is parsed and inserted as an object, any other value is a string; a repeated name keeps the
 * last value in the first one's place. Throws std::invalid_argument naming the field when such a value does not
 * parse as a JSON object (or nests deeper than 64 levels).
 */
std::string buildJsonBody(const std::vector<std::pair<std::string, std::string>>& parameters);

/** The libcurl client. */
class tamberHTTPImpl : public iTamberHTTP
{
public:
    tamberHTTPImpl(const std::string& transcriptPath, const std::string& caBundlePath,
                   const cHttpClientOptions& options = {});
    ~tamberHTTPImpl() override;

    int32_t makeRequestString(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                              bool verbose) override;
    int32_t makeRequestWriter(iHttpWriter& writer, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                              int64_t resumeOffset, bool verbose) override;
    bool isLogEnabled() override { return transcript != nullptr; }
    bool hasCertificates() override { return certificates; }

    /** Opens path for appending as the transcript; an empty path, or a failure, closes any transcript. */
    void setLogFile(const std::string& path);
    /** Sets the CA bundle (a missing file is traced in verbose mode); an empty path changes nothing. */
    void setCertificatesPath(const std::string& path);

    // One wrapper per value type: sets the option, traces a refusal in verbose mode, returns libcurl's code.
    CURLcode setOption(CURLoption option, long value);
    CURLcode setOptionLarge(CURLoption option, curl_off_t value);
    CURLcode setOption(CURLoption option, const char* text);
    CURLcode setOption(CURLoption option, void* pointer);
    CURLcode setOption(CURLoption option, curl_write_callback function);
    CURLcode setOption(CURLoption option, curl_xferinfo_callback function);
    CURLcode setOption(CURLoption option, curl_debug_callback function);
    CURLcode setOption(CURLoption option, curl_mime* form);
    CURLcode setOption(CURLoption option, curl_slist* headers);

private:
    /** Builds the url and the body of request (kind by kind), then performs it; returns libcurl's code. */
    CURLcode prepareRequest(curl_write_callback writeFunction, void* writeTarget, const cHttpRequest& request,
                            int32_t lowSpeedTimeoutSeconds, int64_t resumeOffset, bool verbose);
    /** Sets the transfer's options (method, TLS, protocols, credentials, headers) and runs it. */
    CURLcode performRequest(const std::string& url, curl_write_callback writeFunction, void* writeTarget,
                            const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds, bool verbose);
    /** The body's road to its target through the size limit. */
    struct cBodySink
    {
        curl_write_callback target = nullptr;
        void* targetData = nullptr;
        int64_t limit = 0;
        int64_t received = 0;
        bool tooLarge = false;
    };
    static size_t writeWithinLimit(char* data, size_t size, size_t count, void* sink);

    /** Runs the transfer on a multi handle the cancel object can wake. */
    CURLcode runTransfer();
    /** Closes the transcript, if any. */
    void closeTranscript();

    static int debugToTranscript(CURL* handle, curl_infotype type, char* data, size_t size, void* self);

    CURL* easy = nullptr;
    curl_mime* form = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    FILE* transcript = nullptr;
    int64_t resumePosition = 0;
    bool certificates = false;
    std::string jsonBody;
    cBodySink bodySink;
    cHttpClientOptions options;
    /** Texts the transcript must not show, whatever line they appear in. */
    std::vector<std::string> secrets;
};
