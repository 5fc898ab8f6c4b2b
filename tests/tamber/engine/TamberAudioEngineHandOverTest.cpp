/*
 * Tests how a finished block graph passes from the code that builds it to the running engine. A
 * publisher puts a root into the registry and gets a token; the engine's next prepare takes the
 * newest root still pending and gives up the one it had, which the publisher frees later. The
 * first tests drive the registry alone. The others run a whole engine and tell by the gain found
 * in its output which graph played, or check how prepare settles rates, channel counts,
 * free-running mode and the offline wait.
 */
#include "tamber/engine/TamberAudioEngineHandOver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "TamberAudioEngineTestSupport.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "tamber/engine/TamberAudioEngineRoot.h"

using namespace EngineTest;

namespace
{

class HandOverFixture : public EngineFixture
{
protected:
    /** A new pass-through root made the way the window makes one. */
    Block::pBlock makePassThroughRoot()
    {
        const Block::pBlock root = createRootBlock(engine->getBlockFactory(), store, environment->fLayouts);
        root->getConstruct()->connect("inAudio", "outAudio");
        return root;
    }

    /** Samples where the output is not the input delayed by one batch and scaled by gain, from sample 128 on. */
    size_t mismatchesAfterWarmUp(float gain)
    {
        const std::vector<float> noise = makeNoise(2048, 21);
        const auto out = run({noise, noise}, 2, 128);
        size_t mismatches = 0;
        // A batch is 64 samples, hence the offset. The first 128 outputs are left out because they
        // can still carry what was played before this call. The gains used are 0 and powers of
        // two, which scale the noise without rounding, so the comparison can be exact.
        for (size_t i = 128; i < noise.size(); ++i)
            mismatches += out[0][i] == noise[i - 64] * gain ? 0 : 1;
        return mismatches;
    }
};

/** A registry on a store of its own and roots to publish through it. */
class cAudioRootHandOverTest : public ::testing::Test
{
protected:
    Block::pBlock makeRoot() { return createRootBlock(factory, store, cBusLayoutList{makeLayout(2, 2)}); }

    Model::pStore store = Model::createStore(50);
    // Takes the store, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    Block::cAudioRootHandOver handOver{store};
    Block::pBlockFactory factory = std::make_shared<Block::cBlockFactory>();
};

} // namespace

TEST_F(cAudioRootHandOverTest, TokensParseStrictly)
{
    EXPECT_EQ(Block::cAudioRootHandOver::parseToken("root:1"), 1u);
    EXPECT_EQ(Block::cAudioRootHandOver::parseToken(Block::cAudioRootHandOver::formatToken(123456789012345ull)),
              123456789012345ull);
    // Only the exact prefix and a plain decimal number above 0 count. Signs, spaces, leading
    // zeros, trailing letters and a number beyond 64 bits give no value, and neither does text
    // that looks like an address.
    for (const char* bad : {"", "root:", "root:0", "root:-1", "root:+1", "root:1x", "root: 1", "root:01", "Root:1", "0x7ffd1234",
                            "root:99999999999999999999999"})
        EXPECT_FALSE(Block::cAudioRootHandOver::parseToken(bad).has_value()) << bad;
}

TEST_F(cAudioRootHandOverTest, APublicationReplacesTheOneNotTakenAndEachIsTakenOnce)
{
    std::weak_ptr<Block::iBlock> first;
    uint64_t firstToken = 0;
    {
        // The inner scope drops the test's own reference, which leaves the registry as the sole
        // owner; the weak pointer watches the root without keeping it.
        const Block::pBlock root = makeRoot();
        first = root;
        firstToken = handOver.publish(root);
    }
    EXPECT_FALSE(first.expired()) << "the registry keeps a published root alive";
    const Block::pBlock second = makeRoot();
    const uint64_t secondToken = handOver.publish(second);
    EXPECT_TRUE(first.expired()) << "replaced before it was taken: freed by the publisher";
    EXPECT_EQ(handOver.getPendingCount(), 1u);
    EXPECT_EQ(handOver.readPublishedToken(), secondToken);

    // A token the engine read before the newer publication still stands for the newest one.
    uint64_t taken = 0;
    const Block::pAudioRoot adopted = handOver.take(firstToken, &taken);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->fRoot, second);
    EXPECT_EQ(taken, secondToken);
    EXPECT_EQ(handOver.getPendingCount(), 0u);
    for (const uint64_t token : {firstToken, secondToken, secondToken + 1, uint64_t{999}})
        EXPECT_FALSE(handOver.take(token)) << token;

    const Block::pBlock third = makeRoot();
    const uint64_t thirdToken = handOver.publish(third);
    // The refused take must leave the third root pending, since the next line still has to get it.
    EXPECT_FALSE(handOver.take(secondToken)) << "a token already adopted adopts nothing newer";
    EXPECT_EQ(handOver.take(thirdToken)->fRoot, third);
    EXPECT_THROW(handOver.publish(Block::pBlock()), std::invalid_argument);
    EXPECT_THROW(handOver.publish(Block::pAudioRoot()), std::invalid_argument);
}

TEST_F(cAudioRootHandOverTest, RetiredRootsWaitForThePublisherWithinTheirCap)
{
    std::vector<std::weak_ptr<Block::iBlock>> retired;
    const size_t count = Block::cAudioRootHandOver::kMaxRetiredRoots + 2;
    for (size_t i = 0; i < count; ++i)
    {
        auto root = std::make_shared<Block::cAudioRoot>();
        root->fRoot = makeRoot();
        retired.push_back(root->fRoot);
        // Moving gives away the test's only strong reference; from here the weak pointer alone
        // tells whether the root still lives.
        handOver.retire(std::move(root));
    }
    EXPECT_EQ(handOver.getRetiredCount(), Block::cAudioRootHandOver::kMaxRetiredRoots);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(retired[i].expired(), i < 2) << "beyond the cap the oldest go first: " << i;

    handOver.releaseRetired();
    EXPECT_EQ(handOver.getRetiredCount(), 0u);
    for (const auto& root : retired)
        EXPECT_TRUE(root.expired());

    // A publication frees what was retired meanwhile, too.
    auto root = std::make_shared<Block::cAudioRoot>();
    root->fRoot = makeRoot();
    const std::weak_ptr<Block::iBlock> late = root->fRoot;
    handOver.retire(std::move(root));
    handOver.publish(makeRoot());
    EXPECT_TRUE(late.expired());
}

using TamberAudioEngineHandOverTest = HandOverFixture;

TEST_F(TamberAudioEngineHandOverTest, AdoptedRootGetsHostInputAndTheOldOneIsLetGo)
{
    boot(kPassThroughBoot);
    static_cast<Block::cBlockFactory&>(*engine->getBlockFactory()).registerType("cHalfTest", createHalfGainTestBlock);
    LuaBind::LuaValueList results;
    engine->proc("createBlock", {"createBlock", "Half", "cHalfTest", "", ""}, results);
    // Half hangs off the input without being wired to outAudio, so a gain of 0.5 can only come
    // from the monitor port set below.
    engine->proc("connect", {"connect", "inAudio", "Half.in"}, results);
    setText("AudioDebugMonitorPort", "Root/Half.out");
    engine->prepare(2, 2, 44100.0f, 128, false);
    EXPECT_EQ(value("AudioRootPtrCount"), 0.0f); // the engine's own root is not adopted again
    EXPECT_EQ(mismatchesAfterWarmUp(0.5f), 0u);   // the monitor plays the halving block

    std::weak_ptr<Block::iBlock> oldRoot = engine->getRoot();
    // Held on purpose: the swap must not free the old root while its connections are still to be
    // checked.
    Block::pBlock oldRootHeld = engine->getRoot();
    const int32_t oldInput = oldRootHeld->getPortManager()->findPort("inAudio");
    engine->getAudioRootHandOver()->publish(makePassThroughRoot());
    engine->prepare(2, 2, 44100.0f, 128, false);
    EXPECT_EQ(value("AudioRootPtrCount"), 1.0f);
    EXPECT_NE(engine->getRoot(), oldRootHeld);
    // The old root no longer hears the audio-in block, and the monitor no longer points into it.
    EXPECT_TRUE(oldRootHeld->getPortManager()->getConnections(oldInput).empty());
    // The monitor text still names Root/Half.out, a port the new root does not have, so the engine
    // plays the root's output at full level.
    EXPECT_EQ(mismatchesAfterWarmUp(1.0f), 0u);

    // A second prepare without a new publication adopts nothing.
    engine->prepare(2, 2, 44100.0f, 128, false);
    EXPECT_EQ(value("AudioRootPtrCount"), 1.0f);
    // The test's reference was the last one left, so dropping it frees the old root without a call
    // to releaseRetired.
    oldRootHeld.reset();
    EXPECT_TRUE(oldRoot.expired());
    EXPECT_EQ(mismatchesAfterWarmUp(1.0f), 0u);
}

TEST_F(TamberAudioEngineHandOverTest, ValuesThatNameNoPublishedRootAreIgnored)
{
    boot(kPassThroughBoot);
    const Block::pBlock root = engine->getRoot();
    for (const char* value_ : {"root:999", "0x00007ffd12345678", "", "garbage"})
    {
        SCOPED_TRACE(value_);
        // Overwrites the token text in the store. A number without a publication, an address-like
        // text or an empty one must leave root, count and sound as they were.
        setText("AudioRootPtr", value_);
        engine->prepare(2, 2, 44100.0f, 128, false);
        EXPECT_EQ(engine->getRoot(), root);
        EXPECT_EQ(value("AudioRootPtrCount"), 0.0f);
        EXPECT_EQ(mismatchesAfterWarmUp(1.0f), 0u);
    }
}

// One thread publishes new roots while the other processes blocks and prepares, so that
// publishing, taking and retiring can overlap.
TEST_F(TamberAudioEngineHandOverTest, ConcurrentHandOverWhileProcessing)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 44100.0f, 64, false);
    const std::shared_ptr<Block::cAudioRootHandOver> handOver = engine->getAudioRootHandOver();
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::thread publisher([&] {
        while (!stop.load())
        {
            handOver->publish(makePassThroughRoot()); // the publisher lets go at once
            published.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const std::vector<float> noise = makeNoise(64, 8);
    std::vector<float> left(64);
    std::vector<float> right(64);
    float* channels[2] = {left.data(), right.data()};
    // Runs on until at least 2000 blocks were processed and at least 20 roots were published, so a
    // slow publisher thread cannot let the test end with hardly any swaps.
    for (int block = 0; block < 2000 || published.load() < 20; ++block)
    {
        // process works on the channels in place, so the input is refilled for each block. The
        // copy has the same 64 samples and reuses the storage, which keeps the pointers in
        // channels valid.
        left = noise;
        right = noise;
        engine->process(64, channels, 2, 2, 0, nullptr);
        if (block % 8 == 7)
            engine->prepare(2, 2, 44100.0f, 64, false);
    }
    stop.store(true);
    // The publisher has to be finished before the last prepare: a publication after it would stay
    // pending and break the count of 0 below.
    publisher.join();

    engine->prepare(2, 2, 44100.0f, 64, false);
    // No exact number can be expected, since a publication that comes before the previous one was
    // taken replaces it.
    EXPECT_GE(value("AudioRootPtrCount"), 1.0f);
    EXPECT_EQ(handOver->getPendingCount(), 0u);
    EXPECT_EQ(mismatchesAfterWarmUp(1.0f), 0u);
}

// ---------------------------------------------------------------------------
// prepare

TEST_F(TamberAudioEngineHandOverTest, PrepareSettlesRateChannelsAndMode)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 48000.0f, 512, false);
    EXPECT_EQ(value("SampleRate"), 48000.0f);
    EXPECT_EQ(value("NumInChannels"), 2.0f);
    EXPECT_EQ(value("NumOutChannels"), 2.0f);
    EXPECT_EQ(value("IsOffline"), 0.0f);
    // An unusable rate leaves the last good one in place, while the channel count and offline flag
    // of the same call still take effect.
    for (const float bogus : {0.0f, 1000000.0f, NAN, -44100.0f})
    {
        engine->prepare(1, 2, bogus, 512, true);
        EXPECT_EQ(value("SampleRate"), 48000.0f) << bogus;
    }
    EXPECT_EQ(value("IsOffline"), 1.0f);
    EXPECT_EQ(value("NumInChannels"), 1.0f);

    // In free-running mode an unchanged configuration is skipped: the partial batch survives.
    set("FreeRunningMode", 1.0f);
    engine->prepare(2, 2, 48000.0f, 512, false);
    const std::vector<float> noise = makeNoise(100, 9);
    run({noise, noise}, 2, 100);
    const float stamp = value("TimeStamp");
    engine->prepare(2, 2, 48000.0f, 512, false);
    const std::vector<float> rest(28, 0.5f);
    const std::vector<float> next(1, 0.5f);
    run({rest, rest}, 2, 28); // completes the second batch only when the 36 kept samples were not dropped
    // The 100 samples filled one batch and left 36; 28 more make 64, and this further sample has
    // the full batch computed. Had the prepare dropped the 36, only 29 samples would be waiting
    // and no second batch could have run.
    run({next, next}, 2, 1);
    EXPECT_EQ(value("TimeStamp"), stamp + 64.0f);
}

// A script may write anything into the channel counts; the next block shows the counts that play again.
TEST_F(TamberAudioEngineHandOverTest, ChannelCountsAScriptOverwroteShowWhatPlaysAfterTheNextBlock)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 44100.0f, 64, false);
    const std::vector<float> noise = makeNoise(64, 3);
    // Besides values that are no usable number at all, 2.5 and 2.25 matter: both truncate to 2, so
    // a comparison made after truncation would leave them standing.
    for (const float bogus : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 2.5f, 2.25f, -1.0f})
    {
        set("NumInChannels", bogus);
        set("NumOutChannels", bogus);
        run({noise, noise}, 2, 64);
        EXPECT_EQ(value("NumInChannels"), 2.0f) << bogus;
        EXPECT_EQ(value("NumOutChannels"), 2.0f) << bogus;
    }
}

// Free-running mode skips a prepare whose configuration is unchanged, but a pending root must be
// adopted all the same. The round with 512 checks just that, the one with 1024 a prepare with a
// changed block size.
TEST_F(TamberAudioEngineHandOverTest, FreeRunningPrepareAdoptsARootPublishedBeforeIt)
{
    for (const int32_t maxBlockSize : {512, 1024}) // the same block size as before, and a larger one
    {
        SCOPED_TRACE(maxBlockSize);
        startOver();
        boot(nullptr); // nothing wired: the engine's own root is silent
        engine->prepare(2, 2, 48000.0f, 512, false);
        set("FreeRunningMode", 1.0f);
        EXPECT_EQ(mismatchesAfterWarmUp(0.0f), 0u);

        engine->getAudioRootHandOver()->publish(makePassThroughRoot());
        engine->prepare(2, 2, 48000.0f, maxBlockSize, false);
        EXPECT_EQ(value("AudioRootPtrCount"), 1.0f);
        EXPECT_EQ(engine->getAudioRootHandOver()->getPendingCount(), 0u);
        EXPECT_EQ(mismatchesAfterWarmUp(1.0f), 0u) << "the published graph plays";
    }
}

TEST_F(TamberAudioEngineHandOverTest, FreshEngineWithBogusRateUses44100)
{
    boot(nullptr);
    set("SampleRate", 0.0f);
    engine->prepare(2, 2, 0.0f, 512, false);
    EXPECT_EQ(value("SampleRate"), 44100.0f);
}

TEST_F(TamberAudioEngineHandOverTest, OfflineWaitForLoadingDataEndsAtItsTimeLimit)
{
    environment->fWaitForLoadingData = true;
    boot(kPassThroughBoot);
    set("IdleTimerTick", 16777215.0f - 4095.0f);
    set("LoadingData", 1.0f);
    engine->setLoadingDataWaitLimit(50);
    const auto start = std::chrono::steady_clock::now();
    // Nothing in this test clears LoadingData during the wait, so prepare returns only once the
    // limit of 50 ms is over.
    engine->prepare(2, 2, 44100.0f, 64, true);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // The tick started at 16777215 - 4095 = 16773120, which is 4096 below 2^24. Floats hold every
    // whole number only up to 2^24, so a tick beyond it could no longer advance by 1.
    EXPECT_LT(value("IdleTimerTick"), 16777216.0f); // advanced modulo 2^24

    // Loaded data ends the wait at once; online prepares never wait.
    set("LoadingData", 0.0f);
    engine->setLoadingDataWaitLimit(60000);
    engine->prepare(2, 2, 44100.0f, 64, true);
    set("LoadingData", 1.0f);
    engine->prepare(2, 2, 44100.0f, 64, false);
}

namespace
{

/** Halves what reaches it and counts the batches it was pulled for. */
class cCountingHalfTestBlock final : public Block::abcFilter
{
public:
    using abcFilter::abcFilter;
    int32_t fBatches = 0;

protected:
    void processAudio(Block::cAudioBatchBuffer& batch) noexcept override
    {
        ++fBatches;
        // Scales the gain carried with the batch, not the samples; gains along a chain multiply,
        // so two blocks give 0.25.
        batch.fGain *= 0.5f;
    }
};

/** A pass-through root with `halvings` counting halving blocks in a row; the blocks are put in blocks. */
Block::pBlock makeHalvingRoot(const Block::pBlockFactory& factory, const Model::pStore& store,
                              const cBusLayoutList& layouts, int halvings,
                              std::vector<std::shared_ptr<cCountingHalfTestBlock>>& blocks)
{
    const Block::pBlock root = createRootBlock(factory, store, layouts);
    Block::iConstruct& construct = *root->getConstruct();
    // Names the output the next connection starts from. Two halvings give inAudio to Half0.in,
    // Half0.out to Half1.in and Half1.out to outAudio; with none, inAudio goes straight to
    // outAudio.
    std::string from = "inAudio";
    for (int i = 0; i < halvings; ++i)
    {
        const std::string name = "Half" + std::to_string(i);
        auto block = std::make_shared<cCountingHalfTestBlock>(
            Block::cCreateArguments{.fPath = "Root/" + name, .fTypeName = "cCountingHalfTest", .fStore = store});
        blocks.push_back(block);
        construct.addBlock(name, block);
        construct.connect(from, name + ".in");
        from = name + ".out";
    }
    construct.connect(from, "outAudio");
    return root;
}

} // namespace

// Swaps at every instant of a batch, twice in a row, each time with two publications before the prepare: the
// newest published graph plays; the one it replaced is never adopted and is freed by its publisher; a graph
// let go of is never pulled again, and dies when its publisher frees the retired ones.
TEST_F(TamberAudioEngineHandOverTest, TheNewestOfTwoPublicationsPlaysAtEveryInstantOfABatchTwiceInARow)
{
    for (const int32_t fill : {0, 1, 37, 63})
    {
        SCOPED_TRACE(testing::Message() << fill << " samples into the batch");
        startOver();
        boot(kPassThroughBoot);
        engine->prepare(2, 2, 44100.0f, 128, false);
        const std::shared_ptr<Block::cAudioRootHandOver> handOver = engine->getAudioRootHandOver();
        std::vector<std::shared_ptr<cCountingHalfTestBlock>> previous;
        std::weak_ptr<Block::iBlock> previousRoot;
        float gain = 1.0f;
        // The first number is the halvings of the graph replaced before the prepare, the second
        // those of the graph that plays. They differ within each pair, so the gain tells the two
        // apart: 0.25 and not 0.5 after the first swap, 0.5 and not 0.125 after the second.
        for (const auto& [skipped, played] : {std::pair{1, 2}, std::pair{3, 1}})
        {
            SCOPED_TRACE(testing::Message() << "swap to " << played << " halvings");
            if (fill > 0)
                run({makeNoise(static_cast<size_t>(fill), 2), makeNoise(static_cast<size_t>(fill), 2)}, 2, fill);
            std::vector<std::shared_ptr<cCountingHalfTestBlock>> skippedBlocks;
            std::vector<std::shared_ptr<cCountingHalfTestBlock>> playedBlocks;
            std::weak_ptr<Block::iBlock> skippedRoot;
            {
                // The scope ends right after the publication, so only the registry still holds
                // this root.
                const Block::pBlock first =
                    makeHalvingRoot(engine->getBlockFactory(), store, environment->fLayouts, skipped, skippedBlocks);
                skippedRoot = first;
                handOver->publish(first);
            }
            const Block::pBlock second =
                makeHalvingRoot(engine->getBlockFactory(), store, environment->fLayouts, played, playedBlocks);
            std::weak_ptr<Block::iBlock> playedRoot = second;
            handOver->publish(second);
            EXPECT_TRUE(skippedRoot.expired()) << "replaced before it was adopted";

            engine->prepare(2, 2, 44100.0f, 128, false);
            EXPECT_EQ(engine->getRoot(), second);
            const int32_t previousBatches = previous.empty() ? 0 : previous.front()->fBatches;
            gain = std::ldexp(1.0f, -played);
            EXPECT_EQ(mismatchesAfterWarmUp(gain), 0u);
            if (!previous.empty())
                EXPECT_EQ(previous.front()->fBatches, previousBatches) << "a retired graph was pulled";
            for (const auto& block : skippedBlocks)
                EXPECT_EQ(block->fBatches, 0);

            // The retired graph dies with the publisher's release; the one playing stays.
            handOver->releaseRetired();
            // The first swap retires the boot's root, which is not watched here, so there is a
            // previous graph to check only from the second swap on.
            if (!previous.empty())
            {
                previous.clear();
                EXPECT_TRUE(previousRoot.expired());
            }
            previous = playedBlocks;
            previousRoot = playedRoot;
            EXPECT_FALSE(playedRoot.expired());
            EXPECT_EQ(mismatchesAfterWarmUp(gain), 0u);
        }
    }
}
