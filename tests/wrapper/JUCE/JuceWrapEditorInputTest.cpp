// The editor's view of held buttons and keys: JUCE's event stream in, the window's presses, releases and repeats out.

#include "wrapper/JUCE/JuceWrapEditorInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{

// Feeds modifier states and key codes straight into cEditorButtonMarks and cEditorKeysDown, so no
// component or display is needed. Button cases go through run, which turns each call of the send
// callback into a string; key cases read what press and release return. Both classes remember
// earlier calls, so the order of steps within a case decides its result, and each case starts from
// a fresh object.
const juce::ModifierKeys kNone;
const juce::ModifierKeys kLeft(juce::ModifierKeys::leftButtonModifier);
const juce::ModifierKeys kRight(juce::ModifierKeys::rightButtonModifier);
const juce::ModifierKeys kMiddle(juce::ModifierKeys::middleButtonModifier);
const juce::ModifierKeys kLeftRight(juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::rightButtonModifier);

// One mouse event; mods can name more buttons than the one that changed, as when right joins a
// held left.
struct cButtonStep
{
    bool press;
    juce::ModifierKeys mods;
};

std::vector<std::string> run(cEditorButtonMarks& marks, const std::vector<cButtonStep>& steps)
{
    std::vector<std::string> sent;
    const auto send = [&](bool down, PlugWrap::eButton button) {
        // The button's value indexes the string, so left, right and middle must be 0, 1 and 2.
        sent.push_back(std::string(down ? "down " : "up ") + "LRM"[button]);
    };
    for (const cButtonStep& step : steps)
    {
        if (step.press)
            marks.press(step.mods, send);
        else
            marks.release(step.mods, send);
    }
    return sent;
}

} // namespace

TEST(JuceWrapEditorInputTest, ButtonMarksKeepTheWindowsPressesPaired)
{
    struct cCase
    {
        const char* name;
        std::vector<cButtonStep> steps;
        std::vector<std::string> sent;
        std::optional<PlugWrap::eButton> markedAfter;
    };
    // A press of a button already marked is sent as up, then down. With left and right both
    // marked, a further press carrying both renews left alone ("up L", "down L"), and a release
    // carrying both lifts only left, so right comes up with the next event.
    const std::vector<cCase> cases = {
        {"a click", {{true, kLeft}, {false, kLeft}}, {"down L", "up L"}, std::nullopt},
        {"a press the window believes down", {{true, kLeft}, {true, kLeft}}, {"down L", "up L", "down L"},
         PlugWrap::kButtonLeft},
        {"a release the window never saw pressed", {{false, kLeft}}, {"down L", "up L"}, std::nullopt},
        {"no button", {{true, kNone}, {false, kNone}}, {}, std::nullopt},
        {"right held", {{true, kRight}}, {"down R"}, PlugWrap::kButtonRight},
        {"middle click", {{true, kMiddle}, {false, kMiddle}}, {"down M", "up M"}, std::nullopt},
        {"a second button joins", {{true, kLeft}, {true, kLeftRight}}, {"down L", "down R"}, PlugWrap::kButtonLeft},
        {"both down, both again", {{true, kLeft}, {true, kLeftRight}, {true, kLeftRight}},
         {"down L", "down R", "up L", "down L"}, PlugWrap::kButtonLeft},
        {"both down, released one per event", {{true, kLeft}, {true, kLeftRight}, {false, kLeftRight}, {false, kRight}},
         {"down L", "down R", "up L", "up R"}, std::nullopt},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        cEditorButtonMarks marks;
        EXPECT_EQ(c.sent, run(marks, c.steps));
        EXPECT_EQ(c.markedAfter, marks.firstMarked());
    }
}

TEST(JuceWrapEditorInputTest, AHeldKeyGoesDownRepeatsAndComesUpOnceWithItsName)
{
    cEditorKeysDown keys;
    std::set<int> down = {'A'};
    const auto isDown = [&](int code) { return down.count(code) != 0; };

    EXPECT_EQ(PlugWrap::kKeyDown, keys.press('A', "a"));
    EXPECT_EQ(PlugWrap::kKeyRepeat, keys.press('A', "a"));
    EXPECT_EQ(PlugWrap::kKeyRepeat, keys.press('A', "A")); // a repeat keeps the name the key went down with
    EXPECT_EQ(std::nullopt, keys.release(isDown));          // still held: no key-up

    down.clear();
    // The predicate now answers false for 'A', so release returns the code with the name stored at
    // the first press, "a" and not the later "A".
    const auto released = keys.release(isDown);
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ('A', released->first);
    EXPECT_EQ("a", released->second);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(std::nullopt, keys.release(isDown)); // one key-up per key
    // The release forgot the key, so the same code counts as a new press and not as a repeat.
    EXPECT_EQ(PlugWrap::kKeyDown, keys.press('A', "a"));
}

TEST(JuceWrapEditorInputTest, KeyUpsComeOnePerChangeInKeyCodeOrderAndOnlyForReleasedKeys)
{
    cEditorKeysDown keys;
    EXPECT_EQ(std::nullopt, keys.release([](int) { return false; })); // nothing held: nothing to release

    // Press order would give "c" before "b"; the expected "b", "c" holds only if releases follow
    // the key code.
    keys.press('C', "c");
    keys.press('A', "a");
    keys.press('B', "b");
    std::set<int> down = {'A'}; // B and C were let go, A is still held
    const auto isDown = [&](int code) { return down.count(code) != 0; };
    std::vector<std::string> names;
    // Each call returns one key and forgets it, so the loop ends once only the held A is left.
    while (const auto released = keys.release(isDown))
        names.push_back(released->second);
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), names);
    EXPECT_FALSE(keys.empty());

    down.clear();
    const auto last = keys.release(isDown);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ("a", last->second);
    EXPECT_TRUE(keys.empty());
}
