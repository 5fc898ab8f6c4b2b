#include "tamber/gui/GUICommandLines.h"

#include <deque>
#include <mutex>
#include <utility>

namespace
{
struct cCommandLineQueue
{
    std::mutex mutex;
    std::deque<std::string> texts;
};

cCommandLineQueue& queue()
{
    static cCommandLineQueue instance;
    return instance;
}
} // namespace

bool pushCommandLine(std::string text)
{
    cCommandLineQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    bool dropped = false;
    if (q.texts.size() >= kCommandLineQueueLimit)
    {
        q.texts.pop_front();
        dropped = true;
    }
    q.texts.push_back(std::move(text));
    return dropped;
}

std::optional<std::string> takeCommandLine()
{
    cCommandLineQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.texts.empty())
        return std::nullopt;
    std::string front = std::move(q.texts.front());
    q.texts.pop_front();
    return front;
}

size_t getCommandLineCount()
{
    cCommandLineQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.texts.size();
}

void clearCommandLines()
{
    cCommandLineQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.texts.clear();
}
