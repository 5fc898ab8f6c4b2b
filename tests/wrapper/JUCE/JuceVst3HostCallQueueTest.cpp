// The calls to a VST3 host's component handler that wait for the host's thread: their order, how repeats fold, the
// cap, calls the host makes back while it is sent one, and a thread that holds calls while the host's thread sends.

#include "wrapper/JUCE/JuceVst3HostCallQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

cVst3HostCall begin(uint32_t id)
{
    return {eVst3HostCall::beginEdit, id};
}
cVst3HostCall perform(uint32_t id, double value)
{
    return {eVst3HostCall::performEdit, id, value};
}
cVst3HostCall end(uint32_t id)
{
    return {eVst3HostCall::endEdit, id};
}
cVst3HostCall restart(int32_t flags)
{
    return {eVst3HostCall::restartComponent, 0, 0.0, flags};
}
cVst3HostCall dirty(bool state)
{
    return {eVst3HostCall::setDirty, 0, 0.0, state ? 1 : 0};
}

std::string describe(const cVst3HostCall& call)
{
    std::ostringstream text;
    switch (call.kind)
    {
    case eVst3HostCall::beginEdit:
        text << "begin " << call.id;
        break;
    case eVst3HostCall::performEdit:
        text << "perform " << call.id << "=" << call.value;
        break;
    case eVst3HostCall::endEdit:
        text << "end " << call.id;
        break;
    case eVst3HostCall::restartComponent:
        text << "restart " << call.flags;
        break;
    case eVst3HostCall::setDirty:
        text << "dirty " << call.flags;
        break;
    }
    return text.str();
}

/** The host's handler: what it was sent, in order (and, when asked, a call it makes back into the queue). */
class cRecordingHost : public iVst3HostCallSink
{
public:
    int32_t send(const cVst3HostCall& call) noexcept override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(describe(call));
        calls.push_back(call);
        return 7;
    }
    std::vector<std::string> sentCalls() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    std::vector<cVst3HostCall> sentRaw() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> sent;
    std::vector<cVst3HostCall> calls;
};

/** Every gesture the host heard is whole and in order: per parameter, begin and end alternate starting with a begin
    and ending with an end, and an edit inside a gesture comes after its begin. Returns what is wrong, or empty. */
std::string checkGestures(const std::vector<cVst3HostCall>& calls)
{
    std::map<uint32_t, bool> open;
    for (const cVst3HostCall& c : calls)
    {
        if (c.kind == eVst3HostCall::beginEdit)
        {
            if (open[c.id])
                return "begin " + std::to_string(c.id) + " inside its own gesture";
            open[c.id] = true;
        }
        else if (c.kind == eVst3HostCall::endEdit)
        {
            if (!open[c.id])
                return "end " + std::to_string(c.id) + " without its begin";
            open[c.id] = false;
        }
    }
    for (const auto& [id, isOpen] : open)
        if (isOpen)
            return "begin " + std::to_string(id) + " without its end";
    return {};
}

void holdAll(cVst3HostCallQueue& queue, cRecordingHost& host, const std::vector<cVst3HostCall>& calls)
{
    for (const cVst3HostCall& call : calls)
        EXPECT_FALSE(queue.send(call, false, host).has_value()) << describe(call) << " was sent off the host's thread";
}

} // namespace

// Calls made off the host's thread wait; the host's thread sends them in their order, before a call it makes itself,
// whose answer is the host's.
TEST(JuceVst3HostCallQueueTest, HeldCallsReachTheHostInOrderBeforeTheHostThreadsOwn)
{
    cVst3HostCallQueue queue;
    cRecordingHost host;
    holdAll(queue, host, {begin(1), perform(1, 0.25), end(1), restart(8)});
    EXPECT_TRUE(host.sentCalls().empty());
    EXPECT_TRUE(queue.hasHeld());
    const auto answer = queue.send(perform(2, 0.5), true, host);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 7);
    EXPECT_EQ(host.sentCalls(),
              (std::vector<std::string>{"begin 1", "perform 1=0.25", "end 1", "restart 8", "perform 2=0.5"}));
    EXPECT_FALSE(queue.hasHeld());
    // Delivered once: nothing is sent twice.
    queue.deliver(host);
    EXPECT_EQ(host.sentCalls().size(), 5u);
}

// What a repeat folds into while it waits, and what it leaves alone.
TEST(JuceVst3HostCallQueueTest, RepeatsFoldIntoTheCallsTheyRepeat)
{
    struct cCase
    {
        const char* what;
        std::vector<cVst3HostCall> held;
        std::vector<std::string> sent;
    };
    const std::vector<cCase> cases = {
        {"restart flags gather in the waiting restart",
         {restart(8), perform(3, 0.125), restart(1)},
         {"restart 9", "perform 3=0.125"}},
        {"the newest dirty state wins", {dirty(true), perform(3, 0.5), dirty(false)}, {"dirty 0", "perform 3=0.5"}},
        {"an edit replaces the value its parameter's edit waits with",
         {perform(1, 0.125), perform(1, 0.25), perform(2, 0.375), perform(1, 0.5)},
         {"perform 1=0.5", "perform 2=0.375"}},
        {"an edit inside a gesture folds with the gesture's last edit",
         {begin(1), perform(1, 0.125), perform(1, 0.25)},
         {"begin 1", "perform 1=0.25"}},
        {"an edit after a gesture ended stays after its end",
         {begin(1), perform(1, 0.125), end(1), perform(1, 0.25)},
         {"begin 1", "perform 1=0.125", "end 1", "perform 1=0.25"}},
        {"a gesture that begins while the last one waits to end goes on as that one",
         {begin(1), perform(1, 0.125), end(1), begin(1), perform(1, 0.25), end(1)},
         {"begin 1", "perform 1=0.25", "end 1"}},
        {"other parameters' gestures stay apart",
         {begin(1), begin(2), perform(2, 0.5), end(1), perform(1, 0.75), end(2)},
         {"begin 1", "begin 2", "perform 2=0.5", "end 1", "perform 1=0.75", "end 2"}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        cVst3HostCallQueue queue;
        cRecordingHost host;
        holdAll(queue, host, c.held);
        queue.deliver(host);
        EXPECT_EQ(host.sentCalls(), c.sent);
        EXPECT_EQ(queue.droppedCalls(), 0u);
    }
}

// A host that does not call in while the plug-in edits thousands of parameters: what waits stays bounded, the
// gestures the host hears are whole, a gesture begun before the cap was reached still ends, restarts and the dirty
// state still arrive, and the dropped calls are counted.
TEST(JuceVst3HostCallQueueTest, PastTheCapWholeGesturesAreDroppedAndRestartsKept)
{
    cVst3HostCallQueue queue;
    cRecordingHost host;
    holdAll(queue, host, {begin(100000), perform(100000, 0.5)});
    for (uint32_t id = 0; id < 2000; ++id)
        holdAll(queue, host, {begin(id), perform(id, 0.25), end(id)});
    holdAll(queue, host, {perform(100000, 0.75), end(100000), restart(8), dirty(true)});
    EXPECT_GT(queue.droppedCalls(), 0u);
    queue.deliver(host);
    const std::vector<cVst3HostCall> sent = host.sentRaw();
    // The cap, and on top the ends of the gestures open when it was reached, one restart and one dirty state.
    EXPECT_LE(sent.size(), kMaxHeldVst3HostCalls + 4);
    EXPECT_EQ(checkGestures(sent), "");
    const auto has = [&sent](const cVst3HostCall& wanted) {
        return std::any_of(sent.begin(), sent.end(), [&wanted](const cVst3HostCall& c) {
            return c.kind == wanted.kind && c.id == wanted.id && c.value == wanted.value && c.flags == wanted.flags;
        });
    };
    EXPECT_TRUE(has(end(100000))) << "the gesture begun before the cap was never ended";
    EXPECT_TRUE(has(restart(8)));
    EXPECT_TRUE(has(dirty(true)));
    // The edits of every gesture the host heard came with it.
    for (const cVst3HostCall& c : sent)
        if (c.kind == eVst3HostCall::beginEdit && c.id < 2000)
            EXPECT_TRUE(has(perform(c.id, 0.25))) << "gesture " << c.id << " reached the host without its edit";
    // Once sent, the queue takes calls again.
    holdAll(queue, host, {begin(5000), end(5000)});
    queue.deliver(host);
    EXPECT_EQ(host.sentCalls().back(), "end 5000");
}

// A plug-in that ends a gesture over and over (each end of a gesture that reached the host before the host's thread
// called again): the ends that end nothing are dropped, so what waits does not grow past the cap with them, and the
// host hears the gesture end once.
TEST(JuceVst3HostCallQueueTest, RepeatedEndsDoNotPileUpPastTheCap)
{
    cVst3HostCallQueue queue;
    cRecordingHost host;
    ASSERT_TRUE(queue.send(begin(3), true, host).has_value());
    for (int i = 0; i < 5000; ++i)
        EXPECT_FALSE(queue.send(end(3), false, host).has_value());
    queue.deliver(host);
    EXPECT_EQ(host.sentCalls(), (std::vector<std::string>{"begin 3", "end 3"}));
    EXPECT_EQ(queue.droppedCalls(), 4999u);
}

// The host answers one call with calls of its own into the plug-in, which sends more on the host's thread: those wait
// for the calls before them, and the host is never sent one call inside another.
TEST(JuceVst3HostCallQueueTest, CallsMadeWhileTheHostIsSentOneWaitTheirTurn)
{
    cVst3HostCallQueue queue;
    class cReentrantHost : public cRecordingHost
    {
    public:
        explicit cReentrantHost(cVst3HostCallQueue& queue) : queue(queue) {}
        int32_t send(const cVst3HostCall& call) noexcept override
        {
            maxDepth = std::max(maxDepth, ++depth);
            cRecordingHost::send(call);
            if (call.kind == eVst3HostCall::restartComponent)
            {
                // The host reads the plug-in again; the plug-in answers with an edit and the host asks for the rest.
                EXPECT_FALSE(queue.send(perform(9, 0.5), true, *this).has_value());
                queue.deliver(*this);
            }
            --depth;
            return 0;
        }
        int maxDepth = 0;

    private:
        cVst3HostCallQueue& queue;
        int depth = 0;
    } host(queue);
    holdAll(queue, host, {restart(8), perform(1, 0.25)});
    queue.send(perform(2, 0.75), true, host);
    EXPECT_EQ(host.sentCalls(),
              (std::vector<std::string>{"restart 8", "perform 1=0.25", "perform 9=0.5", "perform 2=0.75"}));
    EXPECT_EQ(host.maxDepth, 1);
}

// JUCE's thread makes gestures on many parameters while the host's thread sends what waits and makes calls of its
// own: every call reaches the host once, each parameter's gestures in their order and whole.
TEST(JuceVst3HostCallQueueTest, ConcurrentHoldingAndSendingLoseNothing)
{
    cVst3HostCallQueue queue;
    cRecordingHost host;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread plugin([&] {
        while (!started.load())
            std::this_thread::yield();
        for (int round = 0; round < 200; ++round)
            for (uint32_t id = 0; id < 8; ++id)
                holdAll(queue, host, {begin(id), perform(id, round), end(id)});
        done.store(true);
    });
    int own = 0;
    started.store(true);
    // At least once, also when the plug-in's thread is done before this thread comes round.
    do
    {
        queue.send(perform(1000, own++), true, host);
        queue.deliver(host);
    } while (!done.load());
    plugin.join();
    queue.deliver(host);
    EXPECT_FALSE(queue.hasHeld());
    EXPECT_EQ(queue.droppedCalls(), 0u);
    const std::vector<cVst3HostCall> sent = host.sentRaw();
    EXPECT_EQ(checkGestures(sent), "");
    // Per parameter the edits' values only grow (none overtook an older one), and the last round's value arrived.
    std::map<uint32_t, double> last;
    for (const cVst3HostCall& c : sent)
        if (c.kind == eVst3HostCall::performEdit)
        {
            if (last.count(c.id) != 0)
                EXPECT_GT(c.value, last[c.id]) << "parameter " << c.id;
            last[c.id] = c.value;
        }
    for (uint32_t id = 0; id < 8; ++id)
        EXPECT_EQ(last[id], 199.0) << "parameter " << id;
    EXPECT_EQ(last[1000], own - 1);
}
