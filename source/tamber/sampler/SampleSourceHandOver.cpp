/*
 * Keeps published samples alive while sampler blocks read them, and lets a block reach them
 * through a small token instead of an address. An entry passes from free to live to retired and
 * back to free: publish makes its generation odd, release of the last publication makes it even,
 * and collectLocked frees it once no pin is left. Publisher calls share fMutex, while acquire and
 * unpin use only the entry's atomics. A consumer copies the list bytes with read; takeOver then
 * pins the new entry, drops the old pin and raises the count object.
 */
#include "tamber/sampler/SampleSourceHandOver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "utilities/Exceptions.h"

namespace Block
{

namespace
{

constexpr char kListMagic[4] = {'S', 'S', 'L', '1'};

// Shifting byte by byte fixes the order on any host: 0x01020304 is written as 04 03 02 01.
void putWord(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

uint32_t getWord(const char* bytes) noexcept
{
    uint32_t value = 0;
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended into
    // the higher bytes where char is signed.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

// A sample with six channels is listed with its first two.
int32_t listChannels(const Vantor::cAudioSample& sample) noexcept
{
    return std::min<int32_t>(sample.fNumChannels, cSampleSourceList::kMaxChannels);
}

} // namespace

bool cSampleSourceList::sameBytes(const cSampleSourceList& other) const noexcept
{
    // The sizes are compared first, so memcmp covers only bytes that both lists have. Pins and
    // resolved channels play no part in equality.
    return fSize == other.fSize && std::memcmp(fBytes, other.fBytes, static_cast<size_t>(fSize)) == 0;
}

cSampleSourceHandOver::cSampleSourceHandOver() : fEntries(new cEntry[kCapacity])
{
    // Neither vector can hold more than kCapacity indices, so later pushes to them never
    // reallocate. Filling from the top down makes publish hand out entry 0 first.
    fFree.reserve(kCapacity);
    fRetired.reserve(kCapacity);
    for (int32_t i = kCapacity - 1; i >= 0; --i)
        fFree.push_back(i);
}

cSampleSourceHandOver::~cSampleSourceHandOver() = default;

cSampleSourceHandOver& cSampleSourceHandOver::instance()
{
    static cSampleSourceHandOver registry;
    return registry;
}

cSampleSourceToken cSampleSourceHandOver::publish(const std::shared_ptr<const Vantor::cAudioSample>& sample,
                                                  const Model::iStore* store, int listId)
{
    if (!sample || store == nullptr)
        TRACED_THROW(std::invalid_argument("cSampleSourceHandOver::publish: no sample or no store"));
    // acquire reads a begin and an end pointer for each listed channel without checking the
    // vector's size, so a stereo sample must bring at least 4 ranges here.
    if (sample->fNumChannels < 1 || sample->fNumFrames < 1 ||
        static_cast<int32_t>(sample->fChannelRanges.size()) < 2 * listChannels(*sample))
        TRACED_THROW(std::invalid_argument("cSampleSourceHandOver::publish: empty sample"));
    // Declared outside the locked block so that samples freed by collectLocked are destroyed after
    // the mutex is released.
    std::vector<std::shared_ptr<const Vantor::cAudioSample>> freed;
    cSampleSourceToken token;
    {
        OrboThreads::MutexLock lock(fMutex);
        for (int32_t i = 0; i < kCapacity; ++i)
        {
            cEntry& e = fEntries[i];
            // A retired entry has no publications and never matches, so publishing its sample
            // again takes another entry and yields a new token.
            if (e.fPublications > 0 && e.fOwner == sample && e.fStore.load(std::memory_order_relaxed) == store &&
                e.fListId.load(std::memory_order_relaxed) == listId)
            {
                ++e.fPublications;
                return {static_cast<uint32_t>(i), e.fGeneration.load(std::memory_order_relaxed)};
            }
        }
        // Retired entries are looked through only when no free one is left; if all of them are
        // still pinned, publish throws.
        if (fFree.empty())
            collectLocked(freed);
        if (fFree.empty())
            TRACED_THROW(std::runtime_error("cSampleSourceHandOver::publish: registry full"));
        const int32_t index = fFree.back();
        fFree.pop_back();
        cEntry& e = fEntries[index];
        e.fOwner = sample;
        e.fPublications = 1;
        e.fRetired = false;
        e.fStore.store(store, std::memory_order_relaxed);
        e.fListId.store(listId, std::memory_order_relaxed);
        e.fSample.store(sample.get(), std::memory_order_relaxed);
        // Free entries carry an even generation; the next odd one makes this one live.
        const uint32_t generation = e.fGeneration.load(std::memory_order_relaxed) + 1;
        // This store comes last: a consumer that loads this generation also sees the sample, store
        // and list id written above. An entry last released at generation 4 goes live as 5, so
        // tokens carrying 3 no longer match.
        e.fGeneration.store(generation, std::memory_order_seq_cst);
        token = {static_cast<uint32_t>(index), generation};
    }
    return token;
}

void cSampleSourceHandOver::release(cSampleSourceToken token)
{
    if (token.fIndex >= static_cast<uint32_t>(kCapacity))
        return;
    std::vector<std::shared_ptr<const Vantor::cAudioSample>> freed;
    {
        OrboThreads::MutexLock lock(fMutex);
        cEntry& e = fEntries[token.fIndex];
        // A token that was already fully released, or whose entry has been reused, is ignored.
        if (e.fPublications < 1 || e.fGeneration.load(std::memory_order_relaxed) != token.fGeneration)
            return;
        // A sample published twice to one list object needs two releases before its token stops
        // matching.
        if (--e.fPublications > 0)
            return;
        // No new pin can succeed after this store; a pin taken before it is seen by collect.
        e.fGeneration.store(token.fGeneration + 1, std::memory_order_seq_cst);
        e.fRetired = true;
        fRetired.push_back(static_cast<int32_t>(token.fIndex));
        // An entry nobody pins is freed right here. A pinned one stays in fRetired until a later
        // release or collect, or a publish that finds no free entry, tries again.
        collectLocked(freed);
    }
}

// The caller holds fMutex and destroys out after letting it go.
int32_t cSampleSourceHandOver::collectLocked(std::vector<std::shared_ptr<const Vantor::cAudioSample>>& out)
{
    int32_t count = 0;
    for (size_t i = 0; i < fRetired.size();)
    {
        cEntry& e = fEntries[fRetired[i]];
        // release stores the generation before this load, and acquire adds its pin before loading
        // the generation. As all four are sequentially consistent, either the pin shows here or
        // the consumer sees the changed generation and backs out.
        if (e.fPins.load(std::memory_order_seq_cst) != 0)
        {
            ++i;
            continue;
        }
        e.fSample.store(nullptr, std::memory_order_relaxed);
        e.fStore.store(nullptr, std::memory_order_relaxed);
        e.fListId.store(-1, std::memory_order_relaxed);
        out.push_back(std::move(e.fOwner));
        e.fOwner.reset();
        e.fRetired = false;
        fFree.push_back(fRetired[i]);
        // The last index fills the gap and i stays put so that it is examined next: freeing the
        // first of 5, 9, 7 leaves 7, 9 with 7 still to check.
        fRetired[i] = fRetired.back();
        fRetired.pop_back();
        ++count;
    }
    return count;
}

int32_t cSampleSourceHandOver::collect()
{
    // Locals are destroyed in reverse order, so the lock goes before the freed samples do.
    std::vector<std::shared_ptr<const Vantor::cAudioSample>> freed;
    OrboThreads::MutexLock lock(fMutex);
    return collectLocked(freed);
}

int32_t cSampleSourceHandOver::getHeldCount() const
{
    OrboThreads::MutexLock lock(fMutex);
    // Counts entries, so one sample published to two list objects counts twice.
    return kCapacity - static_cast<int32_t>(fFree.size());
}

bool cSampleSourceHandOver::holds(const Vantor::cAudioSample* sample) const
{
    // Free entries have a null owner, so a null argument would otherwise match one of them.
    if (sample == nullptr)
        return false;
    OrboThreads::MutexLock lock(fMutex);
    // An entry keeps its owner from publication until collection, which waits for the last pin.
    for (int32_t i = 0; i < kCapacity; ++i)
        if (fEntries[i].fOwner.get() == sample)
            return true;
    return false;
}

std::string cSampleSourceHandOver::makeList(cSampleSourceToken token) const
{
    OrboThreads::MutexLock lock(fMutex);
    if (token.fIndex >= static_cast<uint32_t>(kCapacity))
        return {};
    const cEntry& e = fEntries[token.fIndex];
    // A stale token gives the empty string, which consumers read as the empty list. A live
    // publication guarantees that fOwner is set for the call below.
    if (e.fPublications < 1 || e.fGeneration.load(std::memory_order_relaxed) != token.fGeneration)
        return {};
    return encodeList(token, listChannels(*e.fOwner));
}

std::string cSampleSourceHandOver::encodeList(cSampleSourceToken token, int32_t channels)
{
    // The length is passed because kListMagic has no terminating zero. Index 3, generation 5 and 2
    // channels give the magic followed by the words 3, 5 and 2, 16 bytes in all.
    std::string out(kListMagic, sizeof(kListMagic));
    putWord(out, token.fIndex);
    putWord(out, token.fGeneration);
    putWord(out, static_cast<uint32_t>(channels));
    return out;
}

bool cSampleSourceHandOver::decodeList(const char* bytes, int32_t size, cSampleSourceListBytes& out) noexcept
{
    if (bytes == nullptr || size != cSampleSourceList::kBytes || std::memcmp(bytes, kListMagic, sizeof(kListMagic)) != 0)
        return false;
    const uint32_t index = getWord(bytes + 4);
    const uint32_t generation = getWord(bytes + 8);
    const uint32_t channels = getWord(bytes + 12);
    // The index test keeps acquire inside fEntries, and the parity test refuses the generations of
    // free and retired entries. On failure out is left unchanged.
    if (index >= static_cast<uint32_t>(kCapacity) || (generation & 1u) == 0 || channels < 1 ||
        channels > static_cast<uint32_t>(cSampleSourceList::kMaxChannels))
        return false;
    out.fToken = {index, generation};
    out.fChannels = static_cast<int32_t>(channels);
    return true;
}

void cSampleSourceHandOver::acquire(cSampleSourceList& list, const Model::iStore* store, int listId) noexcept
{
    // Cleared first so that every early return leaves a list without a sample. A pin the list
    // still held would be forgotten here and block its entry from being freed, so the caller must
    // keep that pin elsewhere.
    list.fPinned = -1;
    list.fChannels = 0;
    list.fFrames = 0;
    std::fill(std::begin(list.fEntries), std::end(list.fEntries), nullptr);
    cSampleSourceListBytes decoded;
    if (!decodeList(list.fBytes, list.fSize, decoded))
        return;
    cEntry& e = fEntries[decoded.fToken.fIndex];
    e.fPins.fetch_add(1, std::memory_order_seq_cst);
    // Pinned first, checked second: a release either comes before this load
    // (the token no longer matches) or sees the pin and keeps the sample.
    if (e.fGeneration.load(std::memory_order_seq_cst) != decoded.fToken.fGeneration ||
        e.fStore.load(std::memory_order_relaxed) != store || e.fListId.load(std::memory_order_relaxed) != listId)
    {
        e.fPins.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    const Vantor::cAudioSample* sample = e.fSample.load(std::memory_order_relaxed);
    // The bytes may name more channels than the sample has: a list asking for 2 of a mono sample
    // resolves to no sample, while 1 of a stereo sample is accepted.
    if (sample == nullptr || listChannels(*sample) < decoded.fChannels)
    {
        e.fPins.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    list.fPinned = static_cast<int32_t>(decoded.fToken.fIndex);
    list.fChannels = decoded.fChannels;
    for (int32_t c = 0; c < decoded.fChannels; ++c)
    {
        list.fEntries[2 * c] = sample->fChannelRanges[static_cast<size_t>(2 * c)];
        list.fEntries[2 * c + 1] = sample->fChannelRanges[static_cast<size_t>(2 * c + 1)];
    }
    list.fFrames = static_cast<int32_t>(list.fEntries[1] - list.fEntries[0]);
}

void cSampleSourceHandOver::unpin(cSampleSourceList& list) noexcept
{
    // fPinned becomes −1 below, so a second call drops no further pin. The sample is not freed
    // here, even when this was the last pin; that is left to the publisher side.
    if (list.fPinned >= 0 && list.fPinned < kCapacity)
        fEntries[list.fPinned].fPins.fetch_sub(1, std::memory_order_seq_cst);
    list.fPinned = -1;
    list.fChannels = 0;
    list.fFrames = 0;
    std::fill(std::begin(list.fEntries), std::end(list.fEntries), nullptr);
}

cSampleSourceConsumer::~cSampleSourceConsumer()
{
    // fRegistry is null when init never ran. Otherwise the registry must outlive this consumer,
    // which keeps only its address.
    if (fRegistry != nullptr)
        fRegistry->unpin(fHeld);
}

void cSampleSourceConsumer::init(const Model::pStore& store, const std::string& prefix,
                                 cSampleSourceHandOver& registry)
{
    fStore = store;
    fRegistry = &registry;
    const std::string listName = prefix + "SampleSourcePtr";
    const std::string countName = listName + "Count";
    // Existing objects are reused with their values, so a list stored before init is still picked
    // up by the first refresh.
    fListId = store->find(listName.c_str());
    if (fListId < 0)
    {
        fListId = store->create(listName.c_str(), Model::kTypeString);
        store->setString(fListId, "", 0);
    }
    fCountId = store->find(countName.c_str());
    if (fCountId < 0)
    {
        fCountId = store->create(countName.c_str(), Model::kTypeFloat);
        store->setFloat(fCountId, 0.0f);
    }
}

bool cSampleSourceConsumer::read() noexcept
{
    if (!fStore || fListId < 0)
        return false;
    // One copy of one whole value; nothing of an earlier read survives it.
    fRead.fSize = fStore->copyString(fListId, fRead.fBytes, cSampleSourceList::kBytes + 1);
    // sameBytes and decodeList use fSize as a length, so a negative result is turned into the
    // empty list.
    if (fRead.fSize < 0)
        fRead.fSize = 0;
    return !fRead.sameBytes(fHeld);
}

bool cSampleSourceConsumer::takeOver() noexcept
{
    if (!fStore || fRegistry == nullptr || fRead.sameBytes(fHeld))
        return false;
    // The new pin is taken before the old one is dropped. If both lists name the same entry, for
    // example with another channel count, its pins never fall to 0 in between.
    fRegistry->acquire(fRead, fStore.get(), fListId);
    fRegistry->unpin(fHeld);
    fHeld = fRead;
    // The pin now belongs to fHeld; leaving its index in fRead as well would give one pin two
    // holders.
    fRead.fPinned = -1;
    // Raised after the old pin is gone, so the new count tells the publisher that the former list
    // is no longer read. It also rises when the new bytes resolve to no sample.
    fStore->setFloat(fCountId, fStore->getFloat(fCountId) + 1.0f);
    return true;
}

bool cSampleSourceConsumer::refresh() noexcept
{
    // The result can be dropped because takeOver makes the same comparison.
    read();
    return takeOver();
}

} // namespace Block
