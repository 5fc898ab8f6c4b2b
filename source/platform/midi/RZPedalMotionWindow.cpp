/*
 * Keeps the pedal changes of a sliding time window in a ring buffer and turns each pedal event
 * into a chick, a splash, an openness controller or nothing. pedalStep adds the time since the
 * last event to fPending, push lets that time pass through advance before it stores the value, and
 * the fall and rise sums then decide the result. Whatever remains of a block is carried over by
 * endBlock, so beginBlock and endBlock must enclose its pedal events. Chick and splash each clear
 * the other's sent flag, and rearm clears them again from the openness.
 */
#include "platform/midi/RZPedalMotionWindow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

cRZPedalMotionWindow::cRZPedalMotionWindow() : fChanges(static_cast<size_t>(kQueueStorage)) {}

void cRZPedalMotionWindow::beginBlock(int32_t frames) noexcept
{
    fFrames = frames;
    fLastTime = 0;
}

void cRZPedalMotionWindow::endBlock() noexcept
{
    // Time after the block's last event is carried over, not applied yet. In a block of 512 with
    // its last event at 500, 12 samples stay pending, and an event at 20 in the next block lets 32
    // pass.
    fPending += fFrames - fLastTime;
    fLastTime = -1;
}

void cRZPedalMotionWindow::empty() noexcept
{
    fRiseSum = 0;
    fFallSum = 0;
    // Must run before fCount is cleared, because newestValue reads the last record only while the
    // count is above zero. The pedal's current value so becomes the base for later changes.
    fBaseValue = newestValue();
    fCount = 0;
}

void cRZPedalMotionWindow::push(int32_t value) noexcept
{
    if (fPending != 0)
    {
        if (fPending > 0)
            advance(fPending);
        fPending = 0;
    }
    const int32_t last = newestValue();
    if (value == last)
        return;
    if (fAge != 0)
    {
        // A full queue loses the change until old ones leave the window.
        if (fCount >= fCapacity)
            return;
        // The duration is the time since the previous change. An empty queue has fAge equal to
        // fWindow, so its first record starts with the whole window length; from then on the
        // durations plus fAge add up to fWindow, and the oldest duration is the time until that
        // record expires.
        record(fReadIndex + fCount) = cChange{fAge, value};
        ++fCount;
        fAge = 0;
    }
    if (fCount == 0)
    {
        // Only a window of no length keeps no changes: the value is simply the current one.
        fBaseValue = value;
        return;
    }
    if (value > last)
        fRiseSum += value - last;
    else
        fFallSum += last - value;
    // Reached also when no time has passed since the newest record: the value then replaces that
    // record's value instead of taking a new one.
    record(fReadIndex + fCount - 1).value = value;
}

void cRZPedalMotionWindow::advance(int32_t dt) noexcept
{
    if (dt == 0 || fCount == 0)
        return;
    const int64_t age = static_cast<int64_t>(fAge) + dt;
    // The sum is formed in 64 bits and limited, so a very long gap cannot wrap to a negative age
    // and miss the test below.
    fAge = static_cast<int32_t>(std::min<int64_t>(age, std::numeric_limits<int32_t>::max()));
    if (fAge >= fWindow)
    {
        empty();
        fAge = fWindow;
        return;
    }
    // Expires records from the oldest on, handing the unused time to the next. With a window of
    // 100 and records of 70 and 30, advancing by 80 drops the first and leaves 20 on the second;
    // 20 plus the new age of 80 is again 100.
    while (dt > 0 && fCount > 0)
    {
        cChange& oldest = record(fReadIndex);
        if (dt < oldest.duration)
        {
            oldest.duration -= dt;
            return;
        }
        dt -= oldest.duration;
        if (oldest.value > fBaseValue)
            fRiseSum -= oldest.value - fBaseValue;
        else
            fFallSum -= fBaseValue - oldest.value;
        // The expired value becomes the base, since the next record's step is measured from it.
        fBaseValue = oldest.value;
        fReadIndex = (fReadIndex + 1) & (kQueueStorage - 1);
        --fCount;
    }
    if (fCount == 0)
        fAge -= dt;
}

void cRZPedalMotionWindow::setSampleRate(int32_t rate) noexcept
{
    const double hz = rate == 0 ? 44100.0 : static_cast<double>(rate);
    // At 48000 Hz this gives 48 * 130 = 6240 samples; a negative rate gives 0.
    const auto length = static_cast<int32_t>(std::clamp(hz / 1000.0 * 130.0, 0.0, static_cast<double>(kMaxWindow)));
    if (fCount > 0)
        empty();
    fWindow = length;
    fAge = length;
}

cRZPedalMotionWindow::ePedalResult cRZPedalMotionWindow::pedalStep(int32_t time, int32_t y, float chickSensitivity,
                                                                   float splashSensitivity,
                                                                   PlugWrap::cMidiEvent& event) noexcept
{
    fPending += time - fLastTime;
    fLastTime = time;
    push(y);
    if (fPending != 0)
    {
        if (fPending > 0)
            advance(fPending);
        fPending = 0;
    }
    if (!fChickSent)
    {
        // Fall counts towards a chick only with the pedal below 30. At sensitivity 1 a fall of 40
        // gives s = 40 and a velocity of 2 * 25 / 1.01, sent as 49.
        const float s = (y < 30 ? 1.0f : 0.0f) * static_cast<float>(fFallSum) * chickSensitivity;
        if (s > 15.0f)
        {
            fOpenness = y;
            // An infinite sensitivity makes s infinite too, and their quotient NaN, which no clamp catches: it plays
            // as the quotient's limit, twice the fall.
            const float velocity = std::isinf(chickSensitivity)
                                       ? 2.0f * static_cast<float>(fFallSum)
                                       : 2.0f * (s - 15.0f) / (chickSensitivity + 0.01f);
            event.fStatus = 0x9F;
            event.fData1 = kChickNote;
            event.fData2 = static_cast<uint8_t>(std::clamp(velocity, 1.0f, 127.0f));
            fSplashSent = false;
            fChickSent = true;
            return ePedalResult::kChick;
        }
    }
    // The event is rewritten before the drop test, so a caller that gets kDrop still holds the
    // clamped openness in it.
    event.fStatus = 0xBF;
    event.fData1 = kOpennessController;
    event.fData2 = static_cast<uint8_t>(std::clamp(y, 0, 127));
    // While the pedal may still be closing towards a chick, the openness is not sent (the post step still sees it).
    if (fSplashSent || fFallSum < 16)
        return ePedalResult::kDrop;
    // A splash needs a value above 40 as well as the fall tested above. At sensitivity 1 a rise of
    // 20 gives 56 and velocity 26, while a rise of 10 gives 28 and stays a controller.
    const float s = (y > 40 ? 1.0f : 0.0f) * static_cast<float>(fRiseSum) * splashSensitivity * 2.8f;
    if (s > 30.0f)
    {
        fOpenness = y;
        event.fStatus = 0x9F;
        event.fData1 = kSplashNote;
        event.fData2 = static_cast<uint8_t>(std::clamp(s - 30.0f, 1.0f, 127.0f));
        fSplashSent = true;
        fChickSent = false;
        return ePedalResult::kSplash;
    }
    return ePedalResult::kController;
}

void cRZPedalMotionWindow::reset() noexcept
{
    fBaseValue = 0;
    fAge = fWindow;
    fPending = 0;
    fReadIndex = 0;
    fCount = 0;
    fRiseSum = 0;
    fFallSum = 0;
    fLastTime = -1;
    fFrames = 0;
    fOpenness = 0;
    fSplashSent = false;
    fChickSent = false;
    fSnarePosition = 0;
    fRide1Position = 0;
    fRide2Position = 0;
}

void cRZPedalMotionWindow::rearm() noexcept
{
    // Between 25 and 45 neither flag changes, so a pedal hovering there re-arms nothing.
    if (fOpenness >= 46)
        fChickSent = false;
    if (fOpenness <= 24)
        fSplashSent = false;
}

void cRZPedalMotionWindow::monitorPush(const PlugWrap::cMidiEvent& event) noexcept
{
    if (fMonitor.count() >= kMonitorRecords)
        return;
    uint8_t bytes[8] = {0, 0, 0, event.fStatus, event.fData1, event.fData2, 0, 0};
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    fMonitor.push(1, &word);
}

int32_t cRZPedalMotionWindow::popOutputEvents(uint8_t (*out)[8], int32_t n) noexcept
{
    int32_t moved = 0;
    while (moved < n && out)
    {
        uint64_t word = 0;
        if (fMonitor.pop(1, &word) != 1)
            break;
        std::memcpy(out[moved], &word, sizeof(word));
        ++moved;
    }
    // Runs even when out is null or n is 0, so such a call returns 0 and still empties the waiting
    // records.
    fMonitor.pop(kMonitorRecords, nullptr);
    return moved;
}
