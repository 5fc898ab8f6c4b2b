/*
 * Lends out curl handles under one lock and tracks them by two numbers: those owned and those
 * idle, whose difference is the handles out with requests.
 */
#include "tamber/analytics/CurlHandlePool.h"

#include <exception>

#include "utilities/CurlGlobal.h"

cCurlHandlePool& cCurlHandlePool::instance()
{
    // Never destroyed: senders of plug-in instances may still run while the process's statics go away.
    static cCurlHandlePool* const pool = new cCurlHandlePool();
    return *pool;
}

CURL* cCurlHandlePool::take()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!idle.empty())
    {
        // Returned just as it was given back; nothing is reset here.
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
    }
    if (!holdsGlobal)
    {
        try
        {
            curlGlobalInit();
        }
        catch (const std::exception&)
        {
            return nullptr;
        }
        holdsGlobal = true;
    }
    CURL* handle = curl_easy_init();
    if (handle != nullptr)
        ++owned;
    else if (owned == 0)
    {
        // With no handle to protect, the set-up is released, and the next take tries it afresh.
        curlGlobalCleanup();
        holdsGlobal = false;
    }
    return handle;
}

void cCurlHandlePool::give(CURL* handle)
{
    if (handle == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(handle);
}

bool cCurlHandlePool::emptyIfIdle()
{
    std::lock_guard<std::mutex> lock(mutex);
    // With three owned and two idle, one is still in use, so nothing is cleaned up.
    if (idle.size() != owned)
        return false;
    for (CURL* handle : idle)
        curl_easy_cleanup(handle);
    idle.clear();
    owned = 0;
    if (holdsGlobal)
    {
        // Must follow the handle clean-up above.
        curlGlobalCleanup();
        holdsGlobal = false;
    }
    return true;
}

size_t cCurlHandlePool::idleCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return idle.size();
}
