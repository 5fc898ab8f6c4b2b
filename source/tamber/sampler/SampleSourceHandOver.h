#pragma once
// Hands decoded samples from the window to sampler blocks through the store
// without ever writing a memory address into it. A publisher registers a
// shared sample for one list object (its store and object id) and gets a
// token; the list object then holds the token's bytes, which any script may
// overwrite: a consumer resolves them here on the audio thread, without a
// lock or an allocation, and reads a token that is unknown, released, or was
// published to another list object as "no sample".
//
// List bytes (one sample-source list), all numbers little-endian uint32:
//   bytes 0..3   "SSL1"
//   bytes 4..7   registry index of the token
//   bytes 8..11  generation of the token (odd while the entry is live)
//   bytes 12..15 channel count, 1 or 2 (the first channels of the sample)
// The empty list (no sample) is the empty byte string. One sample published
// to one list object keeps one token while any publication of it is live, so
// equal lists have equal bytes; anything else (other sizes, another magic, a
// channel count out of range) reads as "no sample".
//
// Lifetime: only the publisher releases an entry, once the consumer has
// acknowledged that it switched away. A consumer pins the entry it resolved
// while it holds the list (an atomic count, no allocation); a released entry
// frees its sample, on the publisher's thread, once no pin is left, so even a
// forged token never lets a consumer read freed memory.
//
// Threads: publish, release and collect on any thread (one mutex); acquire
// and unpin on the audio thread, lock-free.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "tamber/audiosample/TamberAudioSample.h"
#include "utilities/OrboThreads.h"

namespace Block
{

/** Names one publication in the registry. */
struct cSampleSourceToken
{
    uint32_t fIndex = 0;
    uint32_t fGeneration = 0;

    bool operator==(const cSampleSourceToken& other) const noexcept = default;
};

/** A list as a consumer holds it: its bytes and the channel ranges they resolved to. */
struct cSampleSourceList
{
    /** Bytes of an encoded list; one more is read to tell an over-long value. */
    static constexpr int32_t kBytes = 16;
    /** Channels a list refers to at most. */
    static constexpr int32_t kMaxChannels = 2;

    /** The bytes as read (at most kBytes + 1 of them). */
    char fBytes[kBytes + 1] = {};
    int32_t fSize = 0;
    /** Registry entry pinned for this list, -1 when none. */
    int32_t fPinned = -1;
    /** Channels resolved (0 = no sample). */
    int32_t fChannels = 0;
    /** Frames of channel 0. */
    int32_t fFrames = 0;
    /** Entry 2c: first value of channel c; entry 2c + 1: one past its last. */
    const float* fEntries[2 * kMaxChannels] = {};

    /** True when the bytes equal other's (list equality). */
    bool sameBytes(const cSampleSourceList& other) const noexcept;
    /** True when the list refers to no sample. */
    bool isEmpty() const noexcept { return fChannels < 1; }
};

/** Decoded list bytes, before the registry checks the token. */
struct cSampleSourceListBytes
{
    cSampleSourceToken fToken;
    int32_t fChannels = 0;
};

/** The process-wide registry of published samples. */
class cSampleSourceHandOver
{
public:
    /** Entries the registry holds at most. */
    static constexpr int32_t kCapacity = 1024;

    /** A registry of its own (tests, fuzzing); blocks use instance(). */
    cSampleSourceHandOver();
    /** Frees every sample still held; no consumer may hold a list any more. */
    ~cSampleSourceHandOver();
    cSampleSourceHandOver(const cSampleSourceHandOver&) = delete;
    cSampleSourceHandOver& operator=(const cSampleSourceHandOver&) = delete;

    /** The registry of the process. */
    static cSampleSourceHandOver& instance();

    // Publisher side.

    /**
     * Registers sample for list object listId of store; the same sample
     * published again to the same object while live gets the same token (and
     * needs one more release). Throws for a null sample or store, a sample
     * without frames or channels, and a full registry.
     */
    cSampleSourceToken publish(const std::shared_ptr<const Vantor::cAudioSample>& sample,
                               const Model::iStore* store, int listId);
    /** Ends one publication of token; the sample is freed when no publication and no pin is left. */
    void release(cSampleSourceToken token);
    /** The list bytes of a token with its sample's channels (at most two). */
    std::string makeList(cSampleSourceToken token) const;
    /** Frees released samples that no consumer pins any more; returns how many. */
    int32_t collect();
    /** Samples the registry still holds (published, or released but pinned). */
    int32_t getHeldCount() const;
    /** True while the registry holds sample (published, or released but pinned): a consumer may read it. */
    bool holds(const Vantor::cAudioSample* sample) const;

    /** The bytes of a list naming token with channels. */
    static std::string encodeList(cSampleSourceToken token, int32_t channels);
    /** Decodes list bytes; false for anything encodeList cannot have made (the empty list included). */
    static bool decodeList(const char* bytes, int32_t size, cSampleSourceListBytes& out) noexcept;

    // Consumer side (audio thread, lock-free, no allocation).

    /**
     * Resolves list.fBytes for list object listId of store into list's
     * channels and pins its entry; an empty, malformed, unknown, released or
     * foreign list resolves to no sample. Unpins nothing: the caller unpins
     * the list it held before.
     */
    void acquire(cSampleSourceList& list, const Model::iStore* store, int listId) noexcept;
    /** Drops list's pin and clears its channels (its bytes stay). */
    void unpin(cSampleSourceList& list) noexcept;

private:
    struct cEntry
    {
        // Read by consumers: written before a generation becomes live.
        std::atomic<uint32_t> fGeneration{0};
        std::atomic<int32_t> fPins{0};
        std::atomic<const Model::iStore*> fStore{nullptr};
        std::atomic<int32_t> fListId{-1};
        std::atomic<const Vantor::cAudioSample*> fSample{nullptr};
        // Publisher side, under fMutex.
        std::shared_ptr<const Vantor::cAudioSample> fOwner;
        int32_t fPublications = 0;
        bool fRetired = false;
    };

    /** Frees retired entries without pins into out (destroyed by the caller outside the lock). */
    int32_t collectLocked(std::vector<std::shared_ptr<const Vantor::cAudioSample>>& out);

    std::unique_ptr<cEntry[]> fEntries;
    mutable OrboThreads::Mutex fMutex;
    std::vector<int32_t> fFree;
    std::vector<int32_t> fRetired;
};

/**
 * One consumer's side of a list object and its count object: finds or
 * creates both (prefix + "SampleSourcePtr", the empty list; prefix +
 * "SampleSourcePtrCount", 0), reads the list from one whole value into its
 * own storage, and on a take-over pins the new list, unpins the old one and
 * adds 1 to the count. Audio-thread operations allocate nothing.
 */
class cSampleSourceConsumer
{
public:
    cSampleSourceConsumer() = default;
    /** Unpins the held list (releases nothing of the sample). */
    ~cSampleSourceConsumer();
    cSampleSourceConsumer(const cSampleSourceConsumer&) = delete;
    cSampleSourceConsumer& operator=(const cSampleSourceConsumer&) = delete;

    /** Finds or creates the two objects named by prefix. */
    void init(const Model::pStore& store, const std::string& prefix,
              cSampleSourceHandOver& registry = cSampleSourceHandOver::instance());

    /** Reads the list object into the read storage; true when it differs from the held list. */
    bool read() noexcept;
    /** Takes the read list over when it differs from the held one (pin, unpin, count + 1); true when it did. */
    bool takeOver() noexcept;
    /** read, then takeOver. */
    bool refresh() noexcept;

    /** The list taken over last. */
    const cSampleSourceList& getHeld() const noexcept { return fHeld; }
    int getListId() const noexcept { return fListId; }
    int getCountId() const noexcept { return fCountId; }

private:
    Model::pStore fStore;
    cSampleSourceHandOver* fRegistry = nullptr;
    int fListId = -1;
    int fCountId = -1;
    cSampleSourceList fHeld;
    cSampleSourceList fRead;
};

} // namespace Block
