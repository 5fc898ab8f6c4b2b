#pragma once
// What the processor's editors hold on to: a stand-in processor that lives as long as the last of them, and that
// knows the processor while it lives.
//
// JUCE's client wrappers tell the processor that an editor goes by calling editorBeingDeleted on the processor the
// editor was made with. VST3's does so when the host removes the editor's view, and a host may remove the view after
// it terminated and released the component, which took the processor with it. So the editors are made with this
// stand-in as their JUCE processor: the wrapper's late call reaches it, and each editor tells the real processor
// itself that it goes, while that processor lives. When the processor goes first, every editor lets go of its
// window (and through it of the plug) at once and outlives it holding nothing of it.
//
// The stand-in plays nothing and shows nothing; every call but those below is a no-op.
// Threads: the editors come and go on the message thread; the processor may go on a host's other thread.

#include <juce_audio_processors/juce_audio_processors.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class JuceWrapEditorComponent;

class JuceWrapEditorAnchor final : public juce::AudioProcessor
{
public:
    /** The stand-in for processor's editors; processor must tell it processorGone before it goes. */
    explicit JuceWrapEditorAnchor(juce::AudioProcessor& processor);

    /** Lists an editor that shows the processor's window (it unlists itself when it goes). */
    void addEditor(JuceWrapEditorComponent& editor);
    /** The editor goes: the processor, while it lives, hears so (editorBeingDeleted) and the editor is unlisted. */
    void editorGoing(juce::AudioProcessorEditor& editor);
    /** The processor goes: every listed editor lets go of its window now, and nothing reaches the processor later. */
    void processorGone();

    const juce::String getName() const override { return "Brindle editor anchor"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

private:
    std::mutex lock;
    juce::AudioProcessor* processor; // null once gone
    std::vector<JuceWrapEditorComponent*> editors;
    // Editors telling the processor that they go, outside the lock; the processor's end waits for them.
    int callsInFlight = 0;
    std::condition_variable noCallsInFlight;
};

/** An editor's share of the anchor, as the editor's first base: it outlives the editor's JUCE base, which reads its
    processor as it goes. Without an anchor (an editor of another processor) the editor's JUCE base is that
    processor itself. */
struct cEditorAnchorHold
{
    std::shared_ptr<JuceWrapEditorAnchor> anchor;

    /** The processor the editor's JUCE base is made with. */
    juce::AudioProcessor& baseFor(juce::AudioProcessor& processor) const
    {
        return anchor != nullptr ? *anchor : processor;
    }
};
