/*
 * Pushes one event more than a store's MIDI scratch pad holds, then checks that events come out in
 * the order they went in and that clear() empties the pad.
 */
#include <gtest/gtest.h>

#include "platform/model/Model.h"

TEST(MidiScratchPadTest, HoldsItsCapacityInOrderAndDropsTheRest)
{
    auto store = Model::createStore(8);
    auto pad = store->getMidiScratchPad();
    ASSERT_NE(nullptr, pad);
    EXPECT_EQ(pad, store->getMidiScratchPad()) << "one pad per store";
    int last = 1;
    for (uint64_t event = 0; event < 32769; ++event)
        last = pad->push(&event);
    EXPECT_EQ(0, last);
    EXPECT_EQ(32768, pad->count());
    uint64_t out = 99;
    ASSERT_TRUE(pad->pop(&out));
    EXPECT_EQ(0u, out);
    ASSERT_TRUE(pad->pop(&out));
    EXPECT_EQ(1u, out);
    pad->clear();
    EXPECT_EQ(0, pad->count());
    EXPECT_FALSE(pad->pop(&out));
}
