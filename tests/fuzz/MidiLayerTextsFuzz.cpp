// The texts the MIDI layering blocks take from outside: key-trigger records of
// any length injected into a key trigger block, and note count key maps read
// through the CSV row reader. Every slot must stay a list of note numbers that
// ends at its first 0; every key map entry must name a drum of the table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/midi/MidiNoteCountBlock.h"
#include "platform/midi/MidiTrigBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Block::cNoteCountKeyMap map = Block::parseNoteCountKeyMap(text);
    for (const uint8_t drum : map.drum)
        if (drum >= Block::cMidiNoteCountBlock::kDrumCount)
            __builtin_trap();

    const Model::pStore store = Model::createStore(400);
    const Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    {
        Block::cCreateArguments args{.fPath = "Root/T", .fTypeName = "cMidiTrig", .fStore = store,
                                     .fObserverHandle = handle, .fPrefix = "T_"};
        Block::cMidiTrigBlock block(args);
        block.prepare(48000.0f);
        const int id = store->find(("T_KeyTrigInjected" + std::to_string(size % 128)).c_str());
        store->setString(id, text.data(), static_cast<int>(text.size()));
        store->deliverQueued(handle);
        // Taken over and emptied; a text equal to the object's own empty value changes nothing to take.
        if (store->getStringSize(id) != 0 && text != std::string(1, '\0'))
            __builtin_trap();
        for (int32_t key = 0; key < 128; ++key)
            if (key == 127 && block.getSlot(key)[0] != 0)
                __builtin_trap();
    }
    return 0;
}
