#include "platform/midi/MidiFilterMapBlock.h"

#include "platform/blocks/BlockPrepareContext.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

cMidiFilterMapBlock::cMidiFilterMapBlock(const cCreateArguments& args)
    : abcMidiFilter(args), fMap(std::make_unique<cMidiFilterMapWithModel>(args.fStore, args.fPrefix, args.fArgument))
{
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
    // Every input event can leave with a synthesised note-off.
    fEvents.reserve(2 * static_cast<size_t>(getPrepareContext().fMidiEventRoom));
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
    {
        PlugWrap::cMidiEvent copy = event;
        bool addNoteOff = false;
        if (!filter.filterEvent(&copy, &addNoteOff, true))
            continue;
        emit(copy);
        if (addNoteOff)
            emit({copy.fSampleOffset + 1, static_cast<uint8_t>(0x80 | (copy.fStatus & 0x0F)), copy.fData1,
                  copy.fData2, copy.fReserved});
    }
    filter.endBlock();
}

pBlock createMidiFilterMapBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiFilterMapBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiFilterMapBlock>(args);
}

} // namespace Block
