/*
 * Keeps texts in arrival order, with fBytes kept equal to the summed sizes of fTexts. Eviction in
 * push and removal in take both work at the front. Each method locks fMutex for its own call only,
 * so a size() followed by take() can see another thread's change in between.
 */
#include "tamber/gui/GUICommandLines.h"

#include <utility>

size_t cCommandLineQueue::push(std::string text)
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (text.size() > kCommandLineQueueByteLimit)
    {
        // It could never fit: emptying the queue for it would lose the other texts and still exceed the limit.
        ++fDropped;
        return 1;
    }
    size_t dropped = 0;
    // Ends at the latest with an empty queue, where fBytes is 0 and the size test above guarantees
    // a fit.
    while (!fTexts.empty() &&
           (fTexts.size() >= kCommandLineQueueLimit || fBytes + text.size() > kCommandLineQueueByteLimit))
    {
        fBytes -= fTexts.front().size();
        fTexts.pop_front();
        ++dropped;
    }
    fDropped += dropped;
    // The size is read before the move below empties text.
    fBytes += text.size();
    fTexts.push_back(std::move(text));
    return dropped;
}

std::optional<std::string> cCommandLineQueue::take()
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (fTexts.empty())
        return std::nullopt;
    std::string front = std::move(fTexts.front());
    fTexts.pop_front();
    fBytes -= front.size();
    return front;
}

size_t cCommandLineQueue::size() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fTexts.size();
}

size_t cCommandLineQueue::bytes() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fBytes;
}

size_t cCommandLineQueue::droppedCount() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fDropped;
}

void cCommandLineQueue::clear()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fTexts.clear();
    fBytes = 0;
}
