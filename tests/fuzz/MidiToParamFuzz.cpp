// Builds a MIDI-to-parameter block from arbitrary argument rows over list
// objects holding arbitrary bytes (ids of float and text objects, ids past the
// store, partial ids), then runs arbitrary events through it. No event may
// write a text object or reach past the store; ASan watches the list copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "FuzzByteReader.h"
#include "platform/midi/MidiToParamBlock.h"
#include "platform/blocks/BlockSystemPorts.h"

namespace
{

/** Sends the events it is given in its next batch; ignores its own input. */
class cFuzzSource : public Block::abcMidiFilter
{
public:
    explicit cFuzzSource(const Block::cCreateArguments& args) : abcMidiFilter(args) { fNoInput = true; }
    std::vector<PlugWrap::cMidiEvent> next;

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        fEvents.assign(next.begin(), next.end());
    }
};

/** Prepares a block and the port data of its ports. */
void prepareWithPorts(const Block::pBlock& block)
{
    block->prepare(48000.0f);
    const Block::pPortManager manager = block->getPortManager();
    for (const int32_t port : manager->getPorts())
        manager->getPortData(port)->prepare(48000.0f);
}

/** Up to limit bytes of the input, length first. */
std::string bytes(cFuzzByteReader& in, size_t limit)
{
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
    const Model::pStore store = Model::createStore(64);
    for (int i = 0; i < 8; ++i)
        store->setFloat(store->create(("f" + std::to_string(i)).c_str(), Model::kTypeFloat), static_cast<float>(i));
    const int text = store->create("text", Model::kTypeString);
    store->setString(text, "unchanged", -1);
    // Four list objects "L0" … "L3" with bytes of the input: ids as int32, any length.
    for (int i = 0; i < 4; ++i)
    {
        const std::string list = bytes(in, 256);
        const int id = store->create(("L" + std::to_string(i)).c_str(), Model::kTypeString);
        store->setString(id, list.data(), static_cast<int>(list.size()));
    }
    Block::cCreateArguments args{.fPath = "Root/M", .fTypeName = "cMidiToParam", .fStore = store, .fPrefix = "M_",
                                 .fArgument = bytes(in, 2048)};
    auto block = std::make_shared<Block::cMidiToParamBlock>(args);
    auto source = std::make_shared<cFuzzSource>(Block::cCreateArguments{.fPath = "Root/S", .fStore = store});
    prepareWithPorts(block);
    prepareWithPorts(source);
    block->getPortManager()->addConnection(Block::cConnection(source, "outMidi", block, "inMidi", true));

    for (int32_t batch = 0; batch < 64 && !in.empty(); ++batch)
    {
        source->next.resize(in.byte() % 17);
        for (PlugWrap::cMidiEvent& event : source->next)
        {
            event.fSampleOffset = in.byte() % 64;
            event.fStatus = in.byte();
            event.fData1 = in.byte();
            event.fData2 = in.byte();
        }
        const int32_t stamp = batch * 64;
        source->wake(0, stamp);
        Block::cMidiBatch out;
        out.fTimeStamp = stamp;
        block->processMidi(Block::kFirstOutputPort, out);
        if (out.fCount != 0 || store->getType(text) != Model::kTypeString)
            __builtin_trap();
    }
    return 0;
}
