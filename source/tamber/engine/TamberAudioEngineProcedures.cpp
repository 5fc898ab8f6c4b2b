// The engine's script procedures and the debug monitor port.

#include <stdexcept>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/dsp/Latency.h"
#include "tamber/engine/CreateBlockCall.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{

/** Element index as a byte, taken modulo 256. */
uint64_t byteArgument(const LuaBind::LuaValueList& args, size_t index)
{
    return static_cast<uint64_t>(static_cast<uint8_t>(argumentOrNil(args, index).asInteger() & 0xFF));
}

} // namespace

void cTamberAudioEngine::proc(const std::string& name, const LuaBind::LuaValueList& args,
                              LuaBind::LuaValueList& results)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual void cTamberAudioEngine::proc(const std::string &, const Diluculum::LuaValueList &, "
                "Diluculum::LuaValueList &)");
    Block::iConstruct* root = fRoot ? fRoot->getConstruct() : nullptr;
    if (name == "createBlock")
    {
        const cCreateBlockCall call = cCreateBlockCall::read(args);
        // Blocks that play whether or not they are pulled (the MIDI player) register with the drive manager;
        // without it they would never run.
        const Block::pBlock block = fBlockFactory->createBlock(
            call.toArguments(fStore, fObserverHandle, fParamObserverHandle, fGlobals, fDriveManager));
        if (!root)
            TRACED_THROW(std::runtime_error("The audio root holds no blocks"));
        // Built while the graph plays (a script's `process` or a change hook, on the audio thread): the host
        // may never prepare again, so the block is prepared now, before it joins the graph, or it would play
        // unprepared (a gain that never ramps to a new level, filters at a rate of 0) and undriven until then.
        // Making the block allocated here already; preparing it is part of making it.
        const bool graphPrepared = fSampleRate != 0.0f;
        if (graphPrepared)
            prepareBuiltBlock(block);
        root->addBlock(call.fName, block);
        ++fGraphEdits;
        // A block replaced under the same name must not stay the monitored one.
        resolveMonitorConnection();
        // Its drive entry is placed at once (the one of a block it replaced is gone with that block).
        if (graphPrepared && fDriveManager)
            fDriveManager->rebuild();
        return;
    }
    if (name == "connect")
    {
        const std::string from = argumentOrNil(args, 1).asString();
        const std::string to = argumentOrNil(args, 2).asString();
        if (!root)
            TRACED_THROW(std::runtime_error("The audio root holds no blocks"));
        root->connect(from, to);
        ++fGraphEdits;
        return;
    }
    if (name == "pushMidiEvent")
    {
        const uint64_t word = static_cast<uint64_t>(static_cast<uint32_t>(argumentOrNil(args, 1).asInteger())) |
                              byteArgument(args, 2) << 32 | byteArgument(args, 3) << 40 |
                              byteArgument(args, 4) << 48 | byteArgument(args, 5) << 56;
        // Room for the cap was made at construction, so the queue never allocates on the audio thread.
        if (fPushedMidiEvents.size() >= kPushedMidiEventCap)
        {
            fGraphFailures->note("pushMidiEvent: the queue of MIDI words is full; the word is dropped");
            return;
        }
        fPushedMidiEvents.push_back(word);
        return;
    }
    if (name == "getLatencySamples")
    {
        const auto value = static_cast<float>(argumentOrNil(args, 1).asNumber());
        results.emplace_back(getLatencySamples(value, getKey(fSampleRateId)));
        return;
    }
    TRACED_THROW(std::runtime_error("No such proc (in audio): " + name));
}

void cTamberAudioEngine::prepareBuiltBlock(const Block::pBlock& block)
{
    const Block::cPrepareContext context{fPreparedMidiRoom, fGraphFailures};
    const Block::cScopedPrepareContext scopedContext(context);
    block->prepare(fSampleRate);
    const Block::pPortManager ports = block->getPortManager();
    for (int32_t port : ports->getPorts())
        if (Block::iProcessor* data = ports->getPortData(port))
            data->prepare(fSampleRate);
}

void cTamberAudioEngine::objectChanged(int id, int)
{
    if (id != fAudioDebugMonitorPortId)
        return;
    try
    {
        resolveMonitorConnection();
    }
    catch (...)
    {
        // Delivered on the audio thread: a monitor that cannot be resolved plays the root output.
        fMonitorConnection = Block::cConnection();
    }
}

void cTamberAudioEngine::resolveMonitorConnection()
{
    fMonitorConnection = Block::cConnection();
    if (!fRoot)
        return;
    if (fStore->getType(fAudioDebugMonitorPortId) != Model::kTypeString)
        return;
    std::string text;
    fStore->getString(fAudioDebugMonitorPortId, text);
    const size_t dot = text.rfind('.');
    if (text.size() <= 5 || dot == std::string::npos || dot < 5)
        return;
    const std::string blockPath = text.substr(5, dot - 5);
    const std::string portName = text.substr(dot + 1);
    const Block::pBlock block = fRoot->getConstruct() ? fRoot->getConstruct()->getBlock(blockPath) : nullptr;
    if (!block)
        return;
    fMonitorConnection = Block::cConnection(block, portName, block, "", false);
}
