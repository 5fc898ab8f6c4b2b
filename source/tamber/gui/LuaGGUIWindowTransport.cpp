// The window's watch of the host transport and its MIDI take, run once per
// idle. The audio side publishes the transport in the store only while the
// host calls it; the watch derives from the store alone whether the host still
// plays and whether it still drives the audio.

#include <memory>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/MidiTakeRecorder.h"

namespace
{
// Idles between two looks at the transport.
constexpr int32_t kHostCheckInterval = 16;
} // namespace

void cLuaGGUIWindow::watchHostTransport()
{
    cState& s = *fState;
    // A construction that stopped early made none of the transport and recording objects: nothing to watch.
    if (s.fTimeStampId < 0 || s.fHostPositionId < 0 || s.fHostIsPlayingId < 0 || s.fHostIsDrivingId < 0 ||
        s.fRecordingMidiId < 0 || s.fRecordedMidiTextId < 0 || s.fRecordedMidiTrimEndId < 0)
        return;
    const float position = s.fStore->getFloat(s.fHostPositionId);
    bool sample = true;
    if (s.fHostCheckCountdown == 1)
    {
        // The position has not moved since the last look: the host stopped.
        if (position == s.fLastHostPosition)
            s.fStore->setFloat(s.fHostIsPlayingId, 0.0f);
    }
    else
        sample = --s.fHostCheckCountdown == 0;
    if (sample)
    {
        s.fLastHostPosition = s.fStore->getFloat(s.fHostPositionId);
        // The engine's time stamp stood still since the last look: the host no longer calls the audio.
        const float stamp = s.fStore->getFloat(s.fTimeStampId);
        s.fStore->setFloat(s.fHostIsDrivingId, stamp == s.fLastTimeStamp ? 0.0f : 1.0f);
        s.fLastTimeStamp = stamp;
        s.fHostCheckCountdown = kHostCheckInterval;
    }

    if (!s.fMidiTake)
        s.fMidiTake = std::make_unique<cMidiTakeRecorder>(s.fStore);
    s.fMidiTake->idle(s.fVerboseTrace.get() != 0.0f);
}
