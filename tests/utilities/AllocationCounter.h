#pragma once
// Counts the calls of operator new (every form) made by the calling thread
// while a cAllocationCountScope lives, and the most bytes it held at once. AllocationCounter.cpp replaces the
// global operator new and delete of the unit-test and benchmark programs for
// that (the library tamber_allocation_counter); sanitizer builds keep their
// own allocator, and there the count is not available.

/** Counts the calling thread's operator new calls from construction to destruction. */
class cAllocationCountScope
{
public:
    cAllocationCountScope() noexcept;
    ~cAllocationCountScope();
    cAllocationCountScope(const cAllocationCountScope&) = delete;
    cAllocationCountScope& operator=(const cAllocationCountScope&) = delete;

    /** Calls counted so far. */
    long count() const noexcept;
    /**
     * The most bytes the calling thread held at once through operator new
     * since construction (the innermost scope's), counting from what it held
     * then: blocks allocated and freed inside the scope, at their usable size.
     */
    long long peakBytes() const noexcept;

    /** False in sanitizer builds, where operator new is not replaced and nothing is counted. */
    static bool available() noexcept;

private:
    long start;
    long long startBytes;
};
