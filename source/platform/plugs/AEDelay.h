#pragma once
// The sample ring of the delay plug.

#include <cstdint>
#include <memory>

/**
 * A zero-filled ring of floats whose capacity is a power of two, so that its
 * user wraps indexes with capacity - 1. The delay plug reads and writes the
 * fields itself; this class allocates, clears and releases the ring.
 */
class cAEDelay
{
public:
    /** The longest ring asked for, in samples; longer requests are cut to it. */
    static constexpr int32_t kMaxLength = 1 << 24;

    /** With length 0 no ring; otherwise as setMaxLength. */
    explicit cAEDelay(int32_t length = 0);
    virtual ~cAEDelay() = default;
    cAEDelay(const cAEDelay&) = delete;
    cAEDelay& operator=(const cAEDelay&) = delete;

    /**
     * A length (cut to 0..kMaxLength) equal to the current one changes
     * nothing; another one makes a zeroed ring of the smallest power of two
     * at least that long (at least 1), with silentLength = maxLength and
     * writePos 0. The flag has no effect. Allocates: never on the audio
     * thread. When the ring cannot be allocated std::bad_alloc leaves the old
     * one as it was.
     */
    void setMaxLength(int32_t length, int32_t flag);
    /** Zeroes the whole ring and sets silentLength = maxLength, writePos 0; the allocation stays. */
    void clear() noexcept;

    /** How many of the latest samples are known to be zeros. */
    int32_t silentLength = 0;
    /** The length asked for, in samples. */
    int32_t maxLength = 0;
    /** Floats in the ring, a power of two (0 until a ring exists). */
    int32_t capacity = 0;
    /** The ring. */
    std::unique_ptr<float[]> samples;
    /** Running write index; users wrap it with capacity - 1 and let it run over modulo 2^32. */
    int32_t writePos = 0;
};
