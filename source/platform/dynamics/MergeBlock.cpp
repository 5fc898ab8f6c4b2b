/*
 * Merges audio inputs side by side by letting each one render straight into its own slice of the
 * consumer's buffer, so no intermediate copy is made. The constructor turns the argument into
 * channel counts, sizes all storage and registers the ports; the audio path then relies on those
 * sizes staying fixed. For each batch, process pulls the inputs in order, notes the flag each
 * returns per channel, and settles the differing flags into one for the whole batch.
 */
#include "platform/dynamics/MergeBlock.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "platform/dynamics/RoutingLimits.h"
#include "utilities/CSVReader.h"
#include "utilities/Trace.h"

namespace Block
{

std::vector<int32_t> parseMergeArgument(const std::string& argument)
{
    std::vector<int32_t> counts;
    cCSVTable table;
    const auto length = static_cast<int32_t>(std::min<size_t>(argument.size(), INT32_MAX));
    // Only the first row counts; later rows are never read.
    readCSVRow(table, argument.data(), length, ',', '"', '\r', '\n');
    if (table.rows.empty())
        return counts;
    // Running sum of the channels granted, which caps each later cell at what is left. Once the
    // total is used up, further cells still add an entry of 0, so input numbers keep matching cell
    // positions.
    int32_t total = 0;
    for (const std::vector<char>& cell : table.rows.front())
    {
        if (static_cast<int32_t>(counts.size()) == kMaxRoutingInputs)
            break;
        const int32_t wanted = routingCount(cell.data(), 0, kMaxRoutingPortChannels);
        const int32_t n = std::min(wanted, kMaxMergedChannels - total);
        counts.push_back(n);
        total += n;
    }
    return counts;
}

cMergeBlock::cMergeBlock(const cCreateArguments& args) : abcBlock(args), fStore(args.fStore)
{
    fInputChannels = parseMergeArgument(args.fArgument);
    const size_t inputs = fInputChannels.size();
    // Sized before any address is handed out: the port manager keeps the slots' addresses.
    fInputs.resize(inputs);
    fInputSlots.resize(inputs);
    char name[16];
    for (size_t i = 0; i < inputs; ++i)
    {
        fTotalChannels += fInputChannels[i];
        fInputSlots[i] = &fInputs[i];
        std::snprintf(name, sizeof(name), "i%02d", static_cast<int>(i));
        fPortManager->registerPort(&fInputSlots[i], name, static_cast<int32_t>(i), fInputChannels[i]);
    }
    // One flag per merged channel, allocated here so that process only overwrites entries; its
    // offsets stay within fTotalChannels.
    fChannelFlags.assign(static_cast<size_t>(fTotalChannels), 0.0f);
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fTotalChannels);
}

void cMergeBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    for (const cConnection* consumer : fPortManager->getConsumers(kFirstOutputPort))
    {
        // A null consumer and one that is not a cPortData both end up as nullptr and are skipped.
        const auto* port = consumer ? dynamic_cast<const cPortData*>(consumer->fTo) : nullptr;
        if (port && port->getNumChannels() < fTotalChannels)
            trace("%s: \"out\" has %d channels but %s takes %d; inputs beyond those are not merged",
                  getPath().c_str(), fTotalChannels, port->getFullName().c_str(), port->getNumChannels());
    }
}

void cMergeBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    const int32_t room = std::min(batch.getAllocatedChannels(), fTotalChannels);
    int32_t offset = 0;
    for (size_t i = 0; i < fInputs.size(); ++i)
    {
        const int32_t n = fInputChannels[i];
        if (offset + n > room)
            break; // this input and every later one lie past the consumer's storage
        float flag = 0.0f;
        {
            // The view confines the pull to channels offset to offset + n - 1. With counts 2 and
            // 1, input 0 gets channels 0 and 1, input 1 gets channel 2. The gain is set back to 1
            // because the previous pull left its own flag there.
            cChannelNarrowing view(batch, offset, n);
            batch.fGain = 1.0f;
            fInputs[i].pull(batch);
            flag = batch.fGain;
        }
        // An input of 0 channels is pulled but writes no flag, so it has no say in the silence
        // test.
        std::fill_n(fChannelFlags.begin() + offset, n, flag);
        offset += n;
    }
    // Channels of inputs that did not fit were never written: leave them out of the combination.
    const int32_t merged = offset;

    // With nothing merged the loop leaves this true, and the batch goes out silent.
    bool allSilent = true;
    bool allUnity = true;
    for (int32_t c = 0; c < merged; ++c)
    {
        allSilent = allSilent && fChannelFlags[static_cast<size_t>(c)] == 0.0f;
        allUnity = allUnity && fChannelFlags[static_cast<size_t>(c)] == 1.0f;
    }
    if (allSilent)
    {
        batch.fGain = 0.0f;
        return;
    }
    batch.fGain = 1.0f;
    if (allUnity)
        return;
    // Flags 1, 0.5 and 0 leave the first channel alone, halve the second and zero the third.
    // Silent channels must be written, since the batch flag of 1 makes their samples count.
    for (int32_t c = 0; c < merged; ++c)
    {
        const float flag = fChannelFlags[static_cast<size_t>(c)];
        float* const samples = batch.getOwnChannelTable()[c]; // where the views put the inputs
        if (flag == 0.0f)
            std::fill_n(samples, kBatchSize, 0.0f);
        else if (flag != 1.0f)
            for (int32_t k = 0; k < kBatchSize; ++k)
                samples[k] *= flag;
    }
}

void cMergeBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cMergeBlock::drive(int32_t) noexcept {}

void cMergeBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    // Null until the output is connected, hence the test.
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
}

pBlock createMergeBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMergeBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMergeBlock>(args);
}

} // namespace Block
