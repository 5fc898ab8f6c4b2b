#pragma once
// How often the editor lets its repaints through: every area the window asks
// to repaint is gathered and handed on at most once per frame period, the
// first request after a quiet spell at once. A window that asks for nothing
// makes no frame; one that asks all the time gets one frame per period, so
// the message thread stays free for input and idle between frames. The
// editor keeps the clock and the timer; this holds the rule. Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

/** The longest rate the editor draws at without the driver's own pacing: 60 frames per second. */
constexpr double kEditorFramePeriodMs = 1000.0 / 60.0;

/** Gathers repaint areas and says when they are due. */
class cEditorFramePacer
{
public:
    /** A pacer handing areas on at most once per periodMs (a period of 0 or less hands every one on at once). */
    explicit cEditorFramePacer(double periodMs = kEditorFramePeriodMs) : periodMs(periodMs) {}

    /** Adds area (ignored when empty) at time nowMs; true when the gathered areas are due now. */
    bool request(const juce::Rectangle<int>& area, double nowMs);
    /** Whether areas are waiting. */
    bool hasPending() const { return !pending.isEmpty(); }
    /** Milliseconds from nowMs until the waiting areas are due (0 when they are due or none wait). */
    double msUntilDue(double nowMs) const;
    /** The waiting areas, handed on at nowMs: the next period starts here. */
    juce::RectangleList<int> take(double nowMs);

private:
    double periodMs;
    juce::RectangleList<int> pending;
    double lastHandedMs = 0.0;
    bool handedBefore = false;
};
