#pragma once
// The hi-hat pedal motion window of the e-drum mapping filter: the changes of
// the curve-mapped pedal value (0 closed, 127 open) over a sliding 130 ms
// window, with the sums of how far the pedal rose and fell inside it. A quick
// close plays a chick note, a quick close-and-open a splash note; each is
// re-armed only once the pedal has opened (closed) far enough again.
//
// It also keeps the filter's last hi-hat openness and position values, and a
// ring of the filter's mapped events that another thread can read.
//
// Everything but the ring belongs to the thread that drives the filter. The
// queue and the ring are allocated at construction; nothing allocates later.

#include <cstdint>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/model/ModelLockFreeRing.h"

class cRZPedalMotionWindow
{
public:
    /** The longest window (130 ms at 384000 Hz) and the most changes kept. */
    static constexpr int32_t kMaxWindow = 49920;
    /** Records of queue storage (the queue holds at most kMaxWindow of them). */
    static constexpr int32_t kQueueStorage = 65536;
    /** Records the monitor ring holds. */
    static constexpr int kMonitorRecords = 128;
    /** Internal notes the pedal plays. */
    static constexpr uint8_t kChickNote = 48;
    static constexpr uint8_t kSplashNote = 59;
    /** Internal controller of the hi-hat openness. */
    static constexpr uint8_t kOpennessController = 4;

    /** What a pedal event became. */
    enum class ePedalResult
    {
        kChick,      ///< a note-on of the chick note; the caller adds its note-off
        kSplash,     ///< a note-on of the splash note; the caller adds its note-off
        kController, ///< internal controller 4 with the value
        kDrop        ///< nothing (during a close that may still become a chick)
    };

    cRZPedalMotionWindow();

    /** Starts a block of frames samples (events are timed within it). */
    void beginBlock(int32_t frames) noexcept;
    /** Ends the block: the rest of its time passes. */
    void endBlock() noexcept;
    /** Records a new pedal value at the current time. */
    void push(int32_t value) noexcept;
    /** Lets dt samples pass. */
    void advance(int32_t dt) noexcept;
    /** Sizes the window for rate (0 means 44100) and empties the queue. */
    void setSampleRate(int32_t rate) noexcept;
    /** Back to the state of a new window of the same length: no pedal changes, values, openness, positions or
        sent flags kept (the monitor ring stays), so a stream that starts afresh is not shaped by the last one. */
    void reset() noexcept;

    /**
     * One pedal event at time t within the block, y the curve-mapped value;
     * sensitivities are already squared. Rewrites event (status, data1,
     * data2 on internal channel 16) for a chick, splash or controller.
     */
    ePedalResult pedalStep(int32_t time, int32_t y, float chickSensitivity, float splashSensitivity,
                           PlugWrap::cMidiEvent& event) noexcept;
    /** The post step saw internal controller 4 with value. */
    void setOpenness(int32_t value) noexcept { fOpenness = value; }
    /** End of every post step: chick re-armed at openness 46, splash at 24. */
    void rearm() noexcept;

    /** Adds a mapped event's bytes to the monitor ring while fewer than 128 wait (any thread, never blocks). */
    void monitorPush(const PlugWrap::cMidiEvent& event) noexcept;
    /**
     * Moves up to n waiting records into out (8 bytes each: bytes 3, 4, 5 are
     * status, data1, data2) and discards the rest; returns how many it moved.
     */
    int32_t popOutputEvents(uint8_t (*out)[8], int32_t n) noexcept;

    int32_t getWindow() const noexcept { return fWindow; }
    int32_t getAge() const noexcept { return fAge; }
    int32_t getCount() const noexcept { return fCount; }
    int32_t getRiseSum() const noexcept { return fRiseSum; }
    int32_t getFallSum() const noexcept { return fFallSum; }
    int32_t getBaseValue() const noexcept { return fBaseValue; }
    int32_t getOpenness() const noexcept { return fOpenness; }

    int32_t fSnarePosition = 0;
    int32_t fRide1Position = 0;
    int32_t fRide2Position = 0;

private:
    struct cChange
    {
        int32_t duration;
        int32_t value;
    };

    cChange& record(int32_t index) noexcept { return fChanges[static_cast<size_t>(index & (kQueueStorage - 1))]; }
    int32_t newestValue() noexcept { return fCount == 0 ? fBaseValue : record(fReadIndex + fCount - 1).value; }
    /** Every change has left the window. */
    void empty() noexcept;

    int32_t fBaseValue = 0;
    int32_t fCapacity = kMaxWindow;
    int32_t fWindow = kMaxWindow;
    int32_t fAge = kMaxWindow;
    int32_t fPending = 0;
    int32_t fReadIndex = 0;
    int32_t fCount = 0;
    std::vector<cChange> fChanges;
    int32_t fRiseSum = 0;
    int32_t fFallSum = 0;
    int32_t fLastTime = -1;
    int32_t fFrames = 0;
    Model::cLockFreeRing fMonitor{kMonitorRecords};
    int32_t fOpenness = 0;
    bool fSplashSent = false;
    bool fChickSent = false;
};
