// Reads arbitrary text as the argument of both recorder blocks. Nothing may crash, and
// every value handed out must lie inside the bounds the blocks size their buffers by.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tamber/sampler/AudioRecorderAndPlaybackBlock.h"
#include "tamber/sampler/AudioRecorderBlock.h"

// Gives one input string to two independent parsers and checks each result's fields against the
// limits its block class declares, trapping on the first one out of range so that the fuzzer
// records the input as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built with an explicit size because the input has no terminator; zero bytes inside it stay
    // part of the text.
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Block::cAudioRecorderArguments recorder = Block::parseAudioRecorderArguments(text);
    // Both ends of each time range are allowed, and the name may not outgrow the input.
    if (recorder.msBufferLength < 0 || recorder.msBufferLength > Block::cAudioRecorderBlock::kMaxMilliseconds ||
        recorder.msGateOffSilence < 0 || recorder.msGateOffSilence > Block::cAudioRecorderBlock::kMaxMilliseconds ||
        recorder.playStateName.size() > size)
        __builtin_trap();

    using Block::cAudioRecorderAndPlaybackBlock;
    const auto playback = Block::parseAudioRecorderAndPlaybackArguments(text);
    // The negated comparison also traps on a NaN size, which "sizeMs < 0" would let through. The
    // delay may be negative, down to minus the maximum.
    if (!(playback.sizeMs >= 0.0f) || playback.sizeMs > cAudioRecorderAndPlaybackBlock::kMaxMilliseconds ||
        playback.delayMs < -cAudioRecorderAndPlaybackBlock::kMaxMilliseconds ||
        playback.delayMs > cAudioRecorderAndPlaybackBlock::kMaxMilliseconds ||
        playback.histories.size() > cAudioRecorderAndPlaybackBlock::kMaxHistories)
        __builtin_trap();
    for (const auto& history : playback.histories)
        if (history.entries < 0 || history.entries > cAudioRecorderAndPlaybackBlock::kMaxHistoryEntries ||
            history.spanMs < 0 || history.spanMs > cAudioRecorderAndPlaybackBlock::kMaxMilliseconds)
            __builtin_trap();
    return 0;
}
