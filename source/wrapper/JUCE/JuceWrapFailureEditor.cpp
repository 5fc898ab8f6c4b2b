/*
 * Shows a title and a selectable message in a fixed-size window. The constructor fills both
 * children, resized lays them out, and the destructor reports to the anchor if there is one.
 */
#include "wrapper/JUCE/JuceWrapFailureEditor.h"

namespace
{
constexpr int kFailureEditorWidth = 640;
constexpr int kFailureEditorHeight = 320;
constexpr int kFailureEditorMargin = 16;
constexpr int kFailureEditorTitleHeight = 28;
} // namespace

// cEditorAnchorHold is the first base, so the anchor is held before baseFor runs and is let go
// only after the JUCE base is destroyed.
JuceWrapFailureEditor::JuceWrapFailureEditor(juce::AudioProcessor& processorShown, const std::string& titleText,
                                             const std::string& text, std::shared_ptr<JuceWrapEditorAnchor> anchorToHold)
    : cEditorAnchorHold{std::move(anchorToHold)}, juce::AudioProcessorEditor(baseFor(processorShown))
{
    title.setText(juce::String::fromUTF8(titleText.c_str()), juce::dontSendNotification);
    title.setFont(juce::Font(20.0f, juce::Font::bold));
    title.setColour(juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible(title);

    // Read-only but selectable: the user can copy the folders and the error for a report.
    message.setMultiLine(true, true);
    message.setReadOnly(true);
    message.setCaretVisible(false);
    message.setScrollbarsShown(true);
    message.setFont(juce::Font(15.0f));
    message.setText(juce::String::fromUTF8(text.c_str()), false);
    addAndMakeVisible(message);

    // Growing from zero size makes JUCE call resized, which places both children.
    setSize(kFailureEditorWidth, kFailureEditorHeight);
}

JuceWrapFailureEditor::~JuceWrapFailureEditor()
{
    // Done in the destructor's body, while the editor is still whole.
    if (anchor != nullptr)
        anchor->editorGoing(*this);
}

std::string JuceWrapFailureEditor::getTitle() const
{
    return title.getText().toStdString();
}

std::string JuceWrapFailureEditor::getText() const
{
    return message.getText().toStdString();
}

void JuceWrapFailureEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff3a1c1c));
}

void JuceWrapFailureEditor::resized()
{
    // At 640 by 320 this leaves 608 by 288; the title takes 28 and the gap 8, so the message
    // starts at y 52 and is 252 high.
    auto area = getLocalBounds().reduced(kFailureEditorMargin);
    title.setBounds(area.removeFromTop(kFailureEditorTitleHeight));
    area.removeFromTop(kFailureEditorMargin / 2);
    message.setBounds(area);
}
