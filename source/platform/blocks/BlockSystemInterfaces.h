#pragma once
// The two interfaces of the audio graph and the connection record between
// them. A processor delivers batches (blocks and the port data where their
// connections meet); a block is a named processor with a path, a type, a
// store-key prefix, a store and ports. The graph is pulled: a consumer asks
// its source for the batch of a time stamp, depth first. A connection whose
// source delivered silence sleeps (`fActive` false) and is skipped until the
// source wakes it again; wake-ups travel downstream only through sleeping
// connections.
//
// Everything on the pull and wake road runs on the audio thread, is noexcept
// and allocates nothing; building and preparing happen before the audio
// thread pulls.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/model/Model.h"

namespace Block
{

class cDriveManager;
class iBlock;
class iConstruct;
class iPortManager;

/** Shared block. */
using pBlock = std::shared_ptr<iBlock>;
/** Shared port manager (a cPortManager). */
using pPortManager = std::shared_ptr<iPortManager>;
/** Shared drive manager. */
using pDriveManager = std::shared_ptr<cDriveManager>;

/** Anything that delivers batches: blocks and port data. */
class iProcessor
{
public:
    /** Gets ready for sampleRate; may allocate. */
    virtual void prepare(float sampleRate) = 0;
    /** Fills batch with output port for the batch's time stamp. */
    virtual void process(int32_t port, cAudioBatchBuffer& batch) noexcept = 0;
    /** Points batch's events at the events of output port for the batch's time stamp. */
    virtual void processMidi(int32_t port, cMidiBatch& batch) noexcept = 0;
    /** Once-per-batch tick of processors listed in the drive manager. */
    virtual void drive(int32_t timeStamp) noexcept = 0;
    /** Signal (or MIDI) arrives at input port from this batch on. */
    virtual void wake(int32_t port, int32_t timeStamp) noexcept = 0;
    /** From this batch on, input port carries a different part of the signal than before (its source
        switched what it sends, while the signal itself plays on): what was kept of the earlier input no
        longer describes it. Nothing by default. */
    virtual void sourceChanged(int32_t /*port*/, int32_t /*timeStamp*/) noexcept {}
    /** The processor as a block; null for port data. */
    virtual iBlock* getBlock() noexcept = 0;
    /** The manager holding this port data; null for blocks. */
    virtual iPortManager* getOwner() noexcept = 0;

protected:
    // Blocks are destroyed through iBlock, port data with their manager.
    ~iProcessor() = default;
};

/** A named block of the graph. */
class iBlock : public iProcessor
{
public:
    /** The full path ("Root/…" inside the engine's root graph). */
    virtual const std::string& getPath() const noexcept = 0;
    /** The last path component. */
    virtual const std::string& getName() const noexcept = 0;
    /** The factory type name. */
    virtual const std::string& getTypeName() const noexcept = 0;
    /** The prefix of the block's store keys. */
    virtual const std::string& getPrefix() const noexcept = 0;
    /** The instance's store. */
    virtual const Model::pStore& getStore() const noexcept = 0;
    /** The container side of a container; null for every other block. */
    virtual iConstruct* getConstruct() noexcept = 0;
    /** The block's port manager. */
    virtual pPortManager getPortManager() const = 0;

    virtual ~iBlock() = default;
};

/**
 * One connection, held at the end that pulls (a port data's source list or a
 * block's own input record) and pointed at from the end that is pulled. An
 * unconnected record is {null, -1, null, -1, active}.
 */
struct cConnection
{
    /** The processor pulled. */
    iProcessor* fFrom = nullptr;
    /** The output number asked of fFrom. */
    int32_t fFromPort = -1;
    /** The processor that pulls. */
    iProcessor* fTo = nullptr;
    /** The input number at which the batches arrive. */
    int32_t fToPort = -1;
    /** False while the connection sleeps. */
    bool fActive = true;

    /** An unconnected record. */
    cConnection() noexcept = default;
    /** A record between two processors. */
    cConnection(iProcessor* from, int32_t fromPort, iProcessor* to, int32_t toPort, bool active = true) noexcept
        : fFrom(from), fFromPort(fromPort), fTo(to), fToPort(toPort), fActive(active)
    {
    }
    /**
     * A record from port iFromPortName of iFromBlock to port iToPortName of
     * iToBlock, each end resolved to that port's port data. An unknown port
     * (or missing block) throws cConnectException "Unknown port" when
     * mustExist is set and leaves that end null otherwise.
     */
    cConnection(const pBlock& iFromBlock, const std::string& iFromPortName, const pBlock& iToBlock,
                const std::string& iToPortName, bool mustExist);

    /** True when both ends (processors and ports) equal other's; fActive is not compared. */
    bool sameEnds(const cConnection& other) const noexcept
    {
        return fFrom == other.fFrom && fFromPort == other.fFromPort && fTo == other.fTo && fToPort == other.fToPort;
    }

    /** Pulls an awake source into batch (putting it to sleep on a silent batch); a sleeping one gives gain 0. */
    void pull(cAudioBatchBuffer& batch) noexcept
    {
        if (fActive && fFrom)
        {
            fFrom->process(fFromPort, batch);
            if (batch.fGain == 0.0f)
                fActive = false;
        }
        else
            batch.fGain = 0.0f;
    }

    /** Tells the consumer that what this connection carries changed (awake or not). */
    void tellSourceChanged(int32_t timeStamp) noexcept
    {
        if (fTo)
            fTo->sourceChanged(fToPort, timeStamp);
    }

    /** Wakes a sleeping connection and tells its consumer; nothing when it is awake already. */
    void wakeConsumer(int32_t timeStamp) noexcept
    {
        if (fActive)
            return;
        fActive = true;
        if (fTo)
            fTo->wake(fToPort, timeStamp);
    }
};

} // namespace Block
