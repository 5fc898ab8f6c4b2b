#include "platform/midi/MidiRecorderBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "platform/blocks/BlockPrepareContext.h"
#include "platform/PlugWrap/MidiEvent.h"
#include "platform/blocks/MidiEventRoom.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** One scratch-pad record: the delta in ticks, then the three message bytes and a zero byte. */
uint64_t makeRecord(int32_t delta, const PlugWrap::cMidiEvent& event) noexcept
{
    const PlugWrap::cMidiEvent record{delta, event.fStatus, event.fData1, event.fData2, 0};
    uint64_t word = 0;
    std::memcpy(&word, &record, sizeof(word));
    return word;
}

} // namespace

cMidiRecorderBlock::cMidiRecorderBlock(const cCreateArguments& args)
    : abcMidiFilter(args, eMidiOutput::kPassInputEmptyingRepeats), fStore(args.fStore),
      fPad(args.fStore->getMidiScratchPad())
{
    fRecordingId = findOrCreateFloat(fStore, "RecordingMidi", 0.0f);
    fAutoRecordId = findOrCreateFloat(fStore, "AutoRecordMidi", 0.0f);
    fResetId = findOrCreateFloat(fStore, "ResetMidiRecording", 0.0f);
    fHostTempoId = fStore->find("HostTempo");
    fHostIsPlayingId = fStore->find("HostIsPlaying");
    fHostPositionBeatId = fStore->find("HostPositionBeat");
    fResyncBeatId = findOrCreateFloat(fStore, "HostResyncBeatPosition", 0.0f);
    fResyncTimeStampId = fStore->find("HostResyncTimeStamp");
    fTimeSignRatioId = findOrCreateFloat(fStore, "HostTimeSignRatio", 1.0f);
    fTakeNumberId = findOrCreateFloat(fStore, "RecordingMidiTake", 0.0f);
    fHostOnly = args.fArgument == "recOnlyOnHostIsPlaying";
}

void cMidiRecorderBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // As many as a merged batch can bring: its room and the note endings a full batch still passes.
    fOrdered.reserve(getPrepareContext().fMidiEventRoom + 2 * cMidiEventRoom::kEndingReserve);
    fOrderKeys.reserve(fOrdered.capacity());
    fFailures = getPrepareContext().fFailures;
    fRecording = false;
}

void cMidiRecorderBlock::orderBatch(const cMidiBatch& input) noexcept
{
    // Sorted by (time, arrival) keys: equal times keep their order, and a full batch in any order costs
    // n log n, never a quadratic spike.
    fOrderKeys.clear();
    const std::span<const PlugWrap::cMidiEvent> events = input.events();
    for (size_t i = 0; i < events.size() && fOrderKeys.size() < fOrderKeys.capacity(); ++i)
    {
        // Events made outside a batch (a player's start and stop controllers) carry -1: the batch start.
        const auto time = static_cast<uint32_t>(std::max(events[i].fSampleOffset, 0));
        fOrderKeys.push_back(uint64_t{time} << 32 | i);
    }
    std::sort(fOrderKeys.begin(), fOrderKeys.end());
    fOrdered.clear();
    for (const uint64_t key : fOrderKeys)
    {
        PlugWrap::cMidiEvent event = events[static_cast<size_t>(key & 0xFFFFFFFFu)];
        event.fSampleOffset = static_cast<int32_t>(key >> 32);
        fOrdered.push_back(event);
    }
}

float cMidiRecorderBlock::readFloat(int id) const noexcept
{
    return id >= 0 ? fStore->getFloat(id) : 0.0f;
}

int64_t cMidiRecorderBlock::alignedStart(int32_t stamp, int32_t firstEventTime) const noexcept
{
    const float tempo = readFloat(fHostTempoId);
    const double bar = static_cast<double>(readFloat(fTimeSignRatioId)) * 4.0;
    // Without a tempo (or a bar) there is no bar line to count from: the recording starts at the batch.
    if (!(tempo > 0.0f) || !std::isfinite(tempo) || !(bar > 0.0) || !std::isfinite(bar))
        return stamp;
    const int32_t resync = timeStampFromFloat(readFloat(fResyncTimeStampId));
    int64_t start = resync <= static_cast<int64_t>(stamp) + kBatchSize ? resync : resync - int64_t{kTimeStampWrap};
    const double beat = readFloat(fResyncBeatId);
    const float samplesPerBeat = fSampleRate * 60.0f / tempo;
    const double barStart = std::floor(std::trunc(beat / bar) * bar);
    const double inBar = beat - barStart;
    const double back = std::trunc(inBar * samplesPerBeat);
    const double barLength = std::trunc(bar * samplesPerBeat);
    // Values a stamp cannot hold (a broken resync record) leave the start at the batch.
    if (!std::isfinite(back) || !std::isfinite(barLength) || std::fabs(back) > 1e12 || barLength > 1e12)
        return stamp;
    start -= static_cast<int64_t>(back);
    // A note played up to 0.2 quarter note early counts for the next bar.
    if (inBar > bar - 0.2 && barLength <= static_cast<double>(stamp - start + firstEventTime))
        start += static_cast<int64_t>(barLength);
    return start;
}

uint16_t cMidiRecorderBlock::takeNumber(float value) noexcept
{
    return value >= 0.0f && value < 16777216.0f ? static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF) : 0;
}

bool cMidiRecorderBlock::pushFrame(uint8_t status, int32_t time) noexcept
{
    const PlugWrap::cMidiEvent record = makeFrameRecord(status, time, fTakeNumber);
    uint64_t word = 0;
    std::memcpy(&word, &record, sizeof(word));
    return fPad->push(&word) == 1;
}

void cMidiRecorderBlock::startRecording(int64_t start) noexcept
{
    // What the pad still holds stays: the window may not have read an earlier take's end yet, and it skips what
    // comes before this take's start record. A pad nobody empties fills up, though: then the old records go, so
    // that the start record (and the take) gets in.
    const auto stamp = static_cast<int32_t>(start & (kTimeStampWrap - 1));
    if (!pushFrame(kTakeStartStatus, stamp))
    {
        fPad->clear();
        pushFrame(kTakeStartStatus, stamp);
    }
    fRecording = true;
    fSounding.fill(0);
    fSoundingCount = 0;
    fDropNoted = false;
    fClockStamp = start;
    fClockTicks = 0.0;
    fClockTicksPerSample = ticksPerSample();
    fRecordedTicks = 0;
}

bool cMidiRecorderBlock::pushRecord(int32_t delta, const PlugWrap::cMidiEvent& event) noexcept
{
    const size_t slot = size_t(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F);
    const bool strikes = PlugWrap::startsNote(event);
    const bool endsHeld = PlugWrap::endsNote(event) && fSounding[slot] > 0;
    const uint64_t record = makeRecord(delta, event);
    if (endsHeld)
    {
        // Its place was kept. The note is over whatever the push does: no room stays kept for it.
        --fSounding[slot];
        --fSoundingCount;
        if (fPad->push(&record) == 1)
            return true;
    }
    else
    {
        // This record, the ends of the notes sounding (this one's too) and the stop record.
        const int64_t needed = 2 + int64_t{fSoundingCount} + (strikes ? 1 : 0);
        if (fPad->capacity() - int64_t{fPad->count()} >= needed && fPad->push(&record) == 1)
        {
            if (strikes && fSounding[slot] < UINT16_MAX)
            {
                ++fSounding[slot];
                ++fSoundingCount;
            }
            return true;
        }
    }
    ++fDroppedCount;
    if (!fDropNoted && fFailures)
    {
        fDropNoted = true;
        fFailures->note("cMidiRecorder: the MIDI scratch pad is full (nothing drains it); the take drops events");
    }
    return false;
}

double cMidiRecorderBlock::ticksPerSample() const noexcept
{
    const double tempo = readFloat(fHostTempoId);
    const double perSample = fSampleRate > 0.0f ? (tempo / 60.0 * 1920.0) / fSampleRate : 0.0;
    return std::isfinite(perSample) && perSample > 0.0 ? perSample : 0.0;
}

void cMidiRecorderBlock::advanceClock(int32_t stamp) noexcept
{
    // The samples since the last batch count at the tempo that was in force over them; from here on, this
    // batch's tempo.
    int64_t elapsed = stamp - fClockStamp;
    if (elapsed < -(kTimeStampWrap / 2))
        elapsed += kTimeStampWrap; // the time stamp wrapped since
    fClockTicks += static_cast<double>(elapsed) * fClockTicksPerSample;
    fClockStamp = stamp;
    fClockTicksPerSample = ticksPerSample();
}

void cMidiRecorderBlock::stopRecording(int32_t stamp) noexcept
{
    advanceClock(stamp);
    int64_t delta = 0;
    if (std::isfinite(fClockTicks))
    {
        const double whole = std::min(std::trunc(std::max(fClockTicks, 0.0) + 0.5), 9.0e18);
        delta = std::clamp<int64_t>(static_cast<int64_t>(whole) - fRecordedTicks, 0, kMaxDelta);
    }
    pushFrame(kTakeStopStatus, static_cast<int32_t>(delta));
    fRecording = false;
}

void cMidiRecorderBlock::beginTimeStamp(int32_t stamp) noexcept
{
    if (readFloat(fResetId) > 0.5f)
    {
        // Cleared and stopped: no record of the take is left, its stop record neither.
        fPad->clear();
        fStore->setFloat(fResetId, 0.0f);
        fStore->setFloat(fRecordingId, 0.0f);
        fRecording = false;
    }
    // The switch and the take number are read in this order: a script's stop bumps the number before its next
    // start can raise the switch again, so a switch seen on comes with the number of the take it starts.
    fRecordSwitch = readFloat(fRecordingId) > 0.5f;
    const uint16_t take = takeNumber(readFloat(fTakeNumberId));
    fAutoRecordSwitch = readFloat(fAutoRecordId) > 0.5f;
    fHostPlaying = readFloat(fHostIsPlayingId) > 0.5f;
    // Stopped, or stopped and started again since the last batch: the take ends here.
    if (fRecording && (!fRecordSwitch || take != fTakeNumber))
        stopRecording(stamp);
    fTakeNumber = take;
    if (fRecordSwitch && !fRecording)
        startRecording(stamp);
}

void cMidiRecorderBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    const int32_t stamp = input.fTimeStamp;
    orderBatch(input);
    bool skipping = false;
    if (!fRecordSwitch && fAutoRecordSwitch && (!fHostOnly || fHostPlaying))
    {
        for (const PlugWrap::cMidiEvent& event : fOrdered)
        {
            if ((event.fStatus & 0xF0) != 0x90)
                continue;
            startRecording(alignedStart(stamp, fOrdered.front().fSampleOffset));
            fStore->setFloat(fRecordingId, 1.0f);
            skipping = true;
            break;
        }
    }
    if (!skipping && !fRecordSwitch)
        return;

    advanceClock(stamp);
    for (const PlugWrap::cMidiEvent& event : fOrdered)
    {
        if (event.fStatus < 0x80 || event.fStatus > 0xEF)
            continue;
        // Ticks since the start, converted batch by batch at each batch's tempo.
        const double ticks = fClockTicks + static_cast<double>(event.fSampleOffset) * fClockTicksPerSample;
        if (skipping)
        {
            if (ticks < 0.0)
                continue; // played before the bar the automatic start counts from
            skipping = false;
        }
        // Each record's delta is the rounded time less the rounded time of the one before, so the deltas add up
        // to the real time.
        int64_t delta = 0;
        if (std::isfinite(ticks))
        {
            const double whole = std::min(std::trunc(std::max(ticks, 0.0) + 0.5), 9.0e18);
            delta = std::clamp<int64_t>(static_cast<int64_t>(whole) - fRecordedTicks, 0, kMaxDelta);
        }
        // A dropped record's time goes into the next one.
        if (pushRecord(static_cast<int32_t>(delta), event))
            fRecordedTicks += delta;
    }
}

pBlock createMidiRecorderBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiRecorderBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiRecorderBlock>(args);
}

} // namespace Block
