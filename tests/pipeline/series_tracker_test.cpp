// The series tracker: idle expiry on an injected clock, the tracker task, and reading a series
// back from a real database for the upload orchestrator.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using runtime::ManualClock;

TEST(SeriesTracker, ExpiresOnceIdleForAtLeastTheTimeout) {
    ManualClock clock;
    SeriesTracker tracker(10, clock.source());
    tracker.record_instance("s1");
    clock.advance(4s);
    tracker.record_instance("s1");  // refreshes last_seen
    tracker.record_instance("s2");
    clock.advance(std::chrono::seconds(10) - 1ns);
    EXPECT_TRUE(tracker.expired_series().empty());
    clock.advance(1ns);  // idle exactly 10 s
    EXPECT_EQ(tracker.expired_series(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(tracker.tracked("s1")->instance_count, 2u);

    // With a timeout of 0 a series is idle enough at once.
    SeriesTracker instant(0, clock.source());
    instant.record_instance("s3");
    EXPECT_EQ(instant.expired_series(), (std::vector<std::string>{"s3"}));
}

// A retry sets the idle time going as an instance would, but counts none: a series there for a
// retry alone expires with a count of 0, and one with instances keeps its count.
TEST(SeriesTracker, ARetryIsTrackedLikeAnInstanceButCountsNone) {
    util::log::ScopedCapture cap;
    ManualClock clock;
    SeriesTracker tracker(10, clock.source());
    tracker.record_retry("r1");
    tracker.record_instance("s1");
    clock.advance(6s);
    tracker.record_retry("s1");  // refreshes last_seen
    clock.advance(4s);
    EXPECT_EQ(tracker.expired_series(), (std::vector<std::string>{"r1"}));
    EXPECT_EQ(tracker.tracked("r1")->instance_count, 0u);
    clock.advance(6s);
    EXPECT_EQ(tracker.expired_series(), (std::vector<std::string>{"r1", "s1"}));
    EXPECT_EQ(tracker.tracked("s1")->instance_count, 1u);
    EXPECT_EQ(cap->count("New series tracked"), 1u);
}

// Delivery's removal forgets a series there for a retry alone. Instances recorded for a series
// since it was handed on were left out of what was delivered: their entry stays, so that its
// expiry warns of them.
TEST(SeriesTracker, RemoveForgetsOnlyASeriesThatCountsNoInstance) {
    util::log::ScopedCapture cap;
    SeriesTracker tracker(60);
    const SeriesTracker clone = tracker;  // clones share the map
    tracker.remove("unknown");
    EXPECT_TRUE(cap->entries().empty());
    clone.record_retry("r1");
    tracker.remove("r1");
    EXPECT_EQ(clone.len(), 0u);
    auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Series removed from tracker (delivered)");
    EXPECT_EQ(entries[0].field("series_uid"), "r1");
    EXPECT_EQ(entries[0].target, kTrackerLogTarget);

    cap->clear();
    clone.record_instance("s1");
    tracker.remove("s1");
    clone.record_instance("s1");
    EXPECT_EQ(tracker.tracked("s1")->instance_count, 2u);
    EXPECT_EQ(cap->messages(), std::vector<std::string>{"New series tracked"});
}

// Behind a backlog, files are recorded long after they landed. A series' idle time counts from the
// landing of its latest file, and the series waits while a file that landed at or before the
// moment its idle time ran out is still on its way: it may be one of its own. A file that landed
// later holds it back no more.
TEST(SeriesTracker, WaitsForFilesThatLandedBeforeItsIdleTimeRanOut) {
    ManualClock clock;
    SeriesTracker tracker(10, clock.source());
    const runtime::TimePoint landed = clock.now();
    clock.advance(30s);  // the backlog: recorded 30 s after it landed
    tracker.record_instance("s1", landed + 2s);
    tracker.record_instance("s1", landed);  // recorded later, landed earlier: the latest landing counts
    EXPECT_EQ(tracker.tracked("s1")->last_seen, landed + 2s);
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s1"});

    struct Case {
        std::chrono::nanoseconds in_flight_since_last;  // when the file still on its way landed
        bool holds;
    };
    for (const Case& c : {Case{-20s, true}, Case{0s, true}, Case{10s, true}, Case{10s + 1ns, false}}) {
        SCOPED_TRACE(c.in_flight_since_last.count());
        std::optional<IngestFlight::Ticket> sibling = tracker.flight().land(landed + 2s + c.in_flight_since_last);
        const IngestFlight::Ticket copy = *sibling;  // the item's copies share its hold
        sibling.reset();
        EXPECT_EQ(tracker.expired_series().empty(), c.holds);
    }
    EXPECT_FALSE(tracker.flight().oldest());
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s1"});

    // A series not idle yet is not handed on for an empty flight, and with a timeout of 0 a file that
    // landed with its last one still holds it.
    tracker.record_instance("s2", clock.now());
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s1"});
    SeriesTracker instant(0, clock.source());
    instant.record_instance("s3", clock.now());
    auto same_scan = instant.flight().land(clock.now());
    EXPECT_TRUE(instant.expired_series().empty());
    same_scan = {};
    EXPECT_EQ(instant.expired_series(), std::vector<std::string>{"s3"});
}

// A file on its way holds the series its source has added to, and those no source has added to
// yet: files of a watch folder never hold the receiver's series, nor one folder's files another
// folder's. The watch folders' look (files not looked at yet, in any folder) holds every series a
// folder has added to, and no series of the receiver alone.
TEST(SeriesTracker, AFileOnItsWayHoldsOnlyTheSeriesItsSourceMayAddTo) {
    ManualClock clock;
    SeriesTracker tracker(10, clock.source());
    const runtime::TimePoint landed = clock.now();
    tracker.record_instance("a", landed, std::string("/in/a"));
    tracker.record_instance("b", landed, std::string("/in/b"));
    tracker.record_instance("r", landed, std::string(kScpSource));
    tracker.record_instance("ar", landed, std::string("/in/a"));
    tracker.record_instance("ar", landed, std::string(kScpSource));
    tracker.record_retry("retry");  // no source yet
    clock.advance(10s);
    const std::vector<std::string> all{"a", "ar", "b", "r", "retry"};
    ASSERT_EQ(tracker.expired_series(), all);

    struct Case {
        const char* what;
        std::function<std::any()> hold;
        std::vector<std::string> expired;
    };
    const IngestFlight& flight = tracker.flight();
    for (const Case& c : {
             Case{"a file of /in/a", [&] { return std::any(flight.land(landed, "/in/a")); }, {"b", "r"}},
             Case{"a received file", [&] { return std::any(flight.land(landed, kScpSource)); }, {"a", "b"}},
             Case{"a file of no source", [&] { return std::any(flight.land(landed)); }, {}},
             Case{"the watch folders' look", [&] { return std::any(flight.look(landed)); }, {"r"}},
             Case{"a file in the hands of /in/a's worker",
                  [&] {
                      const IngestFlight::Look lane = flight.lane_look("/in/a");
                      return std::any(std::make_pair(lane, lane.land(landed)));
                  },
                  {"b", "r"}},
             Case{"a file of series b alone", [&] { return std::any(flight.hold_series("b")); },
                  {"a", "ar", "r", "retry"}},
         }) {
        SCOPED_TRACE(c.what);
        std::any held = c.hold();
        EXPECT_EQ(tracker.expired_series(), c.expired);
        held.reset();
        EXPECT_EQ(tracker.expired_series(), all);
    }
}

// A file waiting to be tried again (its series known once read) holds its series however long it
// waits, and no other; the upload recovery leaves such a series to the tracker, tracked or not.
TEST(SeriesTracker, AFileWaitingToBeTriedAgainHoldsItsOwnSeriesWhateverTheTime) {
    ManualClock clock;
    SeriesTracker tracker(10, clock.source());
    tracker.record_instance("s1", clock.now(), std::string("/in"));
    tracker.record_instance("s2", clock.now(), std::string("/in"));
    std::optional<IngestFlight::Ticket> waiting = tracker.flight().hold_series("s1");
    const IngestFlight::Ticket left = tracker.flight().hold_series("untracked");
    clock.advance(24h);
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s2"});
    EXPECT_TRUE(tracker.holds("s1"));
    EXPECT_TRUE(tracker.holds("untracked"));
    EXPECT_FALSE(tracker.flight().oldest());  // no time is held
    {
        const IngestFlight::Ticket both = IngestFlight::Ticket::all({*waiting, left});
        waiting.reset();
        EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s2"});  // still held, by the copy
    }
    EXPECT_EQ(tracker.expired_series(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(tracker.holds("untracked"));
}

// The watch folders' look holds while it answers. Inside a folder and without progress for the
// stuck threshold (twice the idle timeout, at least 120 s), it stops holding, with one WARN naming
// the folder; progress makes it hold again, and waiting outside any folder (for room in the
// ingest queue, say) is never taken for a stall.
TEST(SeriesTracker, ALookThatStopsAnsweringStopsHoldingAndNamesItsFolder) {
    util::log::ScopedCapture cap;
    ManualClock clock;
    SeriesTracker tracker(10, clock.source());
    tracker.record_instance("s1", clock.now(), std::string("/in/share"));
    const IngestFlight::Look look = tracker.flight().look(clock.now());
    clock.advance(10s);
    look.at("/in/share");
    clock.advance(120s - 1ns);
    EXPECT_TRUE(tracker.expired_series().empty());
    clock.advance(1ns);
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s1"});
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s1"});
    const char* stalled = "Watch folder does not answer; no series is held back for it any more";
    const auto lines = cap->entries();
    ASSERT_EQ(cap->count(stalled), 1u);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& e) { return e.message == stalled; });
    EXPECT_EQ(line->level, util::log::Level::Warn);
    EXPECT_EQ(line->target, kWatcherLogTarget);
    EXPECT_EQ(line->field("path"), "/in/share");
    EXPECT_EQ(line->field("waited"), "120s");

    look.progress();
    EXPECT_TRUE(tracker.expired_series().empty());
    look.idle();
    clock.advance(1h);
    EXPECT_TRUE(tracker.expired_series().empty());
    look.at("/in/share");
    clock.advance(120s);
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s1"});
    EXPECT_EQ(cap->count(stalled), 2u);  // a stall of its own

    // The threshold follows the idle timeout.
    SeriesTracker slow(600, clock.source());
    slow.record_instance("s2", clock.now(), std::string("/in/share"));
    const IngestFlight::Look stuck = slow.flight().look(clock.now());
    stuck.at("/in/share");
    clock.advance(1199s);
    EXPECT_TRUE(slow.expired_series().empty());
    clock.advance(1s);
    EXPECT_EQ(slow.expired_series(), std::vector<std::string>{"s2"});
}

// A file in the hands of one folder's worker holds that folder's series, as a file of the folder
// does, while the worker answers; stuck in a call past the stuck threshold, the worker holds
// nothing, with the WARN naming the folder, and holds again once out of the call.
TEST(SeriesTracker, AFolderWorkerThatStopsAnsweringLetsGoOfItsFolder) {
    util::log::ScopedCapture cap;
    ManualClock clock;
    SeriesTracker tracker(10, clock.source());
    tracker.record_instance("s1", clock.now(), std::string("/in/share"));
    tracker.record_instance("s2", clock.now(), std::string("/in/other"));
    const IngestFlight::Look lane = tracker.flight().lane_look("/in/share");
    const IngestFlight::Ticket in_hand = lane.land(clock.now());
    clock.advance(10s);
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s2"});
    const char* stalled = "Watch folder does not answer; no series is held back for it any more";
    {
        auto in = lane.inside("/in/share");
        clock.advance(120s - 1ns);
        EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s2"});
        clock.advance(1ns);
        EXPECT_EQ(tracker.expired_series(), (std::vector<std::string>{"s1", "s2"}));
        ASSERT_EQ(cap->count(stalled), 1u);
        for (const auto& e : cap->entries()) {
            if (e.message == stalled) {
                EXPECT_EQ(e.field("path"), "/in/share");
            }
        }
    }
    EXPECT_EQ(tracker.expired_series(), std::vector<std::string>{"s2"});
}

// The tracker task on a manual clock, with a handler that records what it was given.
struct TrackerRun {
    ManualClock clock;
    SeriesTracker tracker{8, clock.source()};
    runtime::CancellationToken stop;
    std::shared_ptr<std::optional<runtime::TaskEnd>> end = std::make_shared<std::optional<runtime::TaskEnd>>();
    std::pair<runtime::Sender<ExpiredSeries>, runtime::Receiver<ExpiredSeries>> calls = runtime::channel<ExpiredSeries>(10);
    // When set, the handler's next call throws instead of recording.
    std::shared_ptr<std::atomic<bool>> fail_next = std::make_shared<std::atomic<bool>>(false);
    runtime::Task task = runtime::spawn_task("tracker-test", [tracker = tracker, stop = stop, end = end,
                                                               out = calls.first, fail = fail_next]() mutable {
        *end = SeriesTracker::run(tracker, stop, [&out, fail](const ExpiredSeries& e) {
            if (fail->exchange(false)) throw std::runtime_error("database disk image is malformed");
            (void)out.send(e);
        });
    });

    ~TrackerRun() {
        stop.cancel();
        (void)task.join();
    }
};

TEST(SeriesTracker, TaskChecksEveryPeriodAndHandsOverIdleSeriesOnce) {
    util::log::ScopedCapture cap;
    TrackerRun run;
    ASSERT_TRUE(eventually([&] { return cap->contains("Series tracker started"); }));
    EXPECT_EQ(cap->entries()[0].field("idle_timeout_secs"), "8");
    for (int i = 0; i < 10; ++i) run.tracker.record_instance("1.2.3");

    run.clock.advance(5s);  // first check: idle 5 s < 8 s
    run.clock.advance(5s);  // second check: idle 10 s
    auto got = run.calls.second.recv_timeout(60s);
    ASSERT_EQ(got.status, runtime::RecvStatus::Item);
    EXPECT_EQ(*got.value, (ExpiredSeries{{"1.2.3", 10}}));
    EXPECT_EQ(run.tracker.len(), 0u);
    auto expired = cap->entries();
    auto line = std::find_if(expired.begin(), expired.end(), [](const auto& e) {
        return e.message == "Series idle timeout expired, staging for upload";
    });
    ASSERT_NE(line, expired.end());
    EXPECT_EQ(line->field("instance_count"), "10");

    // A late instance makes a new entry with a fresh count.
    run.tracker.record_instance("1.2.3");
    EXPECT_EQ(cap->count("New series tracked"), 2u);
    EXPECT_EQ(run.tracker.tracked("1.2.3")->instance_count, 1u);
    run.clock.advance(10s);
    got = run.calls.second.recv_timeout(60s);
    ASSERT_EQ(got.status, runtime::RecvStatus::Item);
    EXPECT_EQ(*got.value, (ExpiredSeries{{"1.2.3", 1}}));

    run.stop.cancel();
    EXPECT_EQ(run.task.join().status, runtime::JoinStatus::Finished);
    EXPECT_EQ(*run.end, runtime::TaskEnd::Stopped);
    EXPECT_TRUE(cap->contains("Series tracker shutting down"));
}

// A check whose handler fails unexpectedly is logged with the task's name; the task goes on and
// hands over at its next check.
TEST(SeriesTracker, TaskGoesOnAfterAHandlerThatThrows) {
    util::log::ScopedCapture cap;
    TrackerRun run;
    ASSERT_TRUE(eventually([&] { return cap->contains("Series tracker started"); }));
    run.fail_next->store(true);
    run.tracker.record_instance("1.2.3");
    run.clock.advance(10s);
    ASSERT_TRUE(eventually([&] { return cap->contains("Unexpected error in a task cycle; the task goes on"); }));
    for (const auto& e : cap->entries()) {
        if (e.level != util::log::Level::Error) continue;
        EXPECT_EQ(e.field("task"), "series-tracker");
        EXPECT_EQ(e.field("error"), "database disk image is malformed");
    }
    EXPECT_FALSE(run.task.is_finished());

    run.tracker.record_instance("1.2.4");
    run.clock.advance(10s);
    auto got = run.calls.second.recv_timeout(60s);
    ASSERT_EQ(got.status, runtime::RecvStatus::Item);
    EXPECT_EQ(*got.value, (ExpiredSeries{{"1.2.4", 1}}));
}

// A real database with series and instance rows.
class SeriesReadyFromDb : public ::testing::Test {
protected:
    util::TempDir tmp{"tracker-db"};
    database::DbHandle db = open_temp_db(tmp);
    ManualClock clock;
    SeriesTracker tracker{60, clock.source()};

    int64_t add_series(const std::string& uid, bool from_scp = false) {
        database::NewSeries s{uid, "1.2.study", "CT", "Torax", "Doe^Jane", "PID7", "20240102", "/in", from_scp};
        auto id = db.lock()->get_or_create_series(s);
        if (!id) throw std::runtime_error(id.error().display());
        return *id;
    }
    void add_instance(int64_t sid, const std::string& sop, const std::string& path, const std::string& at) {
        auto r = db.lock()->add_instance({sid, sop, path, 10, std::nullopt});
        if (!r) throw std::runtime_error(r.error().display());
        exec(db, "UPDATE instances SET ingested_at = '" + at + "' WHERE sop_uid = '" + sop + "'");
    }
    // The tracker task over the fixture's tracker and database, stopped and joined when it goes,
    // however the test ends.
    struct RunningTracker {
        runtime::CancellationToken stop;
        runtime::Task task;
        ~RunningTracker() {
            stop.cancel();
            EXPECT_EQ(task.join().status, runtime::JoinStatus::Finished);
        }
    };
    std::unique_ptr<RunningTracker> run_tracker(runtime::Sender<SeriesReady> tx, bool recovery_runs) {
        auto running = std::make_unique<RunningTracker>();
        running->task = runtime::spawn_task(
            "tracker-test", [this, stop = running->stop, tx = std::move(tx), recovery_runs]() mutable {
                (void)SeriesTracker::run(tracker, db, std::move(tx), stop, recovery_runs);
            });
        return running;
    }
};

TEST_F(SeriesReadyFromDb, CarriesTheRowsInIngestionOrder) {
    const int64_t sid = add_series("1.2.s", true);
    add_instance(sid, "1.2.s.3", "/in/c.dcm", "2024-01-01 10:00:03");
    add_instance(sid, "1.2.s.1", "/in/a.dcm", "2024-01-01 10:00:01");
    add_instance(sid, "1.2.s.2", "/in/b.dcm", "2024-01-01 10:00:02");
    ASSERT_TRUE(db.lock()->set_delete_after_upload("1.2.s", true));

    auto built = build_series_ready(db, "1.2.s");
    ASSERT_TRUE(built) << built.error().display();
    ASSERT_TRUE(built->has_value());
    SeriesReady want{"1.2.s", "1.2.study", {"/in/a.dcm", "/in/b.dcm", "/in/c.dcm"}, {"1.2.s.1", "1.2.s.2", "1.2.s.3"},
                     "scp", "CT", "Torax", "Doe^Jane", "PID7", "20240102", true};
    EXPECT_EQ(**built, want);
}

TEST_F(SeriesReadyFromDb, NothingForSeriesThatAreNotToBeUploaded) {
    add_instance(add_series("staged"), "i1", "/in/1", "2024-01-01 10:00:00");
    exec(db, "UPDATE series SET state = 'STAGED' WHERE series_uid = 'staged'");
    add_instance(add_series("found"), "i2", "/in/2", "2024-01-01 10:00:00");
    exec(db, "UPDATE series SET origin = 'discovered' WHERE series_uid = 'found'");
    add_series("empty");
    for (const char* uid : {"staged", "found", "empty", "unknown"}) {
        auto built = build_series_ready(db, uid);
        ASSERT_TRUE(built) << uid;
        EXPECT_FALSE(built->has_value()) << uid;
    }
}

TEST_F(SeriesReadyFromDb, DispatchSendsLogsFailuresAndGoesOn) {
    util::log::ScopedCapture cap;
    add_instance(add_series("ok1"), "i1", "/in/1", "2024-01-01 10:00:00");
    add_instance(add_series("ok2"), "i2", "/in/2", "2024-01-01 10:00:00");
    add_series("empty");
    auto [tx, rx] = runtime::channel<SeriesReady>(kSeriesReadyQueueCapacity);
    dispatch_expired_series(db, tx, {{"ok1", 1}, {"empty", 0}, {"ok2", 1}}, true, tracker);
    EXPECT_EQ(rx.try_recv().value->series_uid, "ok1");
    EXPECT_EQ(rx.try_recv().value->series_uid, "ok2");
    EXPECT_EQ(rx.try_recv().status, runtime::RecvStatus::Empty);
    EXPECT_TRUE(cap->entries().empty());

    // The orchestrator gone: each message is dropped with a warning.
    { auto gone = std::move(rx); }
    dispatch_expired_series(db, tx, {{"ok1", 1}}, true, tracker);
    ASSERT_EQ(cap->count("SeriesReady channel closed; orchestrator gone"), 1u);

    // A database failure is logged per series; the next one is still handled.
    cap->clear();
    exec(db, "ALTER TABLE instances RENAME TO instances_gone");
    auto [tx2, rx2] = runtime::channel<SeriesReady>(1);
    dispatch_expired_series(db, tx2, {{"ok1", 1}, {"ok2", 1}}, true, tracker);
    auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Failed to build SeriesReady from DB");
    EXPECT_EQ(entries[0].level, util::log::Level::Error);
    EXPECT_EQ(entries[0].target, kDispatchLogTarget);
    EXPECT_EQ(entries[1].field("series_uid"), "ok2");
    EXPECT_NE(entries[1].field("error")->find("no such table"), std::string::npos);
}

// A series the database fails to read back at its expiry has already left the tracker. Where the
// upload recovery runs, it takes the series up from its row, as before. Where it does not, the
// tracker task hands the series back to the tracker with its instance count, and at the next idle
// timeout, the database answering again, a DISCOVERED series is sent on and the late instances of
// one already handed on are still told of.
TEST_F(SeriesReadyFromDb, ASeriesNotReadBackIsTriedAgainWhereNoRecoveryTakesIt) {
    for (bool recovery_runs : {true, false}) {
        SCOPED_TRACE(recovery_runs ? "upload recovery runs" : "upload recovery off");
        util::log::ScopedCapture cap;
        const std::string fresh = recovery_runs ? "fresh-on" : "fresh-off";
        const std::string late = recovery_runs ? "late-on" : "late-off";
        add_instance(add_series(fresh), fresh + ".1", "/in/" + fresh, "2024-01-01 10:00:00");
        add_instance(add_series(late), late + ".1", "/in/" + late, "2024-01-01 10:00:00");
        exec(db, "UPDATE series SET state = 'UPLOADED', upload_id = 'u1' WHERE series_uid = '" + late + "'");
        tracker.record_instance(fresh);
        tracker.record_instance(late);
        tracker.record_instance(late);
        exec(db, "ALTER TABLE series RENAME TO series_gone");

        auto [tx, rx] = runtime::channel<SeriesReady>(kSeriesReadyQueueCapacity);
        auto running = run_tracker(std::move(tx), recovery_runs);
        ASSERT_TRUE(eventually([&] { return cap->contains("Series tracker started"); }));
        clock.advance(60s);
        const std::string said = recovery_runs ? "Failed to build SeriesReady from DB"
                                               : "Failed to build SeriesReady from DB; handed back to the series "
                                                 "tracker, tried again after the idle timeout";
        ASSERT_TRUE(eventually([&] { return cap->count(said) == 2; }));
        exec(db, "ALTER TABLE series_gone RENAME TO series");
        for (const auto& e : cap->entries()) {
            if (e.message != said) continue;
            EXPECT_EQ(e.level, recovery_runs ? util::log::Level::Error : util::log::Level::Warn);
            EXPECT_EQ(e.target, kDispatchLogTarget);
            EXPECT_NE(e.field("error")->find("no such table"), std::string::npos);
        }
        if (recovery_runs) {
            EXPECT_EQ(tracker.len(), 0u);
        } else {
            EXPECT_EQ(tracker.tracked(fresh)->instance_count, 1u);
            EXPECT_EQ(tracker.tracked(late)->instance_count, 2u);
            clock.advance(60s);
            auto got = rx.recv_timeout(60s);
            ASSERT_EQ(got.status, runtime::RecvStatus::Item);
            EXPECT_EQ(got.value->series_uid, fresh);
            ASSERT_TRUE(eventually([&] {
                return cap->contains("Instances arrived after the series was handed on for upload; not uploaded");
            }));
            for (const auto& e : cap->entries()) {
                if (e.message != "Instances arrived after the series was handed on for upload; not uploaded") continue;
                EXPECT_EQ(e.field("series_uid"), late);
                EXPECT_EQ(e.field("count"), "2");
            }
            EXPECT_EQ(tracker.len(), 0u);
        }
        EXPECT_EQ(rx.try_recv().status, runtime::RecvStatus::Empty);
    }
}

// A series there for a retry alone is read back and sent like any other; when it is no longer
// DISCOVERED at its expiry (the recovery or another retry took it on), nothing is said: no
// instance came late.
TEST_F(SeriesReadyFromDb, ASeriesThereForARetryIsSentButNeverWarnedOf) {
    util::log::ScopedCapture cap;
    add_instance(add_series("retried"), "i1", "/in/1", "2024-01-01 10:00:00");
    add_instance(add_series("taken"), "i2", "/in/2", "2024-01-01 10:00:00");
    exec(db, "UPDATE series SET state = 'UPLOADING' WHERE series_uid = 'taken'");
    for (bool recovery_runs : {true, false}) {
        auto [tx, rx] = runtime::channel<SeriesReady>(kSeriesReadyQueueCapacity);
        dispatch_expired_series(db, tx, {{"taken", 0}, {"retried", 0}}, recovery_runs, tracker);
        EXPECT_EQ(rx.try_recv().value->series_uid, "retried");
        EXPECT_EQ(rx.try_recv().status, runtime::RecvStatus::Empty);
    }
    EXPECT_TRUE(cap->entries().empty());
}

// Instances recorded after their series was handed on for upload are kept out of it, as ever, and
// said once per expiry when nothing will upload them: an operator learns that part of a study did
// not reach the cloud. A STAGED series without an upload id is uploaded again with all its
// instances, the late ones included: by the upload recovery when it runs, else sent on from here
// (an earlier run left it so, and no other pass would take it). Nothing to warn of there.
TEST_F(SeriesReadyFromDb, LateInstancesOfASeriesHandedOnAreWarnedOncePerExpiry) {
    struct Case {
        std::string uid;
        std::string set;  // the row's columns once handed on
        std::optional<std::string> warned_state;  // the same with the recovery on or off
    };
    const std::vector<Case> cases = {
        {"uploaded", "state = 'UPLOADED', upload_id = 'u1'", "UPLOADED"},
        {"staged", "state = 'STAGED'", std::nullopt},
        {"uploading", "state = 'UPLOADING'", "UPLOADING"},
        {"staged-with-upload", "state = 'STAGED', upload_id = 'u2'", "STAGED"},
        {"failed", "state = 'UPLOAD_FAILED'", "UPLOAD_FAILED"},
        {"found", "origin = 'discovered', state = 'DELIVERED'", std::nullopt},
    };
    ExpiredSeries expired;
    for (size_t i = 0; i < cases.size(); ++i) {
        add_instance(add_series(cases[i].uid), "i" + std::to_string(i), "/in/" + std::to_string(i),
                     "2024-01-01 10:00:00");
        exec(db, "UPDATE series SET " + cases[i].set + " WHERE series_uid = '" + cases[i].uid + "'");
        expired.emplace_back(cases[i].uid, static_cast<uint32_t>(i + 1));
    }
    for (bool recovery_runs : {true, false}) {
        SCOPED_TRACE(recovery_runs ? "upload recovery runs" : "upload recovery off");
        util::log::ScopedCapture cap;
        auto [tx, rx] = runtime::channel<SeriesReady>(kSeriesReadyQueueCapacity);
        dispatch_expired_series(db, tx, expired, recovery_runs, tracker);
        if (!recovery_runs) {
            auto sent = rx.try_recv();
            ASSERT_TRUE(sent.value);
            EXPECT_EQ(sent.value->series_uid, "staged");
            EXPECT_EQ(sent.value->files, std::vector<fs::path>{"/in/1"});
        }
        EXPECT_EQ(rx.try_recv().status, runtime::RecvStatus::Empty);

        std::map<std::string, util::log::CaptureSink::Entry> warned;
        for (const auto& e : cap->entries()) {
            EXPECT_EQ(e.level, util::log::Level::Warn);
            EXPECT_EQ(e.target, kDispatchLogTarget);
            EXPECT_EQ(e.message, "Instances arrived after the series was handed on for upload; not uploaded");
            EXPECT_TRUE(warned.emplace(*e.field("series_uid"), e).second)
                << "warned twice: " << *e.field("series_uid");
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& want = cases[i].warned_state;
            const auto it = warned.find(cases[i].uid);
            ASSERT_EQ(it != warned.end(), want.has_value()) << cases[i].uid;
            if (it == warned.end()) continue;
            EXPECT_EQ(it->second.field("state"), want) << cases[i].uid;
            EXPECT_EQ(it->second.field("count"), std::to_string(i + 1)) << cases[i].uid;
        }
    }
}

// Late instances of a series delivered while they arrive: the delivery's removal neither drops
// them nor starts their count again, so one WARN at their idle timeout counts every one of them.
TEST_F(SeriesReadyFromDb, LateInstancesOfADeliveredSeriesAreWarnedOfWithTheirWholeCount) {
    struct Case {
        std::string uid;
        uint32_t before_delivery;
        uint32_t after_delivery;
    };
    const std::vector<Case> cases = {{"late-both", 100, 6}, {"late-before", 100, 0}, {"late-after", 0, 6}};
    util::log::ScopedCapture cap;
    for (const Case& c : cases) {
        add_instance(add_series(c.uid), c.uid + ".1", "/in/" + c.uid, "2024-01-01 10:00:00");
        exec(db, "UPDATE series SET state = 'DELIVERED', upload_id = 'u1' WHERE series_uid = '" + c.uid + "'");
        for (uint32_t i = 0; i < c.before_delivery; ++i) tracker.record_instance(c.uid);
        tracker.remove(c.uid);
        for (uint32_t i = 0; i < c.after_delivery; ++i) tracker.record_instance(c.uid);
    }
    auto [tx, rx] = runtime::channel<SeriesReady>(kSeriesReadyQueueCapacity);
    auto running = run_tracker(std::move(tx), true);
    ASSERT_TRUE(eventually([&] { return cap->contains("Series tracker started"); }));
    clock.advance(60s);
    const char* kLate = "Instances arrived after the series was handed on for upload; not uploaded";
    EXPECT_TRUE(eventually([&] { return cap->count(kLate) == cases.size(); }));
    std::map<std::string, std::string> counts;
    for (const auto& e : cap->entries()) {
        if (e.message != kLate) continue;
        EXPECT_EQ(e.level, util::log::Level::Warn);
        EXPECT_EQ(e.field("state"), "DELIVERED");
        counts[*e.field("series_uid")] = *e.field("count");
    }
    for (const Case& c : cases) EXPECT_EQ(counts[c.uid], std::to_string(c.before_delivery + c.after_delivery)) << c.uid;
    EXPECT_EQ(tracker.len(), 0u);
    EXPECT_EQ(rx.try_recv().status, runtime::RecvStatus::Empty);
}

}  // namespace
}  // namespace dravlin::pipeline
