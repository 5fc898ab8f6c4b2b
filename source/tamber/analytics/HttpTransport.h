#pragma once
// Sends the usage tracker's requests to its collector with libcurl, over
// pooled easy handles (CurlHandlePool.h), and judges the answer: only a
// transfer that worked and a body of exactly "ok" count as accepted.
//
// Every request speaks https only (no other scheme, no redirect), TLS 1.2 or
// newer, with the peer and its host name checked against the CA bundle, and
// ends within a connect and a total time-out. The collector's credentials go
// only to their host. Nothing here throws or retries: what to do with a
// failed request is the emitter's decision.

#include <cstdint>
#include <list>
#include <string>

#include "tamber/analytics/CrackedUrl.h"
#include "tamber/analytics/HttpRequestResult.h"
#include "utilities/TamberHTTP.h"

/** Longest wait for the collector's connection, TLS handshake included, unless options say otherwise. */
constexpr int32_t kTransportConnectTimeoutMs = 10 * 1000;
/** Longest one request may take, unless options say otherwise. */
constexpr int32_t kTransportTotalTimeoutMs = 30 * 1000;

/** How requests reach the collector. */
struct cHttpTransportOptions
{
    /** The CA bundle peers are checked against; empty takes libcurl's built-in bundle. */
    std::string caBundlePath;
    /** Sent as basic credentials only to their host, only over https. */
    cCollectorCredentials credentials;
    /** Longest wait for the connection, in milliseconds; at most the total time-out. */
    int32_t connectTimeoutMs = kTransportConnectTimeoutMs;
    /** Longest a whole request may take, in milliseconds. */
    int32_t totalTimeoutMs = kTransportTotalTimeoutMs;
    /** When given, cancelling it ends a running request at once; it must outlive the request. */
    cHttpCancel* cancel = nullptr;
};

/** Request methods of the transport. */
enum class eHttpMethod
{
    kPost,
    kGet,
};

/** The user agent every request names. */
extern const char* const kTrackerUserAgent;

/** POSTs postData as "application/json" to url. rowIds and oversize pass through into the result. */
HttpRequestResult http_post(CrackedUrl url, const std::string& postData, std::list<int> rowIds, bool oversize,
                            const cHttpTransportOptions& options = {});
/** GETs url + "?" + queryString. rowIds and oversize pass through into the result. */
HttpRequestResult http_get(CrackedUrl url, const std::string& queryString, std::list<int> rowIds, bool oversize,
                           const cHttpTransportOptions& options = {});
/** Sends one request on a pooled handle; the result holds internal error 0 and the response code when the collector
    answered exactly "ok", else libcurl's code (or 0 for another answer) and response 0; internal error 1 when no
    handle could be had. Failures are logged in verbose mode; a failed oversize request always. */
HttpRequestResult http_request(eHttpMethod method, CrackedUrl url, const std::string& queryString,
                               const std::string& postData, std::list<int> rowIds, bool oversize,
                               const cHttpTransportOptions& options = {});
