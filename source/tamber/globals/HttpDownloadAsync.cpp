/*
 * Performs single HTTP requests and runs them with retries on a thread. The doHttpRequest
 * overloads lead into the one that takes bounds, which builds a client for that request alone.
 * cHttpDownloadAsync::run calls it in a loop and passes the last status and text to writeOutcome.
 * The owner's thread and the running one share the cancel flag, which the transfer, the pause and
 * the final check before writing all look at.
 */
#include "tamber/globals/HttpDownloadAsync.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/model/ModelSets.h"
#include "tamber/globals/CollectorSettings.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/Trace.h"

int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds)
{
    return doHttpRequest(body, request, lowSpeedTimeoutSeconds, nullptr);
}

int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                      cHttpCancel* cancel)
{
    return doHttpRequest(body, request, lowSpeedTimeoutSeconds, cancel, 0);
}

int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                      cHttpCancel* cancel, int64_t totalTimeoutMs)
{
    cHttpRequestBounds bounds;
    bounds.cancel = cancel;
    bounds.totalTimeoutMs = totalTimeoutMs;
    return doHttpRequest(body, request, lowSpeedTimeoutSeconds, bounds);
}

int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                      const cHttpRequestBounds& bounds)
{
    const bool verbose = gTraceFlag;
    const std::string transcriptPath = verbose ? getSuffixedLogPath("Curl") : std::string();
    // The services (and with them libcurl's global set-up) stay alive until the request is over.
    const pTamberGlobals globals = getTamberGlobals();
    const std::string caBundlePath = globals->getFullPath("app", "cacert.pem", true);
    cHttpClientOptions options;
    options.collector = readCollectorSettings(*globals);
    options.cancel = bounds.cancel;
    options.totalTimeoutMs = bounds.totalTimeoutMs;
    // Only a positive limit is copied, so that 0 leaves the default already in options in place.
    if (bounds.maxBodyBytes > 0)
        options.maxBodyBytes = bounds.maxBodyBytes;
    std::unique_ptr<iTamberHTTP> client = createHttpClient(transcriptPath, caBundlePath, options);
    return client->makeRequestString(body, request, lowSpeedTimeoutSeconds, verbose);
}

void emptyCallback(void*, void*)
{
}

cHttpDownloadAsync::cHttpDownloadAsync(Model::pStore storeIn, std::string resultNameIn, cHttpRequest requestIn,
                                       int32_t attemptsIn)
    : store(std::move(storeIn)), resultName(std::move(resultNameIn)), request(std::move(requestIn)),
      attempts(attemptsIn)
{
}

// The flag is set before the lock is taken. A pause that holds pauseMutex has then either yet to
// test the flag, and will see it, or is already waiting and gets the wake. Without the lock the
// wake could fall between test and wait, and the pause would run its full length, up to eight
// seconds.
void cHttpDownloadAsync::cancelTransfer()
{
    cancel.cancel();
    std::lock_guard<std::mutex> lock(pauseMutex);
    pauseWake.notify_all();
}

// With a predicate, wait_for returns the predicate's last value, so a spurious wake does not end
// the pause and the negation gives true when the time ran out uncancelled.
bool cHttpDownloadAsync::pauseBeforeRetry(int32_t pauseMs)
{
    std::unique_lock<std::mutex> lock(pauseMutex);
    return !pauseWake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return cancel.isCancelled(); });
}

// The thread uses the store, the cancel flag and the pause members, so it has to end before they
// are destroyed.
cHttpDownloadAsync::~cHttpDownloadAsync()
{
    cancelTransfer();
    if (isRunning())
        join();
}

void cHttpDownloadAsync::run()
{
    // Whatever happens to the request, a script waiting on the result gets one: "0,<why>" when no answer came.
    int32_t status = 0;
    std::string body;
    try
    {
        int32_t pauseMs = kFirstRetryPauseMs;
        // Any non-zero status counts as an answer and ends the loop, so a 404 or 500 is not tried
        // again.
        for (int32_t attempt = 0; attempt < attempts && status == 0; ++attempt)
        {
            if (cancel.isCancelled())
                break;
            // A server that gave no answer (down, refusing, cut off) is most likely still away a moment later.
            if (attempt > 0)
            {
                if (!pauseBeforeRetry(pauseMs))
                    break;
                // The pauses run 250, 500, 1000, 2000, 4000, 8000 and then stay at 8000 ms.
                pauseMs = std::min(kLongestRetryPauseMs, pauseMs * 2);
            }
            if (gTraceFlag)
                trace("cHttpDownloadAsync::run() %d %s", attempt, maskUrlSecrets(request.url).c_str());
            // Drops the text of the failed try, so the outcome carries that of the last one.
            body.clear();
            cHttpRequestBounds bounds;
            bounds.cancel = &cancel;
            bounds.maxBodyBytes = maxBodyBytes;
            status = doHttpRequest(body, request, kLowSpeedTimeoutSeconds, bounds);
        }
    }
    catch (const std::exception& e)
    {
        trace("cHttpDownloadAsync::run() failed: %s: %s", resultName.c_str(), e.what());
        status = 0;
        body = e.what();
    }
    catch (...)
    {
        trace("cHttpDownloadAsync::run() failed: %s: unknown exception", resultName.c_str());
        status = 0;
        body = "unknown error";
    }
    // Comes after the catch blocks, so a request that failed because it was cancelled writes
    // nothing either.
    if (cancel.isCancelled())
    {
        trace("cHttpDownloadAsync::run() stopped: %s", resultName.c_str());
        return;
    }
    writeOutcome(status, std::move(body));
}

// Writes from the calling thread, in the same form that run uses.
void cHttpDownloadAsync::abandon(const std::string& reason)
{
    writeOutcome(0, reason);
}

void cHttpDownloadAsync::writeOutcome(int32_t status, std::string body)
{
    // Nothing may escape from here, because run calls this outside its own try block. A result
    // name missing from the store makes getIdOrThrow throw, which ends in a trace.
    try
    {
        // Status 200 with body "ok" becomes "200,ok"; a reader must split at the first comma, as
        // the body may contain more.
        body.insert(0, std::to_string(status) + ",");
        store->setString(Model::getIdOrThrow(store, resultName.c_str()), body.c_str(), -1);
    }
    catch (const std::exception& e)
    {
        trace("cHttpDownloadAsync cannot write the outcome: %s: %s", resultName.c_str(), e.what());
    }
    catch (...)
    {
        trace("cHttpDownloadAsync cannot write the outcome: %s: unknown exception", resultName.c_str());
    }
}
