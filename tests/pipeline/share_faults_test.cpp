// The folder watcher on a share that fails: a FUSE share of the tests' own whose stats and listings
// fail with EIO or ESTALE at the test's word. What fails is the share's fault, never the file's: it
// is tried again until it answers, holding its own folder's series (and no other's) meanwhile, and
// said once, not at every try. Timed on a clock of the test's.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "fault_share.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using test_support::FaultShare;

constexpr auto kStuck = std::chrono::seconds(120);
constexpr const char* kEio = "Input/output error (os error 5)";
constexpr const char* kEstale = "Stale file handle (os error 116)";

FaultShare::Mode mode_of(const std::string& error) {
    return error == kEio ? FaultShare::Mode::Eio : FaultShare::Mode::Estale;
}

// A watcher over a folder of the share (`share_folder`, under the mount) and a plain folder beside
// it, on the share's faults (the test's own thread writes unhindered) and on a clock of the test's,
// with the service's own quiet time and retry period.
struct ShareWatcher {
    FaultShare& share;
    util::log::ScopedCapture& logs;
    fs::path share_folder;
    fs::path plain;
    runtime::ManualClock clock;
    IngestFlight flight = IngestFlight::make(clock.source(), kStuck);
    runtime::CancellationToken stop;
    std::optional<runtime::Receiver<DiscoveredFile>> rx;
    std::vector<WatchedFolder> folders;
    runtime::Task task;

    ShareWatcher(FaultShare& s, util::log::ScopedCapture& l, fs::path folder, fs::path beside)
        : share(s), logs(l), share_folder(std::move(folder)), plain(std::move(beside)) {
        share.mark_writer();
    }
    ~ShareWatcher() {
        share.clear();
        stop.cancel();
        (void)task.join();
    }

    void start(bool recursive) {
        folders = {{share_folder, recursive, false}, {plain, false, false}};
        auto [tx, r] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        rx.emplace(std::move(r));
        task = runtime::spawn_task("watcher-test", [this, tx = std::move(tx)]() mutable {
            (void)watcher_run(folders, std::move(tx), std::nullopt, stop, WatcherTimings{}, flight);
        });
    }

    size_t count(const std::string& message) { return logs->count(message); }
    bool logged(const std::string& message, size_t n = 1) {
        return eventually([&] { return count(message) >= n; });
    }
    std::optional<util::log::CaptureSink::Entry> line(const std::string& message) {
        for (const auto& e : logs->entries())
            if (e.message == message) return e;
        return std::nullopt;
    }
    // Moves the clock and waits for the watcher to have said `message` once more.
    bool advance_until(std::chrono::nanoseconds by, const std::string& message) {
        const size_t before = count(message);
        clock.advance(by);
        return logged(message, before + 1);
    }
    // Once the watcher has taken the notification of a small file moved into the plain folder now,
    // it has taken every one before it: the clock then moves a file's quiet time on from its last
    // write. The small file is written beside the folder and moved in, so that it raises this one
    // notification: one written in place could be announced again after the clock has moved, and
    // would then hold the plain folder as a file on its way. It is dropped when due.
    bool taken_every_notification() {
        const std::string name = "mark" + std::to_string(++marks) + ".dcm";
        const fs::path outside = plain.parent_path() / "marks", mark = plain / name;
        fs::create_directories(outside);
        write_bytes(outside / name, 10);
        fs::rename(outside / name, mark);
        return eventually([&] {
            for (const auto& e : logs->entries())
                if (e.message == "File event detected, starting debounce" && e.field("path") == mark.string())
                    return true;
            return false;
        });
    }
    int marks = 0;

    std::optional<DiscoveredFile> next(std::chrono::milliseconds limit = 60s) {
        auto r = rx->recv_timeout(limit);
        return r.status == runtime::RecvStatus::Item ? std::move(r.value) : std::nullopt;
    }

    // The share folder's series are held now, the plain folder's are not, nor every folder's. A
    // look of a folder's lane holds its folder until the lane's report is taken, which may come
    // after the line the test waited for: the tests wait for the holds they check.
    bool holds_only_the_share_folder() {
        const auto holds = flight.holds_at(clock.now());
        return holds.sources.count(share_folder.native()) && !holds.sources.count(plain.native()) && !holds.folders &&
               !holds.any;
    }
    bool holds_nothing_of_the_share_folder() {
        return !flight.holds_at(clock.now()).sources.count(share_folder.native());
    }
};

// Runs `body` with a share mounted under a temp folder (its folders "f" and "f/sub" made), or skips.
void with_share(const std::function<void(FaultShare&, const fs::path& mount, const fs::path& plain)>& body) {
    util::TempDir tmp("share-faults");
    const fs::path backing = tmp / "backing", mount = tmp / "share", plain = tmp / "plain";
    fs::create_directories(backing / "f" / "sub");
    fs::create_directories(mount);
    fs::create_directories(plain);
    // The share's faults meet the watcher, which runs in the test process; the test's own thread
    // writes through the share.
    const auto why =
        test_support::with_fault_share(backing, mount, [&](FaultShare& share) { body(share, mount, plain); });
    if (why) GTEST_SKIP() << *why;
}

// A file whose stat fails with EIO or ESTALE, whether a scan found it or it was announced and is
// due, is not taken for gone: it stays, and is looked at again after a growing wait, warned of once.
// Meanwhile it holds its folder's series, and no other folder's, until the stuck threshold; it is
// sent once the share answers, or let go once it is really gone.
TEST(ShareFaults, AFileWhoseStatFailsStaysUntilItAnswersOrIsGone) {
    struct Case {
        bool found_by_scan;
        const char* error;
        bool removed;  // how it ends: removed while its stat still fails, or the share answers again
    };
    const Case cases[] = {{true, kEio, false}, {false, kEstale, false}, {false, kEio, true}};
    const std::string warned =
        "Could not look at a file of a watch folder; it stays pending and is tried again until it answers";
    const std::string again = "A watch-folder file still cannot be looked at; will retry";
    const std::string answered = "The files of the watch folder that could not be looked at answer again";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.found_by_scan ? "found by a scan, " : "announced, ") + c.error +
                     (c.removed ? ", removed" : ", answers"));
        util::log::ScopedCapture logs;
        with_share([&](FaultShare& share, const fs::path& mount, const fs::path& plain) {
            ShareWatcher w(share, logs, mount / "f", plain);
            const fs::path file = mount / "f" / "a.dcm";
            FaultShare::RuleId rule = 0;
            if (c.found_by_scan) {
                write_bytes(file, 300);
                rule = share.add({"f/a.dcm", FaultShare::Op::Stat, mode_of(c.error)});
                w.start(false);
            } else {
                w.start(false);
                ASSERT_TRUE(w.logged("Initial scan complete", 2));
                write_bytes(file, 300);
                ASSERT_TRUE(w.taken_every_notification());
                rule = share.add({"f/a.dcm", FaultShare::Op::Stat, mode_of(c.error)});
                w.clock.advance(std::chrono::seconds(2));  // due
            }
            ASSERT_TRUE(w.logged(warned));
            const auto warning = w.line(warned);
            EXPECT_EQ(warning->field("path"), file.string());
            EXPECT_EQ(warning->field("error"), c.error);
            EXPECT_EQ(warning->level, util::log::Level::Warn);
            EXPECT_TRUE(eventually([&] { return w.holds_only_the_share_folder(); }));

            // Looked at again after 2 s, then 4 s, said once.
            ASSERT_TRUE(w.advance_until(std::chrono::seconds(2), again));
            ASSERT_TRUE(w.advance_until(std::chrono::seconds(4), again));
            EXPECT_EQ(w.count(warned), 1u);
            EXPECT_FALSE(w.next(std::chrono::milliseconds(0)));
            EXPECT_TRUE(eventually([&] { return w.holds_only_the_share_folder(); }));
            EXPECT_GE(share.hits(rule), 3u);

            // The hold ends at the stuck threshold from the first failure; the file stays.
            w.clock.advance(kStuck - std::chrono::seconds(6));
            EXPECT_TRUE(eventually([&] { return w.holds_nothing_of_the_share_folder(); }));
            ASSERT_TRUE(w.logged(again, 3));

            if (c.removed) {
                fs::remove(file);
                w.clock.advance(std::chrono::seconds(30));
                ASSERT_TRUE(w.logged(answered));
                EXPECT_FALSE(w.next(std::chrono::milliseconds(0)));
            } else {
                share.remove(rule);
                w.clock.advance(std::chrono::seconds(30));
                auto got = w.next();
                ASSERT_TRUE(got);
                EXPECT_EQ(got->path, file);
                EXPECT_EQ(got->source, (mount / "f").string());
                ASSERT_TRUE(w.logged(answered));
            }
            EXPECT_EQ(w.line(answered)->field("folder"), (mount / "f").string());
        });
    }
}

// A listing that fails with EIO, of the watch folder at the initial scan or of a folder in a
// recursive one, is tried again after a growing wait until it succeeds, warned of once; the files
// written while the service was down are sent then. Meanwhile it holds its watch folder's series,
// and no other folder's, until it has failed for the stuck threshold.
TEST(ShareFaults, AListingThatFailsIsTriedAgainUntilItSucceeds) {
    struct Case {
        const char* folder;  // under the mount
        bool recursive;
    };
    const Case cases[] = {{"f", false}, {"f/sub", true}};
    const std::string failed = "Failed to read directory";
    const std::string again = "Directory still cannot be read; will retry";
    const std::string read = "Directory read again; its files are sent";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        util::log::ScopedCapture logs;
        with_share([&](FaultShare& share, const fs::path& mount, const fs::path& plain) {
            ShareWatcher w(share, logs, mount / "f", plain);
            const fs::path dir = mount / c.folder, file = dir / "a.dcm";
            write_bytes(file, 300);
            const auto rule = share.add({c.folder, FaultShare::Op::List, FaultShare::Mode::Eio});
            w.start(c.recursive);
            ASSERT_TRUE(w.logged("Initial scan complete", 2));
            ASSERT_TRUE(w.logged(failed));
            EXPECT_EQ(w.line(failed)->field("path"), dir.string());
            EXPECT_EQ(w.line(failed)->field("error"), kEio);
            ASSERT_TRUE(w.logged("Directory to be read again"));
            EXPECT_TRUE(eventually([&] { return w.holds_only_the_share_folder(); }));

            ASSERT_TRUE(w.advance_until(std::chrono::seconds(2), again));
            ASSERT_TRUE(w.advance_until(std::chrono::seconds(4), again));
            EXPECT_EQ(w.count(failed), 1u);
            EXPECT_FALSE(w.next(std::chrono::milliseconds(0)));
            EXPECT_TRUE(eventually([&] { return w.holds_only_the_share_folder(); }));

            // Failing for the stuck threshold, it holds nothing any more, and says so.
            w.clock.advance(kStuck - std::chrono::seconds(6));
            EXPECT_TRUE(eventually([&] { return w.holds_nothing_of_the_share_folder(); }));
            const char* stalled = "Watch folder does not answer; no series is held back for it any more";
            ASSERT_TRUE(w.logged(stalled));
            EXPECT_EQ(w.line(stalled)->field("path"), dir.string());
            ASSERT_TRUE(w.logged(again, 3));

            share.remove(rule);
            w.clock.advance(std::chrono::seconds(30));
            auto got = w.next();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->path, file);
            EXPECT_EQ(got->source, (mount / "f").string());
            ASSERT_TRUE(w.logged(read));
            EXPECT_EQ(w.line(read)->field("files_found"), "1");
            EXPECT_EQ(w.count(failed), 1u);
        });
    }
}

// A watch folder whose stat fails with EIO at the start is said to be out of reach, with the error,
// not to be missing; like a missing one, it is watched and scanned once it answers.
TEST(ShareFaults, AWatchFolderOutOfReachAtTheStartIsSaidSoAndTakenOnceItAnswers) {
    util::log::ScopedCapture logs;
    with_share([&](FaultShare& share, const fs::path& mount, const fs::path& plain) {
        ShareWatcher w(share, logs, mount / "f", plain);
        write_bytes(mount / "f" / "a.dcm", 300);
        const auto rule = share.add({"f", FaultShare::Op::Stat, FaultShare::Mode::Eio});
        w.start(false);
        const std::string unreachable = "Watch folder could not be reached; will retry periodically until it answers";
        ASSERT_TRUE(w.logged("Initial scan complete"));
        ASSERT_TRUE(w.logged(unreachable));
        EXPECT_EQ(w.line(unreachable)->field("path"), (mount / "f").string());
        EXPECT_EQ(w.line(unreachable)->field("error"), kEio);
        EXPECT_EQ(w.line(unreachable)->level, util::log::Level::Warn);
        EXPECT_EQ(w.count("Watch folder does not exist yet; will retry periodically until it appears (VQD-212)"), 0u);

        share.remove(rule);
        w.clock.advance(std::chrono::seconds(30));
        auto got = w.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->path, mount / "f" / "a.dcm");
        EXPECT_TRUE(w.logged("Watch folder appeared; now watching (VQD-212)"));
    });
}

// A share whose every stat hangs holds back its own folder alone: the look at what stands at each
// watched folder's path, made once every late folders' period, is that folder's lane's, so a
// plain folder's file beside it is still taken and sent.
TEST(ShareFaults, AShareWhoseStatsAllHangHoldsBackNoOtherFolder) {
    util::log::ScopedCapture logs;
    with_share([&](FaultShare& share, const fs::path& mount, const fs::path& plain) {
        ShareWatcher w(share, logs, mount / "f", plain);
        w.start(false);
        ASSERT_TRUE(w.logged("Initial scan complete", 2));
        const auto hang = share.add({"", FaultShare::Op::Stat, FaultShare::Mode::Hang});
        // The period's look at every folder; the clock moves again until one hangs, as the watcher
        // may set its period's timer only after the test's first move.
        ASSERT_TRUE(eventually(
            [&] {
                if (share.held() > 0) return true;
                w.clock.advance(std::chrono::seconds(30));
                return false;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(100)));
        w.clock.advance(std::chrono::seconds(30));  // the next, while the first look still hangs

        const fs::path file = plain / "a.dcm";
        write_bytes(file, 300);
        ASSERT_TRUE(w.taken_every_notification());
        w.clock.advance(std::chrono::seconds(2));
        auto got = w.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->path, file);
        EXPECT_GE(share.held(), 1u);  // the share still hangs
        EXPECT_GE(share.hits(hang), 1u);
    });
}

}  // namespace
}  // namespace dravlin::pipeline
