#pragma once
// The plug-in's own state blob ("TAMB" and its texts, the bytes the standalone program saves)
// and the envelopes each format's host wraps it in: the chunk of a VST2 bank or program, base64
// text inside the XML of a VST3 host and inside the Turtle of an LV2 state. JUCE's hosting
// classes take a state only in their own format's envelope and ignore anything else without a
// word, so a state from elsewhere is rewrapped before it is handed over.

#include <juce_core/juce_core.h>

#include <string>

namespace RenderHost
{

/** What holds a state's blob. */
enum class eStateEnvelope
{
    PlugBlob, ///< the blob itself, as the standalone program saves it
    VST2,     ///< a VST2 bank ("CcnK"/"FBCh") or program ("CcnK"/"FPCh") chunk
    VST3,     ///< JUCE's binary XML "VST3PluginState" with the blob in "IComponent"
    LV2,      ///< an LV2 state in Turtle with the blob as its base64 state string
    Unknown   ///< none of these
};

/** "the plug-in's own blob", "a VST2 state", ... for messages. */
const char* stateEnvelopeName(eStateEnvelope envelope);
/** The envelope a state is in, told from its bytes. */
eStateEnvelope stateEnvelopeOf(const juce::MemoryBlock& state);
/** The plug-in's blob inside a state of any envelope (without data a host appended after it);
    empty when there is none. */
std::string innerStateBlob(const juce::MemoryBlock& state);
/** `hostState` (a state in its host's envelope) with `blob` in place of its own blob; empty when
    `hostState` holds none. */
juce::MemoryBlock withInnerStateBlob(const juce::MemoryBlock& hostState, const std::string& blob);

} // namespace RenderHost
