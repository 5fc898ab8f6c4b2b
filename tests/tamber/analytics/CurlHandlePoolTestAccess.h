#pragma once
// Lets the tests see which handles wait in the process's pool.

#include <deque>

#include "tamber/analytics/CurlHandlePool.h"

class cCurlHandlePoolTestAccess
{
public:
    /** The pooled handles, front to back. */
    static std::deque<CURL*> idle()
    {
        cCurlHandlePool& pool = cCurlHandlePool::instance();
        std::lock_guard<std::mutex> lock(pool.mutex);
        return pool.idle;
    }
};
