#pragma once
// The MIDI recorder block ("cMidiRecorder"): records the channel messages
// that pass through it into the store's MIDI scratch pad as delta times in
// ticks of 1/1920 quarter note and passes every event on unchanged. Global
// store objects switch it ("RecordingMidi", "AutoRecordMidi",
// "ResetMidiRecording"), so one recorder per instance is expected; started
// automatically by a note-on, it counts from the start of the bar the note
// fell in. The window pops the records in its idle. Each batch is recorded
// in time order; an event stamped -1 (made outside a batch) counts as the
// batch start. Time is converted batch by batch at the tempo in force, so a
// take across a tempo change keeps its events where they were played.
//
// Every take is framed in the pad: a start record (kTakeStartStatus) before
// its events and a stop record (kTakeStopStatus) after them, both carrying
// the take number ("RecordingMidiTake") read with the switch. The window
// bumps that number whenever "RecordingMidi" falls, so a script that stops
// and starts again before the block sees the stop still makes two takes: the
// block, still recording, sees the new number, closes the take and opens the
// next. A start clears nothing an earlier take left (the window may not have
// read its end yet): the window skips the frames of takes it no longer
// follows. Only a pad too full for the start record is emptied first.
//
// A pad nobody drains (no window open) fills up. The pad always keeps room
// for the note-offs of the notes the take let in and for its stop record:
// a note-on or another message that would take that room is dropped and
// counted, its time going into the next record, so the take's notes stay in
// pairs and what comes once the pad is drained lands where it was played.
//
// It works only when its output is pulled, once per time stamp, on the
// audio thread: a few store reads, one lock-free push per event, no
// allocation.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "utilities/AudioThreadFailures.h"

namespace Block
{

class cMidiRecorderBlock final : public abcMidiFilter
{
public:
    /** The largest delta a record holds (28 bits). */
    static constexpr int32_t kMaxDelta = 268435455;
    /** The status byte of the start record (no channel message has it); its time field is the time stamp the
        recording counts from (samples modulo 2^24), its data bytes the take number (takeNumberOf). */
    static constexpr uint8_t kTakeStartStatus = 0x00;
    /** The status byte of the stop record; its time field is the delta in ticks from the take's last record to
        the stop, its data bytes the take number. */
    static constexpr uint8_t kTakeStopStatus = 0x01;

    /** The take number a store value names (0 for a value that names none: NaN, negative, huge). */
    static uint16_t takeNumber(float value) noexcept;
    /** The take number a start or stop record carries. */
    static uint16_t takeNumberOf(const PlugWrap::cMidiEvent& record) noexcept
    {
        return static_cast<uint16_t>(record.fData1 | record.fData2 << 8);
    }
    /** A start or stop record of take number. */
    static PlugWrap::cMidiEvent makeFrameRecord(uint8_t status, int32_t time, uint16_t number) noexcept
    {
        return {time, status, static_cast<uint8_t>(number & 0xFF), static_cast<uint8_t>(number >> 8), 0};
    }

    explicit cMidiRecorderBlock(const cCreateArguments& args);

    /** Keeps the sample rate and stops a recording in progress. */
    void prepare(float sampleRate) override;
    /** True while it records. */
    bool isRecording() const noexcept { return fRecording; }
    /** Channel messages left out of takes for a pad too full to hold them. */
    uint64_t getDroppedCount() const noexcept { return fDroppedCount; }

private:
    /** Reads the switches before the input is pulled: a reset clears the pad, a switched recording starts or stops,
        a new take number while recording ends the take and starts the next. */
    void beginTimeStamp(int32_t timeStamp) noexcept override;
    /** Records the input's batch, which passes on uncopied (a second request of a stamp gets no events). */
    void processMidiEvents(const cMidiBatch& input) noexcept override;
    /** Copies the input's events into fOrdered in time order, offsets of -1 moved to the batch start. */
    void orderBatch(const cMidiBatch& input) noexcept;
    /** A float object's value, 0 when the object does not exist. */
    float readFloat(int id) const noexcept;
    /** The start of the bar the host resync fell in, as a batch stamp (see the automatic start). */
    int64_t alignedStart(int32_t stamp, int32_t firstEventTime) const noexcept;
    /** Starts a take counted from stamp start: pushes the start record, resets the clock. */
    void startRecording(int64_t start) noexcept;
    /** Ends the take at stamp: pushes the stop record with the ticks since the take's last record. */
    void stopRecording(int32_t stamp) noexcept;
    /** Pushes a start or stop record of this take; false when the pad is full. */
    bool pushFrame(uint8_t status, int32_t time) noexcept;
    /** Pushes one channel message of the take with delta ticks, unless it would take the room kept for the ends
        of the take's notes and its stop record; false when it was dropped. */
    bool pushRecord(int32_t delta, const PlugWrap::cMidiEvent& event) noexcept;
    /** Ticks of one sample at the host tempo now (0 without a usable tempo or rate). */
    double ticksPerSample() const noexcept;
    /** Moves the tick clock to stamp, over the samples since the last batch at the tempo of that batch. */
    void advanceClock(int32_t stamp) noexcept;

    Model::pStore fStore;
    std::shared_ptr<Model::iMidiScratchPad> fPad;
    int fRecordingId = -1;
    int fAutoRecordId = -1;
    int fResetId = -1;
    int fHostTempoId = -1;
    int fHostIsPlayingId = -1;
    int fHostPositionBeatId = -1;
    int fResyncBeatId = -1;
    int fResyncTimeStampId = -1;
    int fTimeSignRatioId = -1;
    int fTakeNumberId = -1;

    // The switches as read at the start of the batch.
    bool fRecordSwitch = false;
    bool fAutoRecordSwitch = false;
    bool fHostPlaying = false;

    std::vector<PlugWrap::cMidiEvent> fOrdered; // this batch's events by time; room reserved in prepare
    std::vector<uint64_t> fOrderKeys;           // (time, arrival) of each, the sort's keys
    int64_t fClockStamp = 0;          // the stamp the tick clock stands at
    double fClockTicks = 0.0;         // ticks from the take's start to fClockStamp
    double fClockTicksPerSample = 0.0; // the tempo in force from fClockStamp on
    int64_t fRecordedTicks = 0;       // the sum of the deltas pushed in this take
    uint16_t fTakeNumber = 0;         // the take number read with the switch
    std::array<uint16_t, 16 * 128> fSounding{}; // the take's notes not yet ended, by channel and key
    int32_t fSoundingCount = 0;                 // their sum: the pad's room kept for their note-offs
    uint64_t fDroppedCount = 0;
    std::shared_ptr<cAudioThreadFailures> fFailures;
    bool fDropNoted = false; // the take's first drop was reported
    bool fRecording = false;
    bool fHostOnly = false;
};

/** Makes a cMidiRecorderBlock. */
pBlock createMidiRecorderBlock(const cCreateArguments& args);

} // namespace Block
