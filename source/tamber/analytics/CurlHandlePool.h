#pragma once
// The process-wide pool of libcurl easy handles the usage transport sends
// with. Handles are made on demand, taken from and given back to the back
// (the handle given back last is used first), and kept while the process
// lives. While the pool owns any handle it holds a libcurl global set-up of
// its own, so no pooled handle outlives libcurl's global state when the
// services object cleans libcurl up. Any thread may take and give (each
// emitter's sender does): one mutex guards the pool, and a request runs
// outside it with the handle it took.

#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <mutex>

class cCurlHandlePool
{
public:
    /** The pool of the process. */
    static cCurlHandlePool& instance();

    /** The handle at the back, or a new one; nullptr when libcurl cannot make one. */
    CURL* take();
    /** Puts handle back at the back for the next request. */
    void give(CURL* handle);
    /** Cleans up every pooled handle and gives up the pool's libcurl set-up, unless a handle is out; true when it
        emptied the pool. */
    bool emptyIfIdle();
    /** Handles waiting in the pool. */
    size_t idleCount();

    cCurlHandlePool(const cCurlHandlePool&) = delete;
    cCurlHandlePool& operator=(const cCurlHandlePool&) = delete;

private:
    cCurlHandlePool() = default;
    ~cCurlHandlePool() = default;
    friend class cCurlHandlePoolTestAccess;

    std::mutex mutex;
    std::deque<CURL*> idle;
    /** Handles made and not cleaned up: in the pool or out with a request. */
    size_t owned = 0;
    /** True while the pool holds its own libcurl global set-up. */
    bool holdsGlobal = false;
};
