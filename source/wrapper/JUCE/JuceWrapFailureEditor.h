#pragma once
// The editor of a processor whose product could not start (its data was not
// found, or it failed to boot): the alert that said so, for the user who opens
// the plug-in's window in a host, where a desktop alert may never have been
// seen. Nothing in it moves and nothing repaints while it is open.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>

#include "wrapper/JUCE/JuceWrapEditorAnchor.h"

class JuceWrapFailureEditor : private cEditorAnchorHold, public juce::AudioProcessorEditor
{
public:
    /** An editor of processor showing the title and the alert's text; with the processor's anchor it may outlive
        the processor. */
    JuceWrapFailureEditor(juce::AudioProcessor& processor, const std::string& title, const std::string& text,
                          std::shared_ptr<JuceWrapEditorAnchor> anchor = nullptr);
    /** Tells the processor, while it lives, that its editor goes. */
    ~JuceWrapFailureEditor() override;

    /** The title shown above the text. */
    std::string getTitle() const;
    /** The alert's text as shown. */
    std::string getText() const;

    /** The window's background. */
    void paint(juce::Graphics& g) override;
    /** Places the title above the text. */
    void resized() override;

private:
    juce::Label title;
    juce::TextEditor message;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JuceWrapFailureEditor)
};
