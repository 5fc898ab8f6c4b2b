/*
 * Carries one request to the collector and turns its outcome into an HttpRequestResult. Both
 * wrappers end in http_request, which borrows a handle from the pool, sets it up, runs the
 * transfer, and detaches the request's memory before the handle goes back. The order matters
 * because libcurl keeps bare pointers to the body, the header list and the answer string, all of
 * which die with the call. Failures to build the request and failures of the transfer meet on one
 * path, so the row ids reach the caller either way.
 */
#include "tamber/analytics/HttpTransport.h"

#include <algorithm>
#include <utility>

#include "tamber/analytics/CurlHandlePool.h"
#include "utilities/Trace.h"

const char* const kTrackerUserAgent = "tamber-tracker/1.0 (tamber-curl-transport)";

namespace
{

/** The collector answers two bytes; anything longer than this is kept no further (it is no "ok" anyway). */
constexpr size_t kMaxAnswerBytes = 4096;

size_t appendAnswer(char* data, size_t size, size_t count, void* target)
{
    auto* answer = static_cast<std::string*>(target);
    const size_t bytes = size * count;
    // The check comes before the append, so a chunk is kept whole or not at all: with 4000 bytes
    // held, 100 more would make 4100 and are refused.
    if (answer->size() + bytes > kMaxAnswerBytes)
        return 0; // fewer bytes than given: libcurl ends the transfer as failed
    answer->append(data, bytes);
    return bytes;
}

/** Sets every option the request relies on: a pooled handle keeps whatever an earlier request set. */
void prepareHandle(CURL* handle, eHttpMethod method, const std::string& url, const std::string& postData,
                   curl_slist* headers, std::string& answer, const cHttpTransportOptions& options)
{
    // Keeps libcurl from using signals for its time-outs, which is not safe in a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kTrackerUserAgent);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendAnswer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (method == eHttpMethod::kPost)
    {
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        // libcurl does not copy the body, so postData must stay unchanged until the transfer is
        // over. The explicit size below spares it from looking for a terminating zero.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, postData.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postData.size()));
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
    }
    else
    {
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        // Must come after the body is cleared, because setting CURLOPT_POSTFIELDS, even to null,
        // switches the handle to POST.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    // The collector is reached over https only, and an answer that points elsewhere is not followed.
    setTransferSecurity(handle, "https", "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    const char* builtInBundle = curl_version_info(CURLVERSION_NOW)->cainfo;
    // Set even without a path of the caller's own, since the pooled handle may still carry the
    // bundle of an earlier request.
    curl_easy_setopt(handle, CURLOPT_CAINFO,
                     options.caBundlePath.empty() ? builtInBundle : options.caBundlePath.c_str());
    setCollectorCredentials(handle, options.credentials, url);

    // A stalled collector must not hold a sender thread for ever.
    const long totalMs = std::max<long>(1, options.totalTimeoutMs);
    // Both limits are kept at 1 or more because libcurl reads 0 as no total limit, or as its own
    // default for connecting. A total of 5000 with a connect limit of 10000 gives 5000 for both.
    const long connectMs = std::clamp<long>(options.connectTimeoutMs, 1, totalMs);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
}

/** Takes away every pointer into this request's header list and body before the handle goes back. */
void releaseRequestData(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    // The answer string is local to http_request; a handle in the pool must not keep its address.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
}

} // namespace

HttpRequestResult http_post(CrackedUrl url, const std::string& postData, std::list<int> rowIds, bool oversize,
                            const cHttpTransportOptions& options)
{
    return http_request(eHttpMethod::kPost, std::move(url), std::string(), postData, std::move(rowIds), oversize,
                        options);
}

HttpRequestResult http_get(CrackedUrl url, const std::string& queryString, std::list<int> rowIds, bool oversize,
                           const cHttpTransportOptions& options)
{
    return http_request(eHttpMethod::kGet, std::move(url), queryString, std::string(), std::move(rowIds), oversize,
                        options);
}

HttpRequestResult http_request(eHttpMethod method, CrackedUrl url, const std::string& queryString,
                               const std::string& postData, std::list<int> rowIds, bool oversize,
                               const cHttpTransportOptions& options)
{
    cCurlHandlePool& pool = cCurlHandlePool::instance();
    CURL* handle = pool.take();
    // No transfer took place, yet an oversize request still counts as done, since the result puts
    // oversize before the error.
    if (handle == nullptr)
        return HttpRequestResult(1, 0, std::move(rowIds), oversize);

    std::string answer;
    curl_slist* headers = nullptr;
    // Stands until a transfer really runs, so a header list that could not be made or an exception
    // below is reported as a failure.
    CURLcode result = CURLE_OUT_OF_MEMORY;
    try
    {
        std::string target = url.getUrl();
        if (method == eHttpMethod::kGet)
            target += "?" + queryString;
        else
            headers = curl_slist_append(nullptr, "Content-Type: application/json");
        if (method == eHttpMethod::kGet || headers != nullptr)
        {
            prepareHandle(handle, method, target, postData, headers, answer, options);
            result = performCancellableTransfer(handle, options.cancel);
        }
    }
    catch (...)
    {
        // Out of memory building the address: the request fails like a transfer that could not start.
    }
    // Comes before the header list is freed, so that the handle at no time points to freed memory.
    // Freeing a null list, as for GET, does nothing.
    releaseRequestData(handle);
    curl_slist_free_all(headers);

    // The body alone does not make a success: "ok" with status 500 passes this test, but the
    // result then holds 500 and isSuccess is false.
    if (result == CURLE_OK && answer == "ok")
    {
        long response = 0;
        // Read before the handle goes back, as another thread may take it at once and start its
        // own transfer.
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
        pool.give(handle);
        return HttpRequestResult(0, static_cast<int>(response), std::move(rowIds), oversize);
    }

    if (gTraceFlag)
    {
        trace("Failed to report usage data");
        if (result != CURLE_OK)
            trace("Usage data transfer error %d: %s", static_cast<int>(result), curl_easy_strerror(result));
        if (answer != "ok")
            trace("Reponse string was: %s", answer.c_str());
    }
    if (oversize)
        trace("Usage data: dropped %zu event(s) too large for any request (%zu bytes)", rowIds.size(),
              method == eHttpMethod::kPost ? postData.size() : queryString.size());
    pool.give(handle);
    // A transfer that worked but brought another body gives internal error 0 and response 0. A
    // time-out, libcurl's code 28, gives internal error 28 and response -1.
    return HttpRequestResult(static_cast<int>(result), 0, std::move(rowIds), oversize);
}
