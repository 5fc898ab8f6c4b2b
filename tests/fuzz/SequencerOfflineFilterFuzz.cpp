// Fuzz target for the sequencer's offline pattern pass: the first bytes pick
// fifty setting values (NaN, infinities, huge, tiny, whole steps or raw
// floats), a length and a time signature; the rest are 8-byte events. The pass
// must end with a bounded pattern of valid data bytes (no note-on of value 0)
// and a length that is a whole number in the int32 range.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "tamber/beats/SequencerOfflineFilter.h"

namespace
{

constexpr size_t kMaxFuzzEvents = 512;
// The pass's cap on copies and inserts, doubled at most by the kick's second note, hanging note-offs, one grid step;
// then at most one closing note-off for each note-on no note-off ended.
constexpr size_t kMaxResultEvents = 2 * (2 * 8192 + 16 * 128 + 64);

/** A setting value from one byte: a special value, a whole number or a fraction. */
float settingValue(const uint8_t* data, size_t size, size_t& at)
{
    if (at >= size)
        return 0.0f;
    const uint8_t selector = data[at++];
    switch (selector % 8)
    {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return (selector & 8) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    case 2: return (selector & 8) ? 1e9f : -1e9f;
    case 3: return static_cast<float>(selector >> 3) / 31.0f; // 0 .. 1
    case 4: return static_cast<float>(selector >> 3);          // whole numbers 0 .. 31
    case 5:
    {
        float raw = 0.0f;
        if (at + sizeof raw <= size)
        {
            std::memcpy(&raw, data + at, sizeof raw);
            at += sizeof raw;
        }
        return raw;
    }
    case 6: return static_cast<float>(selector) * 257.0f; // step masks
    default: return (selector & 8) ? 1.0f : 0.0f;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t at = 0;
    tSequencerFilterValues settings = defaultSequencerFilterValues();
    for (float& value : settings)
        value = settingValue(data, size, at);
    settings[0] = 1.0f; // Enable: without it nothing runs
    float length = settingValue(data, size, at) * 7680.0f;
    const int32_t numerator = at < size ? static_cast<int8_t>(data[at++]) : 4;
    const int32_t denominator = at < size ? static_cast<int8_t>(data[at++]) : 4;
    std::vector<PlugWrap::cMidiEvent> events;
    while (at + 8 <= size && events.size() < kMaxFuzzEvents)
    {
        PlugWrap::cMidiEvent e;
        std::memcpy(&e, data + at, sizeof e);
        e.fStatus |= 0x80;
        e.fData1 &= 0x7F;
        e.fData2 &= 0x7F;
        events.push_back(e);
        at += 8;
    }
    const bool runs = !events.empty();
    FilterAndUpdate(length, events, settings, numerator, denominator);
    if (events.size() > kMaxResultEvents)
        std::abort();
    if (runs && !(length == std::floor(length) && std::fabs(length) <= 2147483648.0f))
        std::abort();
    // Every note-on ends after it on its channel and key, every time lies inside the new length.
    std::vector<int32_t> sounding(16 * 128, 0);
    int32_t last = 0;
    for (const PlugWrap::cMidiEvent& e : events)
    {
        if (e.fData1 > 127 || e.fData2 > 127 || ((e.fStatus & 0xF0) == 0x90 && e.fData2 == 0))
            std::abort();
        if (e.fSampleOffset < last || e.fSampleOffset < 0 || static_cast<float>(e.fSampleOffset) > std::max(length, 0.0f))
            std::abort();
        last = e.fSampleOffset;
        int32_t& count = sounding[static_cast<size_t>((e.fStatus & 0x0F) * 128 + e.fData1)];
        if ((e.fStatus & 0xF0) == 0x90)
            ++count;
        else if ((e.fStatus & 0xF0) == 0x80 && --count < 0)
            std::abort();
    }
    for (const int32_t count : sounding)
        if (count != 0)
            std::abort();
    return 0;
}
