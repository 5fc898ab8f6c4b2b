#pragma once
// A queue of command-line texts waiting for one instance's window: broadcasts
// between the instances of the process end here, one queue per instance, and
// that instance's window takes one text per idle into the store string
// "CommandLine". A text queued for one instance is never taken by another.
//
// Bounded by count and by bytes: a text that does not fit drops the oldest
// texts until it does, and every dropped text is counted. A text larger than
// the whole byte limit is itself dropped (and counted), leaving the queue as it
// was. Guarded by its own mutex, so a text queued from another thread cannot
// corrupt it.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

/** Most texts one queue holds; a further text drops the oldest. */
inline constexpr size_t kCommandLineQueueLimit = 256;
/** Most bytes of text one queue holds; a text that does not fit drops the oldest until it does. */
inline constexpr size_t kCommandLineQueueByteLimit = size_t(1) << 20;

class cCommandLineQueue
{
public:
    /** Appends text, dropping the oldest texts until it fits; returns how many texts were dropped. */
    size_t push(std::string text);
    /** Removes and returns the oldest text; empty when there is none. */
    std::optional<std::string> take();
    /** Number of queued texts. */
    size_t size() const;
    /** Bytes of the queued texts. */
    size_t bytes() const;
    /** Texts dropped so far because the queue was full. */
    size_t droppedCount() const;
    /** Drops every queued text (not counted as dropped). */
    void clear();

private:
    mutable std::mutex fMutex;
    std::deque<std::string> fTexts;
    size_t fBytes = 0;
    size_t fDropped = 0;
};
