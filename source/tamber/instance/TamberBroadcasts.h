#pragma once
// Short texts passed between the plug-in instances of one process. Every live
// instance holds one cTamberBroadcastCallback; while it lives it is listed in
// a process-wide registry, and a text sent with sendTamberBroadcast reaches
// every listed callback, each of which appends one copy to the process-wide
// queue of the window runtime (GUICommandLines) that the windows drain, one
// text per window idle, into the store string "CommandLine".
//
// The queue is bounded: when it is full the oldest text is dropped. Texts are
// arbitrary bytes from other instances' scripts; whoever reads "CommandLine"
// must treat them as untrusted input.
//
// Threads: sending, receiving and taking normally run on the message thread;
// the registry and the queue are guarded by their own mutexes all the same,
// so a send from another thread cannot corrupt them.

#include <cstddef>
#include <optional>
#include <string>

#include "tamber/gui/GUICommandLines.h"

/** The instance's receiving end of broadcasts; listed in the registry for its whole life. */
class cTamberBroadcastCallback
{
public:
    /** Registers the callback as a broadcast listener. */
    cTamberBroadcastCallback();
    /** Deregisters it; texts it queued earlier stay queued. */
    virtual ~cTamberBroadcastCallback();

    /** One broadcast text arrived: traces it in verbose mode and appends it to the queue. */
    virtual void actionListenerCallback(const std::string& message);

    cTamberBroadcastCallback(const cTamberBroadcastCallback&) = delete;
    cTamberBroadcastCallback& operator=(const cTamberBroadcastCallback&) = delete;
};

/** Most texts the broadcast queue holds; a further text drops the oldest. */
inline constexpr size_t kBroadcastQueueLimit = kCommandLineQueueLimit;

/** Delivers text to every live callback of the process; returns how many received it. */
size_t sendTamberBroadcast(const std::string& text);
/** Number of live callbacks (one per live instance). */
size_t getBroadcastListenerCount();
/** Number of queued texts. */
size_t getBroadcastQueueLength();
/** Removes and returns the oldest queued text; empty when the queue is empty. */
std::optional<std::string> takeBroadcastText();
/** Drops every queued text (tests). */
void clearBroadcastQueue();
