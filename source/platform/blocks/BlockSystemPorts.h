#pragma once
// Ports, where connections meet. Every block owns a port manager: a table of
// named, numbered ports (below 1000 inputs, from 1000 outputs), each with a
// port data object that is itself a processor. Pulled, a port data pulls the
// awake connections that feed it, sums them with their lazy gains, keeps the
// result for further consumers of the same time stamp and merges MIDI in a
// fixed order; a wake-up it receives is passed on to its sleeping consumers.
//
// A record slot ties a port to one of the block's own cConnection* members:
// an input's member points at the block's own input record, which receives a
// copy of the connection filed into that input; an output's member receives
// the address of the record through which the block's output is pulled.
// Registering a port with a slot connects the block with its own port data.
//
// Building (registration, filing, removal) happens on one thread while the
// graph is not pulled; `prepare` before pulling; pulls, MIDI merges and
// wake-ups on the audio thread, allocation-free and without locks.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/blocks/MidiEventRoom.h"
#include "utilities/AudioThreadFailures.h"

namespace Block
{

/** Graph-building error: message text + ": " + name. */
class cConnectException : public std::runtime_error
{
public:
    /** The exception "text: name". */
    cConnectException(const std::string& text, const std::string& name);
};

/** A block's table of ports. */
class iPortManager
{
public:
    /** Registers port name under index with channels channels (0 for MIDI) and an optional record slot. */
    virtual void registerPort(cConnection** slot, const std::string& name, int32_t index, int32_t channels) = 0;
    /** Files a connection at its pulling end (held by this manager's block or port data). */
    virtual void addConnection(const cConnection& connection) = 0;
    /** Undoes addConnection; a record that was never filed changes nothing. */
    virtual void removeConnection(const cConnection& connection) = 0;
    /** The port numbers in registration order. */
    virtual const std::vector<int32_t>& getPorts() const noexcept = 0;
    /** The number of the port named name, -1 when there is none. */
    virtual int32_t findPort(const std::string& name) const noexcept = 0;
    /** The port's name, or with fullName its name qualified by the block's path (empty when unknown). */
    virtual const std::string& getPortName(int32_t index, bool fullName) const noexcept = 0;
    /** The port's channel count (0 when unknown). */
    virtual int32_t getPortChannels(int32_t index) const noexcept = 0;
    /** The records that feed the port (empty when unknown). */
    virtual const std::vector<cConnection>& getConnections(int32_t index) const noexcept = 0;
    /** The addresses of the records through which consumers pull the port (empty when unknown). */
    virtual const std::vector<cConnection*>& getConsumers(int32_t index) const noexcept = 0;
    /** The port's port data (null when unknown). */
    virtual iProcessor* getPortData(int32_t index) noexcept = 0;

    virtual ~iPortManager() = default;
};

class cPortManager;

/** One port's meeting point: sums its sources, caches for several consumers, relays wake-ups. */
class cPortData final : public iProcessor
{
public:
    /** A port data named name on the block at ownerPath, held by owner. */
    cPortData(const std::string& name, const std::string& ownerPath, int32_t channels, cPortManager* owner);
    ~cPortData() = default;

    cPortData(const cPortData&) = delete;
    cPortData& operator=(const cPortData&) = delete;

    /** Reserves MIDI room (a MIDI port: the prepare context's) and, for ports with two or more sources or
        consumers, sizes and clears the cache. */
    void prepare(float sampleRate) override;
    /** Makes (or hands out the cached) batch of this port for the batch's time stamp. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Merges (or hands out the merged) MIDI of this port for the batch's time stamp. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes every sleeping consumer record and passes the wake-up on through it. A port fed by one source
        forgets the batch it made at this stamp (made without that source), so the next pull asks the source. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** Passes the news on to every consumer record. */
    void sourceChanged(int32_t port, int32_t timeStamp) noexcept override;
    /** Null: port data is no block. */
    iBlock* getBlock() noexcept override { return nullptr; }
    /** The manager that holds this port data. */
    iPortManager* getOwner() noexcept override;

    /** The port's name. */
    const std::string& getName() const noexcept { return fName; }
    /** The owner block's path, ".", the port's name. */
    const std::string& getFullName() const noexcept { return fFullName; }
    /** The port's channel count (0 for MIDI ports). */
    int32_t getNumChannels() const noexcept { return fNumChannels; }
    /** The records that feed this port. */
    const std::vector<cConnection>& getSources() const noexcept { return fSources; }
    /** The addresses of the records through which consumers pull this port. */
    const std::vector<cConnection*>& getConsumers() const noexcept { return fConsumers; }
    /** The cache shared by several consumers (no channels until needed). */
    const cAudioBatchBuffer& getCache() const noexcept { return fCache; }
    /** MIDI events this port can merge in one batch (note endings beyond it still pass, see cMidiEventRoom). */
    size_t getMidiRoom() const noexcept { return fMidiRoom.room(); }
    /** MIDI events dropped because a batch held more than the room (audio thread only). */
    int64_t getDroppedMidiEvents() const noexcept { return fDroppedMidiEvents; }

private:
    friend class cPortManager;

    /** Gives the cache room for the port's channels when the port has several sources or consumers. */
    void ensureCache();
    /** A second pull of the time stamp already made: the cache, or awake silence inside a feedback loop. */
    void pullAgain(cAudioBatchBuffer& batch) noexcept;
    /** Sums the awake sources into batch and keeps it for further consumers (the general case). */
    void pullSources(cAudioBatchBuffer& batch) noexcept;
    /** Orders merged MIDI events (stable; at equal offsets program changes, controllers, note-offs, note-ons,
        then note-offs that end their own source's note-on of that offset). */
    void sortMidiEvents() noexcept;
    /** MIDI room for room events (and the endings beyond it), and the sort's room to match. */
    void reserveMidi(size_t room);
    /** Merges a source's events under the room rule: a full batch drops what ends no note. */
    void takeMidiEvents(const cMidiBatch& input) noexcept;
    /** Marks, for the sort, the note-offs among the events from first on (one source's) that end a note-on of
        their own offset and key from that source. */
    void markEndingsOfOwnNotes(size_t first) noexcept;

    static constexpr size_t kMidiKeys = 16 * 128;

    std::vector<cConnection> fSources;
    std::vector<cConnection*> fConsumers;
    std::string fName;
    std::string fFullName;
    int32_t fNumChannels;
    int32_t fAudioTimeStamp = -1;
    int32_t fMidiTimeStamp = -1;
    cAudioBatchBuffer fCache;
    std::vector<PlugWrap::cMidiEvent> fMidiEvents;
    cMidiEventRoom fMidiRoom;
    std::vector<uint32_t> fMidiOrder;               // the sort's index list
    std::vector<PlugWrap::cMidiEvent> fMidiSorted;  // the sort's output, swapped with fMidiEvents
    std::vector<uint8_t> fMidiEndsOwnNote;          // per merged event: a note-off ending its source's note-on
                                                    // of the same offset (room made with fMidiEvents')
    std::vector<int32_t> fMidiNoteOnAt;             // per channel and key: offset of the note-on of the source
                                                    // being taken, while unended
    cPortManager* fOwner;
    std::shared_ptr<cAudioThreadFailures> fMidiFailures; // from the prepare context; counts batches that dropped
    std::string fOverflowText;                            // what those batches report, made at prepare
    int64_t fDroppedMidiEvents = 0;
    bool fPulling = false;
    bool fReportedUnconnected = false; // "Port not connected" is logged once per filing state
};

/** The port table of one block. */
class cPortManager final : public iPortManager
{
public:
    /** An empty table for block owner (not owned). */
    explicit cPortManager(iBlock* owner) noexcept : fOwner(owner) {}
    ~cPortManager() override = default;

    cPortManager(const cPortManager&) = delete;
    cPortManager& operator=(const cPortManager&) = delete;

    /** Registers a port; "Port already registred" when the name exists. */
    void registerPort(cConnection** slot, const std::string& name, int32_t index, int32_t channels) override;
    /** Files a connection by its pulling end. */
    void addConnection(const cConnection& connection) override;
    /** Removes a filed connection by its pulling end. */
    void removeConnection(const cConnection& connection) override;
    /** The port numbers in registration order. */
    const std::vector<int32_t>& getPorts() const noexcept override { return fPorts; }
    /** The number of the port named name, -1 when none. */
    int32_t findPort(const std::string& name) const noexcept override;
    /** The port's (full) name. */
    const std::string& getPortName(int32_t index, bool fullName) const noexcept override;
    /** The port's channel count. */
    int32_t getPortChannels(int32_t index) const noexcept override;
    /** The records that feed the port. */
    const std::vector<cConnection>& getConnections(int32_t index) const noexcept override;
    /** The consumer record addresses of the port. */
    const std::vector<cConnection*>& getConsumers(int32_t index) const noexcept override;
    /** The port's port data. */
    iProcessor* getPortData(int32_t index) noexcept override;
    /** The port's port data as its concrete type (null when unknown). */
    cPortData* findPortData(int32_t index) noexcept;

private:
    /** True when processor is the owner block. */
    bool isOwner(const iProcessor* processor) const noexcept;
    /** The port data of index when processor is it, else null. */
    cPortData* ownPortData(const iProcessor* processor, int32_t index) noexcept;
    /** The block's own record behind the input slot of index (null without one). */
    cConnection* ownInputRecord(int32_t index) const noexcept;
    /** Points the consumer side of record's source end at record. */
    void linkSource(cConnection& record);
    /** Undoes linkSource. */
    void unlinkSource(const cConnection& record) noexcept;

    iBlock* fOwner;
    std::vector<int32_t> fPorts;
    std::map<int32_t, cPortData> fPortData;
    std::map<int32_t, cConnection**> fRecordSlots;
};

/** The manager that holds processor: its owner for port data, else its block's manager (null when neither). */
iPortManager* managerOf(iProcessor* processor) noexcept;

} // namespace Block
