// Fuzz target for the compressed-sample reader: any bytes as a file (and,
// when the first byte says so, a leading part of them as the companion) must
// either be refused with an exception or decode completely, reading and
// writing nothing outside the reader's buffers. The decode limit is set low
// (one second), so that files of many silent clusters reach it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "tamber/audiosample/DecodeLimit.h"
#include "tamber/samples/OBACReader.h"
#include "../tamber/samples/OBACTestFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    Vantor::setMaxDecodedSeconds(1);
    // First byte: companion length as a fraction of the file (0: none).
    const size_t preShare = data[0];
    const std::vector<uint8_t> bytes(data + 1, data + size);
    std::shared_ptr<OBACTest::cMemoryStream> pre;
    if (preShare != 0)
        pre = OBACTest::streamOf(bytes, bytes.size() * preShare / 255);
    try
    {
        cOBACReader reader(OBACTest::streamOf(bytes), pre);
        const std::vector<float> all = reader.decodeAll(false);
        const size_t channels = reader.isMono() ? 1 : 2;
        if (all.size() != static_cast<size_t>(reader.getClusterCount()) * kOBACFramesPerCluster * channels)
            std::abort();
        if (all.size() > static_cast<size_t>(Vantor::maxDecodedFrames(reader.getSampleRate())) * channels)
            std::abort();
        if (reader.getClusterCount() > 0 && !reader.isRangeResident(0, reader.getClusterCount()))
            std::abort();
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
