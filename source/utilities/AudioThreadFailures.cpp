/*
 * Passes failure texts from threads that must not block to a reading thread through a few fixed
 * slots. Each slot moves from free to writing, ready, reading and back to free, and the thread
 * that wins a compare-exchange owns the text until its release store. Slots are scanned in array
 * order, so texts may be reported in another order than they were noted.
 */
#include "utilities/AudioThreadFailures.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr int32_t kSlotFree = 0;
constexpr int32_t kSlotWriting = 1;
constexpr int32_t kSlotReady = 2;
constexpr int32_t kSlotReading = 3;

constexpr const char* kUnknownFailure = "unknown failure";

} // namespace

void cAudioThreadFailures::note(const char* text) noexcept
{
    if (text == nullptr)
        text = kUnknownFailure;
    note(text, std::strlen(text));
}

void cAudioThreadFailures::note(const char* text, size_t length) noexcept
{
    if (text == nullptr)
    {
        text = kUnknownFailure;
        length = std::strlen(kUnknownFailure);
    }
    fCount.fetch_add(1, std::memory_order_relaxed);
    for (cSlot& slot : fSlots)
    {
        int32_t expected = kSlotFree;
        if (!slot.state.compare_exchange_strong(expected, kSlotWriting, std::memory_order_acquire))
            continue;
        // Keeps at most 255 bytes, leaving room for the NUL.
        const size_t kept = std::min(length, kTextSize - 1);
        std::memcpy(slot.text, text, kept);
        slot.text[kept] = '\0';
        slot.state.store(kSlotReady, std::memory_order_release);
        return;
    }
    // Every slot waits for the idle: this failure is counted only.
}

std::optional<cAudioThreadFailure> cAudioThreadFailures::takeNew()
{
    for (cSlot& slot : fSlots)
    {
        int32_t expected = kSlotReady;
        if (!slot.state.compare_exchange_strong(expected, kSlotReading, std::memory_order_acquire))
            continue;
        std::string text(slot.text);
        slot.state.store(kSlotFree, std::memory_order_release);
        // The slot is already free here, so a repeated text, or a new one after 32 distinct texts,
        // is dropped and the scan goes on.
        if (std::find(fReportedTexts.begin(), fReportedTexts.end(), text) != fReportedTexts.end() ||
            fReportedTexts.size() >= kMaxDistinctTexts)
            continue;
        fReportedTexts.push_back(text);
        // Also includes failures counted after this text was noted.
        fReportedCount = getCount();
        return cAudioThreadFailure{std::move(text), fReportedCount};
    }
    return std::nullopt;
}
