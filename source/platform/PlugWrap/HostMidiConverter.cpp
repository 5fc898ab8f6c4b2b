#include "platform/PlugWrap/HostMidiConverter.h"

#include <algorithm>

namespace PlugWrap
{

void cHostMidiConverter::beginBlock(int32_t numSamples) noexcept
{
    count = 0;
    blockLength = numSamples;
    pieceCursor = 0;
}

std::span<const cMidiEvent> cHostMidiConverter::takePiece(int32_t start, int32_t length) noexcept
{
    const int32_t first = pieceCursor;
    int32_t end = first;
    while (end < count && events[static_cast<size_t>(end)].fSampleOffset < start + length)
    {
        cMidiEvent& event = events[static_cast<size_t>(end)];
        event.fSampleOffset = std::clamp(event.fSampleOffset - start, 0, length - 1);
        ++end;
    }
    pieceCursor = end;
    return {events.data() + first, static_cast<size_t>(end - first)};
}

void cHostMidiConverter::add(std::span<const uint8_t> bytes, int32_t samplePosition) noexcept
{
    if (bytes.empty())
        return;
    uint8_t status;
    std::span<const uint8_t> data;
    const uint8_t first = bytes[0];
    if (first < 0x80)
    {
        // Data without a status byte continues the last channel message.
        status = runningStatus;
        data = bytes;
    }
    else if (first < 0xF0)
    {
        runningStatus = first;
        status = first;
        data = bytes.subspan(1);
        if (data.empty())
            return;
    }
    else
    {
        // System exclusive and system common end any running status; real time leaves it.
        if (first < 0xF8)
            runningStatus = 0;
        return;
    }

    if (count >= kMaxEvents)
        return;
    cMidiEvent& event = events[static_cast<size_t>(count)];
    int32_t offset = samplePosition;
    if (offset >= blockLength)
        offset = blockLength - 1;
    if (offset < 0)
        offset = 0;
    event.fSampleOffset = offset;
    event.fStatus = status;
    event.fData1 = data[0];
    event.fData2 = data.size() >= 2 ? data[1] : 0;
    event.fReserved = 0;
    if ((status & 0xF0) == 0x90 && event.fData2 == 0)
        event.fStatus = static_cast<uint8_t>((status & 0x0F) | 0x80);
    ++count;
}

} // namespace PlugWrap
