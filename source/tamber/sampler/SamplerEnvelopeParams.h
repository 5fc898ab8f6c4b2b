#pragma once
// The envelope parameters of one basic-sampler slot and the two shapes made
// from them: the amplitude envelope (attack, decay, sustain and release
// segments, each switchable) and the transient envelope (one segment that
// boosts or reduces the note's start and returns to unity). The slot binds
// the parameters once and rebuilds the shapes whenever it is refreshed.

#include <cstdint>

#include "platform/blocks/BlockSystemParams.h"
#include "platform/model/ModelFloatParam.h"
#include "tamber/sampler/SamplerEnvelope.h"

namespace Block
{

class cSamplerEnvelopeParams
{
public:
    /**
     * Binds the parameters under args' prefix (the slot prefix) with their
     * metadata; with an observer, each also notifies it with userId through
     * args' first observer handle.
     */
    void bind(const cCreateArguments& args, Model::iObserver* observer, int userId);
    /** Stops the notifications bind asked for. */
    void unbind() noexcept;

    /** Rebuilds the transient shape, then the amplitude shape, for sampleRate. */
    void build(float sampleRate, cAEEnvelopeShape& amplitude, cAEEnvelopeShape& transient) noexcept;

    /**
     * Binds param to args' prefix + name with metadata of the given scale; a
     * key made here holds defaultValue exactly as a 32-bit float (the
     * metadata text reads numbers back in single-precision steps, which may
     * land one step off).
     */
    static void bindFloat(Model::cFloatParam& param, const cCreateArguments& args, const char* name, int type,
                          float defaultValue, float min, float max, float mid);

    /** The per-sample increment of a time parameter's raw value through its metadata range. */
    static float rateOf(Model::cFloatParam& param, float sampleRate) noexcept;

    Model::cFloatParam fEnable;
    Model::cFloatParam fAttackEnable;
    Model::cFloatParam fDecayEnable;
    Model::cFloatParam fSustainEnable;
    Model::cFloatParam fReleaseEnable;
    Model::cFloatParam fAttack;
    Model::cFloatParam fDecay;
    Model::cFloatParam fSustain;
    Model::cFloatParam fRelease;
    Model::cFloatParam fAttackLevel;
    Model::cFloatParam fDecayLevel;
    Model::cFloatParam fSustainLevel;
    Model::cFloatParam fReleaseLevel;
    Model::cFloatParam fAttackCurve;
    Model::cFloatParam fDecayCurve;
    Model::cFloatParam fSustainCurve;
    Model::cFloatParam fReleaseCurve;
    Model::cFloatParam fTransient;
    Model::cFloatParam fTransientReduceTime;
    Model::cFloatParam fTransientBoostTime;
    Model::cFloatParam fTransientBoostLevel;
    Model::cFloatParam fTransientReduceLevel;
    Model::cFloatParam fTransientReduceCurve;
    Model::cFloatParam fTransientBoostCurve;

private:
    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    Model::iObserver* fObserver = nullptr;
    int fUserId = 0;
};

} // namespace Block
