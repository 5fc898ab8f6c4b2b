#pragma once
// The web endpoint of presets and cloud texts: its scheme and host are product
// data, the text resource "CloudEndpoint.txt" of the app domain
// ("https://host" or "https://host:port"); a product without it has no
// endpoint. Only https is accepted: the protocol carries no credentials, so
// TLS with checked peers is all that protects what is sent and received.
//
// Requests are synchronous (they run on the host's message thread), so each is
// bounded by a stall limit and an overall limit.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tamber/globals/TamberGlobals.h"

/** The endpoint resource in the app domain. */
constexpr const char* kCloudEndpointResource = "CloudEndpoint.txt";
/** Seconds of less than a byte per second after which a request gives up. */
constexpr int32_t kCloudRequestStallSeconds = 15;
/** Longest a whole request may take, in milliseconds. */
constexpr int64_t kCloudRequestTotalTimeoutMs = 30 * 1000;

/** The base URL of an endpoint text ("https://" and a host with an optional port; surrounding white space and
    one trailing "/" dropped), or empty with the reason in problem. */
std::string parseCloudEndpoint(const std::string& text, std::string& problem);
/** The base URL of the app domain's endpoint resource, or empty with the reason (a missing resource included);
    a resource that is there but refused is also traced. */
std::string readCloudEndpoint(iTamberGlobals& globals, std::string& problem);
/** POSTs fields (a multipart form, in order; none: an empty form) to url within the limits above; the HTTP
    status (0 when no answer came) and the answer in body. */
int32_t postCloudRequest(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                         std::string& body);
