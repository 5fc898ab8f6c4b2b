#include "tamber/gui/MidiTakeRecorder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/midi/MidiRecorderBlock.h"
#include "platform/model/ModelSets.h"
#include "tamber/beats/MidiParserStreams.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{
// The engine's time stamp wraps here.
constexpr float kTimeStampWrap = 16777216.0f;
// The largest tempo a file's three tempo bytes hold.
constexpr double kMaxFileTempo = 16777215.0;
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kNoteOn = 0x90;

bool usableTempo(float quartersPerMinute) noexcept
{
    return std::isfinite(quartersPerMinute) && quartersPerMinute > 0.0f;
}
} // namespace

cMidiTakeRecorder::cMidiTakeRecorder(Model::pStore store, size_t maxEvents)
    : fStore(std::move(store)), fPad(fStore->getMidiScratchPad()),
      fTimeStampId(Model::getIdOrThrow(fStore, "TimeStamp")),
      fSampleRateId(Model::getIdOrThrow(fStore, "SampleRate")),
      fHostTempoId(Model::getIdOrThrow(fStore, "HostTempo")),
      fHostPositionId(Model::getIdOrThrow(fStore, "HostPosition")),
      fHostIsPlayingId(Model::getIdOrThrow(fStore, "HostIsPlaying")),
      fHostTimeSignRatioId(Model::getIdOrThrow(fStore, "HostTimeSignRatio")),
      fRecordingMidiId(Model::getIdOrThrow(fStore, "RecordingMidi")),
      fStopOnHostStopId(Model::getIdOrThrow(fStore, "RecordingMidiStopOnHostStop")),
      fStopOnRewindId(Model::getIdOrThrow(fStore, "RecordingMidiStopOnRewind")),
      fTrimBegSecsId(Model::getIdOrThrow(fStore, "RecordedMidiTrimBegSecs")),
      fTrimEndId(Model::getIdOrThrow(fStore, "RecordedMidiTrimEnd")),
      fPositionId(Model::getIdOrThrow(fStore, "RecordedMidiPosition")),
      fEventsId(Model::getIdOrThrow(fStore, "RecordedMidiEvents")),
      fBeatLengthId(Model::getIdOrThrow(fStore, "RecordedMidiBeatLength")),
      fTextId(Model::getIdOrThrow(fStore, "RecordedMidiText")),
      fTakeNumberId(findOrCreateFloat(fStore, "RecordingMidiTake", 0.0f)), fMaxEvents(std::max<size_t>(maxEvents, 1))
{
    fTake.tracks.resize(1);
    // The count goes on from the number the store holds (an earlier window's), so the block sees every fall as a
    // new number.
    fFalls = currentTakeNumber();
    fSwitchOn = value(fRecordingMidiId) > 0.5f;
    fHandle = fStore->createObserverHandle(this, true, 1);
    fStore->addListener(fHandle, fRecordingMidiId, 0, nullptr, true);
}

cMidiTakeRecorder::~cMidiTakeRecorder()
{
    // Waits for a call running on another thread; none comes after it.
    fStore->removeListener(fHandle, fRecordingMidiId, 0, nullptr);
    fHandle.reset();
}

void cMidiTakeRecorder::objectChanged(int, int)
{
    // Called on the thread that wrote the switch (a script's, the window's, the audio thread's): atomics and one
    // store write, nothing else.
    const bool on = value(fRecordingMidiId) > 0.5f;
    if (fSwitchOn.exchange(on) && !on)
        fStore->setFloat(fTakeNumberId, static_cast<float>((fFalls.fetch_add(1) + 1) & 0xFFFF));
}

uint16_t cMidiTakeRecorder::currentTakeNumber() const
{
    return Block::cMidiRecorderBlock::takeNumber(value(fTakeNumberId));
}

void cMidiTakeRecorder::idle(bool verbose)
{
    const bool playing = value(fHostIsPlayingId) > 0.5f;
    if (playing != fLastPlaying)
    {
        fLastPlaying = playing;
        if (!playing && value(fStopOnHostStopId) > 0.5f)
            fStore->setFloat(fRecordingMidiId, 0.0f);
    }
    const bool recording = value(fRecordingMidiId) > 0.5f;
    const uint16_t number = currentTakeNumber();
    // Switched on (for a take not finished yet): the take starts and waits for its start record.
    if (fState == eTake::kNone && recording && number != fFinishedNumber)
        startTake(number);
    // Without a take the drain still looks for a start record: a take the block ran between two idles is a take
    // too.
    bool noteOffDrained = false;
    const eDrainEnd end = drain(verbose, noteOffDrained);
    if (fDroppedCount != 0 && !fDropsTraced)
    {
        // Once a take: a full take drops on at every idle.
        fDropsTraced = true;
        trace("MIDI take full at %zu events: %llu events dropped, later ones dropped too", fMaxEvents,
              static_cast<unsigned long long>(fDroppedCount));
    }
    if (end == eDrainEnd::kStopRecord || fState == eTake::kNone)
        return;
    // Off now, or a new number: the take was stopped (and perhaps started again) since the last idle, and the
    // block has not run since (or its stop record did not fit the pad): the take ends now.
    if (!recording || number != fTakeNumber || end == eDrainEnd::kOtherTake)
    {
        finishTake(std::nullopt);
        return;
    }
    updatePosition(true);
    if (noteOffDrained)
        publishFile(false);
}

void cMidiTakeRecorder::startTake(uint16_t number)
{
    fState = eTake::kAwaiting;
    fTakeNumber = number;
    fTake.deltaTicksPerQuarterNote = kTicksPerQuarterNote;
    // A host that reports no usable tempo (0, negative, NaN) leaves the take at 120 quarter notes per minute.
    const float quartersPerMinute = value(fHostTempoId);
    fTake.tempo = kDefaultTempo;
    if (usableTempo(quartersPerMinute))
        fTake.tempo = static_cast<uint32_t>(std::clamp(60000000.0 / quartersPerMinute, 1.0, kMaxFileTempo));
    cMidiTrack& track = fTake.tracks.front();
    track.events.clear();
    track.endPadding = 0; // a padding of an earlier take does not carry over
    fEvents.clear();
    fStore->setFloat(fPositionId, 0.0f);
    fAccumulatedTime = 0;
    fRecordedTicks = 0;
    fSkippedTicks = 0;
    fHeld.fill(0);
    fDroppedCount = 0;
    fDroppedTicks = 0;
    fDropsTraced = false;
    fWaiting = true;
    fStore->setString(fTextId, "", -1);
}

void cMidiTakeRecorder::beginRecord(const PlugWrap::cMidiEvent& startRecord)
{
    const uint16_t number = Block::cMidiRecorderBlock::takeNumberOf(startRecord);
    if (fState == eTake::kNone)
        startTake(number);
    fTakeNumber = number;
    fState = eTake::kRunning;
    startClock(startRecord.fSampleOffset);
}

void cMidiTakeRecorder::finishTake(std::optional<uint32_t> stopDelta)
{
    if (fState == eTake::kRunning && !fWaiting)
    {
        if (stopDelta)
        {
            // The block counted the time from the last record to the stop: the take's length.
            const uint64_t length = uint64_t{fAccumulatedTime} + fDroppedTicks + *stopDelta;
            fStore->setFloat(fPositionId, static_cast<float>(length));
        }
        else
            updatePosition(false);
    }
    fState = eTake::kNone;
    fFinishedNumber = fTakeNumber;
    publishFile(true);
}

bool cMidiTakeRecorder::ticksPerSample(double& ticks) const
{
    const float sampleRate = value(fSampleRateId);
    const float quartersPerMinute = value(fHostTempoId);
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0f || !usableTempo(quartersPerMinute))
        return false;
    ticks = static_cast<double>(quartersPerMinute) * kTicksPerQuarterNote / 60.0 / sampleRate;
    return std::isfinite(ticks);
}

void cMidiTakeRecorder::startClock(int32_t startStamp)
{
    fClockStamp = value(fTimeStampId);
    fClockTicks = 0.0;
    double perSample = 0.0;
    if (std::isfinite(fClockStamp) && ticksPerSample(perSample))
    {
        double elapsed = static_cast<double>(fClockStamp) - startStamp;
        if (elapsed < 0.0)
            elapsed += kTimeStampWrap;
        fClockTicks = elapsed * perSample;
    }
}

void cMidiTakeRecorder::updatePosition(bool recording)
{
    if (fState != eTake::kRunning)
        return;
    // The clock runs segment by segment, each idle's samples at the tempo of that idle, as the recorder block
    // counts them batch by batch.
    const float now = value(fTimeStampId);
    double perSample = 0.0;
    const bool measurable = std::isfinite(now) && std::isfinite(fClockStamp) && ticksPerSample(perSample);
    if (measurable)
    {
        double elapsed = static_cast<double>(now) - fClockStamp;
        if (elapsed < 0.0)
            elapsed += kTimeStampWrap;
        fClockTicks += elapsed * perSample;
    }
    fClockStamp = now;
    if (fWaiting)
        return;
    // The take's length: its last event, then the time since that event was played. Without a usable sample
    // rate or tempo there is no length to measure: the last one stays.
    if (measurable)
    {
        const double sinceLast = std::max(0.0, fClockTicks - static_cast<double>(fRecordedTicks));
        const double last = static_cast<double>(fAccumulatedTime) + static_cast<double>(fDroppedTicks);
        fStore->setFloat(fPositionId, static_cast<float>(last + sinceLast));
    }
    if (recording && value(fStopOnRewindId) > 0.5f && fStartPosition > value(fHostPositionId))
    {
        // The host went back before the take: the next idle sees the take stopped. The take keeps what it
        // recorded, its published events as its file, so the notes held now end in both at the stop.
        fStore->setFloat(fRecordingMidiId, 0.0f);
    }
}

cMidiTakeRecorder::eDrainEnd cMidiTakeRecorder::drain(bool verbose, bool& noteOffDrained)
{
    bool recorded = false;
    eDrainEnd end = eDrainEnd::kEmpty;
    uint64_t word = 0;
    while (end == eDrainEnd::kEmpty && (fNextStart || fPad->pop(&word)))
    {
        PlugWrap::cMidiEvent event;
        if (fNextStart)
        {
            event = *fNextStart; // where the last drain stopped
            fNextStart.reset();
        }
        else
            std::memcpy(static_cast<void*>(&event), &word, sizeof event); // the pad keeps events as words
        const uint16_t number = Block::cMidiRecorderBlock::takeNumberOf(event);
        if (event.fStatus == Block::cMidiRecorderBlock::kTakeStartStatus)
        {
            if (fState != eTake::kRunning)
            {
                // A take begins at its start record (the one awaited, or one the block ran between two idles),
                // unless it is the take finished last, started again by the block (as at a prepare): what
                // follows such a record went with that take.
                if (number != fFinishedNumber)
                    beginRecord(event);
            }
            else if (number == fTakeNumber)
            {
                // The block started again within the take (a prepare): its deltas count from the new start.
                startClock(event.fSampleOffset);
                fRecordedTicks = 0;
            }
            else
            {
                // Another take's start while this one runs: this one's stop record did not fit the pad.
                fNextStart = event;
                end = eDrainEnd::kOtherTake;
            }
            continue;
        }
        if (event.fStatus == Block::cMidiRecorderBlock::kTakeStopStatus)
        {
            if (fState == eTake::kRunning && number == fTakeNumber)
            {
                if (recorded)
                    publishEvents();
                recorded = false;
                finishTake(midiEventDelta(event));
                end = eDrainEnd::kStopRecord;
            }
            continue;
        }
        if (fState != eTake::kRunning)
            continue;
        // A full take that dropped the event has nothing new to publish.
        if (record(event, verbose, noteOffDrained))
            recorded = true;
    }
    if (recorded)
        publishEvents();
    return end;
}

bool cMidiTakeRecorder::record(PlugWrap::cMidiEvent event, bool verbose, bool& noteOffDrained)
{
    fRecordedTicks += midiEventDelta(event);
    const uint8_t kind = event.fStatus & 0xF0;
    const bool ending = PlugWrap::endsNote(event);
    if (fWaiting)
    {
        if (ending)
        {
            // The end of a note the take never saw begin: dropped, its time counted into the next event's.
            fSkippedTicks += midiEventDelta(event);
            return true;
        }
        setMidiEventDelta(event, static_cast<uint32_t>(
                                     std::min<uint64_t>(fSkippedTicks + midiEventDelta(event), UINT32_MAX)));
        beginTake(event, verbose);
    }
    trim(event);
    const size_t slot = size_t(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F);
    if (ending && fHeld[slot] == 0 && fTake.tracks.front().events.size() < fMaxEvents)
    {
        // The end of a note struck before the take began (held across a stop and a start): dropped like those
        // before the take's first event, its time kept, so the take holds only notes it saw begin.
        fDroppedTicks += midiEventDelta(event);
        return false;
    }
    if (dropWhenFull(event))
    {
        // Its time goes into the next event the take keeps, so that event lands where it was played.
        fDroppedTicks += midiEventDelta(event);
        ++fDroppedCount;
        return false;
    }
    if (fDroppedTicks != 0)
    {
        setMidiEventDelta(event, static_cast<uint32_t>(
                                     std::min<uint64_t>(fDroppedTicks + midiEventDelta(event), UINT32_MAX)));
        fDroppedTicks = 0;
    }
    if (kind == kNoteOff)
        noteOffDrained = true;
    fTake.tracks.front().events.push_back(event);
    fAccumulatedTime += midiEventDelta(event);
    PlugWrap::cMidiEvent absolute = event;
    setMidiEventDelta(absolute, fAccumulatedTime);
    fEvents.push_back(absolute);
    return true;
}

bool cMidiTakeRecorder::dropWhenFull(const PlugWrap::cMidiEvent& event) noexcept
{
    const uint8_t kind = event.fStatus & 0xF0;
    const size_t slot = size_t(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F);
    const bool strikes = kind == kNoteOn && event.fData2 != 0;
    // The end of a note the take holds is always taken: there are no more of them than held notes, and without
    // it the note would ring on to the stop.
    if ((kind == kNoteOff || kind == kNoteOn) && !strikes && fHeld[slot] > 0)
    {
        --fHeld[slot];
        return false;
    }
    if (fTake.tracks.front().events.size() >= fMaxEvents)
        return true;
    if (strikes)
        fHeld[slot] = static_cast<uint16_t>(std::min<int>(fHeld[slot] + 1, UINT16_MAX));
    return false;
}

void cMidiTakeRecorder::beginTake(PlugWrap::cMidiEvent& event, bool verbose)
{
    fWaiting = false;
    fStartPosition = value(fHostPositionId);
    const float seconds = value(fTrimBegSecsId);
    fTrimOffset = 0;
    if (seconds < 0.0f)
    {
        fTrimOffset = -1;
        setMidiEventDelta(event, 0);
    }
    else if (seconds > 0.0f)
    {
        // Without a usable tempo there is no tick length to cut: nothing is cut.
        const float quartersPerMinute = value(fHostTempoId);
        if (usableTempo(quartersPerMinute))
            fTrimOffset = std::max(0, truncatedInt32(static_cast<double>(seconds) * kTicksPerQuarterNote *
                                                          static_cast<double>(quartersPerMinute) / 60.0 +
                                                      0.5));
    }
    if (verbose)
        trace("midi scratch pad trim: %d, %f, %d", static_cast<int>(fTrimOffset), static_cast<double>(seconds),
              static_cast<int>(event.fSampleOffset));
}

void cMidiTakeRecorder::trim(PlugWrap::cMidiEvent& event) noexcept
{
    const uint8_t kind = event.fStatus & 0xF0;
    if (fTrimOffset < 0)
    {
        setMidiEventDelta(event, 0);
        if (kind == kNoteOn)
            fTrimOffset = 0;
    }
    else if (fTrimOffset > 0 && kind != kNoteOff)
    {
        const uint32_t delta = midiEventDelta(event);
        const auto offset = static_cast<uint32_t>(fTrimOffset);
        if (delta >= offset)
        {
            setMidiEventDelta(event, delta - offset);
            fTrimOffset = 0;
        }
        else
        {
            fTrimOffset = static_cast<int32_t>(offset - delta);
            setMidiEventDelta(event, 0);
        }
    }
}

void cMidiTakeRecorder::publishEvents()
{
    // Once per idle, after the drain: a long take is not rewritten once per event.
    const size_t bytes = fEvents.size() * sizeof(PlugWrap::cMidiEvent);
    fStore->setString(fEventsId, reinterpret_cast<const char*>(fEvents.data()),
                      static_cast<int>(std::min<size_t>(bytes, INT32_MAX / 8 * 8)));

    // Whole quarter notes up to the last event, then whole bars; a last event on a bar line gets one more bar.
    const double quarters = std::floor(static_cast<double>(fAccumulatedTime) / kTicksPerQuarterNote + 1.0);
    float ratio = value(fHostTimeSignRatioId);
    if (!std::isfinite(ratio) || ratio <= 0.0f)
        ratio = 1.0f; // no usable time signature: bars of 4/4
    const float bar = ratio * 4.0f;
    const int32_t bars = truncatedInt32(quarters / static_cast<double>(bar) + 1.0);
    fStore->setFloat(fBeatLengthId, static_cast<float>(bars) * bar);
}

void cMidiTakeRecorder::publishFile(bool stopped)
{
    fText.clear();
    if (!stopped || fTake.countNoteOns() != 0)
    {
        cMidiTrack& track = fTake.tracks.front();
        if (value(fTrimBegSecsId) < 0.0f && !track.events.empty())
            setMidiEventDelta(track.events.front(), 0);
        if (stopped)
            closeHeldNotes();
        if (stopped && value(fTrimEndId) <= 0.5f)
            padEnd();
        cMidiParserWriteTextMem sink(fText);
        fTake.write(&sink, 0, nullptr);
    }
    fText.push_back('\0');
    // The placeholder first, so that a text equal to the last one still notifies.
    fStore->setString(fTextId, "force notification", -1);
    fStore->setString(fTextId, fText.data(), -1);
}

void cMidiTakeRecorder::closeHeldNotes()
{
    // Notes still held when the take stops: how many note-ons of each channel and key no note-off has ended.
    std::array<uint16_t, 16 * 128> held{};
    cMidiTrack& track = fTake.tracks.front();
    for (const PlugWrap::cMidiEvent& event : track.events)
    {
        const uint8_t kind = event.fStatus & 0xF0;
        const size_t slot = size_t(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F);
        if (kind == kNoteOn && event.fData2 != 0)
            held[slot] = static_cast<uint16_t>(std::min<int>(held[slot] + 1, UINT16_MAX));
        else if ((kind == kNoteOff || kind == kNoteOn) && held[slot] > 0)
            --held[slot];
    }
    // They end where the take stopped (at its last event when the end is trimmed or there is no length).
    uint32_t delta = 0;
    const double length = value(fPositionId);
    if (value(fTrimEndId) <= 0.5f && std::isfinite(length) && length > static_cast<double>(fAccumulatedTime))
        delta = static_cast<uint32_t>(std::min(length - static_cast<double>(fAccumulatedTime), 4294967295.0));
    bool closed = false;
    for (size_t slot = 0; slot < held.size(); ++slot)
        for (uint16_t n = 0; n < held[slot]; ++n)
        {
            const PlugWrap::cMidiEvent off = makeMidiFileEvent(delta, static_cast<uint8_t>(kNoteOff | (slot / 128)),
                                                               static_cast<uint8_t>(slot % 128), 0);
            track.events.push_back(off);
            fAccumulatedTime += delta;
            delta = 0;
            PlugWrap::cMidiEvent absolute = off;
            setMidiEventDelta(absolute, fAccumulatedTime);
            fEvents.push_back(absolute);
            closed = true;
        }
    if (closed)
        publishEvents();
}

void cMidiTakeRecorder::padEnd()
{
    const double length = value(fPositionId);
    if (!std::isfinite(length) || length <= 0.0)
        return;
    const double end = std::ceil(length / kTicksPerQuarterNote) * kTicksPerQuarterNote;
    const double padding = end - static_cast<double>(fAccumulatedTime);
    if (padding > 0.0)
        fTake.tracks.front().endPadding = static_cast<uint32_t>(std::min(padding, 4294967295.0));
}
