#pragma once
// Input that has reached the process but waits unread in the X library's
// queue. JUCE reads the display's events only when its connection's socket
// is readable. Any X call that waits for a reply, on whichever thread (the
// OpenGL thread swapping a frame, a size query on the message thread), also
// reads the events that came with the reply into the library's queue; the
// socket is then empty, and those events (a click, the moves of a drag) lie
// there until the display next sends anything at all. With nothing else
// arriving, a click was lost for seconds. The editor starts a watch whenever
// it asks for a frame: for a while after, the queue is looked at every few
// milliseconds, and events found waiting are handed to JUCE's own callback for
// the connection at once, which takes them in order as when the socket is
// readable. An editor that draws nothing watches nothing. Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

/** Hands events waiting in the X library's queue to JUCE while frames are being made. */
class cEditorXEventWatch : private juce::Timer
{
public:
    /** How long a watch lasts after the last frame request, in milliseconds. */
    static constexpr double kWatchMs = 1000.0;
    /** How often the queue is looked at while a watch lasts, in milliseconds. */
    static constexpr int kLookMs = 5;

    ~cEditorXEventWatch() override { stopTimer(); }

    /** A frame was asked for (its swap may read the connection): watch for the next kWatchMs. */
    void frameRequested();
    /** Whether a watch is under way. */
    bool isWatching() const { return isTimerRunning(); }
    /** Hands events waiting in the X library's queue to JUCE's event callback; true when there were any. */
    static bool deliverWaitingEvents();

private:
    void timerCallback() override;

    double watchUntilMs = 0.0;
};
