/*
 * Wraps libcurl's process-wide set-up and tear-down, turning a refused set-up into a logged
 * std::runtime_error that carries libcurl's own text for the error code.
 */
#include "utilities/CurlGlobal.h"

#include <curl/curl.h>
#include <stdexcept>
#include <string>

#include "utilities/Exceptions.h"

void curlGlobalInit()
{
    const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK)
    {
        const std::string message = std::string("curl_global_init failed: ") + curl_easy_strerror(result);
        TRACED_THROW(std::runtime_error(message));
    }
}

void curlGlobalCleanup()
{
    curl_global_cleanup();
}
