#pragma once
// The host-facing audio processor: what every plug-in format's client wrapper
// (VST3, LV2, VST2, standalone) sees of Brindle.
//
// It turns the host's world (buffers, MIDI, play head, parameters, state blob)
// into calls of one PlugWrap::iPlug, the reboot proxy in front of the
// instance, and offers the instance the PlugWrap::iHost face through which it
// moves host parameters and learns what host it runs in.
//
// A processor whose instance could not be made keeps running without a plug:
// every block passes through unchanged (its latency 0, as reported) and the
// state it saves is the last one the host restored (empty before any), so a
// session saved meanwhile keeps its settings for when the product starts. It says why: the alert, logged with the folders the data was
// looked for in, shown by its editor (and in a desktop window by the
// standalone program), and one read-only parameter whose name states the
// failure, which hosts list. Client wrappers crash on a
// missing processor, so the creation road never gives them none.
//
// Threads: construction, idle and the iHost gestures on the message thread;
// processBlock and processBlockBypassed on the audio thread; prepareToPlay and
// releaseResources on the host's preparing thread; parameterValueChanged on
// whatever thread changed the parameter.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlugWrap/BusesLayout.h"
#include "platform/PlugWrap/BypassDelayLines.h"
#include "platform/PlugWrap/HostMidiConverter.h"
#include "platform/PlugWrap/HostTransport.h"
#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/PlugWrap/PlugWrapRebootProxy.h"
#include "wrapper/JUCE/JuceWrapEditorAnchor.h"

/** What a processor is built from; the product's own comes from JuceWrapFilter::productSetup(). */
struct cWrapFilterSetup
{
    /** Makes and boots one instance; empty: the processor has no plug. */
    PlugWrap::tPlugFactory factory;
    /** Resets the process-wide services before a reboot that asks for it (may be empty). */
    std::function<void()> resetServices;
    /** The supported channel layouts; throws when they cannot be read. Empty: the built-in stereo layouts. */
    std::function<pBusLayoutList()> readLayouts;
    /** Names the folders the product's data was looked for in, added to a failure's alert (may be empty). */
    std::function<std::string()> describeDataSearch;
    /** Why the product could not start, when that is known before the processor is built (alerted by it). */
    std::string failure;
};

class JuceWrapFilter : public juce::AudioProcessor,
                       public juce::ChangeBroadcaster,
                       public PlugWrap::iHost,
                       public juce::AudioProcessorParameter::Listener,
                       public iIdler
{
public:
    /** Builds the processor and boots its plug; a failure is alerted and leaves a pass-through processor. */
    explicit JuceWrapFilter(const cWrapFilterSetup& setup);
    /** Unregisters the idler and frees the plug (and through it the instances). */
    ~JuceWrapFilter() override;

    /** The product's setup: the framework's instance, its services and the app's "BusesLayout.lua". */
    static cWrapFilterSetup productSetup();

    /** The product name, "Brindle". */
    const juce::String getName() const override;
    /** Prepares the plug; the host latency is set again only when the sample rate changed. */
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    /** The host stops processing: the plug's stopTransport. */
    void releaseResources() override;
    /** Processes one host block in place; without a plug the block stays as the host gave it. */
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept override;
    /** The host bypasses the plug-in: the input delayed by the plug's latency (the plug keeps playing a copy, and
        each switch fades over about 10 ms); without a plug, the input. */
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The longest ring-out after the input stops, in seconds. */
    double getTailLengthSeconds() const override;
    /** True: the plug may take MIDI. */
    bool acceptsMidi() const override;
    /** True: the plug may send MIDI. */
    bool producesMidi() const override;

    /** In VST3 the plug's own two-step parameter shown as "Bypass": hosts' bypass drives it, and JUCE's client adds
        no second "Bypass" of its own beside it. Null in every other format (LV2's client would set it from the
        "enabled" port in every block) and when the plug has none. */
    juce::AudioProcessorParameter* getBypassParameter() const override;

    /** Whether the plug has a window (the product's "HasEditor"); without a plug, whether a failure is shown. */
    bool hasEditor() const override;
    /** The editor component for the plug's window, or the failure's editor without a plug; null when hasEditor is
        false or the window cannot be made. Editors hold the processor's anchor and may outlive the processor. */
    juce::AudioProcessorEditor* createEditor() override;

    /** No programs: 0. */
    int getNumPrograms() override;
    /** No programs: 0. */
    int getCurrentProgram() override;
    /** No programs: does nothing. */
    void setCurrentProgram(int index) override;
    /** No programs: empty text. */
    const juce::String getProgramName(int index) override;
    /** No programs: does nothing. */
    void changeProgramName(int index, const juce::String& newName) override;

    /** Appends the plug's state blob; without a plug, the last state the host restored (nothing before any). */
    void getStateInformation(juce::MemoryBlock& destination) override;
    /** Hands a complete state blob to the plug; anything else is ignored. Without a plug the bytes are kept as they
        are, for the next save. */
    void setStateInformation(const void* data, int sizeInBytes) override;

    /** Whether the host's proposed channel layout is one the product offers. */
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // PlugWrap::iHost: how the instance (through the proxy) reaches the host.
    /** Begins a gesture on a published parameter, told to the host with its first change; true in every case. */
    bool beginEditParam(int32_t index) override;
    /** The plug moved a published parameter: the host is told (and the value comes back through setParam). */
    void setEditParam(int32_t index, float normalisedValue) override;
    /** Ends a gesture on a published parameter; the host hears the end only of a gesture it heard begin. */
    void endEditParam(int32_t index) override;
    /** The plug-in format: "VST3", "LV2", "VST", "Standalone", ... (see wrapperTypeName). */
    std::string getWrapperType() override;
    /** The host application's description; "Unknown" when not recognised. */
    std::string getHostName() override;
    /** The command-line parameters inside the stand-alone application; otherwise empty. */
    std::string getCommandLine() override;
    /** Nothing: the reboot proxy in front of the instance handles reboots. */
    void requestReboot(int32_t mode) override;
    /** This processor's own host face. */
    PlugWrap::iHost* getHost() override;
    /** Asks the plug its latency at the prepared rate; one that differs from the host's is told to the host, and
        bypass lines of that delay take over at the next block (message thread). */
    void latencyChanged() override;

    // juce::AudioProcessorParameter::Listener on every published parameter.
    /** A host parameter changed (host automation or setEditParam): the plug's setParam. A host value that is no
        finite number reaches the plug not at all, and the parameter shows the plug's value again. */
    void parameterValueChanged(int parameterIndex, float newValue) override;
    /** A host gesture began or ended: nothing to do. */
    void parameterGestureChanged(int parameterIndex, bool gestureIsStarting) override;

    /** One idle tick on the message thread: the plug's idle (reboots happen there). */
    void idle() override;

    /** Tells the host's listeners every parameter's value, changed or not (the LV2 client sends each
        with its next block); the plug hears nothing back. */
    void announceValuesToHost();

    /** Whether the processor has a plug (false after a failed creation). */
    bool hasPlug() const noexcept { return plug != nullptr; }
    /** Why the product could not start, as alerted; empty while nothing failed. */
    const std::string& getFailureText() const noexcept { return failureText; }
    /** The name of the read-only parameter that states a failure of kind text to the host. */
    static std::string failureParameterName(const std::string& text);
    /** That parameter's readout, whole in every host's field. */
    static constexpr const char* kFailureReadout = "see the editor or log";
    /** Whether the plug asked for its parameters' legacy identities (index-based where a format offers both). */
    bool isUsingLegacyParamIds() const noexcept { return usingLegacyParamIds; }

    /** The name getWrapperType gives for a JUCE wrapper type. */
    static std::string wrapperTypeName(WrapperType type);
    /** The alert text for an exception that ended the processor's creation. */
    static std::string creationFailureText(std::exception_ptr failure);
    /** The play head's record in the form the transport rules take (fields the host leaves out keep their defaults). */
    static PlugWrap::cHostPosition toHostPosition(const juce::AudioPlayHead::PositionInfo& position) noexcept;

private:
    struct cLayouts;
    JuceWrapFilter(const cWrapFilterSetup& setup, cLayouts layouts);
    // The JUCE bus description of the layouts' first entry.
    static BusesProperties toJuce(const cBusesProperties& buses);

    // Boots the plug and publishes its parameters; on a failure shows the creation alert and leaves no plug.
    void attachPlug(const cWrapFilterSetup& setup);
    // Says why there is no plug: the alert with the folders the data was looked for in, the text the editor
    // shows and the one read-only parameter that states the failure to the host.
    void showFailure(const cWrapFilterSetup& setup, std::string text);
    // The published parameter of a plug index, or null.
    juce::AudioProcessorParameter* findHostParameter(int32_t index) const noexcept;
    /** Gives every host parameter the plug's current value, sending nothing back to the plug. */
    void showPlugValuesToHost();
    /** Shows one value the plug changed outside a gesture: a display update, not the user's edit. */
    void showPlugValueToHost(int32_t index, float value);
    // Reads the play head and tells the plug when the transport changed.
    void sendTransport(int numSamples) noexcept;
    // Converts the host's MIDI of this block into the event array.
    void convertMidi(const juce::MidiBuffer& midi, int numSamples) noexcept;
    // Plays a block longer than the prepared size in pieces of that size.
    void processInPieces(float* const* channels, int numChannels, int numSamples, int numInputs,
                         int numOutputs) noexcept;
    // Whether a block of this shape fits the bypass scratch buffer (it does after a prepare the host kept to).
    bool fitsBypassScratch(int numChannels, int numSamples) const noexcept;
    // Plays a block while bypass is on or a switch's cross-fade runs, in pieces of the prepared size: the plug
    // plays one copy and the bypass lines the other, and the output moves between the two by the fade.
    void playAcrossBypass(float* const* channels, int numChannels, int numSamples, int numInputs, int numOutputs,
                          bool bypassing) noexcept;
    // The value typed text stands for, by the plug's own readout of parameter index (the host's control thread).
    float valueFromText(int32_t index, const juce::String& text) const;
    // Takes the bypass lines latencyChanged offered, once the ones it handed back before were freed (audio thread).
    void takeOfferedBypassLines() noexcept;
    // Frees the bypass lines the audio thread handed back (any thread but the audio thread).
    void freeRetiredBypassLines() noexcept;

    // Most channels a block played in pieces carries (the product's layouts have two).
    static constexpr int kMaxPieceChannels = 64;

    // What the editors hold on to: told first when the processor goes (made while the processor is, so that it
    // carries the processor's format).
    std::shared_ptr<JuceWrapEditorAnchor> editorAnchor = std::make_shared<JuceWrapEditorAnchor>(*this);
    // The reboot proxy in front of the instance; null when creation failed and while being destroyed.
    std::unique_ptr<PlugWrap::iPlug> plug;
    // The supported layouts (the built-in ones when the product's could not be read).
    pBusLayoutList layouts;
    // Host parameter i is plug parameter i; owned by the juce::AudioProcessor.
    std::vector<juce::AudioProcessorParameter*> hostParameters;
    // The plug's parameter shown as "Bypass" with two steps, or null.
    juce::AudioProcessorParameter* plugBypass = nullptr;
    // Per host parameter: where a gesture of the plug's stands (set and read on any thread).
    enum class eGesture : uint8_t
    {
        none,  // no gesture: a value the plug sets is shown, not edited
        begun, // the plug began one; the host hears of it with the first change
        told,  // the host heard the begin: values are edits, the end follows
    };
    std::unique_ptr<std::atomic<eGesture>[]> gestures;
    // A value was shown outside a gesture; the idle asks the host to read the values again.
    std::atomic<bool> shownValuesPending{false};
    // Why the product could not start (empty while nothing failed).
    std::string failureText;
    // Without a plug: the last state the host restored, which a save hands back unread (the host's own threads).
    std::mutex heldStateLock;
    std::vector<uint8_t> heldState;
    bool usingLegacyParamIds = false;
    bool idlerRegistered = false;
    double sampleRate = 44100.0;
    // The largest block of the last prepareToPlay; longer host blocks are played in pieces.
    int preparedBlockSize = std::numeric_limits<int>::max();
    // Audio-road state: owned by processBlock and prepareToPlay, never locked.
    PlugWrap::cHostTransport transport;
    PlugWrap::cHostMidiConverter midiConverter;
    PlugWrap::cBypassDelayLines bypassLines;
    // Lines of a new latency, made on the message thread for the audio thread to swap in at its next block (their
    // allocation stays off the audio road), and the lines it swapped out, which the message thread frees. Whoever
    // exchanges a pointer out of a slot owns what it held.
    std::atomic<PlugWrap::cBypassDelayLines*> offeredBypassLines{nullptr};
    std::atomic<PlugWrap::cBypassDelayLines*> retiredBypassLines{nullptr};
    // The plug keeps playing while bypassed, on a copy of each block in this buffer (sized by prepareToPlay),
    // so that its delay lines and detectors hold the current audio when it is heard again.
    juce::AudioBuffer<float> bypassScratch;
    // Each bypass switch fades between the plug's output and the delayed input over bypassFadeLength samples;
    // bypassFadePosition is how far the output is the plug's (bypassFadeLength: wholly, 0: the delayed input).
    int bypassFadeLength = 1;
    int bypassFadePosition = 1;
    // Whether a block was played since the last prepare: the first one after it has nothing to fade from.
    bool playedSincePrepare = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JuceWrapFilter)
};

/** Builds a processor from setup. When that fails the alert is shown and a processor without a plug is returned:
 *  null only when not even that can be allocated. */
juce::AudioProcessor* createWrapFilter(const cWrapFilterSetup& setup);
/** The audio channels (inputs plus outputs) of the last processor createWrapFilter made on this thread; 0
 *  before any. A client wrapper that numbers its ports by the processor's channels learns them here. */
int lastMadeProcessorAudioChannels() noexcept;
/** The last processor createWrapFilter made on this thread, forgotten as it is handed out; null when none was
 *  made since the last call. A client wrapper that must reach the processor it just had made learns it here. */
JuceWrapFilter* takeLastMadeFilter() noexcept;
