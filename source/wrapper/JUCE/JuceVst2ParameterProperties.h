#pragma once
// What a VST 2 host learns of a parameter beyond its name and text: the
// answer to effGetParameterProperties, which JUCE's VST 2 client does not
// give. Hosts take its label as the parameter's name and its flags for how
// the control moves: a choice steps through its choices (a switch when it has
// two), anything else is continuous. Values stay normalised (0 to 1) either
// way: the integer range, which hosts would write back unnormalised, is not
// claimed. The entry point (JuceVst2Entry.cpp) remembers each effect's
// processor and forwards the opcode here; any host thread, a lock per call.
// No JUCE header here: the entry point declares the VST 2 types itself, and
// JUCE's headers declare an AEffect of their own.

#include <cstdint>

/** The opcode a host asks a parameter's properties with. */
constexpr int32_t kVst2GetParameterProperties = 56;

/** The effect's processor is the one JUCE made last (taken, so no later effect is given it); none for a null effect. */
void rememberLastMadeVst2Processor(const void* effect);
/** The effect is closing: its processor is no longer asked. */
void forgetVst2Processor(const void* effect);
/** Fills the host's properties record at ptr for parameter index of effect; false when there is none to describe. */
bool answerVst2ParameterProperties(const void* effect, int32_t index, void* ptr);
