// Series behind a backlog longer than the idle timeout: the real watcher (real inotify), validator
// and series tracker, wired as the service wires them, with the ingest queue between the watcher and
// the validator held back by the test, which lets its items through in chunks with a pause longer
// than the idle timeout between them. However the files are ordered on their way, every series is
// handed on once, with all its files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ct_series.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;

constexpr WatcherTimings kBacklogTimings{std::chrono::milliseconds(150), std::chrono::milliseconds(300)};

std::string backlog_series_uid(size_t s) { return "1.2.826.0.1.3680043.2.1125.61." + std::to_string(s + 1); }

test_support::CtSeriesSpec backlog_series(size_t s, bool part10) {
    test_support::CtSeriesSpec spec;
    spec.study_uid = "1.2.826.0.1.3680043.2.1125.61";
    spec.series_uid = backlog_series_uid(s);
    spec.part10 = part10;
    return spec;
}

// A database, a series tracker with an idle timeout of one second and the tasks a test starts
// around them, stopped and joined when it goes.
struct Handoffs {
    util::log::ScopedCapture logs;
    util::TempDir dir;
    database::DbHandle db = open_temp_db(dir);
    SeriesTracker tracker{1};
    runtime::CancellationToken stop;
    std::mutex mu;
    std::map<std::string, std::vector<size_t>> handed_on;  // per series, the files of each hand-on
    std::vector<runtime::Task> tasks;

    explicit Handoffs(const char* name) : dir(name) {}
    ~Handoffs() { finish(); }
    void finish() {
        stop.cancel();
        for (auto& t : tasks) EXPECT_EQ(t.join_until(runtime::SteadyClock::now() + 60s).status,
                                        runtime::JoinStatus::Finished);
        tasks.clear();
    }

    void start_validator(runtime::Receiver<DiscoveredFile> rx, StagingRetry retry = {}) {
        auto in = std::make_shared<runtime::Receiver<DiscoveredFile>>(std::move(rx));
        tasks.push_back(runtime::spawn_task("validator-test", [this, in, retry] {
            run_file_validator(std::move(*in), db, tracker, stop, dir / "staging", retry);
        }));
    }
    // The tracker checks every 100 ms and notes what each idle series would be handed on with.
    void start_tracker() {
        tasks.push_back(runtime::spawn_task("tracker-test", [this] {
            (void)SeriesTracker::run(
                tracker, stop,
                [this](const ExpiredSeries& expired) {
                    for (const auto& [uid, count] : expired) {
                        auto ready = build_series_ready(db, uid);
                        if (!ready || !*ready) continue;
                        std::lock_guard lock(mu);
                        handed_on[uid].push_back((*ready)->files.size());
                    }
                },
                std::chrono::milliseconds(100));
        }));
    }
    std::vector<size_t> handed_on_with(const std::string& uid) {
        std::lock_guard lock(mu);
        auto it = handed_on.find(uid);
        return it == handed_on.end() ? std::vector<size_t>{} : it->second;
    }
};

struct Backlog : Handoffs {
    fs::path in = dir / "in";
    runtime::CancellationToken gate;  // cancelled: the held-back queue lets items through
    std::vector<WatchedFolder> folders;

    Backlog() : Handoffs("backlog") {
        fs::create_directories(in);
        folders = {{in, false, false}};
    }
    // The watcher reads `folders` to its end: its tasks end before the members here go.
    ~Backlog() { finish(); }

    // The watcher sends into a queue of `watcher_queue` items; once the gate opens, its items go on
    // to the validator, `chunk` at a time with `pause` after each chunk.
    void start(size_t watcher_queue, size_t chunk, std::chrono::milliseconds pause) {
        auto [watcher_tx, held_rx] = runtime::channel<DiscoveredFile>(watcher_queue);
        auto [held_tx, validator_rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        tasks.push_back(runtime::spawn_task("watcher-test", [this, tx = std::move(watcher_tx)]() mutable {
            (void)watcher_run(folders, std::move(tx), std::nullopt, stop, kBacklogTimings, tracker.flight());
        }));
        auto held = std::make_shared<runtime::Receiver<DiscoveredFile>>(std::move(held_rx));
        tasks.push_back(runtime::spawn_task("held-back-queue", [this, held, tx = std::move(held_tx), chunk,
                                                                pause]() mutable {
            if (runtime::wait_any(runtime::WaitOrder::Fixed, {stop, gate}) == 0) return;
            for (size_t passed = 0;;) {
                if (runtime::wait_any(runtime::WaitOrder::Fixed, {stop, *held}) == 0) return;
                auto r = held->try_recv();
                if (r.status == runtime::RecvStatus::Closed) return;
                if (r.status != runtime::RecvStatus::Item) continue;
                if (tx.send(std::move(*r.value), stop) != runtime::SendResult::Ok) return;
                if (++passed % chunk == 0)
                    (void)runtime::wait_any(runtime::WaitOrder::Fixed, {stop}, runtime::SteadyClock::now() + pause);
            }
        }));
        start_validator(std::move(validator_rx));
        start_tracker();
    }

    // Waits until every one of `series` has been handed on and nothing more is on its way or
    // tracked (within `limit`, which only a stuck run reaches, however busy the machine), then a
    // little longer, so that a second hand-on of any of them would be seen.
    bool settled(size_t series, std::chrono::milliseconds limit) {
        const bool done = eventually(
            [&] {
                std::lock_guard lock(mu);
                return handed_on.size() >= series && tracker.len() == 0 && !tracker.flight().oldest();
            },
            limit, std::chrono::milliseconds(50));
        std::this_thread::sleep_for(1500ms);
        return done;
    }
    // The series not handed on exactly once with `files` files, with what they were handed on with.
    std::map<std::string, std::vector<size_t>> not_whole(size_t files) {
        std::lock_guard lock(mu);
        std::map<std::string, std::vector<size_t>> out;
        for (const auto& [uid, counts] : handed_on)
            if (counts != std::vector<size_t>{files}) out[uid] = counts;
        return out;
    }
};

std::string describe_hand_ons(const std::map<std::string, std::vector<size_t>>& split) {
    std::string out;
    for (const auto& [uid, counts] : split) {
        out += uid + ":";
        for (size_t c : counts) out += " " + std::to_string(c);
        out += "\n";
    }
    return out;
}

// Three series copied into the folder together. The validator takes the first half of the files,
// then nothing for three seconds, three times the idle timeout (a huge file, a database another
// process holds, a slow disk), then the rest: the series half recorded waits for its other half.
TEST(Backlog, ASeriesWaitsForItsFilesStillQueuedWhenTheQueueStallsLongerThanTheIdleTimeout) {
    constexpr size_t kSeries = 3, kFiles = 30;
    Backlog run;
    run.start(kSeries * kFiles, kSeries * kFiles / 2, 3000ms);
    ASSERT_TRUE(eventually([&] { return run.logs->contains("Watching for filesystem events"); }));
    for (size_t s = 0; s < kSeries; ++s)
        for (size_t i = 0; i < kFiles; ++i)
            test_support::write_ct_slice(run.in / ("s" + std::to_string(s) + "_" + std::to_string(i) + ".dcm"),
                                         backlog_series(s, true), i);
    // All of them noticed and quiet, waiting in the held-back queue, before it lets any through.
    ASSERT_TRUE(eventually([&] { return run.logs->count("File stable, emitting discovery event") >= kSeries * kFiles; }));
    run.gate.cancel();

    ASSERT_TRUE(run.settled(kSeries, 600s)) << describe_hand_ons(run.not_whole(kFiles));
    EXPECT_EQ(run.not_whole(kFiles), (std::map<std::string, std::vector<size_t>>{}))
        << describe_hand_ons(run.not_whole(kFiles));
    EXPECT_EQ(query_int(run.db, "SELECT COUNT(*) FROM instances"), static_cast<int64_t>(kSeries * kFiles));
}

// Writes each file of `files` with its bytes in `pieces` writes, the files of a group of 100 in
// turn, so that each write raises a notification of its own (alike ones in a row are merged).
void write_in_turns(const std::vector<std::pair<fs::path, std::string>>& files, size_t pieces) {
    for (size_t from = 0; from < files.size(); from += 100) {
        const size_t to = std::min(files.size(), from + 100);
        std::vector<int> fds;
        for (size_t f = from; f < to; ++f) {
            fds.push_back(::open(files[f].first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_GE(fds.back(), 0) << files[f].first;
        }
        for (size_t p = 0; p < pieces; ++p) {
            for (size_t f = from; f < to; ++f) {
                const std::string& bytes = files[f].second;
                const size_t size = bytes.size() / pieces + 1;
                const size_t at = std::min(bytes.size(), p * size);
                const size_t n = std::min(size, bytes.size() - at);
                if (n == 0) continue;
                ASSERT_EQ(::write(fds[f - from], bytes.data() + at, n), static_cast<ssize_t>(n));
            }
        }
        for (int fd : fds) ::close(fd);
    }
}

// The kernel's notification queue overflows while the watcher waits for room; the rescan that makes
// up for it lists the folder in its own order, which mixes the series, and the validator, copying
// each headerless data set, takes the files in chunks with pauses longer than the idle timeout.
TEST(Backlog, AnOverflowRescanOfHeaderlessFilesInManySeriesSplitsNone) {
    long max_queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    if (max_queued <= 0 || max_queued > 65536) GTEST_SKIP() << "max_queued_events " << max_queued;
    constexpr size_t kSeries = 300, kFiles = 5;

    Backlog run;
    // Two files already there and a queue of one: the initial scan waits for room for the second.
    test_support::write_ct_slice(run.in / "a.dcm", backlog_series(kSeries, true), 0);
    test_support::write_ct_slice(run.in / "b.dcm", backlog_series(kSeries, true), 1);
    run.start(1, 500, 2000ms);
    ASSERT_TRUE(eventually([&] { return run.logs->contains("Starting initial scan"); }));

    const fs::path made = run.dir / "made";
    fs::create_directories(made);
    std::vector<std::pair<fs::path, std::string>> files;
    for (size_t i = 0; i < kFiles; ++i) {
        for (size_t s = 0; s < kSeries; ++s) {
            const std::string name = "h" + std::to_string(s) + "_" + std::to_string(i);
            test_support::write_ct_slice(made / name, backlog_series(s, false), i);
            auto bytes = util::read_file(made / name);
            ASSERT_TRUE(bytes);
            files.emplace_back(run.in / name, std::move(*bytes));
        }
    }
    // More notifications than the watcher's queue and the kernel's hold together, written while the
    // watcher's thread is held at the first notification it takes: the kernel's queue overflows
    // however fast the machine lets the watcher read.
    NotificationsHeld notifications;
    const size_t events = static_cast<size_t>(max_queued) + kNotifyQueueCapacity;
    write_in_turns(files, events * 3 / 2 / files.size());
    notifications.release();
    run.gate.cancel();

    ASSERT_TRUE(run.settled(kSeries + 1, 1200s)) << describe_hand_ons(run.not_whole(kFiles));
    EXPECT_TRUE(run.logs->contains("Filesystem event queue overflowed; rescanning watch folders"));
    auto split = run.not_whole(kFiles);
    EXPECT_EQ(split[backlog_series_uid(kSeries)], std::vector<size_t>{2});  // the two files of the start
    split.erase(backlog_series_uid(kSeries));
    EXPECT_EQ(run.handed_on.size(), kSeries + 1);
    EXPECT_TRUE(split.empty()) << split.size() << " series split:\n" << describe_hand_ons(split);
}

// An outage of the staging folder longer than the idle timeout (here the copy of one file cannot
// be made while a folder stands at its partial name) delays the series of the file waiting to be
// tried again, and no other, and splits none: the series goes on once, whole, after the outage.
TEST(Backlog, AnOutageLongerThanTheIdleTimeoutDelaysTheSeriesOfAWaitingFileAndSplitsNone) {
    Handoffs run("backlog-retry");
    const auto spec = backlog_series(0, false);
    const auto other = backlog_series(1, true);
    const fs::path in = run.dir / "in";
    fs::create_directories(in);
    const std::vector<fs::path> files{in / "h0", in / "h1", in / "p0.dcm"};
    test_support::write_ct_slice(files[0], spec, 0);
    test_support::write_ct_slice(files[1], spec, 1);
    test_support::write_ct_slice(files[2], other, 0);
    // Staging cannot make the second copy while a folder stands at its partial file's name.
    const fs::path blocker =
        folder_copies_dir(run.dir / "staging") / (test_support::ct_sop_uid(spec, 1) + ".dcm.partial");
    fs::create_directories(blocker);
    auto [tx, rx] = runtime::channel<DiscoveredFile>(4);
    run.start_validator(std::move(rx), StagingRetry{20ms, 80ms, 100});
    run.start_tracker();

    const auto landed = runtime::SteadyClock::now();
    for (const fs::path& f : files)
        ASSERT_EQ(tx.try_send(DiscoveredFile{f, "/in", false, landed, run.tracker.flight().land(landed, "/in")}),
                  runtime::SendResult::Ok);
    // Three idle timeouts at least: the other series, recorded with the first file, goes on alone.
    ASSERT_TRUE(eventually(
        [&] { return run.logs->count("Staging failed again; the files waiting for it are tried again later") >= 2; }));
    ASSERT_TRUE(eventually([&] { return run.handed_on_with(other.series_uid) == std::vector<size_t>{1}; }));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(run.handed_on_with(spec.series_uid).empty());
    EXPECT_TRUE(run.tracker.holds(spec.series_uid));
    // It holds no time (but that of a round of tries under way), so no other series.
    const auto held = run.tracker.flight().oldest();
    EXPECT_TRUE(!held || *held > landed);

    fs::remove(blocker);
    ASSERT_TRUE(eventually([&] { return !run.handed_on_with(spec.series_uid).empty(); }, 30s));
    EXPECT_EQ(run.handed_on_with(spec.series_uid), std::vector<size_t>{2});
}

// A watch folder whose listing hangs in the middle of a rescan (a share that stops answering; here
// the scan is held at one of its entries) holds back no series of the receiver: a received series
// goes on at its idle timeout while the scan still hangs.
TEST(Backlog, AWatchFolderWhoseScanHangsHoldsBackNoSeriesOfTheReceiver) {
    Handoffs run("backlog-hang");
    const fs::path in = run.dir / "in";
    fs::create_directories(in);
    test_support::write_ct_slice(in / "hangs.dcm", backlog_series(0, true), 0);
    const auto received_spec = backlog_series(1, true);
    const fs::path received = run.dir / "staging" / "r.dcm";
    fs::create_directories(received.parent_path());
    test_support::write_ct_slice(received, received_spec, 0);

    std::atomic<bool> armed{false};
    runtime::CancellationToken hanging, release;
    set_scan_entry_hook_for_tests([&](const fs::path& entry) {
        if (!armed || entry.filename() != "hangs.dcm") return;
        hanging.cancel();
        (void)runtime::wait_any(runtime::WaitOrder::Fixed, {release}, runtime::SteadyClock::now() + 60s);
    });
    // The scan let go and the tasks joined before what they use goes.
    struct Released {
        runtime::CancellationToken& release;
        Handoffs& run;
        ~Released() {
            release.cancel();
            run.finish();
            set_scan_entry_hook_for_tests({});
        }
    } released{release, run};
    auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
    auto [rescan_tx, rescan_rx] = runtime::broadcast_channel<Rescan>(1);
    const std::vector<WatchedFolder> folders{{in, false, false}};
    run.tasks.push_back(runtime::spawn_task(
        "watcher-test",
        [&run, folders, sender = tx, rescans = std::make_shared<decltype(rescan_rx)>(std::move(rescan_rx))]() mutable {
            (void)watcher_run(folders, std::move(sender), std::move(*rescans), run.stop, kBacklogTimings,
                              run.tracker.flight());
        }));
    run.start_validator(std::move(rx));
    run.start_tracker();
    ASSERT_TRUE(eventually([&] { return run.logs->contains("Initial scan complete"); }, 30s));
    armed = true;
    (void)rescan_tx.send(Rescan{});
    ASSERT_TRUE(eventually([&] { return hanging.is_cancelled(); }, 30s));

    // Received, as the receiver's bridge hands it on.
    const auto landed = runtime::SteadyClock::now();
    ASSERT_EQ(tx.try_send(DiscoveredFile{received, kScpSource, false, landed, run.tracker.flight().land(landed, kScpSource)}),
              runtime::SendResult::Ok);
    EXPECT_TRUE(eventually([&] { return run.handed_on_with(received_spec.series_uid) == std::vector<size_t>{1}; }, 30s));
    EXPECT_FALSE(release.is_cancelled());  // the scan still hangs
}

}  // namespace
}  // namespace dravlin::pipeline
