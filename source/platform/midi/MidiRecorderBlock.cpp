#include "platform/midi/MidiRecorderBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/blocks/BlockPrepareContext.h"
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
    fHostOnly = args.fArgument == "recOnlyOnHostIsPlaying";
}

void cMidiRecorderBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // As many as a merged batch can bring: its room and the note endings a full batch still passes.
    fOrdered.reserve(getPrepareContext().fMidiEventRoom + 2 * cMidiEventRoom::kEndingReserve);
    fRecording = false;
}

void cMidiRecorderBlock::orderBatch(const cMidiBatch& input) noexcept
{
    fOrdered.clear();
    for (PlugWrap::cMidiEvent event : input.events())
    {
        if (fOrdered.size() >= fOrdered.capacity())
            break;
        // Events made outside a batch (a player's start and stop controllers) carry -1: the batch start.
        event.fSampleOffset = std::max(event.fSampleOffset, 0);
        // Insertion keeps equal times in their order.
        fOrdered.push_back(event);
        for (size_t i = fOrdered.size() - 1; i > 0 && fOrdered[i - 1].fSampleOffset > fOrdered[i].fSampleOffset; --i)
            std::swap(fOrdered[i - 1], fOrdered[i]);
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

void cMidiRecorderBlock::beginTimeStamp(int32_t stamp) noexcept
{
    if (readFloat(fResetId) > 0.5f)
    {
        fPad->clear();
        fStore->setFloat(fResetId, 0.0f);
        fStore->setFloat(fRecordingId, 0.0f);
    }
    fRecordSwitch = readFloat(fRecordingId) > 0.5f;
    fAutoRecordSwitch = readFloat(fAutoRecordId) > 0.5f;
    fHostPlaying = readFloat(fHostIsPlayingId) > 0.5f;
    if (fRecordSwitch != fRecording)
    {
        if (fRecordSwitch)
        {
            fStartTime = stamp;
            fFraction = 0.0;
        }
        fRecording = fRecordSwitch;
    }
}

void cMidiRecorderBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    const int32_t stamp = input.fTimeStamp;
    const bool rec = fRecordSwitch;
    orderBatch(input);
    bool skipping = false;
    bool started = false;
    if (!rec && fAutoRecordSwitch && (!fHostOnly || fHostPlaying))
    {
        for (const PlugWrap::cMidiEvent& event : fOrdered)
        {
            if ((event.fStatus & 0xF0) != 0x90)
                continue;
            fPad->clear();
            fRecording = true;
            fStore->setFloat(fRecordingId, 1.0f);
            fStartTime = alignedStart(stamp, fOrdered.front().fSampleOffset);
            fFraction = 0.0;
            skipping = true;
            started = true;
            break;
        }
    }
    if (!started)
    {
        if (!rec)
        {
            fFraction = 0.0;
            return;
        }
    }

    const double tempo = readFloat(fHostTempoId);
    const double ticksPerSample = fSampleRate > 0.0f ? (tempo / 60.0 * 1920.0) / fSampleRate : 0.0;
    for (const PlugWrap::cMidiEvent& event : fOrdered)
    {
        if (event.fStatus < 0x80 || event.fStatus > 0xEF)
            continue;
        const int64_t t = static_cast<int64_t>(event.fSampleOffset) + stamp;
        int64_t d = t - fStartTime;
        if (skipping)
        {
            if (d < 0)
                continue;
            skipping = false;
        }
        else if (d < -(kTimeStampWrap / 2))
            d += kTimeStampWrap; // the time stamp wrapped since the last event
        else if (d < 0)
            d = 0;
        const double x = static_cast<double>(d) * ticksPerSample + fFraction;
        int32_t delta = 0;
        // The remainder of each conversion is carried, so the deltas add up to the real time.
        if (std::isfinite(x))
        {
            const double whole = std::max(std::trunc(x + 0.5), 0.0);
            fFraction = x - whole;
            delta = whole >= kMaxDelta ? kMaxDelta : static_cast<int32_t>(whole);
        }
        else
            fFraction = 0.0;
        const uint64_t record = makeRecord(delta, event);
        fPad->push(&record);
        fStartTime = t;
    }
}

pBlock createMidiRecorderBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiRecorderBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiRecorderBlock>(args);
}

} // namespace Block
