/*
 * Keeps one flag per thread, which a scope object sets and later returns to its earlier value.
 */
#include "utilities/AudioThreadMark.h"

namespace
{

thread_local bool tAudioThread = false;

} // namespace

bool isAudioThread() noexcept
{
    return tAudioThread;
}

cAudioThreadMark::cAudioThreadMark() noexcept : fWasMarked(tAudioThread)
{
    tAudioThread = true;
}

cAudioThreadMark::~cAudioThreadMark()
{
    tAudioThread = fWasMarked;
}
