#pragma once
// The editor's native text entry: a JUCE text field that the scripted window
// shows over itself where a script asks for text. Every change, an accepted
// text and a rejection are reported to the listener (the editor), which hands
// them to the window as text-edit results.
//
// Two modes, chosen by the process-wide switch the window sets
// (gPopupTextEditorOpensModalWindow): a hidden child of the editor shown in
// place (the default), or a temporary desktop window of its own that is modal
// while it is open, where a click outside accepts the text.
//
// JUCE delivers the field's notifications as posted messages, so the reports
// reach the listener from the message loop, after the key or focus change that
// caused them. Everything here runs on the message thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>

class PopupTextEditor;

/** What the popup reports to (the editor). */
class PopupTextEditorListener
{
public:
    virtual ~PopupTextEditorListener() = default;
    /** The text changed while the popup was open. */
    virtual void textEditChanged(PopupTextEditor& popup, const juce::String& text) = 0;
    /** The edit ended with this text (Return, focus lost, a click outside, or the popup's end). */
    virtual void textEditAccepted(PopupTextEditor& popup, const juce::String& text) = 0;
    /** The edit was cancelled (Escape). */
    virtual void textEditRejected(PopupTextEditor& popup) = 0;
};

class PopupTextEditor : public juce::TextEditor::Listener, public juce::ComponentListener
{
public:
    /** The text field: a click outside it while it is modal acts as Return. */
    class TextEditorModal : public juce::TextEditor
    {
    public:
        explicit TextEditorModal(const juce::String& name) : juce::TextEditor(name, 0) {}
        /** In modal-window mode: accepts the text as Return would and leaves the modal state; else nothing. */
        void inputAttemptWhenModal() override;
    };

    /** Makes the field; in child mode it is added, hidden, to the listener's component. listener must not be null. */
    PopupTextEditor(const juce::String& name, PopupTextEditorListener* listener);
    /** Commits an open edit a user could have made, then deletes the field. */
    ~PopupTextEditor() override;

    PopupTextEditor(const PopupTextEditor&) = delete;
    PopupTextEditor& operator=(const PopupTextEditor&) = delete;

    /** Shows the field at screen position (x, y), w × h, holding text wholly selected; focus when w > 0. */
    void showOverWithText(int32_t x, int32_t y, int32_t w, int32_t h, const juce::String& text, bool multiLine,
                          wchar_t passwordChar);

    void textEditorTextChanged(juce::TextEditor&) override;
    void textEditorReturnKeyPressed(juce::TextEditor&) override;
    void textEditorEscapeKeyPressed(juce::TextEditor&) override;
    void textEditorFocusLost(juce::TextEditor&) override;

    /** The text field (its owner is the popup). */
    TextEditorModal& getTextEditor() { return *textEditor; }
    /** True from a show until its outcome is reported. */
    bool isActive() const { return active; }
    /** The name given at construction. */
    const juce::String& getName() const { return name; }

private:
    /** Ends the edit: leaves the modal state in modal-window mode, hides the field, clears the active flag. */
    void finishEdit();
    /** The verbose lines of one call: its signature with the text (left out behind a password character), then the
        focused component. */
    void traceState(const char* signature) const;

    juce::String name;
    PopupTextEditorListener* listener;
    std::unique_ptr<TextEditorModal> textEditor;
    bool active = false;
    // An edit shown with no width that saw no change holds nothing a user typed: its end commits nothing.
    bool mayHoldUserEdit = false;
};
