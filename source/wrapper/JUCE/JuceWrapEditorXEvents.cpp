#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "wrapper/JUCE/JuceWrapEditorXEvents.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>

void cEditorXEventWatch::frameRequested()
{
    watchUntilMs = juce::Time::getMillisecondCounterHiRes() + kWatchMs;
    if (!isTimerRunning())
        startTimer(kLookMs);
}

bool cEditorXEventWatch::deliverWaitingEvents()
{
    juce::XWindowSystem* system = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = system != nullptr ? system->getDisplay() : nullptr;
    if (display == nullptr)
        return false;
    int waiting = 0;
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        // Only what the library already holds: no reading and no round trip.
        waiting = juce::X11Symbols::getInstance()->xEventsQueued(display, QueuedAlready);
    }
    if (waiting <= 0)
        return false;
    // JUCE's own callback for the connection, as its event loop calls it when the socket is readable: it takes every
    // pending event in order. (Waking the loop through the socket instead, with a message to JUCE's own window, is not
    // enough where the host drives the loop: the wake-up can be read into the queue by the next swap as well.)
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(juce::X11Symbols::getInstance()->xConnectionNumber(display));
    return true;
}

void cEditorXEventWatch::timerCallback()
{
    deliverWaitingEvents();
    if (juce::Time::getMillisecondCounterHiRes() >= watchUntilMs)
        stopTimer();
}
