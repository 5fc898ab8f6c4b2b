#include "platform/midi/MidiSustainBlock.h"

#include <memory>

#include "platform/blocks/BlockPrepareContext.h"
#include "utilities/Trace.h"

namespace Block
{

cMidiSustainBlock::cMidiSustainBlock(const cCreateArguments& args) : abcMidiFilter(args), fHeld(128 * 16)
{
    for (auto& list : fHeld)
        list.reserve(kHeldReserve);
}

void cMidiSustainBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // One pedal-up can release every held list of its channel's keys on all channels.
    fEvents.reserve(getPrepareContext().fMidiEventRoom + 128 * 16 * kHeldReserve);
}

void cMidiSustainBlock::release(uint8_t key, int32_t time) noexcept
{
    for (int32_t channel = 0; channel < 16; ++channel)
    {
        std::vector<PlugWrap::cMidiEvent>& list = held(key, channel);
        for (PlugWrap::cMidiEvent event : list)
        {
            event.fSampleOffset = time;
            emit(event);
        }
        list.clear();
    }
}

void cMidiSustainBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        const int32_t channel = event.fStatus & 0x0F;
        const uint8_t key = event.fData1 & 0x7F;
        const int32_t kind = event.fStatus & 0xF0;
        uint8_t& count = fNoteOnCount[static_cast<size_t>(key * 16 + channel)];
        if (kind == 0x90 && event.fData2 > 0)
        {
            if (count < 255)
                ++count;
            emit(event);
        }
        else if (kind == 0xB0 && event.fData1 == 123)
        {
            if (fPedalDown[static_cast<size_t>(channel)])
                fAllNotesOffPending[static_cast<size_t>(channel)] = true;
            else
                emit(event);
        }
        else if (kind == 0xB0 && event.fData1 == 64)
        {
            const uint8_t last = fLastPedal[static_cast<size_t>(channel)];
            if (last < 64 && event.fData2 >= 64)
                fPedalDown[static_cast<size_t>(channel)] = true;
            else if (last >= 64 && event.fData2 < 64)
            {
                fPedalDown[static_cast<size_t>(channel)] = false;
                for (int32_t k = 0; k < 128; ++k)
                    if (fNoteOnCount[static_cast<size_t>(k * 16 + channel)] == 0 && !held(k, channel).empty())
                        release(static_cast<uint8_t>(k), event.fSampleOffset);
                if (fAllNotesOffPending[static_cast<size_t>(channel)])
                {
                    emit(PlugWrap::cMidiEvent{event.fSampleOffset, static_cast<uint8_t>(0xB0 | channel), 123, 0, 0});
                    fAllNotesOffPending[static_cast<size_t>(channel)] = false;
                }
            }
            fLastPedal[static_cast<size_t>(channel)] = event.fData2;
        }
        else if (kind == 0x80 || kind == 0x90)
        {
            if (count == 0)
                emit(event);
            else if (fPedalDown[static_cast<size_t>(channel)])
            {
                // A key struck more often than the reserve under the pedal keeps its first note-offs.
                std::vector<PlugWrap::cMidiEvent>& list = held(key, channel);
                if (list.size() < kHeldReserve)
                    list.push_back(event);
                count = 0;
            }
            else
            {
                if (!held(key, channel).empty())
                    release(key, event.fSampleOffset);
                count = 0;
                emit(event);
            }
        }
        else
            emit(event);
    }
}

pBlock createMidiSustainBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiSustainBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiSustainBlock>(args);
}

} // namespace Block
