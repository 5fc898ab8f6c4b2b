// Feeds arbitrary text to the note-map reader (unserializeNoThrow in a state
// with the limits of the window's) and maps a small beat through the key map
// it gives. Keys must name incoming notes only; the mapping must neither grow
// the track's length nor reorder its events.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/midi/RZMidiFilterEdrumming.h"
#include "platform/model/Model.h"
#include "tamber/beats/BeatDBBuilder.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/CSVParser.h"

namespace
{

struct cNoteMapRig
{
    cNoteMapRig()
    {
        store = Model::createStore(400);
        lua = createLuaWithModelConnection(store, nullptr, nullptr, {}, true);
        lua->getLuaState()->setMemoryLimit(16u * 1024u * 1024u);
        lua->getLuaState()->setInstructionLimit(200'000);
        for (int i = 0; i < 128; ++i)
            master += std::to_string(i) + ",KPS_Snare,0\n";
    }
    Model::pStore store;
    std::shared_ptr<cLuaWithModelConnection> lua;
    std::string master = "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nint,string,int\n";
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static cNoteMapRig rig;
    std::vector<std::pair<int32_t, float>> keys;
    if (!readNoteMapKeys(*rig.lua, std::string(reinterpret_cast<const char*>(data), size), keys))
        return 0;
    pRZMidiFilterEdrummingandCustomMapping filter(rig.store, "");
    const cCSVParser master(rig.master.c_str(), -1, ',', '"', '\r', '\n');
    filter->loadMapTable(master);
    for (const auto& [note, value] : keys)
    {
        if (note < 0 || note > 127)
            __builtin_trap();
        filter->setParam(note, value);
    }
    std::vector<PlugWrap::cMidiEvent> events;
    for (int32_t i = 0; i < 32; ++i)
        events.push_back({i * 10, static_cast<uint8_t>(i % 2 == 0 ? 0x99 : 0x89), static_cast<uint8_t>(i * 4), 100, 0});
    filter->processEvents(320, events, false);
    int32_t previous = 0;
    for (const PlugWrap::cMidiEvent& e : events)
    {
        if (e.fSampleOffset < previous || e.fSampleOffset > 321)
            __builtin_trap();
        previous = e.fSampleOffset;
    }
    return 0;
}
