/*
 * Builds and edits a tree of named blocks: addBlock files a child, connect turns endpoint texts
 * into port numbers and files a record at the pulling end, and optimisePorts later shortens the
 * finished wiring. Paths with '/' are passed on to the child container named first, one level per
 * call. The child list and the name map describe the same children and must change together. A
 * nested container's ports come into being when its inside is wired, so that wiring has to precede
 * any outer connect that names them as "child.port".
 */
#include "platform/blocks/BlockSystemContainer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/blocks/BlockSystemFactory.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "utilities/CSVReader.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// A decimal count as the argument gives it: leading blanks skipped, text
// after the digits ignored, no digits 0; clamped into 0 … the port limit, so
// a script's "in,100000000" cannot make the first port that sums two sources
// allocate and clear gigabytes.
int32_t readCount(const char* text)
{
    char* end = nullptr;
    // strtoll saturates on overflow, so a digit string too long for 64 bits still ends at the
    // limit after clamping, and "-3" ends at 0.
    const long long value = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
    return clampedInt32(value, 0, kMaxContainerPortChannels);
}

} // namespace

cContainerChannels parseContainerArgument(const std::string& argument)
{
    cContainerChannels channels;
    cCSVTable table;
    const auto length = static_cast<int32_t>(std::min<size_t>(argument.size(), INT32_MAX));
    readCSVRow(table, argument.data(), length, ',', '"', '\r', '\n');
    if (table.rows.empty())
        return channels;

    const auto& fields = table.rows.front();
    // Whatever follows a keyword is taken as its count, even another keyword: "in,out,4" reads
    // "out" as the input count, giving 0, then skips "4" and leaves the outputs at 2.
    for (size_t i = 0; i < fields.size(); ++i)
    {
        const char* field = fields[i].data();
        const bool isIn = std::strcmp(field, "in") == 0;
        if (!isIn && std::strcmp(field, "out") != 0)
            continue;
        if (i + 1 >= fields.size())
            break;
        (isIn ? channels.fInputs : channels.fOutputs) = readCount(fields[i + 1].data());
        // Steps over the count just read, so that it is not examined as a keyword itself.
        ++i;
    }
    return channels;
}

cContainer::cContainer(const cCreateArguments& args) : abcBlock(args), fChannels(parseContainerArgument(args.fArgument))
{
}

cContainer::~cContainer() = default;

void cContainer::stopOutsideCalls() noexcept
{
    // A child container runs this same method through the virtual call, so the whole subtree is
    // finished before this container ends its own calls.
    for (const auto& [name, child] : fBlockMap)
        if (auto* block = dynamic_cast<abcBlock*>(child.get()))
            block->stopOutsideCalls();
    abcBlock::stopOutsideCalls();
}

void cContainer::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    const auto preparePorts = [sampleRate](iPortManager& manager) {
        for (int32_t port : manager.getPorts())
            if (iProcessor* data = manager.getPortData(port))
                data->prepare(sampleRate);
    };
    // A nested container prepares its own subtree inside child->prepare. Ports are listed only
    // after that call, so ports a child registers while preparing are included.
    for (const auto& [name, child] : fBlockMap)
    {
        child->prepare(sampleRate);
        preparePorts(*child->getPortManager());
    }
    preparePorts(*fPortManager);
}

void cContainer::process(int32_t, cAudioBatchBuffer&) noexcept {}

void cContainer::processMidi(int32_t, cMidiBatch&) noexcept {}

void cContainer::drive(int32_t) noexcept {}

void cContainer::wake(int32_t, int32_t) noexcept {}

pBlock cContainer::getBlock(const std::string& path)
{
    const size_t slash = path.find('/');
    // Only the first component is looked up here: for "A/B/C" this finds "A", and its construct is
    // then asked for "B/C".
    const auto found = fBlockMap.find(slash == std::string::npos ? path : path.substr(0, slash));
    if (found == fBlockMap.end())
        return {};
    if (slash == std::string::npos)
        return found->second;
    iConstruct* child = found->second->getConstruct();
    return child ? child->getBlock(path.substr(slash + 1)) : pBlock();
}

// A missing name and a child that holds no blocks give the same exception, since neither can take
// the rest of a path.
iConstruct* cContainer::childConstruct(const std::string& name)
{
    const auto found = fBlockMap.find(name);
    iConstruct* child = found != fBlockMap.end() ? found->second->getConstruct() : nullptr;
    if (!child)
        TRACED_THROW(cConnectException("Unknown block", name));
    return child;
}

void cContainer::addBlock(const std::string& path, const pBlock& block)
{
    if (!block)
        TRACED_THROW(std::invalid_argument("addBlock: no block given for " + path));
    const size_t slash = path.find('/');
    if (slash != std::string::npos)
    {
        childConstruct(path.substr(0, slash))->addBlock(path.substr(slash + 1), block);
        return;
    }

    const auto found = fBlockMap.find(path);
    if (found == fBlockMap.end())
    {
        // The list entry is a raw pointer kept alive by the map's shared one. If the map insertion
        // throws, the entry is taken back, so the list never holds a block the map does not own.
        fBlocks.push_back(block.get());
        try
        {
            fBlockMap.emplace(path, block);
        }
        catch (...)
        {
            fBlocks.pop_back();
            throw;
        }
        return;
    }
    // Adding the same block again must stop here: going on would undo all its outside connections.
    // It also comes before the optimised test, so the repeat is harmless there too.
    if (found->second == block)
        return;
    if (fOptimised)
        TRACED_THROW(cConnectException("Block already exists", getPath() + "/" + path));

    // The old block goes away with its entry: nothing may keep pulling it or
    // be pulled through it, and the order keeps its place for the new one.
    detachBlock(*found->second);
    // Must run before the map entry is overwritten, because the old pointer is read from that
    // entry and the assignment may release the last owner of the old block.
    std::replace(fBlocks.begin(), fBlocks.end(), found->second.get(), block.get());
    found->second = block;
}

// Records are held at the pulling end, so the two directions differ: sources are removed from this
// block's manager, consumers from the manager of whoever pulls. Records whose far end is the block
// itself are its inner wiring and stay.
void cContainer::detachBlock(iBlock& block)
{
    const iProcessor* self = &block;
    const pPortManager manager = block.getPortManager();
    const std::vector<int32_t> ports = manager->getPorts();
    for (int32_t port : ports)
    {
        // Copies: undoing a connection re-files the records around it.
        const std::vector<cConnection> sources = manager->getConnections(port);
        for (const cConnection& record : sources)
            if (record.fFrom != self)
                manager->removeConnection(record);

        std::vector<cConnection> consumers;
        for (const cConnection* record : manager->getConsumers(port))
            consumers.push_back(*record);
        for (const cConnection& record : consumers)
            if (record.fTo != self)
                if (iPortManager* holder = managerOf(record.fTo))
                    holder->removeConnection(record);
    }
}

cContainer::cEndpoint cContainer::resolveChildEndpoint(const std::string& endpoint) const
{
    // Splits at the first '.', so "Osc.out" gives child "Osc" and port "out". The caller has to
    // make sure a '.' is present.
    const size_t dot = endpoint.find('.');
    const std::string childName = endpoint.substr(0, dot);
    const std::string portName = endpoint.substr(dot + 1);
    const auto found = fBlockMap.find(childName);
    if (found == fBlockMap.end())
        TRACED_THROW(cConnectException("Unknown block", childName + "," + endpoint));
    const pPortManager manager = found->second->getPortManager();
    const int32_t port = manager->findPort(portName);
    if (port == -1)
        TRACED_THROW(cConnectException("Unknown port", found->second->getPath() + "." + portName));
    return {manager->getPortData(port), port};
}

cContainer::cEndpoint cContainer::resolveOwnEndpoint(const std::string& name, bool isSource)
{
    int32_t port = fPortManager->findPort(name);
    if (port == -1)
    {
        // Read inside, fed from outside: a from-end is an input of the container.
        int32_t& counter = isSource ? fNextInputPort : fNextOutputPort;
        // An existing port is found by name alone; direction and channel count matter only when
        // the port is made. The counter moves after registerPort has returned, so a throwing
        // registration uses up no number. Inputs start at -1 + 1 = 0.
        const bool isMidi = name.find("Midi") != std::string::npos;
        const int32_t channels = isMidi ? 0 : (isSource ? fChannels.fInputs : fChannels.fOutputs);
        fPortManager->registerPort(nullptr, name, counter + 1, channels);
        port = ++counter;
    }
    return {fPortManager->getPortData(port), port};
}

void cContainer::connect(const std::string& from, const std::string& to)
{
    // For "A/x.out" the compared prefix is "A/", slash included, so a to-end in "AB/" does not
    // pass as the same child.
    const size_t slash = from.find('/');
    if (slash != std::string::npos)
    {
        const std::string childName = from.substr(0, slash);
        // Both ends must lie in the same child; a to-end elsewhere would be
        // cut at the wrong place and wired to the wrong port.
        if (to.compare(0, slash + 1, from, 0, slash + 1) != 0)
            TRACED_THROW(cConnectException("Unknown block", childName + "," + to));
        childConstruct(childName)->connect(from.substr(slash + 1), to.substr(slash + 1));
        return;
    }

    if (gTraceFlag)
        trace("connecting: %s to %s", from.c_str(), to.c_str());

    // Children are resolved first, so a failing connect leaves no new
    // container port behind.
    const bool fromIsOwn = from.find('.') == std::string::npos;
    const bool toIsOwn = to.find('.') == std::string::npos;
    cEndpoint source;
    cEndpoint destination;
    if (!fromIsOwn)
        source = resolveChildEndpoint(from);
    if (!toIsOwn)
        destination = resolveChildEndpoint(to);
    if (fromIsOwn)
        source = resolveOwnEndpoint(from, true);
    if (toIsOwn)
        destination = resolveOwnEndpoint(to, false);

    managerOf(destination.fProcessor)
        ->addConnection(cConnection(source.fProcessor, source.fPort, destination.fProcessor, destination.fPort));
}

void cContainer::optimisePorts(iBlock* block)
{
    iConstruct* construct = block ? block->getConstruct() : nullptr;
    if (!construct)
        return;
    // Set before any port is examined and even if none gets cut, so from here on addBlock refuses
    // to replace a child of this container.
    if (auto* container = dynamic_cast<cContainer*>(construct))
        container->fOptimised = true;

    for (iBlock* child : construct->getBlocks())
    {
        if (child->getConstruct())
            optimisePorts(child);
        const pPortManager manager = child->getPortManager();
        for (int32_t port : manager->getPorts())
        {
            const std::vector<cConnection>& sources = manager->getConnections(port);
            const std::vector<cConnection*>& consumers = manager->getConsumers(port);
            // A port with several sources has to sum and one with several consumers has to share,
            // so neither can be bypassed. With x.out -> A.in -> y.in, the port A.in has one of
            // each and the result is x.out -> y.in.
            if (sources.size() != 1 || consumers.size() != 1)
                continue;
            if (gTraceFlag)
                trace("BLOCK: optimising away port: %s", manager->getPortName(port, true).c_str());

            // The port only relays: link its source straight to its consumer.
            const cConnection source = sources.front();
            // Both records are copied because the removals below change the lists that sources and
            // consumers refer to.
            const cConnection consumer = *consumers.front();
            iPortManager* sourceHolder = managerOf(source.fTo);
            iPortManager* consumerHolder = managerOf(consumer.fTo);
            if (!sourceHolder || !consumerHolder)
                continue;
            // Filing appends, so the records that stood after the consumer's
            // in a port's source list are filed again behind the new one: a
            // port summing three or more sources keeps its order of addition.
            std::vector<cConnection> later;
            // Only port data has a source list whose order matters; a consumer that is a block
            // needs no refiling.
            if (!consumer.fTo->getBlock())
            {
                const std::vector<cConnection>& list = consumerHolder->getConnections(consumer.fToPort);
                const auto at = std::find_if(list.begin(), list.end(),
                                             [&](const cConnection& record) { return record.sameEnds(consumer); });
                if (at != list.end())
                    later.assign(at + 1, list.end());
            }
            sourceHolder->removeConnection(source);
            consumerHolder->removeConnection(consumer);
            // The new record takes over the consumer's awake or sleeping state.
            consumerHolder->addConnection(
                cConnection(source.fFrom, source.fFromPort, consumer.fTo, consumer.fToPort, consumer.fActive));
            for (const cConnection& record : later)
            {
                // With sources a, P, c, d and P replaced by S, the list is a, c, d, S at this
                // point. Refiling c gives a, d, S, c, and refiling d gives a, S, c, d, so S stands
                // where P stood.
                consumerHolder->removeConnection(record);
                consumerHolder->addConnection(record);
            }
        }
    }
}

pBlock createContainerBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createContainerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cContainer>(args);
}

tBlockTypes containerBlockTypes()
{
    // Static because the returned span only points at the array and does not keep it alive.
    static constexpr cBlockType kTypes[] = {{"cContainer", &createContainerBlock}};
    return kTypes;
}

} // namespace Block
