#pragma once
// Re-entrant reader-writer lock for the store's object, store and store-list
// locks. A thread may take it for reading again while it reads, for reading
// while it writes, again for writing while it writes, and for writing when it
// is the only reader (a direct listener may change the listeners of the
// object that is notifying it). Entering for reading is two atomic operations
// when no writer is active: no system call and no allocation, so the audio
// thread can walk listener lists. Readers wait only while a writer holds it.
// A reader that asks to write parks its read holds while it waits: it reads
// nothing then, so the writer ahead of it need not wait for it, and any
// number of readers may ask to write at once without waiting for each other.

#include <atomic>
#include <cstdint>

namespace Model
{

class cReadWriteLock;

/** One read hold, linked into its thread's list of held read locks. */
struct cReadHold
{
    const cReadWriteLock* lock = nullptr;
    cReadHold* next = nullptr;
};

class cReadWriteLock
{
public:
    cReadWriteLock() = default;

    /** Enters for reading; hold must stay in place until exitRead. */
    void enterRead(cReadHold& hold) noexcept;
    /** Leaves the read hold taken with enterRead. */
    void exitRead(cReadHold& hold) noexcept;
    /** Enters for writing, waiting for other readers and writers to leave. */
    void enterWrite() noexcept;
    /** Leaves one write hold. */
    void exitWrite() noexcept;

    cReadWriteLock(const cReadWriteLock&) = delete;
    cReadWriteLock& operator=(const cReadWriteLock&) = delete;

private:
    bool isReadByThisThread() const noexcept;
    int readHoldsOfThisThread() const noexcept;

    std::atomic<int32_t> readers{0};
    std::atomic<int32_t> parkedReads{0}; // read holds of threads waiting in enterWrite
    std::atomic<uintptr_t> writer{0};
    int32_t writeDepth = 0; // changed by the writing thread only
};

/** Holds a lock for reading for its lifetime. */
class cScopedReadLock
{
public:
    explicit cScopedReadLock(cReadWriteLock& lock) noexcept : lock(lock) { lock.enterRead(hold); }
    ~cScopedReadLock() { lock.exitRead(hold); }

    cScopedReadLock(const cScopedReadLock&) = delete;
    cScopedReadLock& operator=(const cScopedReadLock&) = delete;

private:
    cReadWriteLock& lock;
    cReadHold hold;
};

/** Holds a lock for writing for its lifetime. */
class cScopedWriteLock
{
public:
    explicit cScopedWriteLock(cReadWriteLock& lock) noexcept : lock(lock) { lock.enterWrite(); }
    ~cScopedWriteLock() { lock.exitWrite(); }

    cScopedWriteLock(const cScopedWriteLock&) = delete;
    cScopedWriteLock& operator=(const cScopedWriteLock&) = delete;

private:
    cReadWriteLock& lock;
};

} // namespace Model
