#pragma once
// Observers shared by the model store's tests.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/model/Model.h"

namespace ModelTest
{

/** Records every (id, userId) it is told about; an optional hook runs inside the call. */
class cRecordingObserver : public Model::iObserver
{
public:
    void objectChanged(int id, int userId) override
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            calls.emplace_back(id, userId);
        }
        if (hook)
            hook(id, userId);
    }

    /** The calls so far. */
    std::vector<std::pair<int, int>> received()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return calls;
    }
    /** Number of calls so far. */
    size_t count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return calls.size();
    }
    /** Forgets the calls so far. */
    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        calls.clear();
    }

    std::function<void(int, int)> hook;

private:
    std::mutex mutex;
    std::vector<std::pair<int, int>> calls;
};

} // namespace ModelTest
