#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "AnalyticsTestServer.h"
#include "CurlHandlePoolTestAccess.h"
#include "tamber/analytics/Emitter.h"
#include "tamber/analytics/Tracker.h"
#include "tamber/analytics/TrackerProtocol.h"

namespace
{

using Json = nlohmann::ordered_json;

/** A collector that reads every body as the protocol's envelope and counts the events it took, by event id. */
class cTestCollector
{
public:
    cTestCollector()
    {
        server = serveCollector(
            [this](const cTestHttpRequest& request, int)
            {
                if (const int holdMs = holdFirstMs.exchange(0); holdMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                const bool take = accepting.load();
                std::lock_guard<std::mutex> lock(mutex);
                check(request, take);
                return take ? collectorAnswer(200, "ok") : collectorAnswer(503, "down");
            });
    }

    /** "localhost:<port>": the collector setting of an emitter. */
    std::string host() const { return "localhost:" + std::to_string(server->port()); }

    std::map<std::string, int> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return takenIds;
    }
    std::vector<size_t> batchSizes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes;
    }
    std::vector<std::string> problems()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return faults;
    }
    /** Every body was a good envelope and count events were each taken exactly once. */
    void expectEachTakenOnce(size_t count)
    {
        const std::map<std::string, int> taken = this->taken();
        EXPECT_EQ(count, taken.size());
        for (const auto& [id, times] : taken)
            EXPECT_EQ(1, times) << id;
        const std::vector<std::string> faults = problems();
        EXPECT_TRUE(faults.empty()) << faults[0];
    }

    std::atomic<bool> accepting{true};
    /** How long the next request waits before its answer, in milliseconds (once). */
    std::atomic<int> holdFirstMs{0};
    std::unique_ptr<cHttpTestServer> server;

private:
    void check(const cTestHttpRequest& request, bool take)
    {
        if (request.method != "POST" || request.target != kCollectorPostPath)
            faults.push_back("request " + request.method + " " + request.target);
        if (request.body.size() > 50000)
            faults.push_back("body of " + std::to_string(request.body.size()) + " bytes");
        const Json body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded() || body.value("schema", "") != kPayloadDataSchema || !body["data"].is_array())
        {
            faults.push_back("no envelope: " + request.body.substr(0, 200));
            return;
        }
        sizes.push_back(body["data"].size());
        for (const Json& event : body["data"])
        {
            const Json unstruct = Json::parse(event.value("ue_pr", ""), nullptr, false);
            const Json contexts = Json::parse(event.value("co", ""), nullptr, false);
            if (event.value("e", "") != "ue" || unstruct.is_discarded() ||
                unstruct.value("schema", "") != kUnstructEventSchema || contexts.is_discarded() ||
                contexts.value("schema", "") != kContextsSchema || event.value("stm", "").empty())
                faults.push_back("not an event: " + dumpJson(event).substr(0, 200));
            else if (take)
                ++takenIds[event.value("eid", "")];
        }
    }

    std::mutex mutex;
    std::map<std::string, int> takenIds;
    std::vector<size_t> sizes;
    std::vector<std::string> faults;
};

/** Stores tracked events without sending them. */
class cStoreWriter : public iEventEmitter
{
public:
    explicit cStoreWriter(cEventStore& storeIn) : store(storeIn) {}
    void add(const Json& event) override { store.add(dumpJson(event)); }

private:
    cEventStore& store;
};

class EmitterTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        ASSERT_TRUE(cCurlHandlePool::instance().emptyIfIdle());
    }
    void TearDown() override
    {
        // The last emitter gone, the process's pool is empty again.
        EXPECT_TRUE(cCurlHandlePoolTestAccess::idle().empty());
        TraceFixture::TearDown();
    }

    cEmitterSettings settingsFor(const cTestCollector& collector, const std::string& storePath)
    {
        cEmitterSettings settings;
        settings.collector = collector.host();
        settings.eventStorePath = storePath;
        settings.transport.caBundlePath = writeTestBundle(temp);
        settings.transport.totalTimeoutMs = 5000;
        settings.retryMinMs = 20;
        settings.retryMaxMs = 100;
        return settings;
    }

    /** Tracks count events with a padding field of padBytes through a tracker on emitter; returns their ids. */
    static void track(iEventEmitter& emitter, int count, size_t padBytes = 0)
    {
        cTracker tracker(emitter, cSubject(), cTrackerSettings{});
        for (int i = 0; i < count; ++i)
            tracker.trackSelfDescribingEvent(
                cSelfDescribingJson("iglu:com.example/change/jsonschema/1-0-0",
                                    Json{{"n", i}, {"pad", std::string(padBytes, 'p')}}),
                {cSelfDescribingJson("iglu:com.example/user/jsonschema/1-0-0", Json{{"userId", 1}})});
    }

    /** Waits (bounded) until test holds. */
    template <typename tTest>
    static bool eventually(tTest test, int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!test())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    cTempFolder temp;
};

} // namespace

TEST_F(EmitterTest, EventsStayStoredWhileTheCollectorIsDownAndGoOnceItAnswersOk)
{
    cTestCollector collector;
    collector.accepting = false;
    cEmitter emitter(settingsFor(collector, temp / "events.db"));
    track(emitter, 3);
    ASSERT_TRUE(collector.server->waitForRequests(2, 10000)); // tried, and tried again
    EXPECT_EQ(3, emitter.storedEvents());
    EXPECT_TRUE(collector.taken().empty());

    collector.accepting = true;
    ASSERT_TRUE(eventually([&] { return emitter.storedEvents() == 0; }));
    collector.expectEachTakenOnce(3u);
}

TEST_F(EmitterTest, BatchesHoldAtMost200EventsAnd50000Bytes)
{
    cTestCollector collector;
    const std::string path = temp / "events.db";
    {
        // Stored before any emitter runs: the next one finds them all at once.
        cEventStore store(path);
        cStoreWriter writer(store);
        track(writer, 250);
        track(writer, 20, 3000);
    }
    cEmitter emitter(settingsFor(collector, path));
    ASSERT_TRUE(eventually([&] { return emitter.storedEvents() == 0; }));
    collector.expectEachTakenOnce(270u);
    size_t events = 0;
    const std::vector<size_t> sizes = collector.batchSizes();
    for (size_t size : sizes)
    {
        EXPECT_LE(size, 200u);
        events += size;
    }
    EXPECT_EQ(270u, events); // each event once
    EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 1u); // events do travel together
}

TEST_F(EmitterTest, ConcurrentEmittersOnOneStoreSendEachEventOnce)
{
    cTestCollector collector;
    const std::string path = temp / "events.db";
    {
        cEmitter first(settingsFor(collector, path));
        cEmitter second(settingsFor(collector, path));
        std::thread other([&] { track(second, 150); });
        track(first, 150);
        other.join();
        ASSERT_TRUE(eventually([&] { return first.storedEvents() == 0; }));
    }
    collector.expectEachTakenOnce(300u);
}

TEST_F(EmitterTest, ClosingWhileTheCollectorHoldsTheRequestIsQuickAndKeepsTheEvents)
{
    auto holding = serveHoldingCollector();
    cTestCollector collector;
    cEmitterSettings settings = settingsFor(collector, temp / "events.db");
    settings.collector = "localhost:" + std::to_string(holding->port());
    settings.transport.totalTimeoutMs = 60000;
    settings.flushWaitMs = 200;
    auto emitter = std::make_unique<cEmitter>(settings);
    track(*emitter, 2);
    ASSERT_TRUE(holding->waitForRequests(1, 10000));
    const auto start = std::chrono::steady_clock::now();
    emitter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // The next emitter of the store sends them.
    cEmitter next(settingsFor(collector, temp / "events.db"));
    ASSERT_TRUE(eventually([&] { return next.storedEvents() == 0; }));
    collector.expectEachTakenOnce(2u);
}

TEST_F(EmitterTest, EventsAddedDuringTheLastRoundAreSentBeforeClosing)
{
    cTestCollector collector;
    collector.holdFirstMs = 150;
    {
        cEmitter emitter(settingsFor(collector, ""));
        track(emitter, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the first round is under way
        track(emitter, 3);
    }
    collector.expectEachTakenOnce(4);
}

// The session's last event comes just before its emitter goes. While the collector answers it is still sent; once
// a round failed it waits in the store for the next session, and closing sends nothing more.
TEST_F(EmitterTest, ClosingSendsTheLastEventOnlyWhileTheCollectorAnswers)
{
    for (const bool answering : {true, false})
    {
        SCOPED_TRACE(answering ? "answering" : "failing");
        cTestCollector collector;
        collector.accepting = answering;
        const std::string path = temp / (answering ? "answering.db" : "failing.db");
        cEmitterSettings settings = settingsFor(collector, path);
        settings.retryMinMs = settings.retryMaxMs = 600000; // no retry while the test runs
        settings.flushWaitMs = 600000;
        size_t tried = 0;
        {
            cEmitter emitter(settings);
            track(emitter, 2);
            ASSERT_TRUE(collector.server->waitForRequests(1, 10000));
            // The rounds so far are over once their rows are gone from the store (taken) or back in it (refused):
            // another store can claim them again.
            cEventStore probe(path);
            ASSERT_TRUE(eventually([&] {
                if (answering)
                    return probe.count() == 0;
                const std::vector<cStoredEvent> rows = probe.claim(10);
                std::list<int> ids;
                for (const cStoredEvent& row : rows)
                    ids.push_back(row.id);
                probe.release(ids);
                return rows.size() == 2u;
            }));
            tried = collector.server->requests().size();
            track(emitter, 1); // the session's end
        }
        if (answering)
        {
            collector.expectEachTakenOnce(3u);
            continue;
        }
        EXPECT_EQ(tried, collector.server->requests().size()) << "closing tried nothing more";
        EXPECT_TRUE(collector.taken().empty());
        EXPECT_EQ(3, cEventStore(path).count()) << "nothing is lost";

        // The next session's emitter sends all three once the collector is back.
        collector.accepting = true;
        cEmitter next(settingsFor(collector, path));
        ASSERT_TRUE(eventually([&] { return next.storedEvents() == 0; }));
        collector.expectEachTakenOnce(3u);
    }
}

// A collector that failed once and now holds every request (a firewall dropping packets): the retry under way when
// the host closes ends at once instead of holding the close for the flush wait, and its events stay stored.
TEST_F(EmitterTest, ClosingWhileARetryIsHeldAfterAFailureDoesNotWaitForIt)
{
    auto collector = serveCollector(
        [](const cTestHttpRequest&, int index)
        {
            if (index == 0)
                return collectorAnswer(503, "down");
            cTestHttpResponse held;
            held.mode = cTestHttpResponse::kHoldOpen;
            return held;
        });
    cTestCollector answering;
    cEmitterSettings settings = settingsFor(answering, temp / "events.db");
    settings.collector = "localhost:" + std::to_string(collector->port());
    settings.transport.totalTimeoutMs = 600000;
    settings.flushWaitMs = 20000;
    auto emitter = std::make_unique<cEmitter>(settings);
    track(*emitter, 2);
    ASSERT_TRUE(collector->waitForRequests(2, 10000)); // refused, then tried again and held
    track(*emitter, 1);
    const auto start = std::chrono::steady_clock::now();
    emitter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no wait for the flush time";

    cEmitter next(settingsFor(answering, temp / "events.db"));
    ASSERT_TRUE(eventually([&] { return next.storedEvents() == 0; }));
    answering.expectEachTakenOnce(3u);
}

TEST_F(EmitterTest, AnUnreadableRowIsDroppedAndLogged)
{
    cTestCollector collector;
    const std::string path = temp / "events.db";
    {
        cEventStore store(path);
        store.add("{\"e\":\"ue\",\"eid\":\"trunc");
        cStoreWriter writer(store);
        track(writer, 1);
    }
    cEmitter emitter(settingsFor(collector, path));
    ASSERT_TRUE(eventually([&] { return emitter.storedEvents() == 0; }));
    collector.expectEachTakenOnce(1u);
    EXPECT_TRUE(capture.anyContains("dropped row 1"));
}

TEST_F(EmitterTest, AnEventTooLargeForAnyRequestIsDroppedWhenRefusedAndTheRestWaits)
{
    cTestCollector collector;
    collector.accepting = false;
    cEmitterSettings settings = settingsFor(collector, ""); // in memory
    settings.retryMinMs = settings.retryMaxMs = 60000;
    cEmitter emitter(settings);
    {
        cTracker tracker(emitter, cSubject(), cTrackerSettings{});
        tracker.trackSelfDescribingEvent(cSelfDescribingJson("iglu:com.example/big/jsonschema/1-0-0",
                                                             Json{{"pad", std::string(60000, 'p')}}),
                                         {});
    }
    ASSERT_TRUE(eventually([&] { return emitter.storedEvents() == 0; }));
    EXPECT_TRUE(capture.anyContains("too large"));
    track(emitter, 1);
    ASSERT_TRUE(collector.server->waitForRequests(2, 10000));
    EXPECT_EQ(1, emitter.storedEvents());
}

// 100,000 events while the collector holds every request: the store stays within its caps by rows and by bytes,
// and every event it could not keep is counted. The count runs in memory; a file store of the same caps takes
// 6,000 and stays within a few times its byte cap on disk, its log included.
TEST_F(EmitterTest, ACollectorThatNeverAnswersLeavesTheStoreWithinItsCaps)
{
    auto holding = serveHoldingCollector();
    cTestCollector collector;
    struct Case
    {
        std::string path;
        int events;
    };
    for (const Case& c : {Case{"", 100000}, Case{temp / "events.db", 6000}})
    {
        SCOPED_TRACE(c.path);
        cEmitterSettings settings = settingsFor(collector, c.path);
        settings.collector = "localhost:" + std::to_string(holding->port());
        settings.transport.totalTimeoutMs = 600000;
        settings.flushWaitMs = 100;
        settings.storeLimits = cEventStoreLimits{2000, 1 << 20};
        cEmitter emitter(settings);
        const Json event = {{"e", "ue"}, {"pad", std::string(300, 'p')}}; // 2000 of them pass the byte cap
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.events; ++i)
            emitter.add(event);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const int64_t stored = emitter.storedEvents();
        EXPECT_LE(stored, 2000);
        EXPECT_GE(stored, 1000) << "the caps drop only what they must";
        EXPECT_EQ(c.events - stored, emitter.droppedEvents());
        const long long onDisk = static_cast<long long>(storeFileBytes(c.path).size());
        std::printf("[ figure ] %d events against a silent collector: %lld stored, %lld dropped, %lld KiB on disk, "
                    "%lld ms\n",
                    c.events, static_cast<long long>(stored), static_cast<long long>(emitter.droppedEvents()),
                    onDisk / 1024, static_cast<long long>(took.count()));
        EXPECT_LT(onDisk, 8ll << 20);
    }
    EXPECT_LE(holding->connections(), 2) << "a held request is not repeated while it is held";
}

// Consent withdrawn mid-session: the next event is not stored, the next send does not happen, and the store holds
// no event (nor the user's id) any more, in the file or its log.
TEST_F(EmitterTest, ConcurrentOptOutMidSessionStopsTheNextSendAndDeletesWhatWasStored)
{
    cTestCollector collector;
    collector.accepting = false; // events stay stored, tried again and again
    std::atomic<bool> consent{true};
    cEmitterSettings settings = settingsFor(collector, temp / "events.db");
    settings.consent = [&consent] { return consent.load(); };
    cEmitter emitter(settings);
    const Json event = {{"e", "ue"}, {"uid", "user-77-secret"}};
    for (int i = 0; i < 3; ++i)
        emitter.add(event);
    ASSERT_TRUE(collector.server->waitForRequests(2, 10000));
    EXPECT_EQ(3, emitter.storedEvents());

    consent = false;
    emitter.add(event);
    EXPECT_TRUE(emitter.isWithdrawn());
    EXPECT_EQ(0, emitter.storedEvents());
    const size_t triedBefore = collector.server->requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // several retry pauses
    EXPECT_EQ(triedBefore, collector.server->requests().size());
    const std::string path = temp / "events.db";
    EXPECT_EQ(std::string::npos, storeFileBytes(path).find("user-77-secret"));

    consent = true; // this emitter stays silent: a new reporter is needed for a new consent
    emitter.add(event);
    EXPECT_EQ(0, emitter.storedEvents());
}

// The consent goes on another thread between an event's consent question and its write, and that thread's clear runs
// before the write: the event does not stay stored.
TEST_F(EmitterTest, ConcurrentWithdrawalBetweenTheQuestionAndTheWriteLeavesNothingStored)
{
    cTestCollector collector;
    collector.accepting = false; // events stay stored until something deletes them
    const std::thread::id adder = std::this_thread::get_id();
    std::atomic<std::thread::id> withdrawing{};
    std::atomic<bool> armed{false};
    cEmitter* racing = nullptr;
    const Json event = {{"e", "ue"}, {"uid", "user-78-secret"}};
    cEmitterSettings settings = settingsFor(collector, temp / "events.db");
    settings.consent = [&] {
        if (std::this_thread::get_id() == withdrawing.load())
            return false;
        if (std::this_thread::get_id() == adder && armed.exchange(false))
        {
            // This answer is given; before the write that follows it, the user withdraws on another thread.
            std::thread other([&] {
                withdrawing = std::this_thread::get_id();
                racing->add(event);
            });
            other.join();
        }
        return true;
    };
    cEmitter emitter(settings);
    racing = &emitter;
    emitter.add(event);
    emitter.add(event);
    ASSERT_EQ(2, emitter.storedEvents());

    armed = true;
    emitter.add(event);
    EXPECT_TRUE(emitter.isWithdrawn());
    EXPECT_EQ(0, emitter.storedEvents());
    EXPECT_EQ(std::string::npos, storeFileBytes(temp / "events.db").find("user-78-secret"));
}

// Two instances' emitters share the store; one finds the consent gone while the other's request is held by the
// collector: that request ends at once and the other emitter stops too, instead of going on for the request's whole
// time-out.
TEST_F(EmitterTest, ConcurrentWithdrawalFoundByOneEmitterStopsTheOthersRequestInFlight)
{
    auto holding = serveHoldingCollector();
    cTestCollector collector;
    std::atomic<bool> consent{true};
    cEmitterSettings settings = settingsFor(collector, temp / "events.db");
    settings.collector = "localhost:" + std::to_string(holding->port());
    settings.transport.totalTimeoutMs = 60000;
    settings.consent = [&consent] { return consent.load(); };
    cEmitter sending(settings);
    track(sending, 2);
    ASSERT_TRUE(holding->waitForRequests(1, 10000));
    cEmitter other(settings);

    consent = false;
    other.add(Json{{"e", "ue"}});
    EXPECT_TRUE(other.isWithdrawn());
    EXPECT_TRUE(sending.isWithdrawn()) << "told at once, not after its request's time-out";
    EXPECT_EQ(0, sending.storedEvents());
    // The second emitter sends at its start what the store holds unclaimed (the second event, when the first
    // round took only one), so it may hold a request of its own; neither is tried again once withdrawn. A
    // connection begun just before the withdrawal may still arrive: the count settles first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int reached = holding->connections();
    EXPECT_LE(reached, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // several retry pauses
    EXPECT_EQ(reached, holding->connections()) << "the held requests are not tried again";
}

// The user withdraws while a failed round's events wait out a long pause, and nothing more is tracked: the events
// are deleted within moments, not at the end of the pause (or at the next event).
TEST_F(EmitterTest, ConcurrentOptOutDuringARetryPauseDeletesTheWaitingEventsWithoutAnotherEvent)
{
    cTestCollector collector;
    collector.accepting = false;
    std::atomic<bool> consent{true};
    cEmitterSettings settings = settingsFor(collector, temp / "events.db");
    settings.retryMinMs = settings.retryMaxMs = 600000;
    settings.consent = [&consent] { return consent.load(); };
    cEmitter emitter(settings);
    const Json event = {{"e", "ue"}, {"uid", "user-79-secret"}};
    for (int i = 0; i < 2; ++i)
        emitter.add(event);
    ASSERT_TRUE(collector.server->waitForRequests(1, 10000));
    const size_t tried = collector.server->requests().size();

    consent = false;
    EXPECT_TRUE(eventually([&] { return emitter.storedEvents() == 0; })) << "still stored after the withdrawal";
    EXPECT_TRUE(emitter.isWithdrawn());
    EXPECT_EQ(std::string::npos, storeFileBytes(temp / "events.db").find("user-79-secret"));
    EXPECT_EQ(tried, collector.server->requests().size());
}

// The withdrawal cannot clear the store (another process holds its write lock beyond the busy time-out) while a
// failed round's events wait out a long pause. Within moments of the store freeing up it is cleared, whether its
// emitter stays or went at the withdrawal (the window drops its reporter then), without another event or emitter;
// and a session started on the store once the user agrees again sends only its own events.
TEST_F(EmitterTest, AStoreTheWithdrawalCouldNotClearIsClearedOnceItFreesUpAndNeverSent)
{
    // Rows in the file as another connection reads them; -1 when it cannot.
    const auto rowsIn = [](const std::string& path) -> int64_t
    {
        try
        {
            SQLite::Database reader(path, SQLite::OPEN_READWRITE, 10000);
            return reader.execAndGet("SELECT COUNT(*) FROM events").getInt64();
        }
        catch (const std::exception&)
        {
            return -1;
        }
    };
    for (const bool emitterStays : {true, false})
    {
        SCOPED_TRACE(emitterStays ? "the emitter stays" : "the emitter goes first");
        cTestCollector collector;
        collector.accepting = false;
        std::atomic<bool> consent{true};
        const std::string path = temp / (emitterStays ? "stays.db" : "goes.db");
        cEmitterSettings settings = settingsFor(collector, path);
        settings.retryMinMs = settings.retryMaxMs = 600000;
        settings.consent = [&consent] { return consent.load(); };
        auto emitter = std::make_unique<cEmitter>(settings);
        const Json event = {{"e", "ue"}, {"uid", "user-80-secret"}};
        for (int i = 0; i < 2; ++i)
            emitter->add(event);
        ASSERT_TRUE(collector.server->waitForRequests(1, 10000));

        auto holder = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE, 10000);
        holder->exec("BEGIN IMMEDIATE");
        consent = false;
        emitter->add(event); // the clear waits out the busy time-out, and fails
        EXPECT_TRUE(emitter->isWithdrawn());
        EXPECT_EQ(2, emitter->storedEvents());
        if (!emitterStays)
            emitter.reset();
        holder->exec("COMMIT");
        holder.reset();
        // Polled on the files' bytes: a reader of the store could keep the clear from emptying the log.
        EXPECT_TRUE(eventually([&] { return storeFileBytes(path).find("user-80-secret") == std::string::npos; }))
            << "the clear is not tried again";
        EXPECT_EQ(0, rowsIn(path));
        if (emitterStays)
            continue;

        // The user agrees again; a new session starts on the same store.
        consent = true;
        collector.accepting = true;
        const size_t before = collector.server->requests().size();
        {
            cEmitter next(settings);
            track(next, 1);
            ASSERT_TRUE(eventually([&] { return next.storedEvents() == 0; }));
        }
        const std::vector<cTestHttpRequest> requests = collector.server->requests();
        for (size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(std::string::npos, requests[i].body.find("user-80-secret")) << "a withdrawn event was sent";
        EXPECT_EQ(1u, collector.taken().size());
    }
}
