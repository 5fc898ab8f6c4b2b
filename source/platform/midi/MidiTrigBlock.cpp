#include "platform/midi/MidiTrigBlock.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <memory>

#include "platform/blocks/BlockPrepareContext.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr const char* kRefusedText = "cMidiTrig: a key-trigger text held more records than the block takes; dropped";

} // namespace

cMidiTrigBlock::cMidiTrigBlock(const cCreateArguments& args)
    : abcMidiFilter(args), fStore(args.fStore), fHandle(args.fObserverHandle)
{
    for (int32_t n = 0; n < 128; ++n)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "KeyTrigInjected%d", n);
        const std::string key = args.fPrefix + name;
        int id = fStore->find(key.c_str());
        if (id < 0)
        {
            id = fStore->create(key.c_str(), Model::kTypeString);
            fStore->setString(id, "", -1);
        }
        fInjectionIds[static_cast<size_t>(n)] = id;
        if (fHandle)
            fStore->addListener(fHandle, id, 0, static_cast<Model::iObserver*>(this), false);
    }
}

cMidiTrigBlock::~cMidiTrigBlock()
{
    if (fHandle)
        for (const int id : fInjectionIds)
            fStore->removeListener(fHandle, id, 0, static_cast<Model::iObserver*>(this));
}

void cMidiTrigBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // Every event of a full batch may bring its 20 copies, a note-on also the note-offs of its old layers.
    reserveEvents(getPrepareContext().fMidiEventRoom * (2 * kMaxNotes + 1));
    fFailures = getPrepareContext().fFailures;
}

void cMidiTrigBlock::objectChanged(int id, int)
{
    for (size_t key = 0; key < fInjectionIds.size(); ++key)
        if (fInjectionIds[key] == id)
            takeOver(key);
}

void cMidiTrigBlock::takeOver(size_t key) noexcept
{
    const int id = fInjectionIds[key];
    fPending[key] = false;
    // The window appends with the same atomic exchange: a record it adds between our copy and our emptying makes
    // the exchange fail, and we copy again, so no record is emptied unseen. A few tries, then the next batch.
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt)
    {
        const int size = fStore->getStringSize(id);
        if (size <= 0)
            return;
        if (static_cast<size_t>(size) > fTaken.size())
        {
            // Growing the buffer here would allocate on the audio thread: the text is dropped and reported.
            fStore->setString(id, nullptr, 0);
            if (!isAudioThread())
                trace("%s", kRefusedText);
            else if (fFailures)
                fFailures->note(kRefusedText);
            return;
        }
        const int copied = fStore->copyString(id, fTaken.data(), static_cast<int>(fTaken.size()));
        const Model::eCompareAndSet taken = fStore->compareAndSetString(id, fTaken.data(), copied, nullptr, 0);
        if (taken == Model::eCompareAndSet::kBusy)
            break;
        if (taken == Model::eCompareAndSet::kSet)
        {
            applyLastRecord(static_cast<size_t>(copied) / sizeof(cKeyTrigRecord));
            return;
        }
    }
    fPending[key] = true;
    fAnyPending = true;
}

void cMidiTrigBlock::applyLastRecord(size_t count) noexcept
{
    if (count == 0)
        return;
    cKeyTrigRecord last;
    std::memcpy(&last, fTaken.data() + (count - 1) * sizeof last, sizeof last);
    if (last.key < 127)
        std::copy(std::begin(last.notes), std::end(last.notes), fSlots[last.key].begin());
}

void cMidiTrigBlock::takeOverPending() noexcept
{
    if (!fAnyPending)
        return;
    fAnyPending = false;
    for (size_t key = 0; key < fPending.size(); ++key)
        if (fPending[key])
            takeOver(key);
}

void cMidiTrigBlock::emitLayers(const PlugWrap::cMidiEvent& event, const std::array<uint8_t, kMaxNotes>& notes) noexcept
{
    for (const uint8_t note : notes)
    {
        if (note == 0)
            break;
        PlugWrap::cMidiEvent copy = event;
        copy.fData1 = note;
        emit(copy);
    }
}

void cMidiTrigBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    takeOverPending();
    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        emit(event);
        if (event.fData1 >= 128)
            continue;
        const int32_t kind = event.fStatus & 0xF0;
        const bool noteOn = kind == 0x90 && event.fData2 > 0;
        const bool noteOff = kind == 0x80 || (kind == 0x90 && event.fData2 == 0);
        const bool channelMessage = event.fStatus >= 0x80 && event.fStatus < 0xF0;
        std::array<uint8_t, kMaxNotes>* sounding =
            channelMessage ? &fSounding[static_cast<size_t>(event.fData1 * 16 + (event.fStatus & 0x0F))] : nullptr;
        if (noteOff && sounding)
        {
            // The layers this key started, whatever its list holds now.
            emitLayers(event, *sounding);
            sounding->fill(0);
            continue;
        }
        const std::array<uint8_t, kMaxNotes>& slot = fSlots[event.fData1];
        if (noteOn && sounding)
        {
            // A key struck again while its layers sound first ends them, those it plays again too: the key's one
            // release then ends the layers of this strike, and no layer is struck twice with one ending.
            for (const uint8_t note : *sounding)
            {
                if (note == 0)
                    break;
                emit(PlugWrap::cMidiEvent{event.fSampleOffset, static_cast<uint8_t>(0x80 | (event.fStatus & 0x0F)),
                                          note, 64, event.fReserved});
            }
            *sounding = slot;
        }
        emitLayers(event, slot);
    }
}

pBlock createMidiTrigBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiTrigBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiTrigBlock>(args);
}

} // namespace Block
