#pragma once
// A value that one thread writes and another reads without a lock, each
// access a single relaxed atomic word: parameter fields that a store
// notification may change on one thread while the audio thread reads them.
// Reads and writes look like those of the plain value.

#include <atomic>

namespace Block
{

template <typename T>
class cRelaxed
{
public:
    constexpr cRelaxed() noexcept : fValue(T{}) {}
    constexpr cRelaxed(T value) noexcept : fValue(value) {}
    cRelaxed(const cRelaxed& other) noexcept : fValue(other.load()) {}
    cRelaxed& operator=(const cRelaxed& other) noexcept
    {
        store(other.load());
        return *this;
    }
    cRelaxed& operator=(T value) noexcept
    {
        store(value);
        return *this;
    }
    operator T() const noexcept { return load(); }

    T load() const noexcept { return fValue.load(std::memory_order_relaxed); }
    void store(T value) noexcept { fValue.store(value, std::memory_order_relaxed); }

private:
    static_assert(std::atomic<T>::is_always_lock_free, "a relaxed field must be one lock-free word");
    std::atomic<T> fValue;
};

} // namespace Block
