#pragma once
// The gain stage: "in" to "out", multiplied by the product of the store keys
// its argument names (see parseGainArguments), with a short ramp when the
// product moves while audio flows (cGainRamp). A product of exactly 0 makes
// the output silent so its consumers sleep, while the block's drive entry
// keeps pulling the input every batch so the chain before it keeps running;
// a change of any term wakes the consumers again.
//
// Audio thread: process, drive, wake and objectChanged (the engine delivers
// its queued handles at the start of a batch). Nothing there allocates or
// locks.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dynamics/GainDSP.h"
#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"

namespace Block
{

class cGainBlock final : public abcBlock, public Model::iObserver
{
public:
    /** Reads the argument, registers the drive entry, binds and listens to every term, registers the ports. */
    explicit cGainBlock(const cCreateArguments& args);
    /** Leaves the drive list and stops listening to the terms. */
    ~cGainBlock() override;

    /** Sets the ramp step for the rate and, with "#i", the channel count from "NumInChannels". */
    void prepare(float sampleRate) override;
    /** Fills batch with the input times the gain. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Pulls the input into the own buffer once per time stamp (the output may sleep meanwhile). */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumer of "out" unless the block is muted and driven; switches the drive on. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** A term changed: the product is recomputed and the consumer woken. */
    void objectChanged(int id, int userId) override;

    /** The product of the terms (recomputed when stale). */
    float getProduct() noexcept { return fProductValid ? fProduct : computeProduct(); }
    /** The gain applied at the end of the last batch. */
    float getGain() const noexcept { return fRamp.getGain(); }
    /** The channel count the ramp works on. */
    int32_t getNumChannels() const noexcept { return fNumChannels; }
    /** The own buffer into which the drive step pulls. */
    const cAudioBatchBuffer& getOwnBuffer() const noexcept { return fOwn; }

private:
    /** One factor of the product. */
    struct cTerm
    {
        cGainTermKind fKind;
        std::unique_ptr<Model::cFloatParam> fParam;
    };

    /** Reads every term from the store and keeps their product. */
    float computeProduct() noexcept;
    /** Binds one term to store key and listens to it. */
    void addTerm(const cGainTermKind& kind, int id, const std::string& metaText);
    /** Pulls the input into batch, flagged as inside the block's own pull. */
    void pullInput(cAudioBatchBuffer& batch) noexcept;
    /** Switches the drive entry, only when the wish differs from the last one. */
    void setDrive(bool enabled) noexcept;
    /** The batch time stamp "TimeStamp" holds (0 without that key). */
    int32_t currentTimeStamp() const noexcept;

    std::vector<cTerm> fTerms;
    float fProduct = 1.0f;
    bool fProductValid = false;
    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    cGainRamp fRamp;
    int fTimeStampId = -1;
    int32_t fLastPulled = -1;
    int fNumInChannelsId = -1;
    bool fDriveEnabled = true;
    cAudioBatchBuffer fOwn;
    int32_t fNumChannels = 2;
    bool fInsidePull = false;
};

/** Makes a gain block (type "cGain"). */
pBlock createGainBlock(const cCreateArguments& args);

} // namespace Block
