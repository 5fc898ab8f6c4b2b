/*
 * Carries one JUCE text field through repeated edits: showOverWithText fills, places and opens it,
 * the field's callbacks pass the outcome to the listener, and finishEdit closes it again without
 * deleting it. The active flag marks an open edit, and change and focus-loss notifications that
 * arrive without it are not reported. The mode switch is read again at each use instead of being
 * stored with the popup.
 */
#include "wrapper/JUCE/PopupTextEditor.h"

#include "tamber/gui/LuaGGUIWindow.h"
#include "utilities/Trace.h"

namespace
{

bool opensModalWindow()
{
    return gPopupTextEditorOpensModalWindow.load();
}

} // namespace

void PopupTextEditor::TextEditorModal::inputAttemptWhenModal()
{
    if (!opensModalWindow())
        return;
    if (gTraceFlag)
        trace("%s", "virtual void PopupTextEditor::TextEditorModal::inputAttemptWhenModal()");
    // Return's own road: the popup hears textEditorReturnKeyPressed and accepts the text.
    returnPressed();
    // The Return notification is only posted by the call above, so the modal state ends here
    // before the listener hears of the text.
    exitModalState(0);
}

PopupTextEditor::PopupTextEditor(const juce::String& nameToUse, PopupTextEditorListener* listenerToUse)
    : name(nameToUse), listener(listenerToUse)
{
    jassert(listener != nullptr);
    textEditor = std::make_unique<TextEditorModal>(name);
    textEditor->addListener(this);
    // A listener that is not a component leaves the field without a parent. Adding it as a child
    // does not pass ownership, which stays with textEditor.
    if (!opensModalWindow())
        if (auto* parent = dynamic_cast<juce::Component*>(listener))
            parent->addChildComponent(textEditor.get());
}

PopupTextEditor::~PopupTextEditor()
{
    // The flag is cleared before the call, so a change or focus callback arriving during it
    // reports nothing more.
    if (textEditor != nullptr && active && mayHoldUserEdit)
    {
        active = false;
        listener->textEditAccepted(*this, textEditor->getText());
    }
    if (textEditor != nullptr)
        textEditor->removeListener(this);
    textEditor.reset();
}

void PopupTextEditor::traceState(const char* signature) const
{
    // The wide pointer belongs to the temporary string from getText, which lives until the trace
    // call returns.
    if (textEditor->getPasswordCharacter() == 0)
        trace("%s: %ls", signature, textEditor->getText().toWideCharPointer());
    else
        trace("%s", signature);
    trace("Focus: %p", static_cast<void*>(juce::Component::getCurrentlyFocusedComponent()));
}

void PopupTextEditor::showOverWithText(int32_t x, int32_t y, int32_t w, int32_t h, const juce::String& text,
                                       bool multiLine, wchar_t passwordChar)
{
    static const char* const kSignature = "void PopupTextEditor::showOverWithText(int32_t, int32_t, int32_t, int32_t, "
                                          "const juce::String &, bool, wchar_t)";
    const bool modalWindow = opensModalWindow();
    TextEditorModal& field = *textEditor;
    if (gTraceFlag)
        traceState(kSignature);

    field.setMultiLine(multiLine, true);
    field.setPasswordCharacter(static_cast<juce::juce_wchar>(passwordChar));
    // False suppresses the change notification, so the starting text is neither reported nor taken
    // for a user's edit.
    field.setText(text, false);
    field.selectAll();

    field.setWantsKeyboardFocus(true);
    field.setAlwaysOnTop(true);

    int32_t left = x;
    int32_t top = y;
    // A child's bounds are relative to its parent: x = 500 with the parent at screen x 300 gives
    // left = 200. A desktop window keeps the screen position.
    if (!modalWindow)
        if (juce::Component* parent = field.getParentComponent())
        {
            left = x - parent->getScreenX();
            top = y - parent->getScreenY();
        }
    field.setBounds(left, top, w, h);

    field.setHighlightedRegion(juce::Range<int>(0, field.getText().length()));

    if (modalWindow)
        field.addToDesktop(juce::ComponentPeer::windowIsTemporary, nullptr);

    field.addListener(this); // a second registration has no effect
    // Must come before the focus grab, since JUCE gives focus only to a component that is showing.
    field.setVisible(true);

    if (w > 0)
        field.grabKeyboardFocus();
    active = true;
    // With w = 0 the destructor commits nothing until textEditorTextChanged sets this; with w =
    // 120 it commits even unchanged text.
    mayHoldUserEdit = w > 0;

    // Returns at once, without waiting for the edit to end. A field of zero width stays non-modal,
    // so it does not block input to the other components.
    if (w != 0 && modalWindow)
        field.enterModalState(true);

    if (gTraceFlag)
        traceState(kSignature);
}

void PopupTextEditor::finishEdit()
{
    if (opensModalWindow())
        textEditor->exitModalState(0);
    textEditor->setVisible(false);
    active = false;
}

void PopupTextEditor::textEditorTextChanged(juce::TextEditor&)
{
    static const char* const kSignature = "virtual void PopupTextEditor::textEditorTextChanged(juce::TextEditor &)";
    if (gTraceFlag)
        traceState(kSignature);
    if (active)
    {
        mayHoldUserEdit = true;
        listener->textEditChanged(*this, textEditor->getText());
    }
    if (gTraceFlag)
        traceState(kSignature);
}

void PopupTextEditor::textEditorReturnKeyPressed(juce::TextEditor&)
{
    static const char* const kSignature =
        "virtual void PopupTextEditor::textEditorReturnKeyPressed(juce::TextEditor &)";
    if (gTraceFlag)
        traceState(kSignature);
    // The listener is called before finishEdit, so isActive still answers true inside the
    // callback.
    listener->textEditAccepted(*this, textEditor->getText());
    finishEdit();
    if (gTraceFlag)
        traceState(kSignature);
}

void PopupTextEditor::textEditorEscapeKeyPressed(juce::TextEditor&)
{
    static const char* const kSignature =
        "virtual void PopupTextEditor::textEditorEscapeKeyPressed(juce::TextEditor &)";
    if (gTraceFlag)
        traceState(kSignature);
    listener->textEditRejected(*this);
    // Clearing active here keeps a focus loss delivered later from accepting the text just
    // rejected.
    finishEdit();
    if (gTraceFlag)
        traceState(kSignature);
}

void PopupTextEditor::textEditorFocusLost(juce::TextEditor&)
{
    static const char* const kSignature = "virtual void PopupTextEditor::textEditorFocusLost(juce::TextEditor &)";
    if (gTraceFlag)
        traceState(kSignature);
    // Hiding the field after Return or Escape can itself cost it the focus; active is false by
    // then, so one edit is not reported twice.
    if (active)
        listener->textEditAccepted(*this, textEditor->getText());
    finishEdit();
    if (gTraceFlag)
        traceState(kSignature);
}
