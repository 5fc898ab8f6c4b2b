#pragma once
// The window's MIDI take: while "RecordingMidi" is on, the idle drains the
// store's MIDI scratch pad (filled by the recorder block on the audio thread,
// deltas in 1/1920 quarter note) into a one-track MIDI file and publishes the
// take three ways for the scripts: raw events with absolute times
// ("RecordedMidiEvents"), its length in whole bars ("RecordedMidiBeatLength")
// and the file as hex text ("RecordedMidiText").
//
// A take holds what was played between its start and its stop. The recorder
// block frames each take in the pad with a start and a stop record carrying
// the take number ("RecordingMidiTake"); this recorder follows the take whose
// number was current when it started and skips every other frame. A direct
// listener bumps the number whenever "RecordingMidi" falls, on whatever
// thread wrote it, so a stop and a new start within one idle (or one audio
// batch) still make two takes: the idle that sees the new number publishes
// the first take up to its stop record (or up to now when the block has not
// run since), and the next idle goes on with the second. A take the block
// ran wholly between two idles is published too. A note still held at the
// stop ends at the stop; a note-off of a note struck before the start is
// dropped, its time kept. Its length ("RecordedMidiPosition") is its last
// event plus the time since, counted idle by idle at the tempo of each, and
// at the stop record exactly as the block counted it.
//
// The window's idle (cLuaGGUIWindow::watchHostTransport) first derives
// "HostIsPlaying" and "HostIsDriving" from the stored transport, then calls
// idle here. The events and the bar length are published at an idle that drained
// any, the file at an idle that drained a note-off and at the stop.
//
// A take holds at most a fixed number of events: beyond it the take drops
// every new channel message (their time kept, their count traced once) but
// still takes the note-offs of the notes it holds, so its notes stay in pairs
// and each idle's publication stays bounded.
//
// Runs on the message thread, except the listener, which only touches
// atomics and the take number.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/model/Model.h"
#include "tamber/beats/MidiFile.h"

class cMidiTakeRecorder final : private Model::iObserver
{
public:
    /** Ticks per quarter note of the scratch pad's deltas and of the take's file. */
    static constexpr uint16_t kTicksPerQuarterNote = 1920;
    /** The tempo a take keeps when the host's is unusable: 120 quarter notes per minute. */
    static constexpr uint32_t kDefaultTempo = 500000;
    /** The most events a take holds before it drops new ones: 2^19, 4 MB of events, an hour of drumming at
        about 145 events a second (some 70 strokes a second, each with its note-off), which no real take reaches.
        Far below what the store's strings hold, and small enough that the idle that publishes a full take still
        copies and encodes it in a few milliseconds. */
    static constexpr size_t kMaxTakeEvents = size_t{1} << 19;

    /** A recorder over store's transport and recording objects, a take holding at most maxEvents events beyond
        the note-offs of its held notes; throws "No such model param: <name>" for one the store lacks. */
    explicit cMidiTakeRecorder(Model::pStore store, size_t maxEvents = kMaxTakeEvents);
    /** Removes the listener; no call of it runs after this. */
    ~cMidiTakeRecorder() override;

    cMidiTakeRecorder(const cMidiTakeRecorder&) = delete;
    cMidiTakeRecorder& operator=(const cMidiTakeRecorder&) = delete;

    /** One idle: follows the playing and recording states, starts, measures, drains and publishes the take;
        verbose traces the beginning trim. */
    void idle(bool verbose);

    /** The take as a MIDI file (one track). */
    const cMidiFile& getTake() const noexcept { return fTake; }
    /** True while the take waits for its first event that is not a note-off. */
    bool isWaiting() const noexcept { return fWaiting; }
    /** The channel messages the take dropped for being full. */
    uint64_t getDroppedCount() const noexcept { return fDroppedCount; }

private:
    /** Where a take stands. */
    enum class eTake
    {
        kNone,     // no take runs
        kAwaiting, // started: waiting for the recorder block's start record of its number
        kRunning,  // recording: its start record was drained
    };
    /** What ended a drain. */
    enum class eDrainEnd
    {
        kEmpty,      // the pad held nothing more
        kStopRecord, // the take's stop record: the take ended there
        kOtherTake,  // another take's start record (kept for the next take): this one ended before it
    };

    /** The direct listener of "RecordingMidi": bumps the take number when the switch falls. */
    void objectChanged(int id, int userId) override;
    /** The take number the store holds now. */
    uint16_t currentTakeNumber() const;
    /** Starts take number: empties the take and waits for its start record. */
    void startTake(uint16_t number);
    /** Runs the take of startRecord (started first when none was), its clock from the record's stamp. */
    void beginRecord(const PlugWrap::cMidiEvent& startRecord);
    /** Ends the take and publishes it; stopDelta: ticks from its last record to its stop record, none: now. */
    void finishTake(std::optional<uint32_t> stopDelta);
    /** Moves the take's clock to now and publishes the length (and applies the rewind rule while recording). */
    void updatePosition(bool recording);
    /** Ticks of one sample at the host's rate and tempo now; false when either is unusable. */
    bool ticksPerSample(double& ticks) const;
    /** Starts the take's clock at the recorder block's start stamp, counted to now at the tempo now. */
    void startClock(int32_t startStamp);
    /** Drains the scratch pad up to the take's end; noteOffDrained tells whether a note-off of the take came. */
    eDrainEnd drain(bool verbose, bool& noteOffDrained);
    /** One channel message of the running take; false when the take dropped it (full or not begun). */
    bool record(PlugWrap::cMidiEvent event, bool verbose, bool& noteOffDrained);
    /** Whether a full take drops event: it drops all but the note-offs of notes it holds. Counts what it takes
        into the held notes. */
    bool dropWhenFull(const PlugWrap::cMidiEvent& event) noexcept;
    /** The first event of the take: its start stamp and position, and the beginning trim. */
    void beginTake(PlugWrap::cMidiEvent& event, bool verbose);
    /** Cuts the beginning trim from event's delta. */
    void trim(PlugWrap::cMidiEvent& event) noexcept;
    void publishEvents();
    void publishFile(bool stopped);
    /** Ends every note still held at the stop with a note-off, so that no note of the take hangs when it plays. */
    void closeHeldNotes();
    /** Lets the file end at the take's length rounded up to a quarter note, never before its last event. */
    void padEnd();
    float value(int32_t id) const { return fStore->getFloat(id); }

    Model::pStore fStore;
    std::shared_ptr<Model::iMidiScratchPad> fPad;
    int32_t fTimeStampId;
    int32_t fSampleRateId;
    int32_t fHostTempoId;
    int32_t fHostPositionId;
    int32_t fHostIsPlayingId;
    int32_t fHostTimeSignRatioId;
    int32_t fRecordingMidiId;
    int32_t fStopOnHostStopId;
    int32_t fStopOnRewindId;
    int32_t fTrimBegSecsId;
    int32_t fTrimEndId;
    int32_t fPositionId;
    int32_t fEventsId;
    int32_t fBeatLengthId;
    int32_t fTextId;
    int32_t fTakeNumberId;
    Model::ObserverHandle fHandle;

    cMidiFile fTake;
    /** The take's events with absolute times in their time field. */
    std::vector<PlugWrap::cMidiEvent> fEvents;
    /** Absolute time of the last recorded event (wraps as the file's 32-bit times do). */
    uint32_t fAccumulatedTime = 0;
    /** Ticks still to cut from the beginning; -1: cut until the first note-on. */
    int32_t fTrimOffset = 0;
    /** The sum of the deltas drained, before any trim: the block's tick clock at the last event. */
    uint64_t fRecordedTicks = 0;
    /** Ticks from the block's start to fClockStamp, as this idle counts them. */
    double fClockTicks = 0.0;
    float fClockStamp = 0.0f;
    eTake fState = eTake::kNone;
    /** The number of the take followed, and of the take finished last. */
    uint16_t fTakeNumber = 0;
    std::optional<uint16_t> fFinishedNumber;
    /** A start record of another take that ended a drain: the next drain begins with it. */
    std::optional<PlugWrap::cMidiEvent> fNextStart;
    /** Deltas of records drained before the take's first event (note-offs it never saw begin): still time. */
    uint64_t fSkippedTicks = 0;
    /** The most events the take holds besides the note-offs of its held notes. */
    size_t fMaxEvents;
    /** Notes of the take not yet ended, by channel and key. */
    std::array<uint16_t, 16 * 128> fHeld{};
    /** Channel messages dropped from the full take, and the deltas of those since its last event: still time. */
    uint64_t fDroppedCount = 0;
    uint64_t fDroppedTicks = 0;
    bool fDropsTraced = false;
    bool fWaiting = true;
    bool fLastPlaying = false;
    /** The switch as the listener last saw it, and the falls it counted (the take number is their count). */
    std::atomic<bool> fSwitchOn{false};
    std::atomic<uint32_t> fFalls{0};
    float fStartPosition = 0.0f;
    /** The hex text of the file, reused from one publication to the next. */
    std::vector<char> fText;
};
