#include "platform/midi/MidiFilterMapBlock.h"

#include "platform/blocks/BlockPrepareContext.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

cMidiFilterMapBlock::cMidiFilterMapBlock(const cCreateArguments& args)
    : abcMidiFilter(args), fMap(std::make_unique<cMidiFilterMapWithModel>(args.fStore, args.fPrefix, args.fArgument))
{
    fOutNote.fill(kNone);
    const std::string& prefix = args.fPrefix;
    const std::string setName = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
    cRZMidiFilterEdrummingandCustomMapping& filter = fMap->filter();
    for (int32_t i = 0; i < filter.getParamCount(); ++i)
    {
        cRZParamInfo info;
        filter.getParamInfo(i, info);
        Model::registerParam(args.fStore, args.fAddToPrefixSet, setName, prefix + info.fName, args.fAddToStateSet,
                             0.0f);
    }
}

void cMidiFilterMapBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // Every input event can leave with a synthesised note-off, or end the note its key sounded; the all-off
    // controllers end each sounding note once more.
    reserveEvents(2 * static_cast<size_t>(getPrepareContext().fMidiEventRoom) + 128 * 16);
}

void cMidiFilterMapBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    getStore()->deliverQueued(fMap->handle());
    cRZMidiFilterEdrummingandCustomMapping& filter = fMap->filter();
    int32_t elapsed = input.fTimeStamp - fPreviousTimeStamp;
    if (elapsed < 0)
        elapsed += kTimeStampWrap;
    fPreviousTimeStamp = input.fTimeStamp;
    if (elapsed > kBatchSize)
    {
        filter.beginBlock(elapsed - kBatchSize);
        filter.endBlock();
    }
    filter.beginBlock(kBatchSize);
    for (const PlugWrap::cMidiEvent& event : input.events())
        filterOne(filter, event);
    filter.endBlock();
}

void cMidiFilterMapBlock::filterOne(cRZMidiFilterEdrummingandCustomMapping& filter,
                                    const PlugWrap::cMidiEvent& event) noexcept
{
    const int32_t kind = event.fStatus & 0xF0;
    const bool channelMessage = event.fStatus >= 0x80 && event.fStatus < 0xF0;
    const int32_t channel = event.fStatus & 0x0F;
    if (channelMessage && kind == 0xB0 && (event.fData1 == 120 || event.fData1 == 123))
    {
        // The all-off controllers pass on the internal channel, after the notes of their channel have ended.
        for (int32_t key = 0; key < 128; ++key)
            endNote(at(key, channel), event.fSampleOffset, 0);
        PlugWrap::cMidiEvent copy = event;
        copy.fStatus = static_cast<uint8_t>(0xB0 | 0x0F);
        emit(copy);
        return;
    }
    const bool noteOff = channelMessage && (kind == 0x80 || (kind == 0x90 && event.fData2 == 0));
    const size_t index = at(event.fData1 & 0x7F, channel);
    PlugWrap::cMidiEvent copy = event;
    bool addNoteOff = false;
    const bool kept = filter.filterEvent(&copy, &addNoteOff, true);
    if (noteOff && fOutNote[index] != kNone)
    {
        // The note ends on the note it became, however the map or the hi-hat openness moved since.
        const bool copyIsOff = (copy.fStatus & 0xF0) == 0x80 || ((copy.fStatus & 0xF0) == 0x90 && copy.fData2 == 0);
        const bool same =
            kept && copyIsOff && copy.fData1 == fOutNote[index] && (copy.fStatus & 0x0F) == fOutChannel[index];
        if (same)
        {
            // A key struck again on the note still sounding keeps it tracked for its later strikes.
            if (fStacked[index] > 0)
                --fStacked[index];
            else
                fOutNote[index] = kNone;
            emit(copy);
            return;
        }
        if (fStacked[index] > 0)
        {
            // The earliest strike of the key ends; the later ones stay tracked for their own note-offs.
            emit(PlugWrap::cMidiEvent{event.fSampleOffset, static_cast<uint8_t>(0x80 | fOutChannel[index]),
                                      fOutNote[index], event.fData2, 0});
            --fStacked[index];
        }
        else
            endNote(index, event.fSampleOffset, event.fData2);
        if (!kept || copyIsOff)
            return;
    }
    if (!kept)
        return;
    const bool noteOn = (copy.fStatus & 0xF0) == 0x90 && copy.fData2 > 0;
    if (noteOn && !addNoteOff && channelMessage && kind == 0x90)
    {
        if (fOutNote[index] != kNone && (fOutNote[index] != copy.fData1 || fOutChannel[index] != (copy.fStatus & 0x0F)))
            endNote(index, copy.fSampleOffset, 0);
        else if (fOutNote[index] != kNone && fStacked[index] < 255)
            ++fStacked[index]; // struck again on the note still sounding: that note needs an ending too
        fOutNote[index] = copy.fData1;
        fOutChannel[index] = static_cast<uint8_t>(copy.fStatus & 0x0F);
    }
    emit(copy);
    if (addNoteOff)
        emit({copy.fSampleOffset + 1, static_cast<uint8_t>(0x80 | (copy.fStatus & 0x0F)), copy.fData1, copy.fData2,
              copy.fReserved});
}

void cMidiFilterMapBlock::endNote(size_t index, int32_t time, uint8_t velocity) noexcept
{
    if (fOutNote[index] == kNone)
        return;
    // The key's repeated strikes on the same note each get their ending.
    for (uint32_t n = 0; n <= fStacked[index]; ++n)
        emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | fOutChannel[index]), fOutNote[index], velocity, 0});
    fOutNote[index] = kNone;
    fStacked[index] = 0;
}

pBlock createMidiFilterMapBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiFilterMapBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiFilterMapBlock>(args);
}

} // namespace Block
