#pragma once
// The calls to a VST3 host's component handler that the plug-in makes off the host's user-interface thread, held in
// their order until the host's thread sends them (JuceVst3Entry.cpp). A VST3 host takes these calls on that thread
// only; JUCE makes them from its own message thread while no view is open.
//
// Repeats fold into the call they repeat, so what waits stays about one call per parameter: restart flags gather in
// one restart and a dirty state in one; an edit's value replaces the value the same parameter's edit still waits
// with; a gesture that begins while the same parameter's previous gesture waits to end goes on as that gesture. Past
// kMaxHeldVst3HostCalls a new edit or gesture is dropped and counted (a gesture starts only with room for its first
// edit), and a dropped gesture takes its edits and its end with it: the host never hears an end without its begin,
// nor a begin without its end. An end that follows the same parameter's waiting end is dropped too (it ends nothing),
// so the ends held past the cap are at most one per parameter whose gesture began before. Restarts and the dirty
// state are never dropped. Any thread holds calls; the host's thread sends them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

/** What a held call asks of the host's component handler. */
enum class eVst3HostCall : uint8_t
{
    beginEdit,
    performEdit,
    endEdit,
    restartComponent,
    setDirty
};

/** One call to the host's component handler. */
struct cVst3HostCall
{
    eVst3HostCall kind = eVst3HostCall::restartComponent;
    /** The parameter of an edit or gesture. */
    uint32_t id = 0;
    /** The normalised value of an edit. */
    double value = 0.0;
    /** The flags of a restart; the state of setDirty (0 or 1). */
    int32_t flags = 0;
};

/** Where held calls go: the host's component handler, on the host's thread. */
class iVst3HostCallSink
{
public:
    virtual ~iVst3HostCallSink() = default;
    /** Makes call on the host's handler; the host's answer. */
    virtual int32_t send(const cVst3HostCall& call) noexcept = 0;
};

/** The most edits and gestures held at once (restarts and the dirty state come on top). */
constexpr size_t kMaxHeldVst3HostCalls = 1024;

/** The calls waiting for the host's thread, in order. */
class cVst3HostCallQueue
{
public:
    /** Sends call through sink now when the caller is on the host's thread and no sending runs there, after every
        call held before it, and returns the host's answer; otherwise holds call (or drops it past the cap) and
        returns nothing. */
    std::optional<int32_t> send(const cVst3HostCall& call, bool onHostThread, iVst3HostCallSink& sink);
    /** Sends every held call through sink, in order, with those held meanwhile; does nothing when called again from
        inside a sending (the one running sends them). The host's thread. */
    void deliver(iVst3HostCallSink& sink);
    /** Forgets every held call (the host has gone). */
    void clear();
    /** Whether calls wait. */
    bool hasHeld() const;
    /** How many calls were dropped past the cap. */
    size_t droppedCalls() const;

private:
    // Holds call (under mutex); true when it was the first one dropped.
    bool holdLocked(const cVst3HostCall& call);
    // The newest held edit or gesture call of parameter id (under mutex).
    std::deque<cVst3HostCall>::iterator newestOf(uint32_t id);
    // Takes the oldest held call; when none is left, ends the sending if finish says so.
    bool takeNext(cVst3HostCall& next, bool finish);

    mutable std::mutex mutex;
    std::deque<cVst3HostCall> held;
    // Parameters whose gesture's begin was dropped: their edits and end are dropped until that end.
    std::vector<uint32_t> droppedGestures;
    size_t droppedCount = 0;
    // Whether the host's thread is sending held calls.
    bool sending = false;
};
