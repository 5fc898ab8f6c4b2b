#include "platform/dynamics/SelectorBlock.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/dynamics/RoutingLimits.h"
#include "utilities/CSVReader.h"
#include "utilities/Trace.h"

namespace Block
{

cSelectorArguments parseSelectorArgument(const std::string& argument)
{
    cSelectorArguments parsed;
    cCSVTable table;
    const auto length = static_cast<int32_t>(std::min<size_t>(argument.size(), INT32_MAX));
    // Only the first row counts; later rows are never read.
    readCSVRow(table, argument.data(), length, ',', '"', '\r', '\n');
    if (table.rows.empty())
        return parsed;
    const auto& cells = table.rows.front();
    for (size_t i = 0; i + 1 < cells.size(); ++i)
    {
        const char* keyword = cells[i].data();
        const char* value = cells[i + 1].data();
        if (std::strcmp(keyword, "in") == 0)
            parsed.inputs = routingCount(value, 0, kMaxRoutingInputs);
        else if (std::strcmp(keyword, "ch") == 0)
            parsed.channels = routingCount(value, 0, kMaxRoutingPortChannels);
        else
            continue;
        ++i; // the value is consumed with its keyword
    }
    return parsed;
}

cSelectorBlock::cSelectorBlock(const cCreateArguments& args) : abcBlock(args), fStore(args.fStore)
{
    const std::string key = makePrefixedName(args.fPrefix, "Switch");
    fSwitchId = fStore->find(key.c_str());
    if (fSwitchId < 0)
    {
        fSwitchId = fStore->create(key.c_str(), Model::kTypeFloat);
        fStore->setFloat(fSwitchId, 0.0f);
    }
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fSwitchId, 0, this, false);

    const cSelectorArguments parsed = parseSelectorArgument(args.fArgument);
    fNumInputs = parsed.inputs;
    fSelection = selectionOf(fStore->getFloat(fSwitchId));

    const auto inputs = static_cast<size_t>(fNumInputs);
    // Sized before any address is handed out: the port manager keeps the slots' addresses.
    fInputs.resize(inputs);
    fInputSlots.resize(inputs);
    char name[16];
    for (size_t i = 0; i < inputs; ++i)
    {
        fInputSlots[i] = &fInputs[i];
        std::snprintf(name, sizeof(name), "i%02d", static_cast<int>(i));
        fPortManager->registerPort(&fInputSlots[i], name, static_cast<int32_t>(i), parsed.channels);
    }
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, parsed.channels);
}

cSelectorBlock::~cSelectorBlock()
{
    if (fStore && fArguments.fObserverHandle)
        fStore->removeListener(fArguments.fObserverHandle, fSwitchId, 0, this);
}

int32_t cSelectorBlock::selectionOf(float value) const noexcept
{
    // Truncated toward zero, so everything above -1 and below the count names an input; NaN names none.
    // The count is checked on the truncated index: without inputs, -0.5 truncates to an input 0 that
    // does not exist.
    if (!(value > -1.0f) || value >= static_cast<float>(fNumInputs))
        return -1;
    const auto selection = static_cast<int32_t>(value);
    return selection < fNumInputs ? selection : -1;
}

void cSelectorBlock::objectChanged(int id, int)
{
    if (id != fSwitchId)
        return;
    const int32_t selection = selectionOf(fStore->getFloat(fSwitchId));
    if (selection == fSelection)
        return;
    fSelection = selection;
    // While nothing was selected the consumer went to sleep and the old input's wake-ups were dropped:
    // the change itself wakes it, so the new input is heard from this batch on.
    if (fSelection >= 0 && fOutput)
        fOutput->wakeConsumer(fLastTimeStamp + kBatchSize);
}

void cSelectorBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    fLastTimeStamp = batch.fTimeStamp;
    if (fSelection >= 0)
        fInputs[static_cast<size_t>(fSelection)].pull(batch);
    else
        batch.fGain = 0.0f;
}

void cSelectorBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cSelectorBlock::drive(int32_t) noexcept {}

void cSelectorBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fSelection >= 0 && fOutput)
        fOutput->wakeConsumer(timeStamp);
}

pBlock createSelectorBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createSelectorBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSelectorBlock>(args);
}

} // namespace Block
