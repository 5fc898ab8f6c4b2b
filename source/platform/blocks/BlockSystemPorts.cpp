#include "platform/blocks/BlockSystemPorts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/blocks/BlockPrepareContext.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

const std::string kEmptyName;
const std::vector<cConnection> kNoConnections;
const std::vector<cConnection*> kNoConsumers;

// Where an event goes among those of its offset: the kinds in the order midiRankAtOneTime gives (program changes,
// controllers, note-offs, note-ons, other bytes), except that a note-off ending its own source's note-on of the
// same offset (a note of zero length) goes after the note-ons: before them it would come first and the note would
// never end.
int rankAtOneTime(const PlugWrap::cMidiEvent& event, bool endsOwnNote) noexcept
{
    return endsOwnNote ? 7 : 2 * PlugWrap::midiRankAtOneTime(event);
}

constexpr int kNoteOnRank = 2 * 3;

// True when b must come before a although it stands after it. Offsets first; at one offset by rankAtOneTime, and
// two note-ons by velocity and note number. Other ties keep their order.
bool outOfOrder(const PlugWrap::cMidiEvent& a, bool aEndsOwnNote, const PlugWrap::cMidiEvent& b,
                bool bEndsOwnNote) noexcept
{
    if (a.fSampleOffset != b.fSampleOffset)
        return b.fSampleOffset < a.fSampleOffset;
    const int aRank = rankAtOneTime(a, aEndsOwnNote);
    const int bRank = rankAtOneTime(b, bEndsOwnNote);
    if (aRank != bRank)
        return bRank < aRank;
    if (aRank != kNoteOnRank)
        return false;
    if (a.fData2 != b.fData2)
        return b.fData2 < a.fData2;
    return b.fData1 < a.fData1;
}

constexpr int32_t kNoNoteOn = -1;

void resolveEnd(const pBlock& block, const std::string& portName, bool mustExist, iProcessor*& processor,
                int32_t& port)
{
    processor = nullptr;
    port = -1;
    if (block)
    {
        const pPortManager manager = block->getPortManager();
        port = manager->findPort(portName);
        if (port != -1)
        {
            processor = manager->getPortData(port);
            return;
        }
    }
    if (mustExist)
        TRACED_THROW(cConnectException("Unknown port", (block ? block->getPath() : std::string()) + "." + portName));
}

} // namespace

cConnectException::cConnectException(const std::string& text, const std::string& name)
    : std::runtime_error(text + ": " + name)
{
}

cConnection::cConnection(const pBlock& iFromBlock, const std::string& iFromPortName, const pBlock& iToBlock,
                         const std::string& iToPortName, bool mustExist)
{
    resolveEnd(iFromBlock, iFromPortName, mustExist, fFrom, fFromPort);
    resolveEnd(iToBlock, iToPortName, mustExist, fTo, fToPort);
}

iPortManager* managerOf(iProcessor* processor) noexcept
{
    if (!processor)
        return nullptr;
    if (iPortManager* owner = processor->getOwner())
        return owner;
    if (iBlock* block = processor->getBlock())
        return block->getPortManager().get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// cPortData

cPortData::cPortData(const std::string& name, const std::string& ownerPath, int32_t channels, cPortManager* owner)
    : fName(name), fFullName(ownerPath + "." + name), fNumChannels(std::max(channels, 0)), fOwner(owner)
{
    // MIDI ports get their merge room at once, so an unprepared one still merges without allocating.
    if (fNumChannels == 0)
        reserveMidi(kMidiEventCapacity);
}

void cPortData::reserveMidi(size_t room)
{
    fMidiRoom.reserve(fMidiEvents, room);
    fMidiOrder.reserve(fMidiEvents.capacity());
    fMidiSorted.reserve(fMidiEvents.capacity());
    fMidiEndsOwnNote.reserve(fMidiEvents.capacity());
    fMidiNoteOnAt.assign(kMidiKeys, kNoNoteOn);
}

iPortManager* cPortData::getOwner() noexcept
{
    return fOwner;
}

void cPortData::prepare(float)
{
    if (fNumChannels == 0)
    {
        // A dense host block's events may all arrive in one batch; the room is made here, off the audio thread.
        const cPrepareContext& context = getPrepareContext();
        reserveMidi(context.fMidiEventRoom);
        fMidiFailures = context.fFailures;
        // An unconnected MIDI input gives empty batches. It is said here, once, because the audio thread that
        // pulls it may not trace.
        if (fSources.empty() && !fReportedUnconnected)
        {
            fReportedUnconnected = true;
            trace("Port not connected: %s", fName.c_str());
        }
        fOverflowText = "MIDI events dropped on port " + fFullName + ": more than " +
                        std::to_string(fMidiRoom.room()) + " in one batch";
    }
    else
        fMidiEvents.reserve(kMidiEventCapacity);
    if (fSources.size() < 2 && fConsumers.size() < 2)
        return;
    fCache.setNumChannels(fNumChannels);
    fCache.clear();
    fCache.fGain = 0.0f;
}

void cPortData::ensureCache()
{
    // A port that gains its second source or consumer after prepare must not
    // meet the audio thread without room to sum or cache in.
    if (fSources.size() < 2 && fConsumers.size() < 2)
        return;
    if (fCache.getAllocatedChannels() >= fNumChannels && fCache.fNumChannels == fNumChannels)
        return;
    fCache.setNumChannels(fNumChannels);
    fCache.clear();
    fCache.fGain = 0.0f;
}

void cPortData::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    const int32_t timeStamp = batch.fTimeStamp;
    if (timeStamp == fAudioTimeStamp)
    {
        pullAgain(batch);
        return;
    }
    fAudioTimeStamp = timeStamp;
    fPulling = true;
    batch.fGain = 0.0f;
    // Most ports of a graph link one source to one consumer: the batch is pulled straight through.
    if (fSources.size() == 1 && fConsumers.size() < 2)
        fSources.front().pull(batch);
    else
        pullSources(batch);
    fPulling = false;
}

void cPortData::pullAgain(cAudioBatchBuffer& batch) noexcept
{
    if (fPulling)
    {
        // Pulled again while making this batch: a feedback loop. It gets
        // silence that stays awake, so the loop keeps running.
        batch.clear();
        batch.fGain = 1.0f;
    }
    else if (fCache.fGain == 0.0f)
        batch.fGain = 0.0f;
    else
        batch.copyFrom(fCache);
}

void cPortData::pullSources(cAudioBatchBuffer& batch) noexcept
{
    const int32_t timeStamp = batch.fTimeStamp;
    batch.fGain = 0.0f;
    for (cConnection& source : fSources)
    {
        if (!source.fActive)
            continue;
        if (batch.fGain == 0.0f)
            source.pull(batch);
        else
        {
            fCache.fGain = 0.0f;
            fCache.fTimeStamp = timeStamp;
            source.pull(fCache);
            batch.mix(fCache);
        }
    }
    if (fConsumers.size() >= 2)
    {
        if (batch.fGain != 0.0f)
            fCache.copyFrom(batch);
        fCache.fGain = batch.fGain;
    }
}

void cPortData::processMidi(int32_t, cMidiBatch& batch) noexcept
{
    const int32_t timeStamp = batch.fTimeStamp;
    if (timeStamp != fMidiTimeStamp)
    {
        fMidiTimeStamp = timeStamp;
        fMidiEvents.clear();
        fMidiEndsOwnNote.clear();
        if (!fSources.empty())
        {
            for (cConnection& source : fSources)
            {
                if (!source.fActive)
                    continue;
                cMidiBatch input;
                input.fTimeStamp = timeStamp;
                if (source.fFrom)
                    source.fFrom->processMidi(source.fFromPort, input);
                source.fActive = false; // MIDI connections sleep after every pull
                takeMidiEvents(input);
            }
            if (fSources.size() > 1 && fMidiEvents.size() >= 2)
                sortMidiEvents();
        }
    }
    batch.fEvents = fMidiEvents.empty() ? nullptr : fMidiEvents.data();
    batch.fCount = static_cast<int32_t>(fMidiEvents.size());
}

void cPortData::takeMidiEvents(const cMidiBatch& input) noexcept
{
    if (!input.fEvents || input.fCount <= 0)
        return;
    const size_t first = fMidiEvents.size();
    int64_t dropped = 0;
    for (const PlugWrap::cMidiEvent& event : input.events())
        if (!fMidiRoom.add(fMidiEvents, event))
            ++dropped;
    markEndingsOfOwnNotes(first);
    if (dropped > 0)
    {
        // Counted here, reported by the graph owner's idle: nothing is written on the audio thread.
        fDroppedMidiEvents += dropped;
        if (fMidiFailures)
            fMidiFailures->note(fOverflowText.data(), fOverflowText.size());
    }
}

void cPortData::markEndingsOfOwnNotes(size_t first) noexcept
{
    // One source's events, from first on, in the order it sent them: a note-off whose key's last note-on began
    // at its own offset ends that note. The keys' slots are left empty again for the next source. A port
    // without MIDI room (an audio port) marks nothing; its sort then keeps the plain ranks.
    const size_t count = fMidiEvents.size();
    if (fMidiNoteOnAt.size() < kMidiKeys || fMidiEndsOwnNote.size() != first || fMidiEndsOwnNote.capacity() < count)
        return;
    for (size_t i = first; i < count; ++i)
    {
        const PlugWrap::cMidiEvent& event = fMidiEvents[i];
        const int kind = event.fStatus & 0xF0;
        int32_t& noteOnAt = fMidiNoteOnAt[(event.fStatus & 0x0F) * 128u + (event.fData1 & 0x7Fu)];
        bool endsOwnNote = false;
        if (kind == 0x90 && event.fData2 > 0)
            noteOnAt = event.fSampleOffset;
        else if (kind == 0x80 || kind == 0x90)
        {
            endsOwnNote = noteOnAt == event.fSampleOffset;
            noteOnAt = kNoNoteOn;
        }
        fMidiEndsOwnNote.push_back(endsOwnNote ? 1 : 0);
    }
    for (size_t i = first; i < count; ++i)
    {
        const PlugWrap::cMidiEvent& event = fMidiEvents[i];
        const int kind = event.fStatus & 0xF0;
        if (kind == 0x80 || kind == 0x90)
            fMidiNoteOnAt[(event.fStatus & 0x0F) * 128u + (event.fData1 & 0x7Fu)] = kNoNoteOn;
    }
}

void cPortData::sortMidiEvents() noexcept
{
    const size_t count = fMidiEvents.size();
    const bool marked = fMidiEndsOwnNote.size() == count;
    const auto endsOwnNote = [this, marked](size_t i) { return marked && fMidiEndsOwnNote[i] != 0; };
    bool ordered = true;
    for (size_t i = 1; i < count && ordered; ++i)
        ordered = !outOfOrder(fMidiEvents[i - 1], endsOwnNote(i - 1), fMidiEvents[i], endsOwnNote(i));
    if (ordered || fMidiOrder.capacity() < count || fMidiSorted.capacity() < count)
        return;
    // By index, ties in arrival order: stable, n log n however the sources interleave, no allocation.
    fMidiOrder.clear();
    for (size_t i = 0; i < count; ++i)
        fMidiOrder.push_back(static_cast<uint32_t>(i));
    std::sort(fMidiOrder.begin(), fMidiOrder.end(), [this, &endsOwnNote](uint32_t a, uint32_t b) {
        if (outOfOrder(fMidiEvents[a], endsOwnNote(a), fMidiEvents[b], endsOwnNote(b)))
            return false;
        return outOfOrder(fMidiEvents[b], endsOwnNote(b), fMidiEvents[a], endsOwnNote(a)) || a < b;
    });
    fMidiSorted.clear();
    for (const uint32_t i : fMidiOrder)
        fMidiSorted.push_back(fMidiEvents[i]);
    fMidiEvents.swap(fMidiSorted);
}

void cPortData::drive(int32_t) noexcept {}

void cPortData::wake(int32_t, int32_t timeStamp) noexcept
{
    // The only source was asleep when this port last made the batch of this stamp, so that batch holds
    // nothing of it: it was made 2^24 samples ago (the stamps wrap) or earlier in this batch, before the
    // source had anything. The pull to come must ask the source; handing out the old batch would put the
    // consumer back to sleep behind an awake source, where no wake-up reaches it again.
    if (fSources.size() == 1 && !fPulling)
    {
        if (fAudioTimeStamp == timeStamp)
            fAudioTimeStamp = -1;
        if (fMidiTimeStamp == timeStamp)
            fMidiTimeStamp = -1;
    }
    for (cConnection* consumer : fConsumers)
        consumer->wakeConsumer(timeStamp);
}

void cPortData::sourceChanged(int32_t, int32_t timeStamp) noexcept
{
    for (cConnection* consumer : fConsumers)
        consumer->tellSourceChanged(timeStamp);
}

// ---------------------------------------------------------------------------
// cPortManager

bool cPortManager::isOwner(const iProcessor* processor) const noexcept
{
    return processor && processor == static_cast<const iProcessor*>(fOwner);
}

cPortData* cPortManager::ownPortData(const iProcessor* processor, int32_t index) noexcept
{
    const auto it = fPortData.find(index);
    return it != fPortData.end() && &it->second == processor ? &it->second : nullptr;
}

cConnection* cPortManager::ownInputRecord(int32_t index) const noexcept
{
    const auto it = fRecordSlots.find(index);
    return it != fRecordSlots.end() && it->second ? *it->second : nullptr;
}

cPortData* cPortManager::findPortData(int32_t index) noexcept
{
    const auto it = fPortData.find(index);
    return it != fPortData.end() ? &it->second : nullptr;
}

void cPortManager::registerPort(cConnection** slot, const std::string& name, int32_t index, int32_t channels)
{
    if (findPort(name) != -1)
        TRACED_THROW(cConnectException("Port already registred", name));
    fPorts.push_back(index);

    if (cPortData* previous = findPortData(index))
    {
        // The number is reused: let go of what fed the old port before it is replaced.
        for (const cConnection& record : previous->fSources)
            unlinkSource(record);
        fPortData.erase(index);
    }
    cPortData& data =
        fPortData.try_emplace(index, name, fOwner ? fOwner->getPath() : std::string(), channels, this).first->second;

    if (!slot)
        return;
    fRecordSlots.try_emplace(index, slot);
    iProcessor* owner = fOwner;
    if (isOutputPort(index))
        addConnection(cConnection(owner, index, &data, index));
    else
        addConnection(cConnection(&data, index, owner, index));
}

void cPortManager::addConnection(const cConnection& connection)
{
    if (isOwner(connection.fTo))
    {
        cConnection* record = ownInputRecord(connection.fToPort);
        if (!record)
            return; // a port without a record slot has nowhere to keep it
        if (record->fFrom)
            unlinkSource(*record); // the input is re-filed: its old source must not keep pointing here
        *record = connection;
        linkSource(*record);
        return;
    }
    if (cPortData* data = ownPortData(connection.fTo, connection.fToPort))
    {
        // Appending may move the records, so their addresses are taken back
        // first and handed out again afterwards.
        for (const cConnection& record : data->fSources)
            unlinkSource(record);
        try
        {
            data->fSources.push_back(connection);
        }
        catch (...)
        {
            for (cConnection& record : data->fSources)
                linkSource(record);
            throw;
        }
        for (cConnection& record : data->fSources)
            linkSource(record);
        data->fReportedUnconnected = false;
        data->ensureCache();
        return;
    }
    // A record held by another manager whose source end lies here.
    linkSource(const_cast<cConnection&>(connection));
}

void cPortManager::removeConnection(const cConnection& connection)
{
    if (isOwner(connection.fTo))
    {
        cConnection* record = ownInputRecord(connection.fToPort);
        if (!record)
            return;
        unlinkSource(*record);
        *record = cConnection();
        return;
    }
    if (cPortData* data = ownPortData(connection.fTo, connection.fToPort))
    {
        auto& sources = data->fSources;
        const auto found = std::find_if(sources.begin(), sources.end(),
                                        [&](const cConnection& record) { return record.sameEnds(connection); });
        if (found == sources.end())
            return;
        for (const cConnection& record : sources)
            unlinkSource(record);
        sources.erase(found);
        for (cConnection& record : sources)
            linkSource(record);
        return;
    }
    unlinkSource(connection);
}

void cPortManager::linkSource(cConnection& record)
{
    if (isOwner(record.fFrom))
    {
        const auto it = fRecordSlots.find(record.fFromPort);
        if (it != fRecordSlots.end() && it->second)
            *it->second = &record; // a block output is pulled through exactly one record
        return;
    }
    if (cPortData* data = ownPortData(record.fFrom, record.fFromPort))
    {
        data->fConsumers.push_back(&record);
        data->ensureCache();
        return;
    }
    iPortManager* other = managerOf(record.fFrom);
    if (other && other != this)
        other->addConnection(record);
}

void cPortManager::unlinkSource(const cConnection& record) noexcept
{
    if (isOwner(record.fFrom))
    {
        const auto it = fRecordSlots.find(record.fFromPort);
        if (it != fRecordSlots.end() && it->second && *it->second == &record)
            *it->second = nullptr;
        return;
    }
    if (cPortData* data = ownPortData(record.fFrom, record.fFromPort))
    {
        auto& consumers = data->fConsumers;
        const auto found = std::find(consumers.begin(), consumers.end(), &record);
        if (found != consumers.end())
            consumers.erase(found);
        return;
    }
    iPortManager* other = managerOf(record.fFrom);
    if (other && other != this)
        other->removeConnection(record);
}

int32_t cPortManager::findPort(const std::string& name) const noexcept
{
    for (const auto& [index, data] : fPortData)
        if (data.fName == name)
            return index;
    return -1;
}

const std::string& cPortManager::getPortName(int32_t index, bool fullName) const noexcept
{
    const auto it = fPortData.find(index);
    if (it == fPortData.end())
        return kEmptyName;
    return fullName ? it->second.fFullName : it->second.fName;
}

int32_t cPortManager::getPortChannels(int32_t index) const noexcept
{
    const auto it = fPortData.find(index);
    return it != fPortData.end() ? it->second.fNumChannels : 0;
}

const std::vector<cConnection>& cPortManager::getConnections(int32_t index) const noexcept
{
    const auto it = fPortData.find(index);
    return it != fPortData.end() ? it->second.fSources : kNoConnections;
}

const std::vector<cConnection*>& cPortManager::getConsumers(int32_t index) const noexcept
{
    const auto it = fPortData.find(index);
    return it != fPortData.end() ? it->second.fConsumers : kNoConsumers;
}

iProcessor* cPortManager::getPortData(int32_t index) noexcept
{
    return findPortData(index);
}

} // namespace Block
