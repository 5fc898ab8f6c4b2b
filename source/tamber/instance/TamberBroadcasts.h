#pragma once
// Short texts passed between the plug-in instances of one process. Every live
// instance holds one cTamberBroadcastCallback; while it lives it is listed in
// a process-wide registry, and a text sent with sendTamberBroadcast reaches
// every listed callback (the sender's own too), each of which appends one copy
// to its own queue (cCommandLineQueue). The instance's window drains that
// queue, one text per window idle, into the store string "CommandLine", so
// every instance takes every text once, whichever window idles first.
//
// Each queue is bounded by count and bytes: a text that does not fit drops the
// oldest, and the drops are counted. Texts are arbitrary bytes from other
// instances' scripts; whoever reads "CommandLine" must treat them as untrusted
// input.
//
// Threads: sending, receiving and taking normally run on the message thread;
// the registry and each queue are guarded by their own mutexes all the same,
// so a send from another thread cannot corrupt them.

#include <cstddef>
#include <string>

#include "tamber/gui/GUICommandLines.h"

/** The instance's receiving end of broadcasts; listed in the registry for its whole life. */
class cTamberBroadcastCallback
{
public:
    /** Registers the callback as a broadcast listener. */
    cTamberBroadcastCallback();
    /** Deregisters it; its queue goes with it. */
    virtual ~cTamberBroadcastCallback();

    /** One broadcast text arrived: traces it in verbose mode and appends it to this callback's queue. */
    virtual void actionListenerCallback(const std::string& message);

    /** The texts this callback received and its instance's window has not taken yet. */
    cCommandLineQueue& queue() noexcept { return fQueue; }
    const cCommandLineQueue& queue() const noexcept { return fQueue; }

    cTamberBroadcastCallback(const cTamberBroadcastCallback&) = delete;
    cTamberBroadcastCallback& operator=(const cTamberBroadcastCallback&) = delete;

private:
    cCommandLineQueue fQueue;
};

/** Most texts a callback's queue holds; a further text drops the oldest. */
inline constexpr size_t kBroadcastQueueLimit = kCommandLineQueueLimit;
/** Most bytes of text a callback's queue holds; a text that does not fit drops the oldest until it does. */
inline constexpr size_t kBroadcastQueueByteLimit = kCommandLineQueueByteLimit;

/** Delivers text to every live callback of the process; returns how many received it. */
size_t sendTamberBroadcast(const std::string& text);
/** Number of live callbacks (one per live instance). */
size_t getBroadcastListenerCount();
