/*
 * Rewrites each MIDI batch in event order so that controller 64 acts through delayed note-offs.
 * Every event enters through processMidiEvents, which counts strikes per key and channel and uses
 * that count with the pedal state to pass a note-off on or store it. Stored note-offs leave
 * through releaseHeld, reached from a pedal lift, a stop controller or a later note-off of the
 * same key. Counts and pedal state last across batches, so a pedal may lift many batches after the
 * notes it held. The buffer room set in prepare is what releaseHeld measures against.
 */
#include "platform/midi/MidiSustainBlock.h"

#include <memory>

#include "platform/blocks/BlockPrepareContext.h"
#include "utilities/Trace.h"

namespace Block
{

cMidiSustainBlock::cMidiSustainBlock(const cCreateArguments& args) : abcMidiFilter(args) {}

// The 2 * 16 is the same reserve releaseHeld leaves untouched for endOverflow, so the two must
// change together.
void cMidiSustainBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // A pedal-up sends the held note-offs; beyond this room a channel's all-notes-off ends what did not fit.
    reserveEvents(getPrepareContext().fMidiEventRoom + kReleaseRoom + 2 * 16);
}

void cMidiSustainBlock::release(uint8_t key, int32_t time) noexcept
{
    // The pedals of the other channels are not consulted: a key they still hold leaves now as
    // well.
    for (int32_t channel = 0; channel < 16; ++channel)
        releaseHeld(key, channel, time);
}

void cMidiSustainBlock::releaseHeld(int32_t key, int32_t channel, int32_t time) noexcept
{
    // Key-major index shared by all the per-note tables: key 60 on channel 2 is 60 * 16 + 2 = 962,
    // and the largest is 2047.
    const size_t i = static_cast<size_t>(key * 16 + channel);
    uint32_t& count = fHeldCount[i];
    const PlugWrap::cMidiEvent off{time, fHeldStatus[i], static_cast<uint8_t>(key), fHeldVelocity[i], 0};
    for (; count > 0; --count)
    {
        // Room for the all-notes-offs stays free, so a note-off that does not fit is still ended.
        if (fEvents.size() + 2 * 16 >= fEvents.capacity())
        {
            fOverflowed[static_cast<size_t>(channel)] = true;
            count = 0;
            break;
        }
        emit(off);
    }
}

void cMidiSustainBlock::pedalUp(int32_t channel, int32_t time) noexcept
{
    fPedalDown[static_cast<size_t>(channel)] = false;
    for (int32_t k = 0; k < 128; ++k)
    {
        const size_t held = static_cast<size_t>(k * 16 + channel);
        // A key struck again and still down keeps its held note-offs; they leave with its next
        // note-off, in processMidiEvents.
        if (fNoteOnCount[held] == 0 && fHeldCount[held] > 0)
            release(static_cast<uint8_t>(k), time);
    }
}

void cMidiSustainBlock::endOverflow(int32_t time) noexcept
{
    for (int32_t channel = 0; channel < 16; ++channel)
    {
        if (!fOverflowed[static_cast<size_t>(channel)])
            continue;
        fOverflowed[static_cast<size_t>(channel)] = false;
        emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0xB0 | channel), 123, 0, 0});
    }
}

void cMidiSustainBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        const int32_t channel = event.fStatus & 0x0F;
        const uint8_t key = event.fData1 & 0x7F;
        const int32_t kind = event.fStatus & 0xF0;
        const size_t i = static_cast<size_t>(key * 16 + channel);
        uint8_t& count = fNoteOnCount[i];
        if (kind == 0x90 && event.fData2 > 0)
        {
            // Saturates: wrapping to 0 would make a struck key look released, and its note-off
            // would slip past the pedal.
            if (count < 255)
                ++count;
            emit(event);
        }
        else if (kind == 0xB0 && (event.fData1 == 120 || event.fData1 == 123))
        {
            // Stopping everything ends the held notes too, pedal or not: a player stops with these.
            for (int32_t k = 0; k < 128; ++k)
                releaseHeld(k, channel, event.fSampleOffset);
            emit(event);
        }
        else if (kind == 0xB0 && event.fData1 == 64)
        {
            // Acts on crossings of 64 alone, so a continuous pedal going 70, 90, 127 presses once
            // and 63 lifts it.
            const uint8_t last = fLastPedal[static_cast<size_t>(channel)];
            if (last < 64 && event.fData2 >= 64)
                fPedalDown[static_cast<size_t>(channel)] = true;
            else if (last >= 64 && event.fData2 < 64)
                pedalUp(channel, event.fSampleOffset);
            fLastPedal[static_cast<size_t>(channel)] = event.fData2;
        }
        else if (kind == 0xB0 && event.fData1 == 121)
        {
            // Reset all controllers lifts the pedal too: what it held leaves, and the reset itself passes on.
            pedalUp(channel, event.fSampleOffset);
            // Without this a following value of 64 or more would not count as a fresh press.
            fLastPedal[static_cast<size_t>(channel)] = 0;
            emit(event);
        }
        else if (kind == 0x80 || kind == 0x90)
        {
            if (count == 0)
                emit(event);
            else if (fPedalDown[static_cast<size_t>(channel)])
            {
                // Held back until the pedal lifts, however often the key was struck under it.
                if (fHeldCount[i] == 0)
                {
                    // The first held note-off supplies the status for all of them, so a note-on of
                    // velocity 0 leaves in that same form.
                    fHeldStatus[i] = event.fStatus;
                    fHeldVelocity[i] = event.fData2;
                }
                if (fHeldCount[i] < UINT32_MAX)
                    ++fHeldCount[i];
                count = 0;
            }
            else
            {
                // Sends what an earlier pedal left behind: strike, release under the pedal, strike
                // again, pedal up, release gives one held note-off here plus this event, two for
                // two strikes.
                release(key, event.fSampleOffset);
                count = 0;
                emit(event);
            }
        }
        else
            emit(event);
    }
    // Runs last, at the last event's time, so the all-notes-offs come after the batch's other
    // output; an empty batch can have marked no channel.
    if (!input.events().empty())
        endOverflow(input.events().back().fSampleOffset);
}

pBlock createMidiSustainBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiSustainBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiSustainBlock>(args);
}

} // namespace Block
