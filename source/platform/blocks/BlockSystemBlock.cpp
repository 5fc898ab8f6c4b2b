#include "platform/blocks/BlockSystemBlock.h"

#include <memory>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockPrepareContext.h"

namespace Block
{

namespace
{

std::string lastPathComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// ---------------------------------------------------------------------------
// abcBlock

abcBlock::abcBlock(const cCreateArguments& args)
    : fName(lastPathComponent(args.fPath)), fPortManager(std::make_shared<cPortManager>(this)), fArguments(args),
      fListeners(Model::listenerGroupOf(args.fParamObserverHandle))
{
    if (!fListeners)
        fListeners = Model::listenerGroupOf(args.fObserverHandle);
}

abcBlock::~abcBlock()
{
    // A block its factory did not hand out ends them here, after its own destructor.
    abcBlock::stopOutsideCalls();
}

void abcBlock::stopOutsideCalls() noexcept
{
    if (fListeners)
        fListeners->removeAll();
    unregisterDrive();
}

cCreateArguments withListenerGroup(const cCreateArguments& args)
{
    const auto group = std::make_shared<Model::cListenerGroup>();
    cCreateArguments grouped = args;
    grouped.fObserverHandle = Model::makeGroupedHandle(args.fObserverHandle, group);
    grouped.fParamObserverHandle = Model::makeGroupedHandle(args.fParamObserverHandle, group);
    return grouped;
}

pBlock guardTeardown(pBlock made)
{
    auto* block = dynamic_cast<abcBlock*>(made.get());
    if (!block)
        return made;
    iBlock* raw = made.get();
    return pBlock(raw, [held = std::move(made), block](iBlock*) mutable noexcept {
        block->stopOutsideCalls();
        held.reset();
    });
}

void abcBlock::prepare(float sampleRate)
{
    fSampleRate = sampleRate;
}

int32_t abcBlock::registerDrive(int32_t base, bool enabled)
{
    if (!fArguments.fDriveManager || fDriveKey >= 0)
        return fDriveKey;
    fDriveKey = fArguments.fDriveManager->addNext(base, this, enabled);
    return fDriveKey;
}

void abcBlock::setDriveEnabled(bool enabled) noexcept
{
    if (fDriveKey >= 0 && fArguments.fDriveManager)
        fArguments.fDriveManager->setEnabled(fDriveKey, enabled);
}

void abcBlock::unregisterDrive() noexcept
{
    if (fDriveKey >= 0 && fArguments.fDriveManager)
        fArguments.fDriveManager->remove(fDriveKey);
    fDriveKey = -1;
}

// ---------------------------------------------------------------------------
// abcFilter

abcFilter::abcFilter(const cCreateArguments& args) : abcBlock(args)
{
    // Both words are looked for at the start of the same text, so a side-chain filter is always stereo.
    fNumChannels = args.fArgument.starts_with("mono") ? 1 : 2;
    fHasSideChain = args.fArgument.starts_with("sidechain");
    fPortManager->registerPort(&fInputSlot, "in", 0, fNumChannels);
    if (fHasSideChain)
        fPortManager->registerPort(&fSideChainSlot, "insidechain", 1, fNumChannels);
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumChannels);
}

void abcFilter::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    const int32_t timeStamp = batch.fTimeStamp;
    // Skipped batches leave the state stale. Until the first batch a stamp from the start of the stream (below
    // one batch) needs none; after it only the stamp last made or the one after it (wrapped at 2^24) continues
    // the stream, so a filter left out across the wrap is reset like any other.
    const bool continues = fLastTimeStamp < 0
                               ? timeStamp < kBatchSize
                               : timeStamp == fLastTimeStamp || timeStamp == nextTimeStamp(fLastTimeStamp);
    if (!continues)
        resetState();
    fLastTimeStamp = timeStamp;
    fInput.pull(batch);
    processAudio(batch);
    // A non-finite input sample, or a filter or envelope that went non-finite after all (an overflow no
    // parameter guard caught), must not poison everything downstream: the batch passes as zeros and the
    // block starts again from rest. The zeros keep their signal flag: a silent batch would put the
    // consumer's connection to sleep, and while this block's own input stays awake no wake-up would ever
    // come to end that sleep, so the chain would stay mute until its input next fell silent.
    if (batch.fGain != 0.0f && !batch.isFinite())
    {
        batch.clear();
        batch.fGain = 1.0f;
        resetState();
    }
}

void abcFilter::processMidi(int32_t, cMidiBatch&) noexcept {}

void abcFilter::drive(int32_t) noexcept {}

void abcFilter::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
}

void abcFilter::resetState() noexcept {}

// ---------------------------------------------------------------------------
// abcMidiFilter

abcMidiFilter::abcMidiFilter(const cCreateArguments& args, eMidiOutput output) : abcBlock(args), fOutputKind(output)
{
    fPortManager->registerPort(&fInputSlot, "inMidi", 0, 0);
    fPortManager->registerPort(&fOutput, "outMidi", kFirstOutputPort, 0);
}

void abcMidiFilter::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    // As much room as the ports that merge this block's input, so passing a dense batch on does not allocate.
    const cPrepareContext& context = getPrepareContext();
    if (fOutputKind == eMidiOutput::kOwnEvents)
        reserveEvents(context.fMidiEventRoom);
    fMidiFailures = context.fFailures;
    fOverflowText = "MIDI events dropped by block " + getPath() + ": more than " +
                    std::to_string(fEventRoom.room()) + " in one batch";
}

void abcMidiFilter::reserveEvents(size_t room)
{
    fEventRoom.reserve(fEvents, room);
}

void abcMidiFilter::process(int32_t, cAudioBatchBuffer&) noexcept {}

void abcMidiFilter::processMidi(int32_t, cMidiBatch& batch) noexcept
{
    if (fOutputKind == eMidiOutput::kOwnEvents)
    {
        if (takeTimeStamp(batch.fTimeStamp))
        {
            cMidiBatch input;
            input.fTimeStamp = batch.fTimeStamp;
            pullInput(input);
            fEvents.clear();
            processMidiEvents(input);
        }
        batch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
        batch.fCount = static_cast<int32_t>(fEvents.size());
        return;
    }
    if (fOutputKind == eMidiOutput::kPassInputEmptyingRepeats)
    {
        batch.fEvents = nullptr;
        batch.fCount = 0;
    }
    const int32_t timeStamp = batch.fTimeStamp;
    if (!takeTimeStamp(timeStamp))
        return;
    beginTimeStamp(timeStamp);
    pullInput(batch);
    batch.fTimeStamp = timeStamp;
    processMidiEvents(batch);
}

void abcMidiFilter::drive(int32_t) noexcept {}

void abcMidiFilter::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
}

void abcMidiFilter::beginTimeStamp(int32_t) noexcept {}

bool abcMidiFilter::emit(const PlugWrap::cMidiEvent& event) noexcept
{
    if (fEventRoom.add(fEvents, event))
        return true;
    // Counted here, reported by the graph owner's idle (once per batch): nothing is written on the audio thread.
    ++fDroppedMidiEvents;
    if (!fDropNoted && fMidiFailures)
        fMidiFailures->note(fOverflowText.data(), fOverflowText.size());
    fDropNoted = true;
    return false;
}

bool abcMidiFilter::takeTimeStamp(int32_t timeStamp) noexcept
{
    if (timeStamp == fLastTimeStamp)
        return false;
    fLastTimeStamp = timeStamp;
    fDropNoted = false;
    return true;
}

void abcMidiFilter::pullInput(cMidiBatch& batch) noexcept
{
    if (fNoInput || !fInput.fActive)
        return;
    if (fInput.fFrom)
        fInput.fFrom->processMidi(fInput.fFromPort, batch);
    fInput.fActive = false; // its source wakes it again for each batch that has events
}

} // namespace Block
