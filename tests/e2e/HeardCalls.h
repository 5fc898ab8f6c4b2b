#pragma once
// What the raw hosts of the lifetime tests (RawVst3Plugin.h, RawLv2Plugin.h) hear from the plug-in: every call it
// makes into an object or a feature of the host's, with the thread it came on.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HeardCalls
{

/** One call the plug-in made into the host: the method, its integer argument (a parameter id, restart flags, a state,
    a size), its value (an edit's) and the thread it came on. */
struct cHeardCall
{
    std::string method;
    int64_t argument = 0;
    double value = 0.0;
    std::thread::id thread;
};

/** Every call the plug-in made into the host, from whatever thread it came. */
class cHeardCalls
{
public:
    void add(const char* method, int64_t argument = 0, double value = 0.0)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({method, argument, value, std::this_thread::get_id()});
    }
    std::vector<cHeardCall> all() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    /** How many calls of method whose argument has every bit of flags set. */
    size_t count(const std::string& method, int64_t flags = 0) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const cHeardCall& c) {
            return c.method == method && (c.argument & flags) == flags;
        }));
    }

private:
    mutable std::mutex mutex;
    std::vector<cHeardCall> calls;
};

} // namespace HeardCalls
