#pragma once
// The newest trace lines of the process, for the windows' "traceText1" to
// "traceText9": nine pools written round robin, one line each, made at load
// time (constant-initialised, so lines traced by static initialisers land too).
//
// Any thread that traces stores here, the audio thread included: storing takes
// no lock, allocates nothing and copies at most one slot. Each pool has two
// slots; a writer fills the slot that is not current and then makes it
// current, so a reader always copies a whole line. A writer waits (spinning)
// only while another writer fills the same pool or a reader still copies the
// slot it is about to overwrite.

#include <atomic>
#include <cstddef>
#include <cstdint>

class cStringSlotPool
{
public:
    /** Pools written round robin. */
    static constexpr int32_t kPoolCount = 9;
    /** Slots per pool. */
    static constexpr int32_t kSlotCount = 2;
    /** Bytes per slot, the terminating zero included. */
    static constexpr size_t kSlotBytes = 4096;

    constexpr cStringSlotPool() = default;

    /** Stores one line (at most kSlotBytes - 1 bytes of it) in pool (n - 1) mod 9, n counting lines from 1. */
    static void store(const char* text) noexcept;
    /** Lines stored since the program was loaded. */
    static int32_t getLineCount() noexcept;
    /** Copies line i (1 the newest … 9) as of line count into out (kSlotBytes bytes, zero-terminated). */
    static void readNewest(int32_t count, int32_t i, char* out) noexcept;

    cStringSlotPool(const cStringSlotPool&) = delete;
    cStringSlotPool& operator=(const cStringSlotPool&) = delete;

private:
    void write(const char* text) noexcept;
    void read(char* out) noexcept;

    static cStringSlotPool sPools[kPoolCount];
    static std::atomic<int32_t> sLineCount;

    char slots[kSlotCount][kSlotBytes] = {};
    std::atomic<int32_t> current{0};
    std::atomic<int32_t> writing{0};                 // 1 while a writer fills the slot that is not current
    std::atomic<int32_t> readers[kSlotCount] = {{0}, {0}}; // readers copying each slot
};
