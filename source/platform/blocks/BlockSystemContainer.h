#pragma once
// The block that holds other blocks. A container owns its children by name,
// makes its own ports the first time a connection names them, files the
// connections between its children and itself, and prepares everything
// inside it. The engine's root graph "Root" is one; containers nest, and a
// path "A/B" names the block B inside the child container A.
//
// Endpoint texts: "child.port" names a port of a child; a text without '.'
// names a port of the container itself, made on first use (a from-end makes
// an input, numbered 0, 1, …; a to-end an output, numbered 1000, 1001, …;
// a name containing "Midi" makes a MIDI port of 0 channels). A container's
// ports only relay: the container is never connected to its own port data,
// and its process, processMidi, drive and wake do nothing.
//
// Building (addBlock, connect, optimisePorts) runs on one thread while the
// graph is not pulled; prepare where the engine prepares. No locks.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/** The container side of a block that holds other blocks. */
class iConstruct
{
public:
    /** The direct children in the order they were added. */
    virtual const std::vector<iBlock*>& getBlocks() const noexcept = 0;
    /** The block at path ("A/B" looks inside child container A); empty when there is none. Never adds. */
    virtual pBlock getBlock(const std::string& path) = 0;
    /** Adds block under path ("A/B" adds B inside child container A). */
    virtual void addBlock(const std::string& path, const pBlock& block) = 0;
    /** Connects endpoint from (pulled) to endpoint to (pulling); see the endpoint texts above. */
    virtual void connect(const std::string& from, const std::string& to) = 0;

protected:
    // Destroyed as the block it belongs to.
    ~iConstruct() = default;
};

/** Channels one container port carries at most. The count comes from a script's argument text, and a port summing
    two sources or feeding two consumers keeps a cache of that many channels (264 bytes each): far more than any
    bus layout or routing block of the product gives, far less than a host's memory. */
constexpr int32_t kMaxContainerPortChannels = 1024;

/** Channel counts of a container's new ports, read from its argument text. */
struct cContainerChannels
{
    /** Channels of each new input port. */
    int32_t fInputs = 2;
    /** Channels of each new output port. */
    int32_t fOutputs = 2;
};

/**
 * Reads a container argument ("in,6,out,2"): the first CSV row's fields are
 * scanned from the start; "in" and "out" take the next field as a decimal
 * number (text that is no number gives 0, a negative number 0, a number above
 * kMaxContainerPortChannels that limit); other fields are skipped; a missing
 * count keeps 2.
 */
cContainerChannels parseContainerArgument(const std::string& argument);

/** A block holding child blocks, wired port to port. */
class cContainer final : public iConstruct, public abcBlock
{
public:
    /** An empty container (no children, no ports) whose new ports get the argument's channel counts. */
    explicit cContainer(const cCreateArguments& args);
    ~cContainer() override;

    /** Prepares each child (in name order) and its ports, then the container's own ports. */
    void prepare(float sampleRate) override;
    /** Does nothing: connections resolve to port data, never to the container. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Does nothing. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** The container itself. */
    iBlock* getBlock() noexcept override { return this; }
    /** Its container side. */
    iConstruct* getConstruct() noexcept override { return this; }
    /** Ends every child's outside calls (each container its own children's first), then its own. */
    void stopOutsideCalls() noexcept override;

    /** The children in the order added. */
    const std::vector<iBlock*>& getBlocks() const noexcept override { return fBlocks; }
    /** The block at path; empty when a component names no child (or no container). */
    pBlock getBlock(const std::string& path) override;
    /**
     * Adds block under path. A name already held is replaced in place: the
     * old block's connections are undone first, so nothing keeps pointing
     * into it. In a container that was optimised the old block may be wired
     * directly to its neighbours, out of sight of its ports, so there the
     * name is refused ("Block already exists"). A first component naming no
     * child container throws "Unknown block".
     */
    void addBlock(const std::string& path, const pBlock& block) override;
    /**
     * Connects from to to. Unknown children ("Unknown block: X,X.in") and
     * ports ("Unknown port: path.port") throw before anything is changed.
     * "A/x.out" to "A/y.in" connects inside child container A; both texts
     * must begin with the same child.
     */
    void connect(const std::string& from, const std::string& to) override;

    /** Channel counts of new input and output ports. */
    const cContainerChannels& getChannels() const noexcept { return fChannels; }

    /**
     * Cuts out every port below block (not block's own) that has exactly one
     * source and one consumer, linking the two ends directly; the pulled
     * audio is unchanged. Child containers are examined first. Nothing for a
     * block without a construct.
     */
    static void optimisePorts(iBlock* block);

private:
    /** A resolved endpoint: the processor and its port number. */
    struct cEndpoint
    {
        iProcessor* fProcessor = nullptr;
        int32_t fPort = -1;
    };

    /** The child container named by path's first component, for a path with '/'; throws "Unknown block". */
    iConstruct* childConstruct(const std::string& name);
    /** A child endpoint ("child.port"); throws "Unknown block" / "Unknown port". */
    cEndpoint resolveChildEndpoint(const std::string& endpoint) const;
    /** A port of the container itself, made now when it does not exist. */
    cEndpoint resolveOwnEndpoint(const std::string& name, bool isSource);
    /** Undoes every connection that reaches block through its ports. */
    static void detachBlock(iBlock& block);

    std::vector<iBlock*> fBlocks;
    std::map<std::string, pBlock> fBlockMap;
    int32_t fNextInputPort = -1;
    int32_t fNextOutputPort = kFirstOutputPort - 1;
    cContainerChannels fChannels;
    bool fOptimised = false; // children may be wired past their port data
};

/** Makes a container (type "cContainer"). */
pBlock createContainerBlock(const cCreateArguments& args);

/** The framework's own block types ("cContainer"): every factory holds them from its construction. */
tBlockTypes containerBlockTypes();

} // namespace Block
