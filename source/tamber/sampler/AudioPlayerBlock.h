#pragma once
// The audio player block ("cAudioPlayer"): plays one sample of the sample
// manager into the graph on demand. The window or a script names the sample
// in "<prefix>File" and starts it with "<prefix>Play" = 1; the block plays it
// once (or in a loop when "<prefix>Loop" was set when the file was chosen),
// fades out over one batch when "Play" is cleared and clears "Play" itself
// when the sample has ended. "<prefix>Gain" travels in the batch's gain; the
// samples are written unscaled, except in a batch where the gain moved: that
// one ramps from the old level to the new inside its samples (a gain set to
// 0 plays one batch down to silence before the player stands still). A new
// "File" while the sample sounds lets the old one fade out over one batch and
// starts the new one in the next.
//
// Audio thread: process, wake and objectChanged (delivered through the
// queued first observer handle at the start of a batch). process allocates
// nothing; a new file name allocates only beyond 255 bytes.

#include <cstdint>
#include <string>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelWraps.h"
#include "tamber/sampler/AESamplePlayer.h"

namespace Block
{

class cAudioPlayerBlock final : public abcBlock, public Model::iObserver
{
public:
    /** Room reserved for the sample's name, in bytes. */
    static constexpr size_t kNameReserve = 256;

    /** Registers "out" (1000, two channels), makes its store objects and selects the sample "File" names. */
    explicit cAudioPlayerBlock(const cCreateArguments& args);
    /** Removes the "Play", "File" and "Gain" listeners. */
    ~cAudioPlayerBlock() override;

    /** The player's output rate follows sampleRate. */
    void prepare(float sampleRate) override;
    /** Renders one batch of "out" (the only output). */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumer of "out" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    /**
     * "File": selects the named sample and takes over "Loop". Any change ("Play", "File", "Gain") with "Play"
     * above 0.5 wakes "out": a batch of gain 0 puts the output to sleep, and raising "Gain" resumes it.
     */
    void objectChanged(int id, int userId) override;

    /** The embedded player. */
    const cAESamplePlayer& getPlayer() const noexcept { return fPlayer; }
    /** The embedded player, for a bench that hands it a supplier of its own. */
    cAESamplePlayer& player() noexcept { return fPlayer; }
    /** True from the first batch played after "Play" rose until the stop batch. */
    bool isPlaying() const noexcept { return fPlaying; }

private:
    void selectFile();
    /** Takes a "File" change held back for the fade-out of the sample it replaces. */
    void selectPendingFile();

    Model::cFloatWrap fPlay;
    int32_t fPlayId = -1;
    int32_t fFileId = -1;
    Model::cFloatWrap fGain;
    int32_t fGainId = -1;
    Model::cFloatWrap fLoop;
    cConnection* fOutput = nullptr;
    int32_t fTimeStampId = -1;
    int32_t fOutputChannels = 2;
    cAESamplePlayer fPlayer;
    std::string fFileName;
    bool fPlaying = false;
    // The level the last batch ended at: where a moved gain ramps from (a start sets it to the gain).
    float fHeardGain = 0.0f;
    // Whether the last batch played the sample audibly (a "File" change then waits for its fade-out).
    bool fSounding = false;
    // A "File" change that waits for the batch in which the sounding sample fades out.
    bool fFilePending = false;
};

/** Makes an audio player block (type "cAudioPlayer"). */
pBlock createAudioPlayerBlock(const cCreateArguments& args);

} // namespace Block
