/*
 * Gets a plug-in instance from JUCE's format classes and drives it offline. A caller goes from
 * cPluginHost::load through setMainLayout and prepare to render, and can set parameters or restore
 * a state on the way; apart from cPluginHost the functions keep nothing between calls. State work
 * rests on a map from key to value text: a saved state is stripped to its inner blob, read into
 * such a map and compared with what the plug-in saves now. stateKeysOfParameters ties those keys
 * to host parameters, and restoreStateChecked uses that tie to tell whether a restore took.
 */
#include "PluginHost.h"

#include "StateEnvelope.h"
#include "platform/PlugWrap/PlugStateBlob.h"
#include "utilities/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>

namespace RenderHost
{

const char* formatName(eFormat format)
{
    switch (format)
    {
    case eFormat::VST3: return "VST3";
    case eFormat::LV2: return "LV2";
    case eFormat::VST2: return "VST2";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn when a new format is left out.
    return "?";
}

std::optional<eFormat> parseFormat(const std::string& text)
{
    const auto upper = juce::String(text).toUpperCase();
    if (upper == "VST3")
        return eFormat::VST3;
    if (upper == "LV2")
        return eFormat::LV2;
    if (upper == "VST2" || upper == "VST")
        return eFormat::VST2;
    return std::nullopt;
}

cLevels measureLevels(const juce::AudioBuffer<float>& buffer, int samples)
{
    // A count beyond the buffer is cut to its length, so callers need not check it first.
    const int frames = samples < 0 ? buffer.getNumSamples() : std::min(samples, buffer.getNumSamples());
    cLevels levels;
    // Summed in double: over a long buffer a float sum would swallow the small squares.
    double sumOfSquares = 0.0;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        const float* data = buffer.getReadPointer(c);
        for (int i = 0; i < frames; ++i)
        {
            levels.peak = std::max(levels.peak, std::abs(data[i]));
            sumOfSquares += double(data[i]) * double(data[i]);
        }
    }
    // One RMS over all channels together, not one per channel: a stereo buffer with one side
    // constantly at 1 and the other silent gives sqrt(1/2), about 0.707. A buffer without frames
    // or channels gives 0 instead of a division by zero.
    const double count = double(frames) * double(buffer.getNumChannels());
    levels.rms = count > 0.0 ? float(std::sqrt(sumOfSquares / count)) : 0.0f;
    return levels;
}

double toDecibels(float level)
{
    // Amplitude, hence the factor 20: 0.5 gives about -6.02 dB. A level that is not above 0 never
    // reaches log10.
    return level > 0.0f ? 20.0 * std::log10(double(level)) : -std::numeric_limits<double>::infinity();
}

namespace
{
// How long prepare() lets the message thread deliver what the plug-in announced.
constexpr int kMessageSettleMilliseconds = 10;

// The plug-in URI a bundle's manifest declares, or empty.
juce::String lv2UriOfBundle(const juce::File& bundle)
{
    // A text search, not a Turtle parse: the first subject in angle brackets directly followed by
    // "a lv2:Plugin" wins, so <urn:demo:amp> a lv2:Plugin gives urn:demo:amp. A manifest that
    // states the type in another spelling gives an empty result, as does a missing one, and load()
    // then needs lv2Uri.
    const auto manifest = bundle.getChildFile("manifest.ttl").loadFileAsString().toStdString();
    static const std::regex pluginSubject(R"(<([^>]+)>\s*a\s+lv2:Plugin)");
    std::smatch match;
    if (std::regex_search(manifest, match, pluginSubject))
        return juce::String(match[1].str());
    return {};
}

// The LV2 format scans the user's LV2 folder ("~/.lv2") when it is created, and the first copy
// of a plug-in found wins. So that a given bundle is the one loaded, the format is created with
// HOME pointing at an empty folder; HOME is restored at once.
std::unique_ptr<juce::AudioPluginFormat> createLv2FormatWithoutUserFolder()
{
    // TemporaryFile only supplies an unused path here; the next line makes it a folder.
    const juce::TemporaryFile emptyHome;
    emptyHome.getFile().createDirectory();
    const char* oldHome = std::getenv("HOME");
    // Copied before setenv, which may invalidate the text getenv pointed to. Afterwards oldHome
    // only tells whether HOME was set at all, so that an unset HOME is unset again and not left as
    // an empty string.
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    // The environment belongs to the whole process, so no other thread should read or change it
    // until HOME is back.
    setenv("HOME", emptyHome.getFile().getFullPathName().toRawUTF8(), 1);
    auto format = std::make_unique<juce::LV2PluginFormat>();
    if (oldHome != nullptr)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    emptyHome.getFile().deleteRecursively();
    return format;
}
} // namespace

cPluginHost::cPluginHost()
{
    // The manager takes ownership of both formats. LV2 is not added here because load() makes its
    // own format object for it.
    formats.addFormat(new juce::VST3PluginFormat());
    formats.addFormat(new juce::VSTPluginFormat());
}

// Members are destroyed in reverse order of declaration: the format objects go while JUCE is still
// initialised, and juceInitialiser goes last.
cPluginHost::~cPluginHost() = default;

// Picks a format object and the identifier it understands (the file's path, or the plug-in's URI
// for LV2), asks it for descriptions and creates an instance from the first. error is written on
// failure only; a text left from an earlier call survives a success.
std::unique_ptr<juce::AudioPluginInstance> cPluginHost::load(const std::string& path, eFormat format,
                                                             double sampleRate, int blockSize,
                                                             std::string& error, const std::string& lv2Uri)
{
    // getChildFile takes an absolute path as it is, so path may be absolute or relative to the
    // working directory.
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
    if (!file.exists())
    {
        error = "no such plug-in file: " + file.getFullPathName().toStdString();
        return nullptr;
    }

    juce::AudioPluginFormat* loader = nullptr;
    juce::String identifier = file.getFullPathName();
    if (format == eFormat::LV2)
    {
        // Made at the first LV2 load and then kept, so HOME is swapped at most once per host, and
        // not at all when no LV2 plug-in is loaded.
        if (isolatedLv2 == nullptr)
            isolatedLv2 = createLv2FormatWithoutUserFolder();
        loader = isolatedLv2.get();
        identifier = lv2Uri.empty() ? lv2UriOfBundle(file) : juce::String(lv2Uri);
        if (identifier.isEmpty())
        {
            error = "no plug-in URI in " + file.getChildFile("manifest.ttl").getFullPathName().toStdString();
            return nullptr;
        }
        // A search path names the folder that contains bundles, hence the parent. Each parent is
        // searched once per host: after /a/x.lv2, loading /a/y.lv2 skips the search.
        const auto folder = file.getParentDirectory().getFullPathName();
        if (!lv2FoldersLoaded.contains(folder))
        {
            loader->searchPathsForPlugins(juce::FileSearchPath(folder), false, false);
            lv2FoldersLoaded.add(folder);
        }
    }
    else
    {
        // JUCE calls its VST2 format "VST", so formatName's text would not match here. loader
        // stays null when no registered format has the wanted name.
        const juce::String wanted = format == eFormat::VST3 ? "VST3" : "VST";
        for (auto* candidate : formats.getFormats())
            if (candidate->getName() == wanted)
                loader = candidate;
    }
    if (loader == nullptr)
    {
        error = std::string("format not available: ") + formatName(format);
        return nullptr;
    }

    juce::OwnedArray<juce::PluginDescription> found;
    loader->findAllTypesForFile(found, identifier);
    if (found.isEmpty())
    {
        error = std::string("no ") + formatName(format) + " plug-in found in " + file.getFullPathName().toStdString();
        return nullptr;
    }

    juce::String message;
    // When a file describes several plug-ins the first is taken; for LV2 the identifier has
    // already named one.
    auto plugin = loader->createInstanceFromDescription(*found[0], sampleRate, blockSize, message);
    if (plugin == nullptr)
        error = "could not create the plug-in: " + message.toStdString();
    return plugin;
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const std::string& name)
{
    // A hosting class's own bypass (LV2's, for the plug-in's "enabled" port) may carry the name of one of the
    // plug-in's parameters: the plug-in's own comes first.
    juce::AudioProcessorParameter* bypass = nullptr;
    // A match that is not the bypass ends the search at once; a bypass match is only remembered,
    // since a later parameter may carry the same name. Names must match exactly, case included.
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName(1024).toStdString() == name)
        {
            if (parameter != plugin.getBypassParameter())
                return parameter;
            bypass = parameter;
        }
    return bypass;
}

bool setParameter(juce::AudioPluginInstance& plugin, const std::string& name, float normalisedValue)
{
    auto* parameter = findParameter(plugin, name);
    if (parameter == nullptr)
        return false;
    // Out-of-range values are limited, not refused: 1.3 is set as 1 and the function still answers
    // true.
    parameter->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, normalisedValue));
    return true;
}

std::vector<std::string> parameterNames(juce::AudioPluginInstance& plugin)
{
    std::vector<std::string> names;
    for (auto* parameter : plugin.getParameters())
        names.push_back(parameter->getName(1024).toStdString());
    return names;
}

juce::MemoryBlock saveState(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation(state);
    return state;
}

void restoreState(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    plugin.setStateInformation(state.getData(), int(state.getSize()));
}

namespace
{
// How far the plug-in's value may lie from the state's: a stepped parameter takes its nearest step.
double restoreTolerance(const juce::AudioProcessorParameter& parameter)
{
    constexpr double kTextRounding = 1e-5;
    const int steps = parameter.getNumSteps();
    // With n steps the neighbours lie 1/(n-1) apart, so the nearest one is at most half of that
    // away: 5 steps allow 0.125. More than one step is required or the division would be by zero.
    // JUCE answers the default step count for a continuous parameter, which gets the rounding
    // allowance alone.
    if (steps > 1 && steps < juce::AudioProcessor::getDefaultNumParameterSteps())
        return 0.5 / double(steps - 1) + kTextRounding;
    return kTextRounding;
}

// A state map's text of a host value as a number; NaN when it holds none.
double heldValue(const PlugWrap::tPlugState& state, const std::string& name)
{
    const auto found = state.find(name);
    // NaN and not 0, which would pass for a real value: compareWithState skips a state value that
    // is not finite and reports a missing plug-in value as "none".
    if (found == state.end())
        return std::numeric_limits<double>::quiet_NaN();
    double value = 0.0;
    if (!stringToDouble(found->second, value))
        value = parseLeadingDoubleC(found->second.c_str());
    return value;
}

PlugWrap::cStateBlobReading readBlob(const std::string& blob)
{
    return PlugWrap::readStateBlob({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
}

PlugWrap::tPlugState ownState(juce::AudioPluginInstance& plugin)
{
    // Has the plug-in save its state anew at each call, so calls before and after a parameter
    // change can be compared.
    return readBlob(innerStateBlob(saveState(plugin))).state;
}

// Compares a state map with the plug-in's own state, as it saves it now, on the host parameters the map
// holds: the value the plug-in holds for each, and which do not hold the map's value. The plug-in's own
// state is its report of what it plays; an LV2 host's parameters learn it only with the next block.
void compareWithState(juce::AudioPluginInstance& plugin, const PlugWrap::tPlugState& state,
                      std::vector<cStateRestore::cValue>* values, std::vector<std::string>& unapplied)
{
    // The keys come first: finding them may move parameters and put them back, so the state to
    // compare with is saved only after that.
    const auto keys = stateKeysOfParameters(plugin);
    const PlugWrap::tPlugState now = readBlob(innerStateBlob(saveState(plugin))).state;
    for (const auto& [key, parameter] : keys)
    {
        if (state.find(key) == state.end())
            continue;
        const double plugValue = heldValue(now, key);
        // Recorded before the checks below, so a key is listed even when the map's text for it is
        // no finite number.
        if (values != nullptr)
            values->push_back({key, float(plugValue), parameter});
        double stateValue = heldValue(state, key);
        if (!std::isfinite(stateValue))
            continue;
        stateValue = std::clamp(stateValue, 0.0, 1.0);
        // Written as a negated <= because each comparison with NaN is false: a value the plug-in
        // does not hold thus counts as unapplied. With 5 steps, 0.8 in the state and 0.75 in the
        // plug-in differ by 0.05 and pass; on a continuous parameter they do not.
        if (!(std::abs(plugValue - stateValue) <= restoreTolerance(*parameter)))
            unapplied.push_back(key + ": state " + formatDoubleC("%.6g", stateValue) + ", plug-in " +
                                (std::isnan(plugValue) ? std::string("none") : formatDoubleC("%.6g", plugValue)));
    }
}
} // namespace

std::map<std::string, juce::AudioProcessorParameter*> stateKeysOfParameters(juce::AudioPluginInstance& plugin)
{
    std::map<std::string, juce::AudioProcessorParameter*> keys;
    // The reference for everything below: names are looked up in it, and each probed parameter is
    // compared with it.
    const PlugWrap::tPlugState state = ownState(plugin);
    std::vector<juce::AudioProcessorParameter*> unnamed;
    for (auto* parameter : plugin.getParameters())
    {
        // A hosting class's own bypass is not the plug-in's.
        if (parameter == plugin.getBypassParameter() && plugin.getPluginDescription().pluginFormatName == "LV2")
            continue;
        const std::string name = parameter->getName(1024).toStdString();
        // Without a hosted identifier id stays empty, which matches no key below, so such a
        // parameter is left for the probing pass unless its name matched.
        const auto* hosted = dynamic_cast<const juce::AudioPluginInstance::HostedParameter*>(parameter);
        const juce::String id = hosted != nullptr ? hosted->getParameterID() : juce::String();
        std::string found = state.count(name) != 0 ? name : std::string();
        for (auto it = state.begin(); found.empty() && it != state.end(); ++it)
        {
            const juce::String key(it->first);
            // The key's JUCE hash with the sign bit cleared, as decimal text: a hash of -1 becomes
            // 2147483647.
            const auto vst3Id = juce::String(static_cast<juce::uint32>(key.hashCode()) & 0x7fffffffu);
            // The colon keeps a key from matching the tail of a longer one: "urn:demo:gain" fits
            // the key "gain", "urn:demo:again" does not.
            if (id.endsWith(":" + key) || id == vst3Id)
                found = it->first;
        }
        if (found.empty())
            unnamed.push_back(parameter);
        else
            keys[found] = parameter;
    }
    // Parameters their identifier does not name (a VST2 index): moved away and back, the value that moved is theirs.
    for (auto* parameter : unnamed)
    {
        const float value = parameter->getValue();
        // Goes to the far end of the range, a move of at least 0.5: 0.3 goes to 1 and 0.7 to 0. A
        // smaller move could leave a stepped parameter on its step and the state unchanged.
        parameter->setValueNotifyingHost(value < 0.5f ? 1.0f : 0.0f);
        const PlugWrap::tPlugState moved = ownState(plugin);
        // Put back before the next parameter is probed; otherwise this one's change would show up
        // in the next comparison too.
        parameter->setValueNotifyingHost(value);
        std::vector<std::string> changed;
        for (const auto& [key, text] : moved)
        {
            const auto before = state.find(key);
            // Keys already tied to a parameter do not count, so a move that changes both "gain"
            // and an already matched "output" still points to "gain" alone.
            if (before != state.end() && before->second != text && keys.count(key) == 0)
                changed.push_back(key);
        }
        // With no change or several the owner cannot be told, and the parameter stays out of the
        // map instead of getting a guessed key.
        if (changed.size() == 1)
            keys[changed.front()] = parameter;
    }
    return keys;
}

std::vector<std::string> unappliedStateValues(juce::AudioPluginInstance& plugin, const std::string& blob)
{
    std::vector<std::string> unapplied;
    compareWithState(plugin, readBlob(blob).state, nullptr, unapplied);
    return unapplied;
}

cStateRestore restoreStateChecked(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    cStateRestore result;
    // Both checks on the blob come before anything is handed over, so a state refused by them
    // leaves the plug-in as it was.
    const eStateEnvelope envelope = stateEnvelopeOf(state);
    const std::string blob = innerStateBlob(state);
    if (blob.empty())
    {
        result.problem = std::string("no state of this plug-in found (the file holds ") + stateEnvelopeName(envelope) + ")";
        return result;
    }
    const PlugWrap::cStateBlobReading reading = readBlob(blob);
    if (!reading.accepted)
    {
        result.problem = std::string("the state in ") + stateEnvelopeName(envelope) + " is damaged: " + reading.refusal;
        return result;
    }
    // The plug-in's own state shows the envelope its format's host takes.
    const juce::MemoryBlock own = saveState(plugin);
    // In a matching envelope the bytes go over unchanged, along with whatever the envelope holds
    // besides the blob. Otherwise the plug-in's own fresh state serves as the template, and only
    // the blob inside it is replaced.
    if (stateEnvelopeOf(own) == envelope)
        restoreState(plugin, state);
    else
    {
        const juce::MemoryBlock wrapped = withInnerStateBlob(own, blob);
        if (wrapped.isEmpty())
        {
            result.problem = "the plug-in's own state holds no state blob to carry this one";
            return result;
        }
        restoreState(plugin, wrapped);
    }

    std::vector<std::string> unapplied;
    compareWithState(plugin, reading.state, &result.values, unapplied);
    // Tested first because with nothing compared unapplied is empty as well, and the restore would
    // pass for a success.
    if (result.values.empty())
        result.problem = "the state holds a value for none of the plug-in's parameters";
    else if (!unapplied.empty())
    {
        result.problem = "the plug-in did not take the state (";
        for (size_t i = 0; i < unapplied.size(); ++i)
            result.problem += (i > 0 ? "; " : "") + unapplied[i];
        result.problem += ")";
    }
    // Derived from problem, so the two cannot disagree; the early returns leave applied at its
    // default, false.
    result.applied = result.problem.empty();
    return result;
}

bool setMainLayout(juce::AudioPluginInstance& plugin, int inputChannels)
{
    // Starts from the current layout and changes only the first bus of each side, so further buses
    // such as side-chains keep theirs. Without input buses inputChannels has no effect.
    auto layout = plugin.getBusesLayout();
    if (inputChannels > 0 && !layout.inputBuses.isEmpty())
        layout.inputBuses.getReference(0) = juce::AudioChannelSet::canonicalChannelSet(inputChannels);
    if (!layout.outputBuses.isEmpty())
        layout.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    return plugin.setBusesLayout(layout);
}

void prepare(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize)
{
    // Set before prepareToPlay, so that the instance already reports the new rate and block size
    // while it prepares.
    plugin.setRateAndBufferSizeDetails(sampleRate, blockSize);
    plugin.prepareToPlay(sampleRate, blockSize);
    // What a plug-in announces while it prepares reaches its host on the message thread
    // (a VST3 plug-in's new latency comes as a deferred restart): let it arrive.
    if (auto* messages = juce::MessageManager::getInstanceWithoutCreating();
        messages != nullptr && messages->isThisTheMessageThread())
        messages->runDispatchLoopUntil(kMessageSettleMilliseconds);
    // An LV2 plug-in reports its latency through an output port that it writes when it runs.
    if (plugin.getPluginDescription().pluginFormatName == "LV2")
    {
        // Zero frames let the plug-in run without feeding it any sample. processBlock works in
        // place, so the buffer needs the larger of the input and output channel counts.
        juce::AudioBuffer<float> empty(std::max(1, std::max(plugin.getTotalNumInputChannels(),
                                                            plugin.getTotalNumOutputChannels())),
                                       0);
        juce::MidiBuffer midi;
        plugin.processBlock(empty, midi);
    }
}

juce::AudioBuffer<float> render(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                                int blockSize, int tailSamples)
{
    const int inputs = plugin.getTotalNumInputChannels();
    const int outputs = plugin.getTotalNumOutputChannels();
    const int mainOutputs = plugin.getMainBusNumOutputChannels();
    const int total = input.getNumSamples() + std::max(0, tailSamples);
    const int sourceChannels = input.getNumChannels();

    // Not cleared, since the loop writes each of its frames. block is wider than result when there
    // are further buses, because processBlock reads and writes all of them in one buffer.
    juce::AudioBuffer<float> result(mainOutputs, total);
    juce::AudioBuffer<float> block(std::max(inputs, outputs), blockSize);
    juce::MidiBuffer midi;

    // blockSize is the loop's step and must be above 0. With 1000 input frames, a tail of 200 and
    // blocks of 512, the blocks start at 0, 512 and 1024 with 512, 512 and 176 frames, of which
    // 512, 488 and 0 come from the input.
    for (int start = 0; start < total; start += blockSize)
    {
        const int frames = std::min(blockSize, total - start);
        // The last argument keeps the allocated memory when the final block is shorter.
        block.setSize(block.getNumChannels(), frames, false, false, true);
        // The buffer still holds the previous block's output, which would otherwise be fed back as
        // input during the tail and on channels that get no source.
        block.clear();
        const int fromInput = std::max(0, std::min(frames, input.getNumSamples() - start));
        // A source with fewer channels repeats its last one, so mono reaches both sides of a
        // stereo input. Without source channels the plug-in gets silence, and min(c, -1) is never
        // used as an index.
        if (sourceChannels > 0)
            for (int c = 0; c < inputs && fromInput > 0; ++c)
                block.copyFrom(c, 0, input, std::min(c, sourceChannels - 1), start, fromInput);
        midi.clear();
        plugin.processBlock(block, midi);
        // The main bus is the first output bus, so its channels are the first ones in the block;
        // those of further buses are dropped.
        for (int c = 0; c < mainOutputs; ++c)
            result.copyFrom(c, start, block, c, 0, frames);
    }
    return result;
}

} // namespace RenderHost
