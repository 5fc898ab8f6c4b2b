#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utilities/Alerts.h"
#include "utilities/OrboThreads.h"
#include "AllocationCounter.h"
#include "TraceCapture.h"

namespace
{
// An injected presenter that records what it was asked to show and answers as told.
struct RecordingPresenter
{
    std::vector<std::pair<std::string, std::string>> shown;
    bool answer = true;

    tAlertPresenter function()
    {
        return [this](const std::string& title, const std::string& message) {
            shown.emplace_back(title, message);
            return answer;
        };
    }
};
} // namespace

class AlertsTest : public TraceFixture
{
protected:
    RecordingPresenter presenter;
};

TEST_F(AlertsTest, WithoutPresenterAlertIsLoggedAndConfirmed)
{
    EXPECT_TRUE(showAlert("Something to say"));
    EXPECT_EQ(std::vector<std::string>{"Something to say"}, capture.texts());
    EXPECT_FALSE(isAlertShowing());
}

TEST_F(AlertsTest, PresenterGetsAppNameAsTitle)
{
    setAlertPresenter(presenter.function());
    EXPECT_EQ("Tamber", getAppName());
    EXPECT_TRUE(showAlert("one"));
    setAppName("Brindle");
    EXPECT_TRUE(showAlert("two"));

    ASSERT_EQ(2u, presenter.shown.size());
    EXPECT_EQ(std::make_pair(std::string("Tamber"), std::string("one")), presenter.shown[0]);
    EXPECT_EQ(std::make_pair(std::string("Brindle"), std::string("two")), presenter.shown[1]);
}

TEST_F(AlertsTest, SecondAlertWhileOneIsShowingIsSkipped)
{
    bool innerResult = true;
    bool showingInside = false;
    setAlertPresenter([&](const std::string&, const std::string& message) {
        if (message == "first")
        {
            showingInside = isAlertShowing();
            innerResult = showAlert("second");
        }
        return true;
    });

    EXPECT_TRUE(showAlert("first"));
    EXPECT_TRUE(showingInside);
    EXPECT_FALSE(innerResult);
    EXPECT_FALSE(isAlertShowing());
    const std::vector<std::string> expected = {"first", "MORE THAN ONE ALERT!!!  skipped: second"};
    EXPECT_EQ(expected, capture.texts());
}

TEST_F(AlertsTest, ConcurrentAlertFromAnotherThreadIsSkippedNotQueued)
{
    OrboThreads::Event presenterEntered;
    OrboThreads::Event release;
    setAlertPresenter([&](const std::string&, const std::string&) {
        presenterEntered.signal();
        release.wait(OrboThreads::kWaitForever);
        return true;
    });

    std::atomic<bool> firstResult{false};
    std::thread first([&] { firstResult = showAlert("blocking"); });
    ASSERT_TRUE(presenterEntered.wait(OrboThreads::kWaitForever));
    EXPECT_TRUE(isAlertShowing());
    EXPECT_FALSE(showAlert("meanwhile"));
    release.signal();
    first.join();

    EXPECT_TRUE(firstResult);
    EXPECT_FALSE(isAlertShowing());
    const auto texts = capture.texts();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), "MORE THAN ONE ALERT!!!  skipped: meanwhile"));
}

TEST_F(AlertsTest, CancelSuppressesEveryLaterAlert)
{
    presenter.answer = false;
    setAlertPresenter(presenter.function());
    EXPECT_FALSE(showAlert("cancel me"));
    capture.clear();

    presenter.answer = true;
    EXPECT_FALSE(showAlert("never shown"));
    EXPECT_EQ(1u, presenter.shown.size());
    EXPECT_TRUE(capture.texts().empty()) << "a suppressed alert is not written either";
}

TEST_F(AlertsTest, MessageIsRepairedOrShownAsHex)
{
    struct Case
    {
        std::string text;
        std::string message;
    };
    const std::string longOverlong = std::string(600, '\xC0') + std::string(600, '\x80');
    std::string longHex;
    for (int i = 0; i < 600; ++i)
        longHex += "C0";
    for (int i = 600; i < 1024; ++i)
        longHex += "80";

    const Case cases[] = {
        {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"}, // valid text passes unchanged
        {"cut \xC3(x", "cut %c3(x"},                            // broken sequence becomes escapes
        {"\xC0\x80", "C080"},                                   // repair keeps an overlong form: hex
        {"a\xED\xA0\x80", "61EDA080"},                          // a surrogate cannot be shown: hex
        {longOverlong, longHex},                                // hex of the first 1024 bytes only
    };
    setAlertPresenter(presenter.function());
    for (const Case& c : cases)
        EXPECT_TRUE(showAlert(c.text));

    ASSERT_EQ(std::size(cases), presenter.shown.size());
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].message, presenter.shown[i].second) << "case " << i;
}

TEST_F(AlertsTest, MakeValidUtf8)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ascii", "ascii"},
        {"\xC3\xA9", "\xC3\xA9"},                     // two-byte sequence kept
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},             // three-byte sequence kept
        {"\xFF", "%ff"},                               // lone lead byte
        {"\x80z", "%80z"},                             // continuation without lead
        {"\xC3" "A", "%c3A"},                          // broken: goes on at the breaking byte
        {"\xE2\x82", "%e2%82"},                        // ends inside a sequence
        {"\xF0\x9F\x98\x80", "%f0%9f%98%80"},          // four-byte sequences are not completed
        {std::string("ab\0cd", 5), "ab"},              // stops at a zero byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, makeValidUtf8(c.in.data(), c.in.size())) << c.out;

    EXPECT_EQ("ab", makeValidUtf8("abcdef", 2)) << "the length limits the walk";
}

TEST_F(AlertsTest, ModifierKeysComeFromTheInstalledQuery)
{
    for (int key = 0; key <= 5; ++key)
        EXPECT_FALSE(isKeyDown(key)) << "no display: no key is held";

    setKeyStateFunction([](int key) { return key == 1 || key == 4; });
    EXPECT_TRUE(isKeyDown(1));
    EXPECT_FALSE(isKeyDown(2));
    EXPECT_FALSE(isKeyDown(3));
    EXPECT_TRUE(isKeyDown(4));
    EXPECT_FALSE(isKeyDown(5)) << "numbers outside 1..4 are never held";
}

TEST_F(AlertsTest, DebugRegisterFunctionsReportTheyAreUnavailable)
{
    Vantor::traceHardwareBreakpoints();
    Vantor::clearHardwareBreakpoints();
    EXPECT_TRUE(capture.texts().empty()) << "quiet tracing writes nothing";

    setTraceFlag(true);
    Vantor::clearHardwareBreakpoints();
    const std::vector<std::string> expected = {"void Vantor::clearHardwareBreakpoints()", "{",
                                               "  debug registers unavailable", "}"};
    EXPECT_EQ(expected, capture.texts());
}

// A thread that must not wait posts its alert: the post returns at once, and
// the message thread's idle shows it through the presenter, once.
TEST_F(AlertsTest, PostedAlertWaitsForTheIdleAndIsShownOnce)
{
    setAlertPresenter(presenter.function());
    EXPECT_FALSE(showPostedAlert()) << "nothing posted yet";
    EXPECT_TRUE(postAlert("from the audio thread"));
    EXPECT_TRUE(hasPostedAlert());
    EXPECT_TRUE(presenter.shown.empty()) << "posting shows nothing";
    EXPECT_TRUE(showPostedAlert());
    ASSERT_EQ(1u, presenter.shown.size());
    EXPECT_EQ("from the audio thread", presenter.shown[0].second);
    EXPECT_FALSE(hasPostedAlert());
    EXPECT_FALSE(showPostedAlert()) << "shown once";
    EXPECT_EQ(1u, presenter.shown.size());
}

// While one alert waits, later posts are dropped and only counted; the idle
// shows the first and traces how many it dropped, and the slot takes the next.
TEST_F(AlertsTest, PostWhileOneWaitsIsDroppedAndTracedByTheIdle)
{
    setAlertPresenter(presenter.function());
    EXPECT_TRUE(postAlert("first"));
    EXPECT_FALSE(postAlert("second"));
    EXPECT_FALSE(postAlert("third"));
    EXPECT_TRUE(showPostedAlert());
    ASSERT_EQ(1u, presenter.shown.size());
    EXPECT_EQ("first", presenter.shown[0].second);
    EXPECT_TRUE(capture.anyContains("2 further alerts were posted")) << "the dropped posts are traced";
    EXPECT_TRUE(postAlert("fourth")) << "the slot is free again";
    EXPECT_TRUE(showPostedAlert());
    EXPECT_EQ("fourth", presenter.shown.back().second);
}

// A text longer than the slot is cut, never written past it; a null text posts an empty one.
TEST_F(AlertsTest, PostedTextIsCutToTheSlot)
{
    setAlertPresenter(presenter.function());
    const std::string longText(kPostedAlertTextSize * 2, 'x');
    EXPECT_TRUE(postAlert(longText.c_str()));
    EXPECT_TRUE(showPostedAlert());
    ASSERT_EQ(1u, presenter.shown.size());
    EXPECT_EQ(std::string(kPostedAlertTextSize - 1, 'x'), presenter.shown[0].second);
    EXPECT_TRUE(postAlert(nullptr));
    EXPECT_TRUE(showPostedAlert());
    EXPECT_EQ("", presenter.shown.back().second);
}

// Posting is for the audio thread: it must not block while a presenter holds
// an alert open on another thread, and it allocates nothing.
TEST_F(AlertsTest, PostingNeitherWaitsForAnOpenAlertNorAllocates)
{
    std::atomic<bool> release{false};
    std::atomic<bool> presenting{false};
    setAlertPresenter([&](const std::string&, const std::string&) {
        presenting = true;
        while (!release)
            std::this_thread::yield();
        return true;
    });
    std::thread message([] { showAlert("held open"); });
    while (!presenting)
        std::this_thread::yield();
    bool posted = false;
    long allocated = 0;
    {
        cAllocationCountScope allocations;
        posted = postAlert("while one is open");
        allocated = allocations.count();
    }
    EXPECT_TRUE(posted);
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(0, allocated);
    }
    release = true;
    message.join();
    EXPECT_TRUE(showPostedAlert());
}
