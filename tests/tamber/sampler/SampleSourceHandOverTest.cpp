/*
 * Checks how a sample travels from a publisher to a consumer through a string object and a count
 * object in a shared store. The publisher registers the sample in the registry and writes a
 * 16-byte list naming its token. The consumer's refresh resolves that list, pins the sample and
 * raises the count, and the publisher's next flush reads the count as the acknowledgement that
 * lets the previous sample go. A sample stays alive while it is published or pinned. The tests
 * take these steps singly, then with unusable lists, and finally on three threads.
 */
#include "tamber/sampler/SampleSourceHandOver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "SampleSourceTestPublisher.h"

namespace
{

using Block::cSampleSourceConsumer;
using Block::cSampleSourceHandOver;
using Block::cSampleSourceList;
using Block::cSampleSourceToken;
using BlockTest::cSampleSourceTestPublisher;

// A sample whose destruction is counted.
std::shared_ptr<const Vantor::cAudioSample> countedSample(int frames, int channels, float value, int* deaths)
{
    // Fills all channels with one value. The custom deleter raises deaths before deleting, so a
    // test can tell at which call the last share went. The counter must outlive the sample.
    auto* sample = new Vantor::cAudioSample(std::vector<float>(static_cast<size_t>(frames * channels), value), channels,
                                            44100, false);
    return std::shared_ptr<const Vantor::cAudioSample>(sample, [deaths](const Vantor::cAudioSample* s) {
        ++*deaths;
        delete s;
    });
}

// Joins one store, registry, consumer and publisher under the prefix "S_Slot1_". The store and
// registry are declared before their two users, so they are destroyed after them.
class SampleSourceHandOverTest : public ::testing::Test
{
protected:
    SampleSourceHandOverTest()
    {
        consumer.init(store, "S_Slot1_", registry);
    }

    float count() { return store->getFloat(consumer.getCountId()); }
    std::string listBytes()
    {
        // Sized from the store and copied by length, because a list is binary and contains zero
        // bytes.
        std::string out(static_cast<size_t>(store->getStringSize(consumer.getListId())), '\0');
        store->copyString(consumer.getListId(), out.data(), static_cast<int>(out.size()));
        return out;
    }

    Model::pStore store = Model::createStore(256);
    cSampleSourceHandOver registry;
    cSampleSourceConsumer consumer;
    cSampleSourceTestPublisher publisher{store, registry};
    const std::string listName = "S_Slot1_SampleSourcePtr";
};

TEST_F(SampleSourceHandOverTest, ConsumerCreatesObjectsAndKeepsExistingValues)
{
    EXPECT_EQ(store->getType(consumer.getListId()), Model::kTypeString);
    EXPECT_EQ(store->getStringSize(consumer.getListId()), 0);
    EXPECT_EQ(store->find("S_Slot1_SampleSourcePtrCount"), consumer.getCountId());
    EXPECT_EQ(count(), 0.0f);
    // A value other than the initial 0 shows whether the second init resets the count. It must
    // find the same objects and leave 7 in place.
    store->setFloat(consumer.getCountId(), 7.0f);
    cSampleSourceConsumer second;
    second.init(store, "S_Slot1_", registry);
    EXPECT_EQ(second.getCountId(), consumer.getCountId());
    EXPECT_EQ(count(), 7.0f);
}

TEST_F(SampleSourceHandOverTest, TakeOverResolvesChannelsAndAcknowledgesOnce)
{
    // Eight values in two channels make 4 frames, laid out one channel after the other. fEntries
    // holds a begin and an end pointer per channel, so entry 2 starts channel 1 at the value 5.
    auto sample = BlockTest::makeSample({1, 2, 3, 4, 5, 6, 7, 8}, 2);
    publisher.swap(sample, listName);
    EXPECT_EQ(listBytes().size(), 16u);
    EXPECT_TRUE(consumer.refresh());
    const cSampleSourceList& held = consumer.getHeld();
    ASSERT_EQ(held.fChannels, 2);
    EXPECT_EQ(held.fFrames, 4);
    EXPECT_EQ(held.fEntries[0], sample->fChannelRanges[0]);
    EXPECT_EQ(held.fEntries[3], sample->fChannelRanges[3]);
    EXPECT_EQ(held.fEntries[2][0], 5.0f);
    EXPECT_EQ(count(), 1.0f);
    EXPECT_FALSE(consumer.refresh()); // the same bytes again: no take-over
    EXPECT_EQ(count(), 1.0f);
    EXPECT_EQ(publisher.flush(), 1);
    EXPECT_EQ(publisher.getAcknowledgements(), 1);
}

TEST_F(SampleSourceHandOverTest, NoSampleWritesEmptyListAndIsAcknowledged)
{
    publisher.swap(BlockTest::makeSample({1, 2, 3}, 1), listName);
    consumer.refresh();
    publisher.flush();
    // Publishing no sample writes an empty string, yet it counts as a take-over like any other.
    // The count goes from 1 to 2, and the flush then leaves the registry holding nothing.
    publisher.swap(nullptr, listName);
    EXPECT_EQ(store->getStringSize(consumer.getListId()), 0);
    EXPECT_TRUE(consumer.refresh());
    EXPECT_TRUE(consumer.getHeld().isEmpty());
    EXPECT_EQ(count(), 2.0f);
    publisher.flush();
    EXPECT_EQ(publisher.getAcknowledgements(), 2);
    EXPECT_EQ(registry.getHeldCount(), 0);
}

TEST_F(SampleSourceHandOverTest, SecondPublicationWaitsForFirstAcknowledgement)
{
    auto a = BlockTest::makeSample({1, 1}, 1);
    auto b = BlockTest::makeSample({2, 2}, 1);
    publisher.swap(a, listName);
    const std::string first = listBytes();
    // The consumer has not read the first list yet, so b is kept pending and the stored bytes stay
    // those of a. Overwriting them would lose a publication that still awaits its acknowledgement.
    publisher.swap(b, listName);
    EXPECT_EQ(listBytes(), first);
    EXPECT_EQ(publisher.getWrites(), 1);
    EXPECT_TRUE(consumer.refresh());
    EXPECT_EQ(consumer.getHeld().fEntries[0][0], 1.0f);
    publisher.flush(); // the acknowledgement publishes the pending sample
    EXPECT_EQ(publisher.getWrites(), 2);
    EXPECT_NE(listBytes(), first);
    EXPECT_TRUE(consumer.refresh());
    EXPECT_EQ(consumer.getHeld().fEntries[0][0], 2.0f);
    EXPECT_EQ(count(), 2.0f);
}

TEST_F(SampleSourceHandOverTest, SampleInUseIsNotWrittenAgain)
{
    auto a = BlockTest::makeSample({1, 1}, 1);
    publisher.swap(a, listName);
    consumer.refresh();
    publisher.flush();
    const int writes = publisher.getWrites();
    // The sample is already in use, so the swap writes nothing. With unchanged bytes the consumer
    // has nothing to take over, the count stays at 1 and no acknowledgement is due.
    publisher.swap(a, listName);
    EXPECT_EQ(publisher.getWrites(), writes);
    EXPECT_FALSE(consumer.refresh());
    EXPECT_EQ(count(), 1.0f);
    EXPECT_EQ(publisher.flush(), 0);
    EXPECT_EQ(registry.getHeldCount(), 1);
}

TEST_F(SampleSourceHandOverTest, SampleIsFreedOnlyAfterAcknowledgement)
{
    int deaths = 0;
    // The sample is passed as a temporary, so the test keeps no share and deaths shows exactly
    // when the hand-over lets go.
    publisher.swap(countedSample(8, 1, 0.5f, &deaths), listName);
    consumer.refresh();
    publisher.flush();
    publisher.swap(countedSample(8, 1, 0.25f, &deaths), listName);
    EXPECT_EQ(deaths, 0);
    publisher.flush(); // nothing to acknowledge yet
    EXPECT_EQ(deaths, 0);
    consumer.refresh();
    EXPECT_EQ(deaths, 0); // acknowledged in the store, not yet seen by the publisher
    // The first sample dies here, at the third step: the second list was written, the consumer
    // took it over, and now the publisher sees the raised count.
    publisher.flush();
    EXPECT_EQ(deaths, 1);
    publisher.swap(nullptr, listName);
    consumer.refresh();
    publisher.flush();
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(registry.getHeldCount(), 0);
}

TEST_F(SampleSourceHandOverTest, PinnedSampleOutlivesItsRelease)
{
    int deaths = 0;
    auto sample = countedSample(4, 1, 1.0f, &deaths);
    // Uses the registry directly, without the publisher, so that the token can be released before
    // the consumer has moved on.
    const cSampleSourceToken token = registry.publish(sample, store.get(), consumer.getListId());
    const std::string bytes = registry.makeList(token);
    store->setString(consumer.getListId(), bytes.data(), static_cast<int>(bytes.size()));
    consumer.refresh();
    // Drops the test's own share. After the release below, the consumer's pin is what keeps the
    // sample alive.
    sample.reset();
    registry.release(token); // a publisher that does not wait for the acknowledgement
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(consumer.getHeld().fEntries[0][3], 1.0f);
    // The empty list makes the consumer give up its pin, and collect then reports the one sample
    // it could free.
    store->setString(consumer.getListId(), "", 0);
    consumer.refresh();
    EXPECT_EQ(registry.collect(), 1);
    EXPECT_EQ(deaths, 1);
}

TEST_F(SampleSourceHandOverTest, HoldsTellsPublishedAndPinnedSamplesUntilCollected)
{
    int deaths = 0;
    auto sample = countedSample(4, 1, 1.0f, &deaths);
    const auto other = countedSample(4, 1, 2.0f, &deaths);
    EXPECT_FALSE(registry.holds(sample.get()));
    EXPECT_FALSE(registry.holds(nullptr));
    const cSampleSourceToken token = registry.publish(sample, store.get(), consumer.getListId());
    EXPECT_TRUE(registry.holds(sample.get()));
    EXPECT_FALSE(registry.holds(other.get()));

    const std::string bytes = registry.makeList(token);
    store->setString(consumer.getListId(), bytes.data(), static_cast<int>(bytes.size()));
    consumer.refresh();
    // Ends the publication while the pin remains, so holds must still say true. It turns false
    // after the consumer has refreshed to an empty list and collect has run.
    registry.release(token);
    EXPECT_TRUE(registry.holds(sample.get())) << "released, but a consumer still reads it";
    store->setString(consumer.getListId(), "", 0);
    consumer.refresh();
    registry.collect();
    EXPECT_FALSE(registry.holds(sample.get()));
    EXPECT_EQ(deaths, 0) << "the test's own share keeps it";
}

TEST_F(SampleSourceHandOverTest, SameSampleSameObjectSharesOneToken)
{
    auto a = BlockTest::makeSample({1, 2}, 1);
    // A token stands for a sample together with the store object it is published to. The same pair
    // gives the same token, and another object id gives a different one.
    const auto t1 = registry.publish(a, store.get(), consumer.getListId());
    const auto t2 = registry.publish(a, store.get(), consumer.getListId());
    const auto other = registry.publish(a, store.get(), consumer.getCountId());
    EXPECT_EQ(t1, t2);
    EXPECT_NE(t1, other);
    EXPECT_EQ(registry.makeList(t1), registry.makeList(t2));
    // Publications of one token are counted: two publishes need two releases before makeList
    // returns an empty list.
    registry.release(t1);
    EXPECT_FALSE(registry.makeList(t2).empty()); // still published once
    registry.release(t2);
    EXPECT_TRUE(registry.makeList(t2).empty());
    registry.release(other);
    EXPECT_EQ(registry.getHeldCount(), 0);
}

TEST_F(SampleSourceHandOverTest, ForgedListsReadAsNoSample)
{
    auto a = BlockTest::makeSample({1, 2, 3, 4}, 1);
    auto stereo = BlockTest::makeSample({1, 2, 3, 4}, 2);
    const int otherList = store->create("Other_SampleSourcePtr", Model::kTypeString);
    // A valid token, but published for another string object, so it must not resolve through this
    // consumer's list.
    const auto foreign = registry.publish(a, store.get(), otherList);
    const auto stale = registry.publish(stereo, store.get(), consumer.getListId());
    // Taken before the release, because makeList gives an empty string for a token that is no
    // longer published.
    const std::string staleBytes = registry.makeList(stale);
    registry.release(stale);
    const auto live = registry.publish(a, store.get(), consumer.getListId());
    const std::string liveBytes = registry.makeList(live);

    // The fixed seed gives the same noise in each run. Its 16 bytes have the right length, so a
    // length check alone cannot refuse them.
    std::mt19937 random(5);
    std::string noise(16, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    // Each entry breaks one rule, such as the length, 15 or 17 instead of 16. Adding 2 to the
    // generation keeps it odd, so it passes the decoder's refusal of even generations and the
    // registry has to reject it. kCapacity is the first index past the end.
    const std::string cases[] = {
        noise,
        staleBytes,
        registry.makeList(foreign),
        liveBytes.substr(0, 15),
        liveBytes + "x",
        cSampleSourceHandOver::encodeList(live, 2), // more channels than the sample has
        cSampleSourceHandOver::encodeList(live, 0),
        cSampleSourceHandOver::encodeList({live.fIndex, live.fGeneration + 2}, 1),
        cSampleSourceHandOver::encodeList({cSampleSourceHandOver::kCapacity, 1}, 1),
        std::string(16, '\0'),
    };
    int taken = 0;
    for (const std::string& bytes : cases)
    {
        store->setString(consumer.getListId(), bytes.data(), static_cast<int>(bytes.size()));
        // An unusable list still counts as a take-over, of no sample. Neighbouring cases must
        // differ, since refresh returns false for bytes it has already seen.
        taken += consumer.refresh() ? 1 : 0;
        EXPECT_TRUE(consumer.getHeld().isEmpty()) << "case " << taken;
        EXPECT_EQ(consumer.getHeld().fPinned, -1);
    }
    EXPECT_EQ(taken, static_cast<int>(std::size(cases)));
    // After all the refused lists the live one must still resolve, so they left neither the
    // consumer nor the token damaged.
    store->setString(consumer.getListId(), liveBytes.data(), 16);
    consumer.refresh();
    EXPECT_EQ(consumer.getHeld().fChannels, 1);
    EXPECT_EQ(consumer.getHeld().fEntries[0][2], 3.0f);
    registry.release(foreign);
    registry.release(live);
}

TEST(SampleSourceListTest, EncodingRoundTripsAndRefusesOtherBytes)
{
    // The layout is a four-byte tag, then index, generation and channel count at offsets 4, 8 and
    // 12, low byte first. Small numbers therefore show up in the first byte of each field.
    const std::string bytes = cSampleSourceHandOver::encodeList({3, 7}, 2);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 4), "SSL1");
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 3);
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 7);
    EXPECT_EQ(static_cast<unsigned char>(bytes[12]), 2);
    Block::cSampleSourceListBytes decoded;
    ASSERT_TRUE(cSampleSourceHandOver::decodeList(bytes.data(), 16, decoded));
    EXPECT_EQ(decoded.fToken, (cSampleSourceToken{3, 7}));
    EXPECT_EQ(decoded.fChannels, 2);
    EXPECT_FALSE(cSampleSourceHandOver::decodeList("", 0, decoded));
    EXPECT_FALSE(cSampleSourceHandOver::decodeList(bytes.data(), 15, decoded));
    // Differs from the accepted list in the generation alone: 8 is even and refused, 7 is odd and
    // passes. The next case does the same with 3 channels.
    const std::string even = cSampleSourceHandOver::encodeList({3, 8}, 2);
    EXPECT_FALSE(cSampleSourceHandOver::decodeList(even.data(), 16, decoded));
    const std::string three = cSampleSourceHandOver::encodeList({3, 7}, 3);
    EXPECT_FALSE(cSampleSourceHandOver::decodeList(three.data(), 16, decoded));
}

// A publisher swapping samples and a consumer taking them over (and a script
// writing stale lists) on three threads: the consumer reads every value of
// what it holds, and every sample is freed in the end.
TEST(SampleSourceHandOverConcurrentTest, PublishResolveReleaseRaces)
{
    Model::pStore store = Model::createStore(64);
    cSampleSourceHandOver registry;
    int deaths = 0;
    std::atomic<bool> stop{false};
    // Held by pointer so that the consumer, and with it its pin, can be destroyed before the
    // registry's last collect.
    auto consumer = std::make_unique<cSampleSourceConsumer>();
    consumer->init(store, "C_", registry);
    const int listId = consumer->getListId();

    std::atomic<int64_t> reads{0};
    std::thread audio([&] {
        while (!stop.load())
        {
            consumer->refresh();
            // The list can be read without a lock because this thread alone calls refresh, and the
            // pin keeps the samples alive until the next call.
            const cSampleSourceList& held = consumer->getHeld();
            float sum = 0.0f;
            for (int32_t c = 0; c < held.fChannels; ++c)
                for (const float* p = held.fEntries[2 * c]; p < held.fEntries[2 * c + 1]; ++p)
                    sum += *p;
            // Published values are 1, 2 or 3, so a held sample has a positive sum: 16 mono frames
            // of 1 give 16. A sum of 0 or less means the memory no longer holds the sample.
            if (held.fChannels > 0 && sum <= 0.0f)
                ADD_FAILURE() << "read a sample without its values";
            reads.fetch_add(1);
        }
    });
    std::atomic<bool> scriptStop{false};
    std::vector<std::string> staleLists;
    OrboThreads::Mutex staleMutex;
    std::thread script([&] {
        std::mt19937 random(11);
        while (!scriptStop.load())
        {
            std::string bytes;
            {
                // The lock covers the choice and copy of a list. The store is written after it is
                // given up, so the publisher's loop is not held back.
                OrboThreads::MutexLock lock(staleMutex);
                if (!staleLists.empty())
                    bytes = staleLists[random() % staleLists.size()];
            }
            if (!bytes.empty())
                store->setString(listId, bytes.data(), static_cast<int>(bytes.size()));
            std::this_thread::yield();
        }
    });
    {
        // Lives in its own scope so that it is gone before the final collect and count.
        cSampleSourceTestPublisher publisher(store, registry);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        int round = 0;
        while (std::chrono::steady_clock::now() < until)
        {
            // Lengths run from 16 to 22 frames in one or two channels. Every fifth round publishes
            // no sample instead, and the one made here dies unused at the end of the round.
            auto sample = countedSample(16 + round % 7, 1 + round % 2, 1.0f + static_cast<float>(round % 3), &deaths);
            publisher.swap(round % 5 == 4 ? nullptr : sample, "C_SampleSourcePtr");
            {
                OrboThreads::MutexLock lock(staleMutex);
                // Guesses tokens with indices 0 to 7 and odd generations 1 to 7, which the decoder
                // accepts, so some may match a live sample. The reader's check holds then too,
                // because live samples have positive values.
                if (staleLists.size() < 32)
                    staleLists.push_back(cSampleSourceHandOver::encodeList(
                        {static_cast<uint32_t>(round % 8), static_cast<uint32_t>(1 + 2 * (round % 4))}, 1));
            }
            publisher.flush();
            registry.collect();
            ++round;
        }
        // The script ends first and the audio thread next. Both are joined before the consumer is
        // destroyed, since the audio thread uses it until its last pass.
        scriptStop = true;
        script.join();
        stop = true;
        audio.join();
        EXPECT_GT(reads.load(), 0);
        consumer.reset();
    }
    // With consumer and publisher gone nothing should be pinned or published, so this collect must
    // leave the registry empty.
    registry.collect();
    EXPECT_EQ(registry.getHeldCount(), 0);
}

} // namespace
