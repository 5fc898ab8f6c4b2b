// Reader threads that take images and wave points out of the recorder blocks
// while the audio side records, prepares again and finally destroys the block:
// no use after free (ASan) and no data race (TSan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "RecorderBenches.h"
#include "platform/model/ModelAudioScratchPad.h"

using namespace RecorderTest;

TEST(AudioRecorderBlockTest, ConcurrentReaderSurvivesRecordingPrepareAndDestruction)
{
    cRecorderBench bench(44100.0f, "msBufferLength,200");
    bench.wave = loud;
    // Both threads touch these three values, so they are atomic. From here to the join nothing may
    // return early, because destroying a joinable std::thread terminates the program.
    std::atomic<bool> stop{false};
    std::atomic<int> images{0};
    std::atomic<int> nulls{0};
    std::thread reader([&] {
        std::vector<uint8_t> copy;
        std::vector<float> points;
        while (!stop.load())
        {
            Model::useAudioScratchPad(*bench.store, "Effect", [&](Model::iAudioScratchPad* pad) {
                if (!pad)
                {
                    ++nulls;
                    return;
                }
                points.clear();
                pad->getWavePoints(0, 0, false, 16, points);
                if (!pad->hasData())
                    return;
                uint32_t size = 0;
                const uint8_t* image = pad->lockWavData(size, 0, 0, 0.001f, 1.0f, false);
                if (!image)
                    return;
                // Reading the whole image while it is locked is what lets the sanitizers see a
                // buffer freed or rewritten too early. A null image returns above without an
                // unlock.
                copy.assign(image, image + size);
                pad->unlockWavData(image);
                ++images;
            });
            std::this_thread::yield();
        }
    });

    for (int round = 0; round < 40; ++round)
    {
        // Set again in each round because taking an image ends the take, so the reader may have
        // switched recording off.
        bench.set("Rec_Recording", 1.0f);
        bench.batches(20);
        if (round % 10 == 9)
            bench.block->prepare(round % 20 == 9 ? 48000.0f : 96000.0f); // grows the buffer once
    }
    // Until the reader has taken at least one image, so the race was run.
    for (int i = 0; i < 2000 && images.load() == 0; ++i)
    {
        bench.set("Rec_Recording", 1.0f);
        bench.batches(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The block goes while the reader still runs. The wait below gives the reader time to meet the
    // null entry before stop is set, and its bound turns a hang into a failed expectation.
    bench.block.reset();
    for (int i = 0; i < 2000 && nulls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    reader.join();
    EXPECT_GT(images.load(), 0);
    EXPECT_GT(nulls.load(), 0) << "after destruction the entry is null";
}

TEST(AudioRecorderAndPlaybackBlockTest, ConcurrentReaderSurvivesRecordingPrepareAndDestruction)
{
    cPlaybackBench bench("size,50,delay,10,enablewaveexport,1");
    bench.wave = ramp;
    std::atomic<bool> stop{false};
    std::atomic<int> images{0};
    std::atomic<int> nulls{0};
    std::thread reader([&] {
        std::vector<uint8_t> copy;
        std::vector<float> points;
        while (!stop.load())
        {
            Model::useAudioScratchPad(*bench.store, "Effect", [&](Model::iAudioScratchPad* pad) {
                if (!pad)
                {
                    ++nulls;
                    return;
                }
                points.clear();
                pad->getWavePoints(0, 0, false, 32, points);
                uint32_t size = 0;
                // The last argument alternates with the number of images taken: false at 0, true
                // at 1. A null result leaves the count alone, so the same variant is tried again.
                const uint8_t* image = pad->lockWavData(size, 0, 0, 0.001f, 1.0f, images.load() % 2 == 1);
                if (!image)
                    return;
                copy.assign(image, image + size);
                pad->unlockWavData(image);
                ++images;
            });
            std::this_thread::yield();
        }
    });

    for (int round = 0; round < 30; ++round)
    {
        bench.batches(20);
        // Rounds 9 and 29 prepare at 96000 and round 19 at 48000. The clear in round 15 falls
        // between two prepares, with the reader active.
        if (round % 10 == 9)
            bench.block->prepare(round % 20 == 9 ? 96000.0f : 48000.0f); // the ring grows and shrinks
        if (round == 15)
            bench.set("Pb_ClearRecTrig", 1.0f);
    }
    // Two images are needed, not one, so that both values of the alternating lock argument have
    // been used.
    for (int i = 0; i < 2000 && images.load() < 2; ++i)
    {
        bench.batches(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bench.block.reset();
    for (int i = 0; i < 2000 && nulls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopped after the wait for a null entry and joined before bench and the captured counters go
    // out of scope.
    stop = true;
    reader.join();
    EXPECT_GE(images.load(), 2);
    EXPECT_GT(nulls.load(), 0);
}
