#pragma once
// HTTP requests made for scripts: doHttpRequest performs one request with a
// fresh client (the app domain's "cacert.pem" as its CA bundle, the collector
// settings, a transcript beside the log in verbose mode), and
// cHttpDownloadAsync runs one on a thread of its own, retrying while no answer
// comes back (after a pause that doubles from a quarter of a second up to
// eight seconds, so a server that is down is not hammered), and writes the
// outcome "<status>,<body>" into a store string; a request refused before
// sending writes "0,<reason>".

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/model/Model.h"
#include "utilities/OrboThreads.h"
#include "utilities/TamberHTTP.h"

/** One request through a new client; returns the HTTP status (0 when no answer came), the body into body. */
int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds);
/** The same, stopped at once when cancel is cancelled (may be null). */
int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                      cHttpCancel* cancel);
/** The same, given up (status 0, a "ConnectionFailed: " body) once it has taken totalTimeoutMs in all (0 or less:
    the client's default limit). */
int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                      cHttpCancel* cancel, int64_t totalTimeoutMs);

/** What bounds one request beyond its stall limit; 0 or less takes the client's default. */
struct cHttpRequestBounds
{
    /** Stops the transfer at once when cancelled (may be null). */
    cHttpCancel* cancel = nullptr;
    int64_t totalTimeoutMs = 0;
    /** The largest body taken; a longer one is refused while it arrives (status 0, a "ConnectionFailed: " body). */
    int64_t maxBodyBytes = 0;
};
/** The same within bounds. */
int32_t doHttpRequest(std::string& body, const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                      const cHttpRequestBounds& bounds);

/** A completion callback that does nothing. */
void emptyCallback(void* first, void* second);

/** One request on its own thread; the owner starts it and keeps it while it may run. */
class cHttpDownloadAsync : public OrboThreads::Thread
{
public:
    /** Seconds of less than a byte per second after which an attempt gives up. */
    static constexpr int32_t kLowSpeedTimeoutSeconds = 300;
    /** The pause before the first retry, in milliseconds; it doubles before every further one. */
    static constexpr int32_t kFirstRetryPauseMs = 250;
    /** The longest pause between two attempts, in milliseconds. */
    static constexpr int32_t kLongestRetryPauseMs = 8000;

    /** Copies the arguments; resultName names the store string that receives the outcome. */
    cHttpDownloadAsync(Model::pStore store, std::string resultName, cHttpRequest request, int32_t attempts);
    /** Stops a transfer still running and waits for the thread; the outcome of a stopped request is not written. */
    ~cHttpDownloadAsync() override;

    /** Stops the transfer (or the pause before a retry) at once, and any try still to come, without waiting; the
        outcome is not written. */
    void cancelTransfer();
    /** The largest body a try takes (0 or less: the client's default); a longer one fails the try. Call before
        start. */
    void setMaxBodyBytes(int64_t bytes) { maxBodyBytes = bytes; }
    /** The store string the outcome goes to. */
    const std::string& getResultName() const { return resultName; }
    /** For a request that will never start: writes "0,<reason>" as its outcome, sending nothing. */
    void abandon(const std::string& reason);

    /** Tries the request up to attempts times until an answer comes, pausing before each retry, then writes
        "<status>,<body>" ("0,<reason>" when it was refused before sending). Never throws. */
    void run() override;

    cHttpDownloadAsync(const cHttpDownloadAsync&) = delete;
    cHttpDownloadAsync& operator=(const cHttpDownloadAsync&) = delete;

private:
    /** Writes "<status>,<body>" into the result string; a failure is traced. */
    void writeOutcome(int32_t status, std::string body);
    /** Waits pauseMs or until cancelled; false when cancelled. */
    bool pauseBeforeRetry(int32_t pauseMs);

    Model::pStore store;
    std::string resultName;
    cHttpRequest request;
    int32_t attempts;
    int64_t maxBodyBytes = 0;
    cHttpCancel cancel;
    /** Wakes a pause before a retry when the transfer is cancelled. */
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
};
