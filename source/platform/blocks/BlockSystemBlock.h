#pragma once
// The bases every block type derives from. abcBlock holds what every block
// has: its name, its port manager, a copy of its create arguments and its
// sample rate, and it can register the block with the drive manager. Before
// a block's teardown begins, whatever reaches it from other threads is ended
// first (stopOutsideCalls: the store listeners it registered through the
// handles of its arguments, then its drive entry): the factory hands blocks
// out so that their last owner does that before the destructor runs, so no
// block type has to order its own teardown for it. abcFilter is a
// one-input audio block ("in", "out", optionally "insidechain") that pulls
// its input in place and hands the batch to processAudio; abcMidiFilter a
// MIDI block ("inMidi", "outMidi") that pulls its input once per time stamp
// and either makes its own events in processMidiEvents or hands the input on
// uncopied (eMidiOutput).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/blocks/BlockSystemParams.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/blocks/MidiEventRoom.h"
#include "platform/model/ModelListenerGroup.h"
#include "utilities/AudioThreadFailures.h"

namespace Block
{

/** Common base of every block. */
class abcBlock : public iBlock
{
public:
    /** Names the block after the last component of args.fPath, makes its port manager and keeps args. */
    explicit abcBlock(const cCreateArguments& args);
    /** Ends the outside calls (when nobody did yet) and removes the block's drive-manager entry. */
    ~abcBlock() override;

    abcBlock(const abcBlock&) = delete;
    abcBlock& operator=(const abcBlock&) = delete;

    /** Stores the sample rate; blocks that override prepare call it first. */
    void prepare(float sampleRate) override;
    /** The block itself. */
    iBlock* getBlock() noexcept override { return this; }
    /** Null: a block is held by no port manager. */
    iPortManager* getOwner() noexcept override { return nullptr; }
    /** The full path. */
    const std::string& getPath() const noexcept override { return fArguments.fPath; }
    /** The last path component. */
    const std::string& getName() const noexcept override { return fName; }
    /** The factory type name. */
    const std::string& getTypeName() const noexcept override { return fArguments.fTypeName; }
    /** The store-key prefix. */
    const std::string& getPrefix() const noexcept override { return fArguments.fPrefix; }
    /** The store. */
    const Model::pStore& getStore() const noexcept override { return fArguments.fStore; }
    /** Null: only containers have a construct. */
    iConstruct* getConstruct() noexcept override { return nullptr; }
    /** The port manager. */
    pPortManager getPortManager() const override { return fPortManager; }

    /** The create arguments the block was made with. */
    const cCreateArguments& getArguments() const noexcept { return fArguments; }
    /** The sample rate of the last prepare (0 before). */
    float getSampleRate() const noexcept { return fSampleRate; }
    /** The block's drive-manager number, -1 when it has none. */
    int32_t getDriveKey() const noexcept { return fDriveKey; }

    /**
     * Ends what reaches the block from other threads: removes every store listener registered through the
     * handles of its create arguments (waiting for a delivery in flight to end), then its drive entry. A
     * container ends its children's first. Calling it again does nothing more.
     */
    virtual void stopOutsideCalls() noexcept;

protected:
    /**
     * Registers the block with the arguments' drive manager under base plus
     * the manager's counter (the counter advances); nothing without a
     * manager. Returns the number, or -1 when unregistered (no manager, or
     * the number was taken: that entry is not the block's and is left alone).
     */
    int32_t registerDrive(int32_t base, bool enabled = true);
    /** Switches the block's drive-list entry on or off (nothing while it has none). */
    void setDriveEnabled(bool enabled) noexcept;
    /**
     * Removes the block's drive-manager entry now. A driven block whose
     * graph may still be ticked on another thread calls this first in its
     * destructor, so no drive reaches its members while they are destroyed.
     */
    void unregisterDrive() noexcept;

    std::string fName;
    pPortManager fPortManager;
    cCreateArguments fArguments;
    std::shared_ptr<Model::cListenerGroup> fListeners; // what was registered through the arguments' handles
    float fSampleRate = 0.0f;
    int32_t fDriveKey = -1;
};

/** args with handles that record what the block made with them registers through them (Model::cListenerGroup). */
cCreateArguments withListenerGroup(const cCreateArguments& args);
/** made, held so that its last owner first ends its outside calls (abcBlock::stopOutsideCalls), then destroys it. */
pBlock guardTeardown(pBlock made);

/** Base of one-input audio blocks: "in" 0, optional "insidechain" 1, "out" 1000. */
class abcFilter : public abcBlock
{
public:
    /** One channel when the argument begins "mono", a side chain when it begins "sidechain"; registers the ports. */
    explicit abcFilter(const cCreateArguments& args);

    /** Pulls the input in place (resetting stale state first) and runs processAudio on the batch. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Passes the wake-up to the consumer of "out" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    /** Channels of every port (1 or 2). */
    int32_t getNumChannels() const noexcept { return fNumChannels; }
    /** True when the block has the "insidechain" input. */
    bool hasSideChain() const noexcept { return fHasSideChain; }

protected:
    /** Clears internal state after the block was not pulled for at least one batch, or after its output went
        non-finite (that batch then passes as zeros, still flagged as signal); nothing by default. */
    virtual void resetState() noexcept;
    /** Processes the batch in place and sets its fGain (0 for silence); called for silent batches too. */
    virtual void processAudio(cAudioBatchBuffer& batch) noexcept = 0;

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection fSideChain;
    cConnection* fSideChainSlot = &fSideChain;
    cConnection* fOutput = nullptr;
    int32_t fLastTimeStamp = -1;
    int32_t fNumChannels = 2;
    bool fHasSideChain = false;
};

/**
 * What a MIDI block hands out for a time stamp and what a second request for
 * that stamp gets. Every variant pulls the input once per stamp.
 */
enum class eMidiOutput
{
    /** The events processMidiEvents put in fEvents; a second request gets the same list. */
    kOwnEvents,
    /** The input's events, uncopied, pulled into the request; a second request is left as it came. */
    kPassInputLeavingRepeats,
    /** The input's events, uncopied, pulled into the request; a second request gets no events. */
    kPassInputEmptyingRepeats,
};

/** Base of MIDI blocks: "inMidi" 0, "outMidi" 1000. */
class abcMidiFilter : public abcBlock
{
public:
    /** Registers "inMidi" and "outMidi"; output says what the block hands out. */
    explicit abcMidiFilter(const cCreateArguments& args, eMidiOutput output = eMidiOutput::kOwnEvents);

    /** Stores the sample rate and, for a block with its own events, reserves room for them; takes the prepare
        context's failure sink, where the batches that drop events are noted. */
    void prepare(float sampleRate) override;
    /** Does nothing. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Runs the batch of the request's time stamp once (see eMidiOutput) and hands out its events. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Passes the wake-up to the consumer of "outMidi" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    /** Events emit dropped because a batch held more than the room (audio thread only). */
    int64_t getDroppedMidiEvents() const noexcept { return fDroppedMidiEvents; }

protected:
    /**
     * Works through the batch of input's time stamp: a block with its own events fills fEvents (input empty when
     * the input sleeps or is not pulled); a passing block reads the input it hands on.
     */
    virtual void processMidiEvents(const cMidiBatch& input) noexcept = 0;
    /** A passing block's work of a new time stamp that must come before its input is pulled; nothing by default. */
    virtual void beginTimeStamp(int32_t timeStamp) noexcept;
    /** Appends event to fEvents under the room rule (cMidiEventRoom: past the room only note endings pass; the
        audio thread never grows them); false when it was dropped. A drop is counted, and the first of a time
        stamp noted in the prepare context's failure sink. */
    bool emit(const PlugWrap::cMidiEvent& event) noexcept;
    /** Room for room ordinary events in fEvents, plus the endings reserve (prepare only: it allocates). */
    void reserveEvents(size_t room);

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    std::vector<PlugWrap::cMidiEvent> fEvents;
    cMidiEventRoom fEventRoom;
    bool fNoInput = false;
    int32_t fLastTimeStamp = -1;

private:
    /** True, and the stamp taken, when timeStamp is not the one last served. */
    bool takeTimeStamp(int32_t timeStamp) noexcept;
    /** Pulls the input's batch into batch when it is awake (it sleeps again until its source wakes it). */
    void pullInput(cMidiBatch& batch) noexcept;

    eMidiOutput fOutputKind;
    std::shared_ptr<cAudioThreadFailures> fMidiFailures; // from the prepare context; may be empty
    std::string fOverflowText;                            // what a batch that dropped events reports, made at prepare
    int64_t fDroppedMidiEvents = 0;
    bool fDropNoted = false; // the time stamp being served has noted its drop
};

} // namespace Block
