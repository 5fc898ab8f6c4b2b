// The named entries through which readers reach recorders: lookup under the
// scratch-pad lock, withdrawal only of one's own entry, and a guard that keeps
// readers out while a recorder reallocates.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/model/ModelAudioScratchPad.h"

namespace
{

// Stands in for a recorder. The tests tell two pads apart by address, and the frame count of 7
// shows that a call through the looked-up pointer reaches the object.
class cFakePad final : public Model::iAudioScratchPad
{
public:
    bool hasData() override { return true; }
    const uint8_t* lockWavData(uint32_t& byteSize, int32_t, int32_t, float, float, bool) override
    {
        // No buffer is handed out, so the size goes to zero with the null pointer and unlocking
        // has nothing to release.
        byteSize = 0;
        return nullptr;
    }
    void unlockWavData(const uint8_t*) override {}
    int32_t getNumFrames() override { return 7; }
    void getWavePoints(int32_t, int32_t, bool, int32_t, std::vector<float>&) override {}
};

} // namespace

TEST(ModelAudioScratchPadTest, EntriesAreFoundAndWithdrawnByTheirOwner)
{
    const Model::pStore store = Model::createStore(16);
    bool called = false;
    EXPECT_THROW(Model::useAudioScratchPad(*store, "Rec", [&](Model::iAudioScratchPad*) { called = true; }),
                 std::out_of_range);
    EXPECT_FALSE(called) << "a name never registered reaches no use";

    cFakePad first;
    cFakePad second;
    Model::publishAudioScratchPad(*store, "Rec", &first);
    Model::useAudioScratchPad(*store, "Rec", [&](Model::iAudioScratchPad* pad) {
        ASSERT_EQ(pad, &first);
        EXPECT_EQ(pad->getNumFrames(), 7);
    });
    // Publishing under a taken name replaces the pointer. The entry now holds second, so the
    // withdrawal by first finds a different address and must leave it alone.
    Model::publishAudioScratchPad(*store, "Rec", &second);
    Model::withdrawAudioScratchPad(*store, "Rec", &first);
    Model::useAudioScratchPad(*store, "Rec", [&](Model::iAudioScratchPad* pad) { EXPECT_EQ(pad, &second); });
    Model::withdrawAudioScratchPad(*store, "Rec", &second);
    // Withdrawing keeps the name and clears its pointer, so the use is still called, with null,
    // where an unknown name throws. A use has to check for null.
    Model::useAudioScratchPad(*store, "Rec", [&](Model::iAudioScratchPad* pad) { EXPECT_EQ(pad, nullptr); });

    Model::withdrawAudioScratchPad(*store, "Other", &first);
    EXPECT_THROW(store->getUserPointer("Other"), std::out_of_range) << "withdrawing makes no entry";
}

TEST(ModelAudioScratchPadTest, ConcurrentReaderWaitsForTheGuard)
{
    const Model::pStore store = Model::createStore(16);
    cFakePad pad;
    Model::publishAudioScratchPad(*store, "Rec", &pad);
    std::atomic<bool> inside{false};
    // Declared outside the guard's scope because the reader can only finish once the guard is
    // gone: joining it inside the block would wait forever.
    std::thread reader;
    {
        Model::cAudioScratchPadGuard guard;
        reader = std::thread([&] { Model::useAudioScratchPad(*store, "Rec", [&](Model::iAudioScratchPad*) { inside = true; }); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(inside.load()) << "no reader while the guard is held";
        Model::publishAudioScratchPad(*store, "Rec", &pad); // the owner may publish while it holds the guard
    }
    reader.join();
    EXPECT_TRUE(inside.load());
}
