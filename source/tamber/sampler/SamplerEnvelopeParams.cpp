/*
 * Binds a table of envelope parameters to the store and turns their current values into two
 * breakpoint shapes for envelopeStep. One table drives both bind and unbind, so a parameter added
 * there is registered and released alike. bind must run before build, which reads the values
 * afresh on each call and keeps nothing between calls. Times pass through rateOf to become
 * per-sample rates, so the shapes hold only for the sample rate they were built with.
 */
#include "tamber/sampler/SamplerEnvelopeParams.h"

#include "platform/model/ModelParamMeta.h"

namespace Block
{

namespace
{

struct cEnvelopeParamSpec
{
    // A pointer to member, so one static table serves every instance; bind and unbind apply it to
    // their own object.
    Model::cFloatParam cSamplerEnvelopeParams::*member;
    const char* name;
    int type;
    float defaultValue;
    float max;
};

// Name, scale type, default and max of every envelope parameter (min 0, mid 0.5).
constexpr cEnvelopeParamSpec kEnvelopeParams[] = {
    {&cSamplerEnvelopeParams::fEnable, "AmpEnvEnable", 26, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fAttackEnable, "AmpEnvAttackEnable", 26, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fDecayEnable, "AmpEnvDecayEnable", 26, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fSustainEnable, "AmpEnvSustainEnable", 26, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fReleaseEnable, "AmpEnvReleaseEnable", 26, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fAttack, "AmpEnvAttack", 7, 0.0f, 15.0f},
    {&cSamplerEnvelopeParams::fDecay, "AmpEnvDecay", 7, 1.0f, 15.0f},
    {&cSamplerEnvelopeParams::fSustain, "AmpEnvSustain", 7, 1.0f, 15.0f},
    {&cSamplerEnvelopeParams::fRelease, "AmpEnvRelease", 7, 1.0f, 15.0f},
    {&cSamplerEnvelopeParams::fAttackLevel, "AmpEnvAttackLevel", 24, 0.0f, 1.0f},
    {&cSamplerEnvelopeParams::fDecayLevel, "AmpEnvDecayLevel", 24, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fSustainLevel, "AmpEnvSustainLevel", 24, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fReleaseLevel, "AmpEnvReleaseLevel", 24, 0.0f, 1.0f},
    {&cSamplerEnvelopeParams::fAttackCurve, "AmpEnvAttackCurve", 24, 0.5f, 1.0f},
    {&cSamplerEnvelopeParams::fDecayCurve, "AmpEnvDecayCurve", 24, 0.5f, 1.0f},
    {&cSamplerEnvelopeParams::fSustainCurve, "AmpEnvSustainCurve", 24, 0.5f, 1.0f},
    {&cSamplerEnvelopeParams::fReleaseCurve, "AmpEnvReleaseCurve", 24, 0.5f, 1.0f},
    {&cSamplerEnvelopeParams::fTransient, "AmpEnvTransient", 24, 0.5f, 1.0f},
    {&cSamplerEnvelopeParams::fTransientReduceTime, "AmpEnvTransientReduceTime", 7, 0.282f, 1.0f},
    {&cSamplerEnvelopeParams::fTransientBoostTime, "AmpEnvTransientBoostTime", 7, 0.4f, 1.0f},
    {&cSamplerEnvelopeParams::fTransientBoostLevel, "AmpEnvTransientBoostLevel", 24, 2.16f, 1.0f},
    {&cSamplerEnvelopeParams::fTransientReduceLevel, "AmpEnvTransientReduceLevel", 24, 1.0f, 1.0f},
    {&cSamplerEnvelopeParams::fTransientReduceCurve, "AmpEnvTransientReduceCurve", 24, 0.1f, 1.0f},
    {&cSamplerEnvelopeParams::fTransientBoostCurve, "AmpEnvTransientBoostCurve", 24, 0.1f, 1.0f},
};

inline bool switchedOn(Model::cFloatParam& param) noexcept
{
    // Any scaled value other than exactly 0 counts as on.
    return param.getScaled(false) != 0.0f;
}

} // namespace

void cSamplerEnvelopeParams::bindFloat(Model::cFloatParam& param, const cCreateArguments& args, const char* name,
                                       int type, float defaultValue, float min, float max, float mid)
{
    const std::string key = makePrefixedName(args.fPrefix, name);
    // Looked up before createStringParam: afterwards a fresh key could no longer be told from one
    // that already held a setting, and the default would overwrite that setting.
    const bool absent = args.fStore->find(key.c_str()) < 0;
    createStringParam(param, args, name, Model::makeFloatMeta(type, "%f", defaultValue, min, max, mid));
    if (absent)
        args.fStore->setFloat(param.getId(), defaultValue);
}

void cSamplerEnvelopeParams::bind(const cCreateArguments& args, Model::iObserver* observer, int userId)
{
    fStore = args.fStore;
    for (const cEnvelopeParamSpec& spec : kEnvelopeParams)
    {
        Model::cFloatParam& param = this->*spec.member;
        bindFloat(param, args, spec.name, spec.type, spec.defaultValue, 0.0f, spec.max, 0.5f);
        // The listener is added after bindFloat, so the default written there comes before this
        // registration.
        if (observer != nullptr && args.fObserverHandle)
            fStore->addListener(args.fObserverHandle, param.getId(), userId, observer, false);
    }
    if (observer != nullptr && args.fObserverHandle)
    {
        // Kept so that unbind can remove the listeners with the same handle, observer and id. Only
        // the latest set is remembered, so call unbind before binding to another observer.
        fHandle = args.fObserverHandle;
        fObserver = observer;
        fUserId = userId;
    }
}

void cSamplerEnvelopeParams::unbind() noexcept
{
    if (!fHandle || !fStore)
        return;
    for (const cEnvelopeParamSpec& spec : kEnvelopeParams)
    {
        // A negative id marks a parameter with nothing to remove.
        const int id = (this->*spec.member).getId();
        if (id >= 0)
            fStore->removeListener(fHandle, id, fUserId, fObserver);
    }
    // Dropping the handle makes a second unbind return at once; the store and the parameters stay
    // usable.
    fHandle.reset();
}

float cSamplerEnvelopeParams::rateOf(Model::cFloatParam& param, float sampleRate) noexcept
{
    const Model::cScaleTypeData& scale = param.getMetaData().scale;
    // Takes the raw value, not the scaled one, because envelopeTimeToRate applies the time curve
    // itself. A raw 0.4 over 0 to 1 s is about 93 ms.
    return envelopeTimeToRate(param.get(), scale.min, scale.max, sampleRate);
}

void cSamplerEnvelopeParams::build(float sampleRate, cAEEnvelopeShape& amplitude,
                                   cAEEnvelopeShape& transient) noexcept
{
    const float x = fTransient.get();
    // Exactly 0.5 is neutral and switches the envelope off, leaving the rest of the shape as it
    // was. A voice reads this flag once, when its note starts.
    transient.fFlag = x != 0.5f;
    if (transient.fFlag)
    {
        if (x >= 0.5f)
        {
            transient.fCurves[0] = fTransientBoostCurve.get();
            // The distance from the centre is doubled, so x = 1 applies the full boost: with a
            // boost level of 2.16 the note starts at 3.16, and at 2.08 for x = 0.75.
            transient.fLevels[0] = (x - 0.5f) * (2.0f * fTransientBoostLevel.get()) + 1.0f;
            transient.fRates[0] = rateOf(fTransientBoostTime, sampleRate);
        }
        else
        {
            transient.fCurves[0] = fTransientReduceCurve.get();
            // Mirrors the boost downwards: with a reduce level of 1, x = 0.25 starts the note at
            // 0.5 and x = 0 starts it at silence.
            transient.fLevels[0] = 1.0f - (0.5f - x) * (2.0f * fTransientReduceLevel.get());
            transient.fRates[0] = rateOf(fTransientReduceTime, sampleRate);
        }
        transient.fLevels[1] = 1.0f;
        // Looping breakpoint 1 onto itself parks the envelope at unity once its single segment is
        // over.
        transient.fLoopStart = transient.fLoopEnd = 1;
        transient.fStageCount = 2;
        transient.fTimeScale = 1.0f;
    }

    const bool attack = switchedOn(fAttackEnable);
    const bool decay = switchedOn(fDecayEnable);
    const bool sustain = switchedOn(fSustainEnable);
    const bool release = switchedOn(fReleaseEnable);
    if (!switchedOn(fEnable) || !(attack || decay || sustain || release))
    {
        amplitude.fFlag = false;
        return;
    }
    amplitude.fFlag = true;
    // k is the breakpoint being filled. A segment that is switched off takes no breakpoint, so the
    // next one starts from the level reached so far; all four segments use five breakpoints,
    // within kEnvelopeMaxStages.
    int32_t k = 0;
    if (attack)
    {
        amplitude.fLevels[k] = fAttackLevel.get();
        amplitude.fCurves[k] = fAttackCurve.get();
        amplitude.fRates[k] = rateOf(fAttack, sampleRate);
        ++k;
    }
    // Full level is where the attack ends, or where the note starts when there is no attack.
    amplitude.fLevels[k] = 1.0f;
    if (decay)
    {
        amplitude.fCurves[k] = fDecayCurve.get();
        amplitude.fRates[k] = rateOf(fDecay, sampleRate);
        ++k;
        amplitude.fLevels[k] = fDecayLevel.get();
    }
    if (sustain)
    {
        amplitude.fCurves[k] = fSustainCurve.get();
        amplitude.fRates[k] = rateOf(fSustain, sampleRate);
        ++k;
        amplitude.fLevels[k] = fSustainLevel.get();
    }
    // This segment follows the others by elapsed time, not at note-off; the fade after
    // requestRelease is a separate gain in cSamplerVoice.
    if (release)
    {
        amplitude.fCurves[k] = fReleaseCurve.get();
        amplitude.fRates[k] = rateOf(fRelease, sampleRate);
        ++k;
        amplitude.fLevels[k] = fReleaseLevel.get();
    }
    // The loop sits on the last breakpoint, so a held envelope plays every enabled segment once
    // and then keeps the final level. With attack and release only, k = 2 and the levels are the
    // attack level, 1 and the release level. No segment starts at the last breakpoint, so its rate
    // and curve need no value.
    amplitude.fLoopStart = amplitude.fLoopEnd = k;
    amplitude.fStageCount = k + 1;
    amplitude.fTimeScale = 1.0f;
}

} // namespace Block
