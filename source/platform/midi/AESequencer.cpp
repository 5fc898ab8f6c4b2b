#include "platform/midi/AESequencer.h"

#include <algorithm>
#include <array>

#include "platform/blocks/MidiEventRoom.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** The MIDI event a sequencer event plays at offset within the batch. */
PlugWrap::cMidiEvent midiEventAt(const cSequencerEvent& source, int32_t offset)
{
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = offset;
    event.fStatus = source.fStatus;
    event.fData1 = source.fData1;
    event.fData2 = source.fData2;
    event.fReserved = 0;
    return event;
}

} // namespace

void cAESequencer::SetModelTransfer(iModelTransfer* model, int32_t numSlots, int32_t currentSlot)
{
    fModel = model;
    if (!fModel)
        return;
    ReadTransport();
    fSlots.assign(static_cast<size_t>(std::max(numSlots, 0)), cSequencerSlot());
    ReloadSlots(currentSlot);
}

void cAESequencer::ReloadSlots(int32_t currentSlot)
{
    if (!fModel)
        return;
    for (size_t i = 0; i < fSlots.size(); ++i)
        fModel->GetSlot(static_cast<int32_t>(i), &fSlots[i]);
    fCurrentSlot = currentSlot;
}

void cAESequencer::ReadTransport()
{
    if (!fModel)
        return;
    const bool wasPlaying = fTransport.fPlay;
    fModel->GetTransport(&fTransport);
    fStarted = (!wasPlaying && fHostPlaying) ? fTransport.fPlay : false;
    if (fTransport.fPositionValid)
    {
        fTransport.fPositionValid = false;
        fPosition = fTransport.fPosition;
        fFraction = 0.0;
    }
}

void cAESequencer::UpdateHostTransport(bool hostPlaying, int32_t hostPosition, int32_t firstBeatOffset,
                                       float hostTempo)
{
    if (!fModel)
        return;
    cSequencerTransport copy = fTransport;
    copy.fPositionValid = false;
    fHostTempo = hostTempo;
    if (!fTransport.fSynced)
    {
        fLastHostPosition = hostPosition;
        return;
    }
    bool relocate = true;
    if (hostPlaying != fHostPlaying)
    {
        fHostPlaying = hostPlaying;
        copy.fPlay = hostPlaying;
        relocate = hostPosition != fLastHostPosition && hostPlaying;
    }
    else if (hostPosition == fLastHostPosition || !hostPlaying)
    {
        fLastHostPosition = hostPosition;
        return;
    }
    if (relocate)
    {
        copy.fPositionValid = true;
        const int64_t length = getLength();
        const int64_t offset = (firstBeatOffset > 0 && length > 0) ? firstBeatOffset % length : 0;
        int64_t position = 0;
        if (fTransport.fLooped && length > 0)
        {
            position = (static_cast<int64_t>(hostPosition) - offset) % length;
            if (position < 0)
                position += length;
        }
        copy.fPosition = static_cast<int32_t>(position);
        if (gTraceFlag)
            trace("cAESequencer::UpdateHostTransport pos: %d, %d, len: %d", copy.fPosition, hostPosition,
                  static_cast<int32_t>(length));
    }
    fLastHostPosition = hostPosition;
    fModel->SetTransport(&copy);
    ReadTransport();
}

void cAESequencer::sendEndingsPastLength(const cSequencerEvent* events, int32_t first, int32_t count,
                                         int64_t length, int32_t offset)
{
    // A pattern cut shorter than its notes (its length set apart from its events) still ends at the wrap the
    // notes its pass struck: a note-on past the length never plays, so only the endings of notes begun within it
    // go out, as many as sound, and the rest is left out.
    std::array<uint8_t, 16 * 128> sounding{};
    auto keyOf = [](const cSequencerEvent& e) {
        return static_cast<size_t>(e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F);
    };
    auto isNoteOff = [](const cSequencerEvent& e) {
        return (e.fStatus & 0xF0) == 0x80 || ((e.fStatus & 0xF0) == 0x90 && e.fData2 == 0);
    };
    for (int32_t i = 0; i < first; ++i)
    {
        uint8_t& n = sounding[keyOf(events[i])];
        if (isNoteOff(events[i]))
            n = n > 0 ? static_cast<uint8_t>(n - 1) : n;
        else if ((events[i].fStatus & 0xF0) == 0x90 && events[i].fTime < length)
            n = n < 255 ? static_cast<uint8_t>(n + 1) : n;
    }
    for (int32_t i = first; i < count; ++i)
    {
        uint8_t& n = sounding[keyOf(events[i])];
        if (!isNoteOff(events[i]) || n == 0)
            continue;
        --n;
        PlugWrap::cMidiEvent event = midiEventAt(events[i], offset);
        fModel->PushMidiEvent(&event);
    }
}

void cAESequencer::InternalDriveSequencer(int32_t startSample, int32_t numSamples, int32_t passedPosition,
                                         int32_t ticks)
{
    const int64_t length = getLength();
    if (!fModel || !fTransport.fPlay || length <= 0)
        return;
    if (fStarted)
    {
        fFraction = 0.0;
        fStarted = false;
    }
    const bool looped = fTransport.fLooped;
    const bool validSlot = fCurrentSlot >= 0 && fCurrentSlot < static_cast<int32_t>(fSlots.size());
    const cSequencerSlot empty;
    const cSequencerSlot& slot = validSlot ? fSlots[static_cast<size_t>(fCurrentSlot)] : empty;
    const int32_t count = slot.fEvents ? std::max(slot.fEventCount, 0) : 0;

    int64_t position = passedPosition;
    // A looped pattern whose last batch ended exactly on its length still owes the note endings stamped there:
    // it stays on the length so that the wrap below sends them before the pattern starts again.
    if (position > length || (position == length && !(looped && count > 0)))
        position %= length;

    const cSequencerEvent* events = slot.fEvents;
    auto eventOf = [events](int32_t index, int32_t offset) { return midiEventAt(events[index], offset); };
    if (ticks > 0 && count > 0)
    {
        int32_t index = static_cast<int32_t>(
            std::lower_bound(events, events + count, position,
                             [](const cSequencerEvent& e, int64_t p) { return e.fTime < p; }) -
            events);
        const double samplesPerTick = static_cast<double>(numSamples) / ticks;
        auto offsetAt = [&](int64_t consumed) {
            return static_cast<int32_t>(static_cast<double>(consumed) * samplesPerTick + startSample);
        };
        int64_t consumed = 0;
        bool checkLoop = looped;
        bool reachedEnd = false;
        while (consumed < ticks)
        {
            if (checkLoop && position >= length)
            {
                // A note that ends on the bar line ends at the wrap, just before the pattern starts again. A
                // note-on there belongs to no pass of the loop and stays unplayed.
                for (; index < count && events[index].fTime <= length; ++index)
                {
                    const PlugWrap::cMidiEvent event = eventOf(index, offsetAt(consumed));
                    if (endsNotes(event))
                        fModel->PushMidiEvent(&event);
                }
                if (index < count)
                    sendEndingsPastLength(events, index, count, length, offsetAt(consumed));
                position = 0;
                index = 0;
                if (gTraceFlag)
                    trace("%s", "cAESequencer::InternalDriveSequencer: pos reset to 0");
            }
            if (index < count && events[index].fTime <= position)
            {
                const int32_t offset = offsetAt(consumed);
                for (; index < count && events[index].fTime <= position; ++index)
                {
                    const PlugWrap::cMidiEvent event = eventOf(index, offset);
                    fModel->PushMidiEvent(&event);
                }
            }
            int64_t step = ticks - consumed;
            if (index < count)
                step = std::min<int64_t>(step, events[index].fTime - position);
            // Looped, the wrap comes at the length even when events lie past it.
            if (looped)
                step = std::min<int64_t>(step, length - position);
            position += step;
            consumed += step;
            if (!looped && position > length)
                reachedEnd = true;
            checkLoop = looped;
        }
        if (!looped && position == length)
        {
            // It stops here, on its length, so no later batch sends the note endings stamped there: they end
            // on this batch's last sample.
            const int32_t last = startSample + std::max(numSamples - 1, 0);
            for (; index < count && events[index].fTime <= length; ++index)
            {
                const PlugWrap::cMidiEvent event = eventOf(index, last);
                if (endsNotes(event))
                    fModel->PushMidiEvent(&event);
            }
        }
        if (reachedEnd)
        {
            position = length;
            fFraction = 0.0;
        }
    }
    fPosition = static_cast<int32_t>(position);
    fTransport.fPlay = looped ? true : fPosition < length;
    fTransport.fPositionValid = false;
    fTransport.fPosition = fPosition;
    fModel->SetTransport(&fTransport);
}

} // namespace Block
