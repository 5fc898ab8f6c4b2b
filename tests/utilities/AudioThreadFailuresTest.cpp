/*
 * Checks that cAudioThreadFailures reports each distinct text once, together with the number of
 * notes so far, while repeats only raise that number. The tests play both sides: note() stands for
 * the failing audio thread and takeNew() for the idle that collects reports. Most do this in turn
 * on one thread, which makes the counts exact; the last one lets four writers run against a taker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utilities/AudioThreadFailures.h"

namespace
{

/** Takes whatever waits and returns its text, or "-" when nothing new was reported. */
std::string takeText(cAudioThreadFailures& failures)
{
    const std::optional<cAudioThreadFailure> failure = failures.takeNew();
    // A noted empty text comes back as "", so it stays distinct from the "-" for no report.
    return failure ? failure->text : "-";
}

} // namespace

TEST(AudioThreadFailuresTest, EachDistinctTextIsReportedOnceWithTheCountSoFar)
{
    cAudioThreadFailures failures;
    EXPECT_FALSE(failures.takeNew()) << "nothing noted";

    failures.note("boom");
    failures.note("boom");
    std::optional<cAudioThreadFailure> first = failures.takeNew();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "boom");
    // Both notes came before the first take, so the one report already carries 2.
    EXPECT_EQ(first->count, 2);
    EXPECT_EQ(failures.getReportedCount(), 2);
    EXPECT_FALSE(failures.takeNew()) << "the repeat waiting behind it is no report";

    // The same failure every batch gives no further report, however often it comes.
    for (int batch = 0; batch < 100; ++batch)
    {
        failures.note("boom");
        EXPECT_EQ(takeText(failures), "-");
    }
    // 2 notes before the first report and 100 in the loop. The reported count below stays at 2
    // because none of the repeats became a report.
    EXPECT_EQ(failures.getCount(), 102);
    EXPECT_EQ(failures.getReportedCount(), 2);

    failures.note("bang");
    std::optional<cAudioThreadFailure> second = failures.takeNew();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "bang");
    // The count covers notes of every text, not of this one alone: 102 times "boom" and then one
    // "bang".
    EXPECT_EQ(second->count, 103);
    failures.note("boom");
    EXPECT_EQ(takeText(failures), "-") << "reported before, even after another text";
}

TEST(AudioThreadFailuresTest, ARepeatingFailureDoesNotHideTheOneAfterIt)
{
    // Every batch fails first with A, then with B; many batches pass between two idles.
    cAudioThreadFailures failures;
    std::vector<std::string> reported;
    for (int idle = 0; idle < 3; ++idle)
    {
        for (int batch = 0; batch < 50; ++batch)
        {
            failures.note("A");
            failures.note("B");
        }
        // Two texts can wait at the same idle, so it takes until nothing is left. The first idle
        // gets A and B, the later two get nothing.
        while (std::optional<cAudioThreadFailure> failure = failures.takeNew())
            reported.push_back(failure->text);
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"A", "B"}));
    // 3 idles x 50 batches x 2 notes.
    EXPECT_EQ(failures.getCount(), 300);
}

TEST(AudioThreadFailuresTest, TextsAreKeptWithinTheSlot)
{
    const std::string longText(cAudioThreadFailures::kTextSize + 40, 'x');
    // There is no 0 byte at the end, so only the given length of 3 may bound the read; the result
    // is "abc" and not "abcd".
    const char unterminated[] = {'a', 'b', 'c', 'd'};
    struct Case
    {
        const char* name;
        std::function<void(cAudioThreadFailures&)> note;
        std::string expected;
    };
    // Null becomes a fixed text even when a length comes with it, and an overlong text is cut to
    // kTextSize - 1 characters. An empty text is kept as it is and still reported.
    const std::vector<Case> cases = {
        {"null text", [](cAudioThreadFailures& f) { f.note(nullptr); }, "unknown failure"},
        {"null text with a length", [](cAudioThreadFailures& f) { f.note(nullptr, 12); }, "unknown failure"},
        {"longer than the slot", [&](cAudioThreadFailures& f) { f.note(longText.c_str()); },
         std::string(cAudioThreadFailures::kTextSize - 1, 'x')},
        {"length without terminator", [&](cAudioThreadFailures& f) { f.note(unterminated, 3); }, "abc"},
        {"empty", [](cAudioThreadFailures& f) { f.note(""); }, ""},
    };
    for (const Case& c : cases)
    {
        // A new object for each case, so that the count of 1 belongs to this note alone.
        cAudioThreadFailures failures;
        c.note(failures);
        EXPECT_EQ(takeText(failures), c.expected) << c.name;
        EXPECT_EQ(failures.getCount(), 1) << c.name;
    }
}

TEST(AudioThreadFailuresTest, NewTextsBeyondTheDistinctLimitAreOnlyCounted)
{
    cAudioThreadFailures failures;
    for (size_t i = 0; i < cAudioThreadFailures::kMaxDistinctTexts; ++i)
    {
        failures.note(("failure " + std::to_string(i)).c_str());
        // Each text is taken before the next is noted, so the limit reached here is that of
        // distinct texts and not of texts waiting.
        EXPECT_EQ(takeText(failures), "failure " + std::to_string(i));
    }
    failures.note("one more");
    EXPECT_EQ(takeText(failures), "-");
    EXPECT_EQ(failures.getCount(), static_cast<int32_t>(cAudioThreadFailures::kMaxDistinctTexts) + 1);
}

TEST(AudioThreadFailuresTest, ConcurrentNotesAreAllCountedAndNoTextIsTorn)
{
    cAudioThreadFailures failures;
    constexpr int kThreads = 4;
    constexpr int kNotes = 20000;
    std::atomic<bool> done{false};
    std::vector<std::string> taken;
    std::thread idle([&] {
        while (!done.load())
            if (std::optional<cAudioThreadFailure> failure = failures.takeNew())
                taken.push_back(failure->text);
        // A text noted after the loop's last take would otherwise be missed. The writers have been
        // joined before done is set, so nothing new can arrive after this take.
        if (std::optional<cAudioThreadFailure> failure = failures.takeNew())
            taken.push_back(failure->text);
    });
    std::vector<std::thread> audio;
    for (int t = 0; t < kThreads; ++t)
        audio.emplace_back([&failures, t] {
            // One letter per writer, 200 times, so a text mixed from two writers would show two
            // letters.
            const std::string text(200, static_cast<char>('a' + t));
            for (int i = 0; i < kNotes; ++i)
                failures.note(text.c_str());
        });
    for (std::thread& thread : audio)
        thread.join();
    done = true;
    idle.join();

    EXPECT_EQ(failures.getCount(), kThreads * kNotes);
    ASSERT_FALSE(taken.empty());
    // Four distinct texts, each reported at most once, give at most four reports despite 80000
    // notes.
    EXPECT_LE(taken.size(), static_cast<size_t>(kThreads));
    for (const std::string& text : taken)
    {
        ASSERT_EQ(text.size(), 200u);
        EXPECT_EQ(text, std::string(200, text[0])) << "one writer's text, whole";
    }
}
