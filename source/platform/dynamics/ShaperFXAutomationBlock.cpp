/*
 * Keeps a chain's parameters in step with macro values held in the same store. The constructor
 * resolves the macro ids and subscribes to them; prepare resolves the target ids and runs the
 * first mapping itself. After that each macro notification reaches objectChanged, which rereads
 * the macros and writes out what mapShaperFXMacros returns. fTargetsFound separates the two
 * stages.
 */
#include "platform/dynamics/ShaperFXAutomationBlock.h"

#include <memory>

#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

cShaperFXAutomationBlock::cShaperFXAutomationBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore)
{
    for (size_t i = 0; i < fMacroIds.size(); ++i)
        fMacroIds[i] = findOrCreateParam(fStore, kShaperFXMacroKeys[i].name, kShaperFXMacroKeys[i].defaultValue, false);
    if (args.fObserverHandle)
        for (const int id : fMacroIds)
            fStore->addListener(args.fObserverHandle, id, 0, this, false);
}

cShaperFXAutomationBlock::~cShaperFXAutomationBlock()
{
    // The store was given a bare this, so each subscription must be undone with the same handle
    // and id before the object goes.
    if (fArguments.fObserverHandle)
        for (const int id : fMacroIds)
            fStore->removeListener(fArguments.fObserverHandle, id, 0, this);
}

void cShaperFXAutomationBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    for (size_t i = 0; i < fTargetIds.size(); ++i)
        fTargetIds[i] =
            findOrCreateParam(fStore, kShaperFXTargetKeys[i].name, kShaperFXTargetKeys[i].defaultValue, false);
    fSkipRestingGraphId = findOrCreateParam(fStore, "SkipRestingGraph", 0.0f, false);
    fTargetsFound = true;
    // The user id -1 marks this call as the prepare run; real notifications were registered with
    // 0. The macro id passed along plays no part then.
    objectChanged(fMacroIds[kSfxAlgo], -1);
}

void cShaperFXAutomationBlock::objectChanged(int id, int userId)
{
    // Before the first prepare the targets may not exist yet; prepare maps the current macros anyway.
    if (!fTargetsFound)
        return;
    cShaperFXMacroValues macros;
    for (size_t i = 0; i < macros.size(); ++i)
        macros[i] = fStore->getFloat(fMacroIds[i]);
    const eShaperFXTrigger trigger = userId < 0                  ? eShaperFXTrigger::kPrepare
                                     : id == fMacroIds[kSfxBypass] ? eShaperFXTrigger::kBypassChanged
                                                                   : eShaperFXTrigger::kOtherMacroChanged;
    for (const cShaperFXWrite& write : mapShaperFXMacros(macros, trigger))
        fStore->setFloat(fTargetIds[write.target], write.value);
    // Written after the targets and even when the mapping returned no writes. The 0.5 threshold
    // has to match the bypass test in mapShaperFXMacros.
    fStore->setFloat(fSkipRestingGraphId, macros[kSfxBypass] > 0.5f ? 1.0f : 0.0f);
}

void cShaperFXAutomationBlock::processAudio(cAudioBatchBuffer&) noexcept {}

pBlock createShaperFXAutomationBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createShaperFXAutomationBlock(const Block::cCreateArguments &)");
    return std::make_shared<cShaperFXAutomationBlock>(args);
}

} // namespace Block
