// Builds a small engine graph of registered block types chosen by the input,
// then writes floats taken from the input (NaN, infinities and huge values
// among them) to the blocks' float keys between batches of noise. Every call
// must return and every output sample must stay finite.
//
// Input: one byte for the number of blocks (1 to 3), one byte per block
// choosing its type; then records of a key byte, a float (four bytes, any bit
// pattern, finite values held within ±1e9) and a byte for the batches to run
// after the write (1 to 4).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tamber/engine/BootScriptEnvironment.h"
#include "FuzzByteReader.h"
#include "platform/blocks/BlockDriveManager.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "tamber/engine/TamberAudioEngine.h"

namespace
{

std::vector<const char*> blockTypeNames()
{
    std::vector<const char*> names;
    for (const Block::tBlockTypes family : Block::standardBlockFamilies())
        for (const Block::cBlockType& type : family)
            names.push_back(type.fName);
    return names;
}

// Blocks B0 … Bn-1 in a chain: audio from the host input through every block that takes audio; MIDI from a
// transient trigger on the input through every block that takes MIDI into a synth. A port a block lacks is
// passed over.
std::string graphScript(const std::vector<const char*>& types)
{
    std::string script = "local function try(a, b) return pcall(function() cpp:proc('connect', a, b) end) end\n"
                         "cpp:proc('createBlock', 'Trig', 'cTransientTrig', '', 'Trig_')\n"
                         "cpp:proc('createBlock', 'Synth', 'cSimpleSynth', '', 'Synth_')\n"
                         "cpp:proc('connect', 'inAudio', 'Trig.in')\n"
                         "local audio, midi = 'inAudio', 'Trig.outMidi'\n";
    for (size_t i = 0; i < types.size(); ++i)
    {
        const std::string name = "B" + std::to_string(i);
        script += "cpp:proc('createBlock', '" + name + "', '" + types[i] + "', '', '" + name + "_')\n";
        script += "if try(audio, '" + name + ".in') or try(midi, '" + name + ".inMidi') then\n"
                  "  if try('" + name + ".out', 'outAudio') then audio = '" + name + ".out' end\n"
                  "  if try('" + name + ".outMidi', 'Synth.inMidi') then midi = '" + name + ".outMidi' end\n"
                  "end\n";
    }
    script += "try('Synth.out', 'outAudio')\n";
    return script;
}

// A finite value beyond ±1e9 is brought to the bound; NaN and the infinities stay as they are.
float boundedFloat(float value)
{
    return std::isfinite(value) && std::fabs(value) > 1e9f ? std::copysign(1e9f, value) : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<const char*> names = blockTypeNames();
    cFuzzByteReader in{data, size};
    const int count = 1 + in.byte() % 3;
    std::vector<const char*> types;
    for (int i = 0; i < count; ++i)
        types.push_back(names[in.byte() % names.size()]);

    const Model::pStore store = Model::createStore(4000);
    const Model::ObserverHandle observerHandle = store->createObserverHandle(nullptr, false, -1);
    const Model::ObserverHandle paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
    std::unique_ptr<iAudioEngine> engine =
        AudioEngine_createInstance(std::make_shared<cBootScriptEnvironment>(graphScript(types)));
    try
    {
        engine->init(store, observerHandle, paramObserverHandle, std::make_shared<Block::cDriveManager>());
        engine->prepare(2, 2, 44100.0f, 64, false);
    }
    catch (...)
    {
        return 0; // a type that cannot stand alone in this graph is no finding
    }

    // The blocks' own float keys, their ".AudioToGui" twins left out.
    std::vector<int> keys;
    for (int id = 0; id < store->getObjectCount(); ++id)
    {
        const std::string name = store->getName(id);
        if (store->getType(id) == Model::kTypeFloat && name.starts_with("B") && name.find(".AudioToGui") == std::string::npos)
            keys.push_back(id);
    }

    float left[64];
    float right[64];
    uint32_t noise = 1;
    int64_t batches = 0;
    while (!in.empty() && batches < 4000)
    {
        const uint8_t key = in.byte();
        // Any float up to the largest magnitude a parameter is promised to survive (1e9), NaN and infinities.
        const float value = boundedFloat(in.anyFloat());
        if (!keys.empty())
            store->setFloat(keys[key % keys.size()], value);
        const int run = 1 + in.byte() % 4;
        for (int b = 0; b < run; ++b, ++batches)
        {
            for (int i = 0; i < 64; ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                left[i] = right[i] = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.5f;
            }
            float* channels[2] = {left, right};
            engine->process(64, channels, 2, 2, 0, nullptr);
            for (int i = 0; i < 64; ++i)
                if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
                    __builtin_trap();
        }
    }
    return 0;
}
