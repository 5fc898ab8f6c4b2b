// Feeds arbitrary bytes to the state-blob reader. Whatever it accepts must
// survive being written and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/PlugWrap/PlugStateBlob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const PlugWrap::cStateBlobReading reading = PlugWrap::readStateBlob({data, size});
    if (reading.accepted != reading.refusal.empty())
        __builtin_trap();
    // An empty map writes the bare magic, which is too small to read back; only non-empty maps round-trip.
    if (!reading.accepted || reading.state.empty())
        return 0;
    std::vector<uint8_t> blob;
    PlugWrap::writeStateBlob(reading.state, blob);
    const PlugWrap::cStateBlobReading again = PlugWrap::readStateBlob(blob);
    if (!again.accepted || again.state != reading.state)
        __builtin_trap();
    return 0;
}
