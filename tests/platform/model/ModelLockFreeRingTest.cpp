/*
 * Tests a bounded ring that several threads push into and pop from without waiting for each other.
 * A push reserves slots, copies its elements in and then commits them; a pop takes committed
 * elements in reservation order, and both return how many they moved, which may be fewer than
 * asked. The single-threaded tests pin down capacity, wrapping and partial transfers. The
 * concurrent ones check that nothing is lost, doubled or split, and use a record whose copy can be
 * halted to hold one thread in the middle of a push or pop while another goes on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ModelLockFreeRingTestAccess.h"
#include "platform/model/ModelLockFreeRing.h"

TEST(LockFreeRingTest, BoundedPushAndOrderedPop)
{
    Model::cLockFreeRing ring(4);
    const uint64_t words[] = {10, 11, 12, 13, 14, 15};
    // Six are offered and four fit: 10 to 13 go in, and the caller has to offer the rest again.
    EXPECT_EQ(4, ring.push(6, words));
    EXPECT_EQ(0, ring.push(1, words)) << "full";
    uint64_t out[3] = {};
    EXPECT_EQ(3, ring.pop(3, out));
    EXPECT_EQ((std::vector<uint64_t>{10, 11, 12}), std::vector<uint64_t>(out, out + 3));
    EXPECT_EQ(1, ring.count());
    // Only 13 is left, so 14 and 15 fit. They are the fifth and sixth elements pushed, and land in
    // the first two slots again.
    EXPECT_EQ(2, ring.push(2, words + 4)) << "slots wrap around";
    // This discards 13 and 14, which is why the next pop yields 15 alone although five are asked
    // for.
    EXPECT_EQ(2, ring.pop(2, nullptr)) << "popping without a destination drops";
    EXPECT_EQ(1, ring.pop(5, out));
    EXPECT_EQ(15u, out[0]);
    EXPECT_EQ(0, ring.pop(1, out));
    EXPECT_EQ(0, ring.count());
}

TEST(LockFreeRingTest, CapacityMustBeAPowerOfTwo)
{
    for (int capacity : {0, 3, 6, -4})
        EXPECT_THROW(Model::cLockFreeRing ring(capacity), std::invalid_argument) << capacity;
    EXPECT_EQ(1, Model::cLockFreeRing::powerOfTwoAbove(0));
    // The result is strictly greater than the argument: a power of two is doubled, so 2 gives 4
    // and 8192 gives 16384.
    EXPECT_EQ(4, Model::cLockFreeRing::powerOfTwoAbove(2));
    EXPECT_EQ(4, Model::cLockFreeRing::powerOfTwoAbove(3));
    EXPECT_EQ(16384, Model::cLockFreeRing::powerOfTwoAbove(8192));
}

TEST(LockFreeRingTest, ConcurrentProducersAndConsumersPassEveryWordOnce)
{
    Model::cLockFreeRing ring(64);
    constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 5000;
    std::vector<std::atomic<int>> received(kProducers * kPerProducer);
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer;)
            {
                // Each word is its own index into received, 0 to 14999 over the three producers. A
                // push may take only the first of the two, so i advances by what was accepted and
                // the other word is offered again.
                const uint64_t words[2] = {static_cast<uint64_t>(p * kPerProducer + i),
                                           static_cast<uint64_t>(p * kPerProducer + i + 1)};
                const int n = ring.push(i + 1 < kPerProducer ? 2 : 1, words);
                if (n == 0)
                    std::this_thread::yield();
                i += n;
            }
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            uint64_t words[5];
            // The shared total ends the loop, not an empty pop, since an empty ring may only mean
            // that the producers are behind.
            while (total.load() < kProducers * kPerProducer)
            {
                const int n = ring.pop(5, words);
                for (int i = 0; i < n; ++i)
                    received[static_cast<size_t>(words[i])].fetch_add(1);
                total.fetch_add(n);
            }
        });
    for (auto& thread : threads)
        thread.join();
    int wrong = 0;
    // Counts lost words (0 times) as well as doubled ones (2 or more).
    for (auto& count : received)
        wrong += count.load() != 1;
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, ring.count());
}

namespace
{
/** An element wider than a word, as the sample manager's load jobs are. */
struct cRecord
{
    int32_t producer = -1;
    int64_t serial = -1;
    const void* tag = nullptr;
};
} // namespace

TEST(LockFreeRingTest, RecordsMoveWholeWithinTheRoomThereIs)
{
    Model::cLockFreeRingOf<cRecord> ring(8);
    std::vector<cRecord> records;
    // Serials run from 100 to 112. The first push is offered 100 to 111 and takes 100 to 107.
    for (int i = 0; i < 13; ++i)
        records.push_back({1, 100 + i, &ring});
    EXPECT_EQ(8, ring.push(12, records.data())) << "what fits of a push larger than the room";
    EXPECT_EQ(0, ring.push(1, records.data())) << "a full ring";
    cRecord out[12];
    EXPECT_EQ(5, ring.pop(5, out));
    EXPECT_EQ(3, ring.count());
    // Starts at serial 108, the first one not accepted. With 105 to 107 still inside, the ring
    // then holds 105 to 112 in order, which is what the loop below expects.
    EXPECT_EQ(5, ring.push(5, records.data() + 8)) << "room again";
    EXPECT_EQ(8, ring.pop(12, out)) << "only what is ready";
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(105 + i, out[i].serial);
        EXPECT_EQ(&ring, out[i].tag);
    }
    EXPECT_EQ(0, ring.pop(1, out)) << "an empty ring";
}

TEST(LockFreeRingTest, CountersKeepWorkingAcrossTheirWrap)
{
    Model::cLockFreeRingOf<cRecord> ring(16);
    // Ten elements short of the wrap: with 7 pushed per round, the counters pass it in the second
    // round.
    Model::cLockFreeRingTestAccess::presetCounters(ring, 0xFFFFFFFFu - 9); // 2^32 - 10
    int64_t pushed = 0, popped = 0;
    cRecord batch[9];
    // Many rounds of uneven pushes and pops carry every counter past 2^32.
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 7; ++i)
            batch[i] = {0, pushed + i, nullptr};
        const int n = ring.push(7, batch);
        EXPECT_EQ(std::min<int64_t>(7, 16 - (pushed - popped)), n) << round;
        pushed += n;
        // Two rounds push up to 14 and take 12, so the ring slowly fills. By round 7 it holds 10
        // and has room for 6 of the 7, which brings in short pushes as well.
        const int taken = ring.pop(round % 2 == 0 ? 3 : 9, batch);
        for (int i = 0; i < taken; ++i)
            ASSERT_EQ(popped + i, batch[i].serial) << round;
        popped += taken;
        EXPECT_EQ(pushed - popped, ring.count()) << round;
    }
    EXPECT_GT(pushed, 10) << "the wrap was crossed";
}

TEST(LockFreeRingTest, ConcurrentProducersEachBatchArrivesWholeAndInClaimOrder)
{
    constexpr int kBatch = 700;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        // Larger than both batches together (1400), so no push can be cut short for lack of room.
        Model::cLockFreeRingOf<cRecord> ring(2048);
        std::atomic<int> ready{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < 2; ++p)
            producers.emplace_back([&, p] {
                std::vector<cRecord> batch;
                for (int i = 0; i < kBatch; ++i)
                    batch.push_back({p, i, nullptr});
                // Both producers wait here until the other has built its batch, so that their
                // pushes overlap as far as possible.
                ready.fetch_add(1);
                while (ready.load() < 2)
                    std::this_thread::yield();
                EXPECT_EQ(kBatch, ring.push(kBatch, batch.data()));
            });
        for (std::thread& producer : producers)
            producer.join();
        std::vector<cRecord> out(2 * kBatch);
        ASSERT_EQ(2 * kBatch, ring.pop(2 * kBatch, out.data()));
        // One batch after the other, each whole and in its own order.
        const int first = out[0].producer;
        for (int i = 0; i < 2 * kBatch; ++i)
        {
            ASSERT_EQ(i < kBatch ? first : 1 - first, out[static_cast<size_t>(i)].producer) << attempt << ":" << i;
            ASSERT_EQ(i % kBatch, out[static_cast<size_t>(i)].serial) << attempt << ":" << i;
        }
    }
}

namespace
{
/** Holds the thread copying a gated record inside the copy until released, once armed. */
struct cCopyGate
{
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};

    // While unarmed, copies go straight through, so a test can choose which copy is to stop. The
    // entered flag is raised before the wait, so waitUntilEntered returns only when the copying
    // thread is inside the assignment.
    void pass() noexcept
    {
        if (!armed.load())
            return;
        entered.store(true);
        while (!released.load())
            std::this_thread::yield();
    }
    void waitUntilEntered() const noexcept
    {
        while (!entered.load())
            std::this_thread::yield();
    }
};

/** A record whose copy stops at its gate: the thread copying it is stuck between reserving and committing. */
struct cGatedRecord
{
    int64_t serial = -1;
    cCopyGate* gate = nullptr;

    cGatedRecord() = default;
    cGatedRecord(int64_t serial, cCopyGate* gate) : serial(serial), gate(gate) {}
    // Only assignment passes the gate. Constructing a record never blocks, so arrays of gated
    // records can be set up freely.
    cGatedRecord(const cGatedRecord& other) = default;
    cGatedRecord& operator=(const cGatedRecord& other) noexcept
    {
        // The gate is taken from the source, so a gated record stops both on its way into a slot
        // and on its way out. The target is still unchanged while the thread is held.
        if (other.gate != nullptr)
            other.gate->pass();
        serial = other.serial;
        gate = other.gate;
        return *this;
    }
};

/** Runs call on a thread of its own (standing for the audio thread); finished() tells whether it returned. */
class cBoundedCall
{
public:
    template <typename Call>
    explicit cBoundedCall(Call call) : thread([this, call] {
          call();
          done.store(true);
      })
    {
    }
    // Joins without a time limit, so whatever the call might be waiting for must be released
    // before this object goes out of scope.
    ~cBoundedCall() { thread.join(); }
    /** True once the call has returned; gives up after a bound far above any scheduling delay. */
    bool finished() const
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done.load();
    }

private:
    // Must stay declared before the thread, which starts during initialisation and may store to
    // this flag at once.
    std::atomic<bool> done{false};
    std::thread thread;
};
} // namespace

// The audio thread pushes into rings other threads push into too (observer notifications, load jobs):
// a producer preempted between reserving and committing must not hold it up.
TEST(LockFreeRingTest, ConcurrentPushDoesNotWaitForAnUnfinishedEarlierPush)
{
    // Room for the halted record and the two later ones together, so a full ring cannot be what
    // stops the late push.
    Model::cLockFreeRingOf<cGatedRecord> ring(4);
    cCopyGate gate;
    gate.armed.store(true);
    std::thread early([&] {
        const cGatedRecord record(1, &gate);
        EXPECT_EQ(1, ring.push(1, &record));
    });
    gate.waitUntilEntered();
    {
        cBoundedCall late([&] {
            const cGatedRecord records[2] = {{2, nullptr}, {3, nullptr}};
            EXPECT_EQ(2, ring.push(2, records));
        });
        EXPECT_TRUE(late.finished()) << "a push waited for an earlier push to finish";
        cGatedRecord out[4];
        // The two later records are complete, but the first reserved slot is not, and handing them
        // out would break the reservation order.
        EXPECT_EQ(0, ring.pop(4, out)) << "nothing is seen past the unfinished push";
        EXPECT_EQ(0, ring.count());
        // Released before late is destroyed: if its push were waiting for the early one, the join
        // would otherwise hang instead of letting the test fail.
        gate.released.store(true);
    }
    early.join();
    gate.armed.store(false);
    cGatedRecord out[4];
    ASSERT_EQ(3, ring.pop(4, out)) << "all of them once the early push finishes";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(i + 1, out[i].serial) << "in reservation order";
    EXPECT_EQ(0, ring.count());
}

TEST(LockFreeRingTest, ConcurrentPopDoesNotWaitForAnUnfinishedEarlierPop)
{
    Model::cLockFreeRingOf<cGatedRecord> ring(2);
    cCopyGate gate;
    const cGatedRecord records[2] = {{1, &gate}, {2, nullptr}};
    ASSERT_EQ(2, ring.push(2, records));
    // Armed only after the push, so the copy that stops is the one the early pop makes out of the
    // slot.
    gate.armed.store(true);
    cGatedRecord first;
    std::thread early([&] { EXPECT_EQ(1, ring.pop(1, &first)); });
    gate.waitUntilEntered();
    cGatedRecord second;
    {
        cBoundedCall late([&] { EXPECT_EQ(1, ring.pop(1, &second)); });
        EXPECT_TRUE(late.finished()) << "a pop waited for an earlier pop to finish";
        // The late pop has freed its element, but the slot before it is still being read. Space
        // comes back in order, so the ring counts as full until the early pop ends.
        EXPECT_EQ(0, ring.push(1, records + 1)) << "the slot still being read is not written over";
        gate.released.store(true);
    }
    early.join();
    gate.armed.store(false);
    EXPECT_EQ(1, first.serial);
    EXPECT_EQ(2, second.serial);
    EXPECT_EQ(2, ring.push(2, records)) << "both slots free again";
    cGatedRecord out[2];
    ASSERT_EQ(2, ring.pop(2, out));
    EXPECT_EQ(1, out[0].serial);
    EXPECT_EQ(2, out[1].serial);
}

namespace
{
/** One element of a batch: its producer, its serial among that producer's elements, and its batch. */
struct cBatchItem
{
    int32_t producer = -1;
    int32_t serial = -1;
    int32_t batch = -1;
};

/** Where a consumer found an element: which pop (consumer and count) and at which place in it. */
struct cSighting
{
    // Consumers on different threads write these, hence atomics; -1 means the element was not
    // seen.
    std::atomic<int64_t> pop{-1};
    std::atomic<int32_t> place{-1};
    std::atomic<int32_t> batch{-1};
    std::atomic<int32_t> times{0};
};
} // namespace

// Commit counters move over stamped slots whichever thread finishes: while readers take what is there,
// every push must still reach them whole (never a part of it in one pop and the rest in the next).
TEST(LockFreeRingTest, ConcurrentBatchesReachConcurrentReadersWhole)
{
    constexpr int kProducers = 3, kConsumers = 2, kPerProducer = 6000, kCapacity = 64;
    Model::cLockFreeRingOf<cBatchItem> ring(kCapacity);
    std::vector<std::vector<cSighting>> seen(kProducers);
    std::vector<std::vector<int32_t>> batchLength(kProducers);
    for (int p = 0; p < kProducers; ++p)
    {
        // Atomics cannot be copied, so the vector is built at its full size and moved into place.
        seen[static_cast<size_t>(p)] = std::vector<cSighting>(kPerProducer);
        batchLength[static_cast<size_t>(p)].assign(kPerProducer, 0);
    }
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            int32_t serial = 0, batch = 0, attempt = 0;
            while (serial < kPerProducer)
            {
                // Sizes cycle from 1 to 7, and the last batch is cut to what remains. The attempt
                // counter also advances after a refused push, so the next try has another size.
                const int size = std::min(1 + attempt++ % 7, kPerProducer - serial);
                cBatchItem items[7];
                for (int i = 0; i < size; ++i)
                    items[i] = {p, serial + i, batch};
                const int n = ring.push(size, items);
                if (n == 0)
                {
                    std::this_thread::yield();
                    continue;
                }
                // A batch is what the ring accepted, not what was offered: if 3 of 5 go in, the
                // length is 3 and the other two open the next batch. Only this producer writes its
                // row, and it is read after the joins, so plain integers do.
                batchLength[static_cast<size_t>(p)][static_cast<size_t>(batch)] = n;
                ++batch;
                serial += n;
            }
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            // As large as the ring, so a pop is never cut short by its own limit and a split batch
            // could only come from the ring.
            cBatchItem out[kCapacity];
            int64_t pops = 0;
            while (total.load() < kProducers * kPerProducer)
            {
                const int n = ring.pop(kCapacity, out);
                if (n == 0)
                    continue;
                // Gives each pop a number of its own across consumers: the third pop of consumer 1
                // is 2 * 2 + 1 = 5, while consumer 0 gets the even numbers.
                const int64_t pop = pops++ * kConsumers + c;
                for (int i = 0; i < n; ++i)
                {
                    cSighting& s = seen[static_cast<size_t>(out[i].producer)][static_cast<size_t>(out[i].serial)];
                    s.pop.store(pop);
                    s.place.store(i);
                    s.batch.store(out[i].batch);
                    s.times.fetch_add(1);
                }
                // Raised after the sightings are stored, so the consumers stop only once all
                // elements have been recorded.
                total.fetch_add(n);
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    for (int p = 0; p < kProducers; ++p)
    {
        const std::vector<cSighting>& items = seen[static_cast<size_t>(p)];
        int32_t serial = 0;
        while (serial < kPerProducer)
        {
            // Serials were handed out batch after batch, so this element opens a batch, and adding
            // its length leads to the next opening one.
            const cSighting& first = items[static_cast<size_t>(serial)];
            ASSERT_EQ(1, first.times.load()) << p << ":" << serial;
            const int32_t batch = first.batch.load();
            const int32_t length = batchLength[static_cast<size_t>(p)][static_cast<size_t>(batch)];
            ASSERT_GT(length, 0) << p << ":" << serial;
            for (int32_t i = 1; i < length; ++i)
            {
                const cSighting& next = items[static_cast<size_t>(serial + i)];
                ASSERT_EQ(1, next.times.load()) << p << ":" << serial + i;
                ASSERT_EQ(batch, next.batch.load()) << p << ":" << serial + i;
                ASSERT_EQ(first.pop.load(), next.pop.load()) << "a batch split between pops at " << p << ":" << serial;
                ASSERT_EQ(first.place.load() + i, next.place.load()) << "a batch not contiguous at " << p << ":" << serial;
            }
            serial += length;
        }
    }
    EXPECT_EQ(0, ring.count());
}
