// Drives a MIDI player with arbitrary pattern and injection bytes and arbitrary
// transport values for many batches. Every event it emits lies inside its batch
// (0 … 63) or is sent outside the flow of batches (-1); ASan watches the copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzByteReader.h"
#include "platform/midi/MidiPlayerBlock.h"

namespace
{

// Every write goes through create with the name, so objects set up before the player exists and
// those changed later in the loop take the same path and no id has to be kept.
void setFloat(const Model::pStore& store, const char* name, float value)
{
    store->setFloat(store->create(name, Model::kTypeFloat), value);
}

/** Up to limit bytes of the input, length first. */
std::string bytes(cFuzzByteReader& in, size_t limit)
{
    // The modulo keeps the announced length within 0 to limit: with limit 4096, a word of 4097
    // gives 0. The result is shorter than announced when the input runs out first.
    size_t n = in.word() % (limit + 1);
    std::string out;
    while (n-- > 0 && !in.empty())
        out.push_back(static_cast<char>(in.byte()));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cFuzzByteReader in{data, size};
    const Model::pStore store = Model::createStore(400);
    for (const char* name : {"HostTempo", "HostIsPlaying", "HostPosition", "HostFirstBeatOffset", "FreeRunningMode"})
        setFloat(store, name, 0.0f);
    // Gives 0 to 3 slots, written before the player is built on this store.
    setFloat(store, "P_NumSlots", static_cast<float>(in.byte() % 4));
    setFloat(store, "P_HandlesMidiIn", 0.0f);
    Block::cCreateArguments args{.fPath = "Root/P", .fTypeName = "cMidiPlayer", .fStore = store, .fPrefix = "P_",
                                 .fArgument = in.byte() % 2 ? "MidiClock" : ""};
    auto player = std::make_shared<Block::cMidiPlayerBlock>(args);
    player->prepare(in.byte() % 2 ? 48000.0f : in.anyFloat());

    // Ends with the input, or after 400 rounds of at most 8 batches each.
    for (int32_t batch = 0; batch < 400 && !in.empty(); ++batch)
    {
        switch (in.byte() % 12)
        {
        case 0:
        {
            const std::string pattern = bytes(in, 4096);
            // Picks slot 1 to 4 whatever P_NumSlots was set to, so the name may match no object;
            // the id is checked before the write.
            const int slot = in.byte() % 4 + 1;
            const int id = store->find(("P_Events_" + std::to_string(slot)).c_str());
            if (id >= 0)
                store->setString(id, pattern.data(), static_cast<int>(pattern.size()));
            break;
        }
        case 1:
        {
            const std::string injected = bytes(in, 9000);
            store->setString(store->find("P_EventsInjected"), injected.data(), static_cast<int>(injected.size()));
            break;
        }
        case 2: setFloat(store, "P_LengthPPQ", in.anyFloat()); break;
        case 3: setFloat(store, "P_TempoBPM", in.anyFloat()); break;
        case 4: setFloat(store, "P_Position", in.anyFloat()); break;
        case 5: setFloat(store, "P_CurrentSlot", in.anyFloat()); break;
        case 6: setFloat(store, "P_Play", in.anyFloat()); break;
        case 7: setFloat(store, "P_Looped", in.anyFloat()); break;
        case 8: setFloat(store, "P_Synced", in.anyFloat()); break;
        case 9: setFloat(store, "P_UseHostTempo", in.anyFloat()); break;
        case 10: setFloat(store, "HostTempo", in.anyFloat()); break;
        default:
            setFloat(store, "HostIsPlaying", in.anyFloat());
            setFloat(store, "HostPosition", in.anyFloat());
            setFloat(store, "HostFirstBeatOffset", in.anyFloat());
            break;
        }
        // One change is followed by 1 to 8 batches, so its effect can show in later batches too.
        const int32_t runs = in.byte() % 8 + 1;
        for (int32_t r = 0; r < runs; ++r)
        {
            Block::cMidiBatch out;
            // Each round owns 8 stamps 64 samples apart: batch 2, r 3 gives 19 * 64 = 1216. A
            // round with fewer runs leaves a gap, so stamps also jump: after 3 runs in round 0 the
            // last is 128 and the next is 512. The mask equals a modulo only while kTimeStampWrap
            // is a power of two.
            out.fTimeStamp = ((batch * 8 + r) * 64) & (Block::kTimeStampWrap - 1);
            player->processMidi(Block::kFirstOutputPort, out);
            for (const PlugWrap::cMidiEvent& event : out.events())
                if (event.fSampleOffset != -1 && (event.fSampleOffset < 0 || event.fSampleOffset > 63))
                    __builtin_trap();
        }
    }
    return 0;
}
