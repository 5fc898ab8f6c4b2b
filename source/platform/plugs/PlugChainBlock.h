#pragma once
// The plug-chain block: runs a plug chain (scAEPlugChain) over its input in
// place. Its argument is "mono," or "stereo," followed by the chain's table
// (without either word the whole argument is the table, in two channels).
// The chain's parameters are store keys under the block's prefix. A change of
// the shared "FX_ResetCounter" resets the chain at the next batch; while
// "GuiWindowIsOpen" is not 0 the chain's meters are written to their store
// keys every 16th batch.
//
// The block lives beside the chains rather than with the other blocks so that
// the block framework does not depend on the plugs.
//
// Audio thread: processAudio and objectChanged (delivered from the queued
// handle at the start of a batch); nothing there allocates or locks.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"
#include "platform/plugs/AEPlugChain.h"

namespace Block
{

class cPlugChainBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Builds the chain from the argument (throws its xRZFormatException) and listens to the two shared keys. */
    explicit cPlugChainBlock(const cCreateArguments& args);
    /** The same with the chain's plugs made by createPlug instead of the plug registry. */
    cPlugChainBlock(const cCreateArguments& args, const tAEPlugCreator& createPlug);
    /** Stops listening to "FX_ResetCounter". */
    ~cPlugChainBlock() override;

    /** Stores the rate and prepares the chain for 64-frame batches. */
    void prepare(float sampleRate) override;
    /** "FX_ResetCounter" changed: the chain is reset before the next batch. */
    void objectChanged(int id, int userId) override;

    /** The chain the block runs. */
    const pAEPlugChain& getChain() const noexcept { return fChain; }

protected:
    /** Runs the chain over the pulled batch. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    int32_t fFeedbackCounter = 0;
    Model::cFloatWrap fGuiWindowIsOpen;
    pAEPlugChain fChain;
    bool fResetPending = false;
    int32_t fResetCounterId = -1;
};

/** Makes a plug-chain block (type "cPlugChain"). */
pBlock createPlugChainBlock(const cCreateArguments& args);

/** The plug-chain block type ("cPlugChain"). */
tBlockTypes plugChainBlockTypes();

} // namespace Block
