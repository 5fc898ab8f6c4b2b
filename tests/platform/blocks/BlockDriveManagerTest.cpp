/*
 * Exercises the drive manager, which calls registered processors once per time stamp, highest
 * number first. An entry is added under a number, takes its place in the drive list at the next
 * rebuild, and is reached by drive from then on. Switches act on placed entries, while remove
 * takes effect at once and leaves an empty slot until the next rebuild. Most tests register
 * recorders that count their drives; one uses a block that registers itself on construction and
 * leaves on destruction, and the last removes entries while another thread is driving.
 */
#include "platform/blocks/BlockDriveManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "BlockTestBlocks.h"

namespace
{

/** A processor that records the order in which it was driven. */
class cRecorder : public Block::iProcessor
{
public:
    cRecorder(int id, std::vector<int>* log) : id(id), log(log) {}
    virtual ~cRecorder() = default;

    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer&) noexcept override {}
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t timeStamp) noexcept override
    {
        // Tests that only count drives pass a null log.
        if (log)
            log->push_back(id);
        lastStamp = timeStamp;
        ++drives;
    }
    void wake(int32_t, int32_t) noexcept override {}
    Block::iBlock* getBlock() noexcept override { return nullptr; }
    Block::iPortManager* getOwner() noexcept override { return nullptr; }

    int id;
    // Not owned, and shared by several recorders so that their order can be compared.
    std::vector<int>* log;
    // Starts at -1, which is no stamp the tests use, so an undriven recorder can be told apart
    // from one driven at 0.
    int32_t lastStamp = -1;
    int drives = 0;
};

/** A filter that registers itself for drive calls the way generator blocks do. */
class cDrivenFilter : public BlockTest::cPassFilter
{
public:
    // Without a manager in the arguments the call registers nothing and the drive key stays -1, so
    // the block can still be built.
    explicit cDrivenFilter(const Block::cCreateArguments& args) : cPassFilter(args) { registerDrive(40001); }
    void drive(int32_t) noexcept override { ++drives; }
    void switchDrive(bool on) noexcept { setDriveEnabled(on); }
    int drives = 0;
};

} // namespace

TEST(cDriveManagerTest, HighestNumberIsDrivenFirst)
{
    std::vector<int> log;
    cRecorder a(80001, &log), c(80003, &log), b(80002, &log);
    Block::cDriveManager manager;
    // The numbers are added out of order, so the expected order cannot come from the order of
    // insertion.
    manager.add(80001, &a);
    manager.add(80003, &c);
    manager.add(80002, &b);
    // Index -1 means registered but not yet placed in the list.
    EXPECT_EQ(manager.findEntry(80001)->fListIndex, -1);

    manager.rebuild();
    EXPECT_EQ(manager.getDriveOrder(), (std::vector<int32_t>{80003, 80002, 80001}));
    EXPECT_EQ(manager.findEntry(80003)->fListIndex, 0);
    EXPECT_EQ(manager.findEntry(80002)->fListIndex, 1);
    EXPECT_EQ(manager.findEntry(80001)->fListIndex, 2);

    manager.drive(640);
    EXPECT_EQ(log, (std::vector<int>{80003, 80002, 80001}));
    EXPECT_EQ(a.lastStamp, 640);
}

TEST(cDriveManagerTest, AnExistingNumberIsNotReplaced)
{
    cRecorder first(1, nullptr), second(2, nullptr);
    Block::cDriveManager manager;
    EXPECT_TRUE(manager.add(5, &first));
    EXPECT_FALSE(manager.add(5, &second));
    EXPECT_EQ(manager.findEntry(5)->fProcessor, &first);

    EXPECT_EQ(manager.addNext(80001, &first), 80001);
    EXPECT_EQ(manager.addNext(80001, &second), 80002);
    // The counter moves only with addNext and takeNumber; the plain add of 5 did not touch it. Two
    // addNext calls bring it to 2, and takeNumber hands out that 2 and moves on to 3. The next
    // addNext therefore tries 80004, finds it occupied and gives up with -1 instead of searching
    // further.
    EXPECT_EQ(manager.getCounter(), 2);
    EXPECT_EQ(manager.takeNumber(), 2);
    manager.add(80004, &first);
    EXPECT_EQ(manager.addNext(80001, &second), -1); // 80001 + 3 is taken
    EXPECT_EQ(manager.getRegistrationCount(), 4u);
}

TEST(cDriveManagerTest, SwitchesWorkOnPlacedEntriesAndSurviveRebuild)
{
    cRecorder a(1, nullptr), b(2, nullptr);
    Block::cDriveManager manager;
    manager.add(10, &a);
    manager.add(20, &b, false);

    manager.setEnabled(10, false); // not placed yet: the list is left alone
    EXPECT_TRUE(manager.getDriveOrder().empty());
    manager.rebuild();
    // The switch made before the rebuild was lost, so the entry is placed with the enabled state
    // it was added with.
    EXPECT_TRUE(manager.isEnabled(10));
    EXPECT_FALSE(manager.isEnabled(20));

    manager.drive(0);
    EXPECT_EQ(a.drives, 1);
    EXPECT_EQ(b.drives, 0);

    manager.setEnabled(10, false);
    manager.setEnabled(20, true);
    manager.drive(64);
    EXPECT_EQ(a.drives, 1);
    EXPECT_EQ(b.drives, 1);

    // Switches made on placed entries are carried over: a stays at one drive and b reaches two.
    manager.rebuild();
    manager.drive(128);
    EXPECT_EQ(a.drives, 1);
    EXPECT_EQ(b.drives, 2);
}

TEST(cDriveManagerTest, RemovedEntriesAreNotDriven)
{
    cRecorder a(1, nullptr), b(2, nullptr);
    Block::cDriveManager manager;
    manager.add(1, &a);
    manager.add(2, &b);
    manager.rebuild();
    manager.remove(2);
    manager.remove(99); // absent: nothing happens
    manager.drive(0);
    EXPECT_EQ(a.drives, 1);
    EXPECT_EQ(b.drives, 0);
    EXPECT_FALSE(manager.findEntry(2).has_value());
    // The order still names 2 because remove only empties the slot; the rebuild drops it.
    EXPECT_EQ(manager.getDriveOrder(), (std::vector<int32_t>{2, 1}));
    manager.rebuild();
    EXPECT_EQ(manager.getDriveOrder(), (std::vector<int32_t>{1}));
}

TEST(cDriveManagerTest, ABlockRegistersWhenGivenAManagerAndRemovesItsEntry)
{
    auto manager = std::make_shared<Block::cDriveManager>();
    Block::cCreateArguments args = BlockTest::makeArgs("Root/gen");
    args.fDriveManager = manager;
    {
        cDrivenFilter block(args);
        EXPECT_EQ(block.getDriveKey(), 40001);
        manager->rebuild();
        manager->drive(0);
        EXPECT_EQ(block.drives, 1);
        block.switchDrive(false);
        manager->drive(64);
        EXPECT_EQ(block.drives, 1);
    }
    // The block took out its own entry when it was destroyed, although the manager outlives it.
    EXPECT_EQ(manager->getRegistrationCount(), 0u);
    manager->drive(128); // the emptied list entry is skipped

    cDrivenFilter unmanaged(BlockTest::makeArgs("Root/gen2"));
    EXPECT_EQ(unmanaged.getDriveKey(), -1);
}

TEST(cDriveManagerTest, ConcurrentRemoveWhileDriving)
{
    constexpr int kProcessors = 64;
    Block::cDriveManager manager;
    // The manager keeps raw pointers, so each recorder lives on the heap, where its address stays
    // the same as the vector grows.
    std::vector<std::unique_ptr<cRecorder>> processors;
    for (int i = 0; i < kProcessors; ++i)
    {
        processors.push_back(std::make_unique<cRecorder>(i, nullptr));
        manager.add(i, processors.back().get());
    }
    manager.rebuild();

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        for (int32_t stamp = 0; !stop.load(); stamp = Block::nextTimeStamp(stamp))
            manager.drive(stamp);
    });
    // Once remove returns, the processor may be destroyed at once.
    for (int i = 0; i < kProcessors; ++i)
    {
        manager.remove(i);
        // A drive still running in this recorder would now touch freed memory, so remove may
        // return only when no drive can reach it any more.
        processors[static_cast<size_t>(i)].reset();
        std::this_thread::yield();
    }
    // Has to come before the join, since the driving loop ends only on this flag.
    stop.store(true);
    audio.join();
    EXPECT_EQ(manager.getRegistrationCount(), 0u);
}
