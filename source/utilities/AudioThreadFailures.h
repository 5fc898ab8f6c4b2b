#pragma once
// Failures met where nothing may trace, allocate, lock or throw (the audio
// thread): the thread that meets one only counts it and, when one of a few
// fixed text slots is free, copies its text there. The owner's idle takes what
// waits and reports it, each distinct text once, so a failure that repeats
// every batch gives one report instead of a flood, and does not hide another
// failure that comes after it in the same batch.
//
// Threads: any number of threads may note at once; one thread at a time
// takes (the message thread's idle).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** One failure as the idle reports it. */
struct cAudioThreadFailure
{
    /** The failure's text as it was noted (cut to cAudioThreadFailures::kTextSize - 1 bytes). */
    std::string text;
    /** Failures counted up to the moment it was taken, this one included. */
    int32_t count = 0;
};

class cAudioThreadFailures
{
public:
    /** Room for one failure text, its terminating NUL included. */
    static constexpr size_t kTextSize = 256;
    /** Texts that can wait for the idle at once; further failures meanwhile are only counted. */
    static constexpr size_t kSlotCount = 4;
    /** Distinct texts reported at most; later new texts are only counted. */
    static constexpr size_t kMaxDistinctTexts = 32;

    /** Counts one failure and keeps its text when a slot is free (null: "unknown failure").
        Allocates nothing, takes no lock, never throws. */
    void note(const char* text) noexcept;
    /** The same with a text of length bytes that need not be terminated. */
    void note(const char* text, size_t length) noexcept;

    /** Failures counted so far. */
    int32_t getCount() const noexcept { return fCount.load(std::memory_order_relaxed); }
    /** The count when the last report was taken (0 before the first). */
    int32_t getReportedCount() const noexcept { return fReportedCount; }

    /** For the idle: the next waiting failure whose text was not reported before, nothing when none is left.
        Waiting texts reported before are dropped on the way, so their slots take new failures. */
    std::optional<cAudioThreadFailure> takeNew();

private:
    struct cSlot
    {
        std::atomic<int32_t> state{0}; // 0 free, 1 being written, 2 ready, 3 being read
        char text[kTextSize] = {};
    };

    std::atomic<int32_t> fCount{0};
    cSlot fSlots[kSlotCount];
    // Read side only.
    int32_t fReportedCount = 0;
    std::vector<std::string> fReportedTexts;
};
