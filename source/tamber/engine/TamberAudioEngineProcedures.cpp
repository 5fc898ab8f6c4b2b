// The engine's script procedures and the debug monitor port.

#include <stdexcept>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/dsp/Latency.h"
#include "tamber/engine/CreateBlockCall.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "utilities/AudioThreadMark.h"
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
        // On the audio thread (a script's `process` or a change hook) neither the block made here nor the one
        // it replaces may die here, whichever way the call ends: each hold is let go of on the way out, and a
        // hold that is the last one parks its block for the idle.
        struct cHold
        {
            cTamberAudioEngine& engine;
            Block::pBlock block;
            ~cHold() { engine.letGoOfBlock(block); }
        };
        const cCreateBlockCall call = cCreateBlockCall::read(args);
        // Blocks that play whether or not they are pulled (the MIDI player) register with the drive manager;
        // without it they would never run.
        const cHold made{*this, fBlockFactory->createBlock(call.toArguments(fStore, fObserverHandle,
                                                                            fParamObserverHandle, fGlobals,
                                                                            fDriveManager))};
        const Block::pBlock& block = made.block;
        if (!root)
            TRACED_THROW(std::runtime_error("The audio root holds no blocks"));
        // Built while the graph plays (a script's `process` or a change hook, on the audio thread): the host
        // may never prepare again, so the block is prepared now, before it joins the graph, or it would play
        // unprepared (a gain that never ramps to a new level, filters at a rate of 0) and undriven until then.
        // Making the block allocated here already; preparing it is part of making it.
        const bool graphPrepared = fSampleRate != 0.0f;
        if (graphPrepared)
            prepareBuiltBlock(block);
        const cHold replaced{*this, root->getBlock(call.fName)};
        root->addBlock(call.fName, block);
        ++fGraphEdits;
        // A block replaced under the same name must not stay the monitored one.
        resolveMonitorConnection();
        // Its drive entry is placed at once (the one of a block it replaced goes with that block, switched off
        // until then).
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

namespace
{

/** Switches off the drive entries of block and, for a container, of everything inside it. */
void switchOffDrives(Block::iBlock& block) noexcept
{
    if (auto* own = dynamic_cast<Block::abcBlock*>(&block))
    {
        const Block::pDriveManager& manager = own->getArguments().fDriveManager;
        if (manager && own->getDriveKey() >= 0)
            manager->setEnabled(own->getDriveKey(), false);
    }
    if (Block::iConstruct* construct = block.getConstruct())
        for (Block::iBlock* child : construct->getBlocks())
            if (child)
                switchOffDrives(*child);
}

} // namespace

void cTamberAudioEngine::letGoOfBlock(Block::pBlock& block) noexcept
{
    // Another holder (the graph, the monitor) keeps it alive; off the audio thread it may die here.
    if (!block || block.use_count() > 1 || !isAudioThread())
    {
        block.reset();
        return;
    }
    // Out of the graph it must not run again until the idle frees it; a rebuild keeps the switch off.
    switchOffDrives(*block);
    if (fRetiredBlocks.keep(block))
        return;
    // The idle has not come for a while: the block dies here after all, as without the list, and is counted.
    fRetireFailures.note("a block a script let go of was freed on the audio thread: the retired list was full");
    block.reset();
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
