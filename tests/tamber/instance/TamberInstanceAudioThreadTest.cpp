// What the host's audio thread does while a product's Lua `process` fails in
// every batch: it must allocate nothing, take no lock and write no log line.
//
// This file replaces the C allocator's entry points and pthread_mutex_lock for
// the whole test program, forwarding each to the C library and counting the
// calls made by a thread that asked to be counted. Sanitizer builds bring
// their own allocator and lock interceptors; there only the log lines and the
// failure counts are checked.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../products/BrindleProductFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "TamberHostParamsTestSupport.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "tamber/instance/TamberInstance.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these two macros, Clang through __has_feature, so both
// spellings are tested before the probe defaults to on.
#define TAMBER_AUDIO_THREAD_PROBE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Nested under its own #elif because a preprocessor without __has_feature could not parse this
// condition.
#define TAMBER_AUDIO_THREAD_PROBE 0
#endif
#endif
#ifndef TAMBER_AUDIO_THREAD_PROBE
#define TAMBER_AUDIO_THREAD_PROBE 1
#endif

namespace
{

// Set by the thread whose calls are counted; plain thread-local data, so reading it allocates nothing.
thread_local bool tCounted = false;
// Constant-initialised atomics, so the replaced malloc can use them even before main has started;
// the audio thread adds to them and the test thread resets and reads them.
std::atomic<long> gAllocatorCalls{0};
std::atomic<long> gLockCalls{0};
std::atomic<long> gTraceLines{0};

// The flag tested is that of the thread the callback runs on, so only lines delivered on the
// counted thread add up.
void countTraceLine(const char*, void*)
{
    if (tCounted)
        gTraceLines.fetch_add(1);
}

} // namespace

#if TAMBER_AUDIO_THREAD_PROBE
extern "C"
{
    // The C library's own names for its allocator. Forwarding to them neither re-enters the
    // replacements below nor needs dlsym, which may allocate itself.
    void* __libc_malloc(size_t size);
    void* __libc_calloc(size_t count, size_t size);
    void* __libc_realloc(void* block, size_t size);
    void* __libc_memalign(size_t alignment, size_t size);
    void __libc_free(void* block);

    void* malloc(size_t size)
    {
        if (tCounted)
            gAllocatorCalls.fetch_add(1, std::memory_order_relaxed);
        return __libc_malloc(size);
    }
    void* calloc(size_t count, size_t size)
    {
        if (tCounted)
            gAllocatorCalls.fetch_add(1, std::memory_order_relaxed);
        return __libc_calloc(count, size);
    }
    void* realloc(void* block, size_t size)
    {
        if (tCounted)
            gAllocatorCalls.fetch_add(1, std::memory_order_relaxed);
        return __libc_realloc(block, size);
    }
    void free(void* block)
    {
        // Freeing null does nothing, so it is not counted as allocator work.
        if (tCounted && block != nullptr)
            gAllocatorCalls.fetch_add(1, std::memory_order_relaxed);
        __libc_free(block);
    }
    void* aligned_alloc(size_t alignment, size_t size)
    {
        if (tCounted)
            gAllocatorCalls.fetch_add(1, std::memory_order_relaxed);
        // Aligned blocks must come from the same C library allocator, since they are later handed
        // to the free above.
        return __libc_memalign(alignment, size);
    }
    int posix_memalign(void** result, size_t alignment, size_t size)
    {
        if (tCounted)
            gAllocatorCalls.fetch_add(1, std::memory_order_relaxed);
        void* block = __libc_memalign(alignment, size);
        // posix_memalign reports failure by its return value, and *result is left as it was.
        if (block == nullptr)
            return 12; // ENOMEM
        *result = block;
        return 0;
    }

    int pthread_mutex_lock(pthread_mutex_t* mutex)
    {
        using tLock = int (*)(pthread_mutex_t*);
        // The real function is looked up on first use; RTLD_NEXT skips this definition and finds
        // the next one. Threads racing here find and store the same address, so the lookup needs
        // no lock of its own.
        static std::atomic<tLock> real{nullptr};
        tLock lock = real.load(std::memory_order_acquire);
        if (lock == nullptr)
        {
            lock = reinterpret_cast<tLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
            real.store(lock, std::memory_order_release);
        }
        // Counted before the real call, so a lock that has to wait is counted too.
        if (tCounted)
            gLockCalls.fetch_add(1, std::memory_order_relaxed);
        return lock(mutex);
    }
    int pthread_mutex_trylock(pthread_mutex_t* mutex)
    {
        using tLock = int (*)(pthread_mutex_t*);
        static std::atomic<tLock> real{nullptr};
        tLock lock = real.load(std::memory_order_acquire);
        if (lock == nullptr)
        {
            lock = reinterpret_cast<tLock>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
            real.store(lock, std::memory_order_release);
        }
        // An attempt counts whether or not it gets the mutex: a counted thread is expected to try
        // none.
        if (tCounted)
            gLockCalls.fetch_add(1, std::memory_order_relaxed);
        return lock(mutex);
    }
}
#endif

namespace
{

class TamberInstanceAudioThreadTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // Installed after the base set-up, so nothing done there can replace the counting
        // callback.
        setTraceCallback(&countTraceLine, nullptr);
    }

    // A fixture member, so it outlives the instance each case builds with its address.
    cRecordingHost host;
};

} // namespace

// Each case boots a product whose process fails in its own way, then plays blocks on a separate
// thread that switches counting on only after the warm-up. The failure count proves that the
// script really ran and failed; without it, zero allocations and locks would prove nothing.
TEST_F(TamberInstanceAudioThreadTest, FailingLuaProcessAllocatesLocksAndWritesNothing)
{
    struct Case
    {
        const char* name;
        const char* body;
    };
    // Two cases raise a Lua error, by an explicit call and by indexing nil. The runaway loop never
    // returns by itself, so its block ends only if the engine cuts it off.
    const Case cases[] = {
        {"error", "error('broken')"},
        {"runaway", "while true do end"},
        {"nil index", "local t = nil t.x = 1"},
    };
    constexpr int kWarmUpBlocks = 8;
    constexpr int kCountedBlocks = 100;
    constexpr int kBlockSize = 256;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        copyBrindleProduct(folderOf("app"));
        // Appended last, so this definition wins over a process defined earlier in the boot
        // script.
        write("app", "AudioBoot.lua",
              readBrindleProductFile("AudioBoot.lua") + "\nfunction process() " + c.body + " end\n");
        auto instance = std::make_unique<cTamberInstance>(&host);
        ASSERT_TRUE(instance->isBooted());
        auto* engine = dynamic_cast<cTamberAudioEngine*>(instance->getEngine());
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->hasLuaProcess());
        instance->prepare(2, 2, 44100.0f, kBlockSize, false);

        std::vector<float> left(kBlockSize);
        std::vector<float> right(kBlockSize);
        int32_t failuresBefore = 0;
        // The counters are shared by all cases, so each case starts them from zero.
        gAllocatorCalls = 0;
        gLockCalls = 0;
        gTraceLines = 0;
        std::thread audio([&] {
            double phase = 0.0;
            // Uses only the buffers made beforehand and a stack array, so the block adds no
            // allocation of its own. The sine's phase runs on from block to block.
            const auto block = [&] {
                for (int i = 0; i < kBlockSize; ++i, phase += 0.05)
                    left[i] = right[i] = static_cast<float>(0.25 * std::sin(phase));
                float* channels[] = {left.data(), right.data()};
                // The phase grows by 256 * 0.05 = 12.8 a block, so the value passed here moves on
                // by 0.0128 each time.
                instance->updateTransport(120.0f, 4, 4, true, phase / 1000.0, false);
                instance->process(kBlockSize, channels, 2, 2, 0, nullptr);
            };
            // The first failures make the texts Lua reuses afterwards; they are not counted.
            for (int b = 0; b < kWarmUpBlocks; ++b)
                block();
            // Read before counting starts, so this call cannot affect the counters.
            failuresBefore = engine->getScriptFailureCount();
            tCounted = true;
            for (int b = 0; b < kCountedBlocks; ++b)
                block();
            // Cleared before the thread ends, so its teardown is not counted.
            tCounted = false;
        });
        // The join makes failuresBefore, a plain integer written by the audio thread, readable
        // here without a race.
        audio.join();

        // One failure is expected per 64 samples: 100 * 256 / 64 = 400.
        EXPECT_EQ(engine->getScriptFailureCount() - failuresBefore, kCountedBlocks * kBlockSize / 64)
            << "process failed in every batch";
        EXPECT_EQ(gTraceLines.load(), 0);
#if TAMBER_AUDIO_THREAD_PROBE
        EXPECT_EQ(gAllocatorCalls.load(), 0);
        EXPECT_EQ(gLockCalls.load(), 0);
#endif
        // Destroys the instance while the buffers it was given still exist; at the end of the
        // scope they would go first, being declared later.
        instance.reset();
    }
}
