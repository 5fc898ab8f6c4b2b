// An arbitrary master-map table text through the CSV parser and the e-drum
// filter's loader, arbitrary parameter values, then arbitrary events mapped
// forward and back. Every synthesised note-off lies one sample after an event
// of the batch; ASan watches the key-map, curve and master-map accesses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzByteReader.h"
#include "platform/midi/RZMidiFilterEdrumming.h"
#include "utilities/CSVParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cFuzzByteReader in{data, size};
    std::string table;
    for (size_t n = in.word() % 4097; n > 0 && !in.empty(); --n)
        table.push_back(static_cast<char>(in.byte()));
    const cCSVParser rows(table.c_str(), -1, ',', '"', '\r', '\n');
    cRZMidiFilterEdrummingandCustomMapping filter(nullptr, "M_");
    filter.loadMapTable(rows);
    if (in.byte() % 2)
        filter.addPad(in.byte(), in.byte(), in.byte());

    for (int32_t round = 0; round < 64 && !in.empty(); ++round)
    {
        for (int32_t n = in.byte() % 8; n > 0; --n)
        {
            const int32_t index = static_cast<int32_t>(in.word() % 512) - 8;
            filter.setParam(index, in.anyFloat());
            cRZParamInfo info;
            filter.getParamInfo(index, info);
        }
        std::vector<PlugWrap::cMidiEvent> events;
        for (int32_t n = in.byte() % 16; n > 0; --n)
            events.push_back({static_cast<int32_t>(in.byte() % 70) - 1, in.byte(), in.byte(), in.byte(), in.byte()});
        filter.processEvents(64, events, in.byte() % 2 == 1);
        uint8_t out[8][8];
        filter.popOutputEvents(out, in.byte() % 9);
    }
    return 0;
}
