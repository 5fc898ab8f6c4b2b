#include "wrapper/JUCE/JuceWrapEditorFramePacer.h"

#include <algorithm>

bool cEditorFramePacer::request(const juce::Rectangle<int>& area, double nowMs)
{
    if (!area.isEmpty())
        pending.add(area);
    return hasPending() && msUntilDue(nowMs) <= 0.0;
}

double cEditorFramePacer::msUntilDue(double nowMs) const
{
    if (!hasPending() || !handedBefore)
        return 0.0;
    // A clock that went back (a new time base) does not hold the areas for longer than one period.
    const double since = std::max(0.0, nowMs - lastHandedMs);
    return std::max(0.0, periodMs - since);
}

juce::RectangleList<int> cEditorFramePacer::take(double nowMs)
{
    juce::RectangleList<int> taken;
    taken.swapWith(pending);
    lastHandedMs = nowMs;
    handedBefore = true;
    return taken;
}
