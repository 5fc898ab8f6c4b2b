#include "platform/midi/MidiPlayerBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/blocks/BlockPrepareContext.h"
#include "platform/model/ModelSets.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** Synced member indexes. */
enum : int32_t
{
    kPlay = 0,
    kSynced,
    kUseHostTempo,
    kLooped,
    kPosition,
    kCurrentSlot,
    kTempoBPM,
    kLengthPPQ,
    kHandlesMidiIn,
    kSyncedCount
};

struct cSyncedMember
{
    const char* name;
    int32_t type; // 1 boolean, 0 float
    float defaultValue;
};

constexpr cSyncedMember kMembers[kSyncedCount] = {
    {"Play", 1, 0.0f},        {"Synced", 1, 0.0f},     {"UseHostTempo", 1, 0.0f},
    {"Looped", 1, 1.0f},      {"Position", 0, 0.0f},   {"CurrentSlot", 0, 1.0f},
    {"TempoBPM", 0, 120.0f},  {"LengthPPQ", 0, 0.0f},  {"HandlesMidiIn", 1, 0.0f},
};

/** Events one play change can emit: per channel three resets, 128 controllers, pitch bend and pressure. */
constexpr size_t kPlayChangeEvents = 16 * (3 + 128 + 2);

/** Id of byte-string object name, made empty (one NUL byte) when absent. */
int findOrCreateEmptyString(const Model::pStore& store, const std::string& name)
{
    int id = store->find(name.c_str());
    if (id < 0)
    {
        id = store->create(name.c_str(), Model::kTypeString);
        store->setString(id, "", -1);
    }
    return id;
}

} // namespace

cMidiPlayerBlock::cMidiPlayerBlock(const cCreateArguments& args)
    : abcMidiFilter(args), abcModelSyncedParameters(args.fStore, args.fPrefix, kSyncedCount)
{
    for (auto& channel : fChannelState)
        channel.fill(0xFF);
    initSyncedParams(args.fAddToPrefixSet, args.fAddToStateSet);
    const Model::pStore& store = args.fStore;
    const std::string& prefix = args.fPrefix;

    // A missing, non-numeric or too small count gives one slot; a huge one is bounded (each slot reserves room).
    fNumSlots = 1;
    const int numSlotsId = store->find((prefix + "NumSlots").c_str());
    if (numSlotsId >= 0)
    {
        const float value = store->getFloat(numSlotsId);
        if (value >= 1.0f)
            fNumSlots = value >= static_cast<float>(kMaxSlots) ? kMaxSlots : static_cast<int32_t>(value);
    }
    fSlotEvents.resize(static_cast<size_t>(fNumSlots));
    fSlotLoaded.assign(static_cast<size_t>(fNumSlots), 0);
    for (int32_t n = 1; n <= fNumSlots; ++n)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "Events_%d", n);
        const int id = findOrCreateEmptyString(store, prefix + name);
        fEventsIds.push_back(id);
        store->addListener(getSyncedHandle(), id, -1, nullptr, false);
        fSlotEvents[static_cast<size_t>(n - 1)].reserve(kSlotEventReserve);
    }
    fInjectedId = findOrCreateEmptyString(store, prefix + "EventsInjected");
    store->addListener(getSyncedHandle(), fInjectedId, -1, nullptr, false);
    fPending.reserve(kInjectedHoldReserve);

    store->setFloat(findOrCreateFloat(store, (prefix + "SequencerPPQ").c_str(), 0.0f),
                    static_cast<float>(kTicksPerQuarterNote));
    findOrCreateEmptyString(store, prefix + "TimeSign");
    findOrCreateFloat(store, (prefix + "Position.AudioToGui").c_str(), 1.0f);

    fHostTempoId = store->find("HostTempo");
    fHostIsPlayingId = store->find("HostIsPlaying");
    fHostFirstBeatOffsetId = store->find("HostFirstBeatOffset");
    fFreeRunningModeId = store->find("FreeRunningMode");
    fHostPositionId = store->find("HostPosition");
    // The engine writes it when the host jumps (and when a resync is forced).
    fHostResyncPositionId = store->find("HostResyncPosition");
    for (const int id : {fHostTempoId, fHostIsPlayingId, fHostResyncPositionId})
        if (id >= 0)
            store->addListener(getSyncedHandle(), id, -1, nullptr, false);

    fSequencer.SetModelTransfer(this, fNumSlots, currentSlotIndex());
    fSlotsLoaded = true;
    fTransportInSync = true;
    // Input is passed through only when asked for at construction.
    fNoInput = !fHandlesMidiIn;

    if (args.fArgument == "MidiClock")
    {
        const cSequencerEvent clock{0, 0xF8, 0, 0, 0};
        store->setString(fEventsIds[0], reinterpret_cast<const char*>(&clock), sizeof(clock));
        store->setFloat(getSyncedIds()[kPlay], 1.0f);
    }
    registerDrive(80001);
}

cMidiPlayerBlock::~cMidiPlayerBlock()
{
    // No drive may reach the members while they go.
    unregisterDrive();
}

void cMidiPlayerBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // Besides the pass-through room: a play change and a full injection in the same batch.
    reserveEvents(getPrepareContext().fMidiEventRoom + kPlayChangeEvents +
                    static_cast<size_t>(kInjectedEventReserve));
}

void cMidiPlayerBlock::drive(int32_t timeStamp) noexcept
{
    cMidiBatch batch;
    batch.fTimeStamp = timeStamp;
    processMidi(kFirstOutputPort, batch);
    if (batch.fCount > 0)
        wake(0, timeStamp);
}

void cMidiPlayerBlock::PushMidiEvent(const PlugWrap::cMidiEvent* event)
{
    if (emit(*event))
        fSounding.follow(*event);
}

void cMidiPlayerBlock::endSoundingNotes() noexcept
{
    fSounding.endAll(0, [this](const PlugWrap::cMidiEvent& off) { emit(off); });
}

bool cMidiPlayerBlock::passSkippedNoteOffs(int32_t from, int32_t to) noexcept
{
    const int64_t length = fSequencer.getLength();
    if (length <= 0 || from < 0 || to < 0)
        return false;
    int64_t start = from;
    int64_t ahead = static_cast<int64_t>(to) - from;
    const bool looped = fSequencer.getTransport().fLooped;
    // A looped pattern whose last batch ended exactly on its length stands there, on the bar line, still owing the
    // note endings stamped there: its wrap would have sent them.
    const bool owesLength = looped && from == length;
    if (looped)
    {
        // Around a loop the shorter way counts: half a loop or more ahead is a step back.
        start = from % length;
        ahead = ((to % length - start) % length + length) % length;
        if (2 * ahead >= length)
            return false;
    }
    if (ahead <= 0 && !owesLength)
        return false;
    const std::vector<cSequencerSlot>& slots = fSequencer.getSlots();
    const int32_t current = fSequencer.getCurrentSlot();
    if (current < 0 || current >= static_cast<int32_t>(slots.size()))
        return true; // an empty pattern: nothing to pass
    const cSequencerSlot& slot = slots[static_cast<size_t>(current)];
    if (slot.fEvents == nullptr)
        return true;
    const cSequencerEvent* events = slot.fEvents;
    const int32_t count = std::max(slot.fEventCount, 0);
    // The events in [start, start + ahead), wrapping once at the length.
    auto passRange = [&](int64_t first, int64_t last) {
        const cSequencerEvent* e = std::lower_bound(events, events + count, first,
                                                    [](const cSequencerEvent& x, int64_t t) { return x.fTime < t; });
        for (; e != events + count && e->fTime < last; ++e)
        {
            const int kind = e->fStatus & 0xF0;
            if (kind != 0x80 && !(kind == 0x90 && e->fData2 == 0))
                continue; // a note-on stepped over does not sound
            const PlugWrap::cMidiEvent off{0, static_cast<uint8_t>(0x80 | (e->fStatus & 0x0F)), e->fData1, e->fData2, 0};
            if (fSounding.sounding(off) > 0 && emit(off))
                fSounding.follow(off);
        }
    };
    if (owesLength)
        passRange(length, length + 1);
    if (!looped || start + ahead < length)
        passRange(start, start + ahead);
    else
    {
        // Onto the bar line or over it: the endings on the length are stepped over with the wrap that sends them.
        passRange(start, length + 1);
        passRange(0, start + ahead - length);
    }
    return true;
}

void cMidiPlayerBlock::takeInjected() noexcept
{
    constexpr size_t kRecord = sizeof(PlugWrap::cMidiEvent);
    const int id = fInjectedId;
    fInjectionPending = false;
    // The window appends with the same atomic exchange: a record it adds between our copy and our emptying makes
    // the exchange fail, and we copy again, so no record is emptied unseen nor taken twice. A few tries, then the
    // next batch. A second text before the next batch joins the first.
    // What earlier batches sent makes room at the front (moved, never reallocated).
    if (fPendingSent > 0)
    {
        fPending.erase(fPending.begin(), fPending.begin() + static_cast<std::ptrdiff_t>(fPendingSent));
        fPendingSent = 0;
    }
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt)
    {
        const int size = fSyncedStore->getStringSize(id);
        if (size <= 0)
            return;
        const size_t held = fPending.size();
        const size_t room = static_cast<size_t>(kInjectedHoldReserve) - std::min(held, size_t{kInjectedHoldReserve});
        if (static_cast<size_t>(size) > room * kRecord)
        {
            if (held > 0)
            {
                // Taken whole once the events held have left.
                fInjectionPending = true;
                return;
            }
            // Longer than the block can hold (only a writer past the cap makes it): the hold's worth is kept and
            // the rest is cut.
            fPending.resize(room);
            const int copied = fSyncedStore->copyString(id, reinterpret_cast<char*>(fPending.data()),
                                                        static_cast<int>(room * kRecord));
            fPending.resize(static_cast<size_t>(std::max(copied, 0)) / kRecord);
            fSyncedStore->setString(id, nullptr, 0);
            return;
        }
        // Room for a partial record at the end too: the exchange needs the whole text; the part is dropped.
        fPending.resize(held + (static_cast<size_t>(size) + kRecord - 1) / kRecord);
        char* tail = reinterpret_cast<char*>(fPending.data() + held);
        const int copied = fSyncedStore->copyString(id, tail, size);
        const Model::eCompareAndSet taken = fSyncedStore->compareAndSetString(id, tail, copied, nullptr, 0);
        if (taken == Model::eCompareAndSet::kSet)
        {
            fPending.resize(held + static_cast<size_t>(std::max(copied, 0)) / kRecord);
            return;
        }
        fPending.resize(held);
        if (taken == Model::eCompareAndSet::kBusy)
            break;
    }
    fInjectionPending = true;
}

void cMidiPlayerBlock::GetTransport(cSequencerTransport* out)
{
    out->fPlay = fPlay;
    out->fSynced = fSynced;
    out->fUseHostTempo = fUseHostTempo;
    out->fLooped = fLooped;
    out->fPositionValid = true;
    out->fPosition = truncatedInt32(static_cast<double>(fPositionParam));
}

void cMidiPlayerBlock::GetSlot(int32_t slot, cSequencerSlot* out)
{
    out->fTempo = fTempoBPM;
    out->fLength = truncatedInt32(static_cast<double>(fLengthPPQ));
    out->fEventCount = 0;
    out->fEvents = nullptr;
    if (slot < 0 || slot >= fNumSlots)
        return;
    const auto index = static_cast<size_t>(slot);
    std::vector<cSequencerEvent>& events = fSlotEvents[index];
    if (!fSlotLoaded[index])
    {
        // Whole records only, and no more than the reserve: the copy must not allocate on the audio thread.
        const int size = fSyncedStore->getStringSize(fEventsIds[index]);
        const size_t records = std::min(static_cast<size_t>(std::max(size, 0)) / sizeof(cSequencerEvent),
                                        static_cast<size_t>(kSlotEventReserve));
        events.resize(records);
        const int copied = records == 0 ? 0
                                        : fSyncedStore->copyString(fEventsIds[index],
                                                                   reinterpret_cast<char*>(events.data()),
                                                                   static_cast<int>(records * sizeof(cSequencerEvent)));
        events.resize(static_cast<size_t>(std::max(copied, 0)) / sizeof(cSequencerEvent));
        fSlotLoaded[index] = 1;
    }
    out->fEventCount = static_cast<int32_t>(events.size());
    out->fEvents = events.empty() ? nullptr : events.data();
}

void cMidiPlayerBlock::SetTransport(const cSequencerTransport* in)
{
    const std::vector<int32_t>& ids = getSyncedIds();
    fSyncedStore->setFloat(ids[kPlay], in->fPlay ? 1.0f : 0.0f);
    fSyncedStore->setFloat(ids[kSynced], in->fSynced ? 1.0f : 0.0f);
    fSyncedStore->setFloat(ids[kUseHostTempo], in->fUseHostTempo ? 1.0f : 0.0f);
    fSyncedStore->setFloat(ids[kLooped], in->fLooped ? 1.0f : 0.0f);
    fSyncedStore->setFloat(ids[kPosition], static_cast<float>(in->fPosition));
    deliverSyncedParams();
    fTransportInSync = true;
    if (fFreeRunningModeId >= 0)
        fSyncedStore->setFloat(fFreeRunningModeId, fSequencer.fHostPlaying ? 0.0f : 1.0f);
}

void cMidiPlayerBlock::objectChanged(int id, int userId)
{
    for (size_t slot = 0; slot < fEventsIds.size(); ++slot)
    {
        if (fEventsIds[slot] == id)
        {
            fSlotLoaded[slot] = 0;
            fSlotsLoaded = false;
            return;
        }
    }
    if (id == fInjectedId)
    {
        takeInjected();
        return;
    }
    if (id == fHostTempoId || id == fHostIsPlayingId)
    {
        fHostValuesCurrent = false;
        return;
    }
    if (id == fHostResyncPositionId)
    {
        fHostJumped = true;
        fHostValuesCurrent = false;
        return;
    }
    abcModelSyncedParameters::objectChanged(id, userId);
}

void cMidiPlayerBlock::accessSyncedParam(int32_t index, const char** name, void* valueOut, const void* valueIn,
                                         int32_t* type, float* defaultValue)
{
    if (index < 0 || index >= kSyncedCount)
        return;
    bool* const flags[kSyncedCount] = {&fPlay,   &fSynced, &fUseHostTempo, &fLooped, nullptr,
                                       nullptr,  nullptr,  nullptr,        &fHandlesMidiIn};
    float* const floats[kSyncedCount] = {nullptr,      nullptr,    nullptr,     nullptr, &fPositionParam,
                                         &fCurrentSlot, &fTempoBPM, &fLengthPPQ, nullptr};
    const cSyncedMember& member = kMembers[index];
    if (name)
        *name = member.name;
    if (type)
        *type = member.type;
    if (defaultValue)
        *defaultValue = member.defaultValue;
    if (member.type == 1)
    {
        if (valueOut)
            std::memcpy(valueOut, flags[index], 1);
        if (valueIn)
            std::memcpy(flags[index], valueIn, 1);
    }
    else
    {
        if (valueOut)
            std::memcpy(valueOut, floats[index], sizeof(float));
        if (valueIn)
            std::memcpy(floats[index], valueIn, sizeof(float));
    }
}

void cMidiPlayerBlock::onSyncedParamChanged(int32_t index, int32_t, int32_t)
{
    if (index >= kCurrentSlot && index <= kHandlesMidiIn)
        fSlotsLoaded = false;
    else if (index >= kSynced && index <= kPosition)
        fTransportInSync = false;
    else if (index == kPlay)
    {
        emitPlayChange();
        fTransportInSync = false;
    }
}

void cMidiPlayerBlock::emitPlayChange() noexcept
{
    const bool stopped = !fPlay;
    fSounding.clear(); // every channel's all-notes-off below ends them
    auto cc = [this](int32_t channel, uint8_t controller, uint8_t value) {
        emit(PlugWrap::cMidiEvent{-1, static_cast<uint8_t>(0xB0 | channel), controller, value, 0});
    };
    for (int32_t channel = 0; channel < 16; ++channel)
    {
        if (stopped)
            cc(channel, 120, 0);
        cc(channel, 123, 0);
        cc(channel, 121, 0);
        if (!stopped)
            continue;
        std::array<uint8_t, kChannelStateSize>& state = fChannelState[static_cast<size_t>(channel)];
        for (int32_t controller = 0; controller < 128; ++controller)
        {
            if (state[static_cast<size_t>(controller)] != 0xFF)
            {
                cc(channel, static_cast<uint8_t>(controller), state[static_cast<size_t>(controller)]);
                state[static_cast<size_t>(controller)] = 0xFF;
            }
        }
        if (state[128] != 0xFF)
        {
            emit(PlugWrap::cMidiEvent{-1, static_cast<uint8_t>(0xE0 | channel), state[128], state[129], 0});
            state[128] = 0xFF;
        }
        if (state[130] != 0xFF)
        {
            emit(PlugWrap::cMidiEvent{-1, static_cast<uint8_t>(0xD0 | channel), state[130], 0, 0});
            state[130] = 0xFF;
        }
    }
}

int32_t cMidiPlayerBlock::currentSlotIndex() const noexcept
{
    // Not a number names no slot; the sequencer plays a slot outside its records as empty.
    return std::isnan(fCurrentSlot) ? -1 : truncatedInt32(static_cast<double>(fCurrentSlot) - 1.0);
}

float cMidiPlayerBlock::readFloat(int id) const noexcept
{
    return id >= 0 ? fSyncedStore->getFloat(id) : 0.0f;
}

void cMidiPlayerBlock::readHostTransport() noexcept
{
    fSequencer.UpdateHostTransport(readFloat(fHostIsPlayingId) != 0.0f, truncatedInt32(static_cast<double>(readFloat(fHostPositionId))),
                                   truncatedInt32(static_cast<double>(readFloat(fHostFirstBeatOffsetId))), readFloat(fHostTempoId));
    fHostValuesCurrent = true;
}

void cMidiPlayerBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    ++fBatchCounter;
    if (fBatchCounter >= 70 * 1000000)
        fBatchCounter = 0; // stays a multiple of 70 apart, never overflows
    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        const int32_t channel = event.fStatus & 0x0F;
        std::array<uint8_t, kChannelStateSize>& state = fChannelState[static_cast<size_t>(channel)];
        switch (event.fStatus & 0xF0)
        {
        case 0xB0:
            state[event.fData1 & 0x7F] = event.fData2;
            break;
        case 0xE0:
            state[128] = event.fData1;
            state[129] = event.fData2;
            break;
        case 0xD0:
            state[130] = event.fData1;
            break;
        default:
            break;
        }
        emit(event);
    }

    // Where the pattern stands after the last batch, before anything from outside moves it.
    const int32_t positionBefore = fSequencer.fPosition;
    deliverSyncedParams();
    if (!fTransportInSync)
    {
        fSequencer.ReadTransport();
        fTransportInSync = true;
    }
    // A jump of the host's position, a new pattern or a position a script or the store moved skips the note-offs
    // of what sounds (or strikes its notes again): those notes end here.
    bool discontinuous = fHostJumped || fSequencer.fPosition != positionBefore;
    fHostJumped = false;
    if (!fSlotsLoaded)
    {
        fSequencer.ReloadSlots(currentSlotIndex());
        fSlotsLoaded = true;
        discontinuous = true;
    }
    const int32_t positionBeforeHost = fSequencer.fPosition;
    if (!fHostValuesCurrent || fBatchCounter % 70 == 0)
        readHostTransport();
    // A synced player follows the host's position by small steps forward (the ticks its own count lost): the
    // note-offs stepped over leave, and the rest plays on. Any other move ends what sounds.
    if (!discontinuous && fSequencer.fPosition != positionBeforeHost &&
        !passSkippedNoteOffs(positionBeforeHost, fSequencer.fPosition))
        discontinuous = true;
    if (fInjectionPending)
        takeInjected();
    // A batch's room takes the reserve's worth: the rest leaves with the next batches, in order, so a burst's
    // note-offs still follow their note-ons.
    const size_t sendEnd = std::min(fPending.size(), fPendingSent + static_cast<size_t>(kInjectedEventReserve));
    for (; fPendingSent < sendEnd; ++fPendingSent)
    {
        // Downstream samplers index by offset: keep it inside the batch.
        PlugWrap::cMidiEvent event = fPending[fPendingSent];
        event.fSampleOffset = std::clamp(event.fSampleOffset, 0, kBatchSize - 1);
        event.fReserved = 0;
        emit(event);
    }
    if (fPendingSent == fPending.size())
    {
        fPending.clear();
        fPendingSent = 0;
    }

    const double tempo = fUseHostTempo ? fSequencer.fHostTempo
                                       : (fSequencer.getSlots().empty() ? 0.0 : fSequencer.getSlots()[0].fTempo);
    const double perBatch = fSampleRate > 0.0f ? 1.0 / fSampleRate * tempo * 32.0 * 64.0 : 0.0;
    const double exact = perBatch + fSequencer.fFraction;
    int32_t ticks = 0;
    fSequencer.fFraction = 0.0;
    if (std::isfinite(exact))
    {
        // Absurd tempi are bounded, so one batch never walks more than kMaxTicksPerBatch ticks.
        const double bounded = std::clamp(exact, -static_cast<double>(kMaxTicksPerBatch),
                                          static_cast<double>(kMaxTicksPerBatch));
        const double whole = std::floor(bounded);
        ticks = static_cast<int32_t>(whole);
        if (bounded == exact)
            fSequencer.fFraction = exact - whole;
    }
    if (discontinuous)
        endSoundingNotes();
    fSequencer.InternalDriveSequencer(0, kBatchSize, fSequencer.fPosition, ticks);
}

pBlock createMidiPlayerBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiPlayerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiPlayerBlock>(args);
}

} // namespace Block
