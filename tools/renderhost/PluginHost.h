#pragma once
// Loads plug-in binaries (VST3, LV2, VST2) the way a host does, through JUCE's
// plug-in hosting classes, and drives them offline: parameters by name, state
// save and restore, block-wise rendering, levels.

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace RenderHost
{

/** The plug-in formats the host loads. */
enum class eFormat
{
    VST3,
    LV2,
    VST2
};

/** "VST3", "LV2" or "VST2". */
const char* formatName(eFormat format);
/** The format named by text (case-insensitive; "VST" also means VST2); empty when unknown. */
std::optional<eFormat> parseFormat(const std::string& text);

/** Peak and RMS over every sample of every channel of a buffer (linear). */
struct cLevels
{
    float peak = 0.0f;
    float rms = 0.0f;
};

/** Measures the levels of the first `samples` frames (all frames when negative). */
cLevels measureLevels(const juce::AudioBuffer<float>& buffer, int samples = -1);
/** A linear level in dBFS; -inf for 0. */
double toDecibels(float level);

/** Owns the format manager that loaded plug-ins depend on; outlive every plug-in it loads. */
class cPluginHost
{
public:
    /** Starts JUCE's message system on the calling thread (which becomes the message thread). */
    cPluginHost();
    ~cPluginHost();

    /** Loads the plug-in at `path`: a .vst3 bundle, an .lv2 bundle folder or a VST2 .so.
        An LV2 bundle is loaded from its own folder's parent only: copies of the same plug-in in
        the user's or the system's LV2 folders do not take its place. A bundle holding several
        plug-ins needs `lv2Uri`; otherwise the bundle's own URI is taken. Null with `error` set on failure. */
    std::unique_ptr<juce::AudioPluginInstance> load(const std::string& path, eFormat format,
                                                    double sampleRate, int blockSize, std::string& error,
                                                    const std::string& lv2Uri = {});

    cPluginHost(const cPluginHost&) = delete;
    cPluginHost& operator=(const cPluginHost&) = delete;

private:
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::AudioPluginFormat> isolatedLv2;
    juce::StringArray lv2FoldersLoaded;
};

/** The host parameter whose name is `name` (the plug-in's own before a hosting class's bypass of that name); null
    when there is none. */
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const std::string& name);
/** The key the plug-in's own state keeps each host parameter under, for the host parameters it keeps: the
    parameter's name when the state holds that name, else the key its identifier was made from (an LV2 property's
    URI ends in it; a VST3 identifier JUCE's client made is its hash), else (VST2 knows parameters by index only)
    the one key whose value changes when the parameter is moved away and back. Call on the message thread. */
std::map<std::string, juce::AudioProcessorParameter*> stateKeysOfParameters(juce::AudioPluginInstance& plugin);
/** Sets the named parameter to a normalised value (0 to 1), telling the plug-in; false when not found. */
bool setParameter(juce::AudioPluginInstance& plugin, const std::string& name, float normalisedValue);
/** The names of the plug-in's host parameters in index order. */
std::vector<std::string> parameterNames(juce::AudioPluginInstance& plugin);

/** The plug-in's state blob. */
juce::MemoryBlock saveState(juce::AudioPluginInstance& plugin);
/** Hands a state blob to the plug-in as it is (its format's host ignores one in another envelope). */
void restoreState(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state);

/** What a checked restore applied. */
struct cStateRestore
{
    /** True when the plug-in took the state: its own state holds the state's value of each host parameter. */
    bool applied = false;
    /** Why the state did not apply; empty when it did. */
    std::string problem;
    /** One host parameter's value after the restore, under the key the state holds it by. */
    struct cValue
    {
        std::string key;
        float value = 0.0f;
        juce::AudioProcessorParameter* parameter = nullptr;
    };
    /** Each host parameter the state holds a value for. */
    std::vector<cValue> values;
};

/** Restores a state saved in any envelope (StateEnvelope.h: the standalone program's blob or any format's
    state), rewrapped for the plug-in's format, and checks it against the plug-in's own state saved after
    it, on every host parameter it holds a value for. Call on the message thread. */
cStateRestore restoreStateChecked(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state);
/** The host parameters whose value in the plug-in's state blob `blob` the plug-in's own state does not hold, each
    as "key: state 0.8, plug-in 0.3"; a text that is no finite number is not compared, one outside 0 to 1 is
    compared limited to it, a stepped parameter to its nearest step. */
std::vector<std::string> unappliedStateValues(juce::AudioPluginInstance& plugin, const std::string& blob);

/** Chooses the main bus layout: `inputChannels` in (0 keeps the plug-in's), stereo out;
    false when the plug-in refuses it. Call before prepare(). */
bool setMainLayout(juce::AudioPluginInstance& plugin, int inputChannels);
/** Prepares the plug-in for the given rate and largest block, as a host does: then lets the
    message thread deliver what the plug-in announced (a VST3 latency change), and runs an LV2
    plug-in for an empty block so that its latency port holds the latency. Call on the message
    thread. */
void prepare(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize);

/** Renders `input` through a prepared plug-in in blocks of `blockSize` (the last one may be
    shorter), followed by `tailSamples` of silence. Input channel c of the plug-in takes channel
    min(c, input channels - 1) of `input`; the result holds every main output channel, raw (not
    shifted by the latency), input length + tail long. Parameters set before the call reach the
    plug-in with the first block. */
juce::AudioBuffer<float> render(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                                int blockSize, int tailSamples = 0);

} // namespace RenderHost
