#pragma once
// Marks the threads that play audio while they do it. Code that a script or a
// block may reach from both sides asks isAudioThread() before anything that
// could block: a modal alert shown from the host's audio thread would stop the
// host's audio until somebody clicks it.

/** True while the calling thread is inside a cAudioThreadMark. Allocates nothing, takes no lock. */
bool isAudioThread() noexcept;

/** Marks the calling thread as playing audio for its lifetime; marks nest and restore what was before. */
class cAudioThreadMark
{
public:
    cAudioThreadMark() noexcept;
    ~cAudioThreadMark();

    cAudioThreadMark(const cAudioThreadMark&) = delete;
    cAudioThreadMark& operator=(const cAudioThreadMark&) = delete;

private:
    bool fWasMarked;
};
