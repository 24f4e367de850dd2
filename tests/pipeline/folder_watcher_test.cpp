// The folder watcher on real inotify in temp directories. Timings are shortened except in the one
// test of the service's own release delay, which runs on a clock of the test's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "pinned_file.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;

constexpr WatcherTimings kFast{std::chrono::milliseconds(150), std::chrono::milliseconds(300)};
// Where the order of release is looked at: a quiet time no writer of the test pauses for between
// its write and its close, even on a loaded machine (a file would be announced again).
constexpr WatcherTimings kOrderly{std::chrono::seconds(1), std::chrono::milliseconds(300)};

TEST(ShouldIgnore, NamesAndExtensionsInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/in/Thumbs.DB", true},
        {"/in/.DS_Store", true},
        {"/in/desktop.INI", true},
        {"/in/.thumbs", true},
        {"/in/.hidden", true},
        {"/in/notes.TMP", true},
        {"/in/x.Crdownload", true},
        {"/in/RTDIR.dir", true},
        {"/in/a.LOCK", true},
        {"/in/b.part", true},
        {"/in/c.partial", true},
        {"/in/k.LOC\u212A", true},  // KELVIN SIGN lower-cases to "k"
        {"/in/scan.dcm", false},
        {"/in/IMG0001", false},
        {"/in/a.partial.dcm", false},
        {"/in/.cache/x.dcm", false},  // only the file's own name counts
        {"/in/tmp", false},
        {"/in/\xff.tmp", true},        // the name is not UTF-8, the extension is
        {"/in/.\xff", false},          // a name that is not UTF-8 matches no name rule
        {"/in/x.\xfftmp", false},
    };
    for (const auto& [path, ignored] : cases) EXPECT_EQ(should_ignore(path), ignored) << path;
}

TEST(EnabledWatchFolders, KeepsEnabledEntriesInOrder) {
    std::vector<config::WatchFolder> in = {{"/a", true, true, false}, {"/b", false, false, true}, {"/c", true, false, true}};
    EXPECT_EQ(enabled_watch_folders(in),
              (std::vector<WatchedFolder>{{"/a", true, false}, {"/c", false, true}}));
}

// One watcher run on its own thread, with the ingest queue and the rescan broadcast in hand.
class WatcherRun {
public:
    util::log::ScopedCapture cap;
    util::TempDir tmp{"watcher"};
    std::vector<WatchedFolder> folders;
    std::optional<runtime::Sender<DiscoveredFile>> tx;
    std::optional<runtime::Receiver<DiscoveredFile>> rx;
    runtime::BroadcastSender<Rescan> rescan_tx = runtime::broadcast_channel<Rescan>(1).first;
    runtime::CancellationToken stop;
    IngestFlight flight = IngestFlight::make();
    std::shared_ptr<std::optional<util::Result<void, WatcherError>>> result =
        std::make_shared<std::optional<util::Result<void, WatcherError>>>();
    runtime::Task task;

    ~WatcherRun() {
        stop.cancel();
        (void)task.join();
    }

    fs::path dir(const std::string& name) {
        fs::create_directories(tmp / name);
        return tmp / name;
    }

    void start(std::vector<WatchedFolder> list, WatcherTimings timings = kFast, size_t capacity = kIngestQueueCapacity) {
        folders = std::move(list);
        auto [s, r] = runtime::channel<DiscoveredFile>(capacity);
        tx.emplace(std::move(s));
        rx.emplace(std::move(r));
        auto rescan = std::make_shared<runtime::BroadcastReceiver<Rescan>>(rescan_tx.subscribe());
        task = runtime::spawn_task("watcher-test", [this, timings, sender = *tx, rescan]() mutable {
            result->emplace(watcher_run(folders, std::move(sender), std::move(*rescan), stop, timings, flight));
        });
        tx.reset();
    }

    // Two files in `in` and a queue of one: true once the initial scan has queued the first and
    // waits for room to send the second.
    bool start_held_up(const fs::path& in, WatcherTimings timings = kFast) {
        write_bytes(in / "a.dcm", 300);
        write_bytes(in / "b.dcm", 300);
        start({{in, false, false}}, timings, 1);
        return eventually([&] { return rx->len() == 1; });
    }

    // Puts `n` files into `in`, the last name first ("f<n-1>.dcm" down to "f0.dcm"), so that the
    // order they go quiet in is the reverse of their names' order; returns them in that order. Each
    // is written beside the folder and moved in whole: a writer held up halfway through a file (a
    // busy disk) cannot have it released before its end and then announced again.
    static std::vector<fs::path> write_against_name_order(const fs::path& in, int n) {
        const fs::path beside = in.parent_path() / (in.filename().string() + "-writing");
        fs::create_directories(beside);
        std::vector<fs::path> written;
        for (int i = n - 1; i >= 0; --i) {
            const std::string name = "f" + std::to_string(1000 + i) + ".dcm";
            write_bytes(beside / name, 200);
            fs::rename(beside / name, in / name);
            written.push_back(in / name);
        }
        return written;
    }

    // Waits until the log holds `n` lines with this message.
    bool logged(const std::string& message, size_t n = 1, std::chrono::milliseconds limit = 60s) {
        return eventually([&] { return cap->count(message) >= n; }, limit);
    }
    std::vector<util::log::CaptureSink::Entry> lines(const std::string& message) {
        std::vector<util::log::CaptureSink::Entry> out;
        for (auto& e : cap->entries())
            if (e.message == message) out.push_back(e);
        return out;
    }

    std::optional<DiscoveredFile> next(std::chrono::milliseconds limit = 60s) {
        auto r = rx->recv_timeout(limit);
        return r.status == runtime::RecvStatus::Item ? std::move(r.value) : std::nullopt;
    }
    // The paths of the next `n` items (fewer when they do not come in time), sorted.
    std::vector<fs::path> take(size_t n, std::chrono::milliseconds limit = 60s) {
        std::vector<fs::path> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto r = rx->recv_until(end);
            if (r.status != runtime::RecvStatus::Item) break;
            out.push_back(r.value->path);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::vector<fs::path> sorted(std::vector<fs::path> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FolderWatcher, EmptyListEndsAtOnce) {
    WatcherRun run;
    run.start(enabled_watch_folders({{"/nowhere", false, true, false}}));
    ASSERT_EQ(run.task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_TRUE(**run.result);
    EXPECT_EQ(run.cap->messages(), (std::vector<std::string>{"No watch folders configured"}));
}

TEST(FolderWatcher, InitialScanSendsWhatIsThereByTheRules) {
    WatcherRun run;
    const fs::path a = run.dir("a"), b = run.dir("b"), missing = run.tmp / "missing";
    write_bytes(a / "big.dcm", 132);
    write_bytes(a / "small.dcm", 131);
    write_bytes(a / "Thumbs.db", 500);
    write_bytes(a / "IMG0001", 200);
    write_bytes(run.dir("a/sub") / "deep.dcm", 500);  // not recursive: not scanned
    write_bytes(run.dir("b/.dot") / "x.dcm", 200);    // recursive: dot folders too
    write_bytes(run.dir("b/s1/s2") / "y.dcm", 200);
    write_bytes(b / ".hidden", 200);
    run.start({{a, false, false}, {b, true, true}, {missing, false, false}});

    ASSERT_TRUE(run.logged("Initial scan complete", 2));
    std::vector<DiscoveredFile> items;
    while (auto r = run.next(1s)) items.push_back(std::move(*r));
    std::vector<fs::path> paths;
    for (const auto& i : items) {
        paths.push_back(i.path);
        const bool from_b = util::path_starts_with(i.path, b);
        EXPECT_EQ(i.source, (from_b ? b : a).string());
        EXPECT_EQ(i.delete_after_upload, from_b);
    }
    EXPECT_EQ(sorted(paths), sorted({a / "big.dcm", a / "IMG0001", b / ".dot" / "x.dcm", b / "s1" / "s2" / "y.dcm"}));

    // Each folder is scanned by its own worker: their lines come in any order.
    std::map<std::string, std::string> recursive, found;
    for (const auto& line : run.lines("Starting initial scan"))
        recursive[line.field("path").value_or("")] = line.field("recursive").value_or("");
    for (const auto& line : run.lines("Initial scan complete"))
        found[line.field("path").value_or("")] = line.field("files_found").value_or("");
    EXPECT_EQ(recursive, (std::map<std::string, std::string>{{a.string(), "false"}, {b.string(), "true"}}));
    EXPECT_EQ(found, (std::map<std::string, std::string>{{a.string(), "2"}, {b.string(), "2"}}));
    // Said as the watches are set and again by the scan, after the other folders' scans.
    const std::string missing_line =
        "Watch folder does not exist yet; will retry periodically until it appears (VQD-212)";
    EXPECT_TRUE(run.logged(missing_line, 2));
    EXPECT_EQ(run.lines(missing_line).size(), 2u);
    EXPECT_EQ(run.lines("Watching for filesystem events").size(), 2u);
    // Watches first, so that a file made while the scan runs raises a notification.
    const auto messages = run.cap->messages();
    EXPECT_LT(std::find(messages.begin(), messages.end(), "Watching for filesystem events"),
              std::find(messages.begin(), messages.end(), "Starting initial scan"));
    EXPECT_EQ(run.lines("Starting initial scan")[0].target, kWatcherLogTarget);
}

TEST(FolderWatcher, NotifiedFileOfAtLeast132BytesIsReleasedOnce) {
    WatcherRun run;
    const fs::path in = run.dir("in");
    run.dir("in/sub");
    run.start({{in, false, false}});
    ASSERT_TRUE(run.logged("Initial scan complete"));

    write_bytes(in / "sub" / "deep.dcm", 500);  // a non-recursive folder's subfolder is not watched
    write_bytes(in / "small.dcm", 131);
    write_bytes(in / "notes.tmp", 500);
    write_bytes(in / "big.dcm", 132);  // announced last, so released last
    auto got = run.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, in / "big.dcm");
    EXPECT_EQ(got->source, in.string());
    EXPECT_FALSE(run.next(std::chrono::milliseconds(600)));  // nothing else, and big.dcm only once
    EXPECT_EQ(run.lines("File event detected, starting debounce").back().field("source"), in.string());
}

// The one test on the service's own timings, timed on a clock of the test's: a notified file is
// released 2 s after its last notification, not a moment sooner or later, and a second write starts
// the wait over.
TEST(FolderWatcher, ReleaseWaitsTheServicesTwoQuietSeconds) {
    WatcherRun run;
    runtime::ManualClock clock;
    run.flight = IngestFlight::make(clock.source());
    const fs::path in = run.dir("in");
    run.start({{in, false, false}}, WatcherTimings{});
    ASSERT_TRUE(run.logged("Initial scan complete"));

    // Once it has logged the notification of a small file written after the others, the watcher
    // has taken every notification before it; once it has logged that of a second one, it has also
    // ended the turn of the first, sweep included. Such files are dropped when due, being too small.
    int marks = 0;
    auto taken_in = [&] {
        for (int i = 0; i < 2; ++i) {
            const fs::path mark = in / ("mark" + std::to_string(++marks) + ".dcm");
            write_bytes(mark, 10);
            ASSERT_TRUE(eventually([&] {
                for (const auto& line : run.lines("File event detected, starting debounce"))
                    if (line.field("path") == mark.string()) return true;
                return false;
            }));
        }
    };
    write_bytes(in / "once.dcm", 200);
    write_bytes(in / "twice.dcm", 200);
    taken_in();
    clock.advance(1s);
    {
        std::ofstream more(in / "twice.dcm", std::ios::app);
        more << std::string(100, 'y');
    }
    taken_in();
    clock.advance(999ms);
    taken_in();
    EXPECT_EQ(run.rx->try_recv().status, runtime::RecvStatus::Empty);
    clock.advance(1ms);
    auto first = run.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, in / "once.dcm");

    clock.advance(999ms);
    taken_in();
    EXPECT_EQ(run.rx->try_recv().status, runtime::RecvStatus::Empty);
    clock.advance(1ms);
    auto second = run.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, in / "twice.dcm");
}

TEST(FolderWatcher, FilesMovedInAndNewSubfoldersAreTaken) {
    WatcherRun run;
    const fs::path in = run.dir("in"), flat = run.dir("flat"), outside = run.dir("outside");
    run.start({{in, true, false}, {flat, false, false}});
    ASSERT_TRUE(run.logged("Initial scan complete", 2));

    // A sender writes "x.part" elsewhere and renames it into the folder once complete.
    write_bytes(outside / "x.part", 300);
    fs::rename(outside / "x.part", in / "x.dcm");
    // A folder made in the recursive root and filled at once.
    fs::create_directories(in / "new");
    write_bytes(in / "new" / "y.dcm", 300);
    // A whole tree moved in: nothing below it raises a notification of its own.
    write_bytes(run.dir("outside/tree/deeper") / "w.dcm", 300);
    write_bytes(outside / "tree" / "z.dcm", 300);
    fs::rename(outside / "tree", in / "tree");
    // A folder moved into the non-recursive root is not looked into.
    write_bytes(run.dir("outside/flat-tree") / "v.dcm", 300);
    fs::rename(outside / "flat-tree", flat / "flat-tree");

    EXPECT_EQ(run.take(4), sorted({in / "x.dcm", in / "new" / "y.dcm", in / "tree" / "deeper" / "w.dcm",
                                   in / "tree" / "z.dcm"}));
    EXPECT_FALSE(run.next(std::chrono::milliseconds(600)));
}

// Nested folders: each file carries the folder that takes it by the covering rule (the one the
// deletion after upload asks), whether a scan or a notification finds it.
TEST(FolderWatcher, NestedFoldersLabelEachFileWithTheFolderThatTakesIt) {
    WatcherRun run;
    const fs::path in = run.dir("in"), flat = run.dir("in/flat"), sub = run.dir("in/flat/sub");
    write_bytes(flat / "scanned.dcm", 300);
    write_bytes(sub / "scanned-deep.dcm", 300);
    run.start({{in, true, false}, {flat, false, true}});
    ASSERT_TRUE(run.logged("Initial scan complete", 2));
    write_bytes(flat / "notified.dcm", 300);
    write_bytes(sub / "notified-deep.dcm", 300);

    const std::map<fs::path, std::pair<std::string, bool>> expected = {
        {flat / "scanned.dcm", {flat.string(), true}},
        {sub / "scanned-deep.dcm", {in.string(), false}},
        {flat / "notified.dcm", {flat.string(), true}},
        {sub / "notified-deep.dcm", {in.string(), false}},
    };
    std::set<fs::path> seen;
    while (seen.size() < expected.size()) {
        auto item = run.next();
        ASSERT_TRUE(item) << "seen " << seen.size();
        ASSERT_TRUE(expected.count(item->path)) << item->path;
        EXPECT_EQ(std::make_pair(item->source, item->delete_after_upload), expected.at(item->path)) << item->path;
        seen.insert(item->path);
    }
}

// Notified files leave in the order they went quiet, never by name, however many go quiet together:
// a file waits only behind those quiet longer than itself.
TEST(FolderWatcher, FilesLeaveInTheOrderTheyWentQuiet) {
    WatcherRun run;
    const fs::path in = run.dir("in");
    run.start({{in, false, false}}, WatcherTimings{});
    ASSERT_TRUE(run.logged("Initial scan complete"));
    const std::vector<fs::path> written = WatcherRun::write_against_name_order(in, 120);
    // Written again (within its quiet time, unless writing the others took longer): it goes quiet last.
    std::ofstream(written.front(), std::ios::app) << std::string(10, 'y');

    std::vector<fs::path> released;
    for (size_t i = 0; i < written.size(); ++i) {
        auto item = run.next();
        ASSERT_TRUE(item) << "after " << i;
        released.push_back(item->path);
    }
    std::vector<fs::path> want(written.begin() + 1, written.end());
    want.push_back(written.front());
    if (released.front() == written.front()) {
        // Writing the others outlasted its quiet time: released before it was written again, it is
        // released once more when quiet again.
        auto again = run.next();
        ASSERT_TRUE(again);
        released.push_back(again->path);
        want.insert(want.begin(), written.front());
    }
    EXPECT_EQ(released, want);
    EXPECT_FALSE(run.next(std::chrono::milliseconds(400)));
}

// With the ingest queue full, the files due wait for room, in order, while the watcher goes on
// taking notifications; each file is sent once, as room comes.
TEST(FolderWatcher, WhileTheQueueIsFullNotificationsAreStillTaken) {
    WatcherRun run;
    const fs::path in = run.dir("in");
    run.start({{in, false, false}}, kOrderly, 10);
    ASSERT_TRUE(run.logged("Initial scan complete"));
    const std::vector<fs::path> written = WatcherRun::write_against_name_order(in, 30);
    ASSERT_TRUE(eventually([&] { return run.rx->len() == 10; }));

    const fs::path extra = in / "a-extra.dcm";
    write_bytes(extra, 200);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : run.lines("File event detected, starting debounce"))
            if (e.field("path") == extra.string()) return true;
        return false;
    }));
    std::vector<fs::path> released;
    for (size_t i = 0; i <= written.size(); ++i) {
        auto item = run.next();
        ASSERT_TRUE(item) << "after " << i;
        released.push_back(item->path);
    }
    std::vector<fs::path> want = written;
    want.push_back(extra);
    EXPECT_EQ(released, want);
    EXPECT_FALSE(run.next(std::chrono::milliseconds(400)));
}

// A file changed all the time (an acquisition log, a tool setting marks) holds back nothing but
// itself: the quiet files beside it are released while it keeps changing, and a log that stops
// growing is released in turn.
TEST(FolderWatcher, AFileThatKeepsChangingHoldsBackNoOtherFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool released_once_it_stops;  // only data changes put a file in the pending map
    };
    const std::vector<Case> cases = {
        {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(16, 'l'); }, true},
        {"touched", [](const fs::path& p) { EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }, false},
    };
    // Changes every few milliseconds: a notification far more often than the quiet time.
    const WatcherTimings timings{std::chrono::milliseconds(100), 30s};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatcherRun run;
        const fs::path in = run.dir("in"), busy = in / "acquisition.log";
        write_bytes(busy, 10);  // too small for the initial scan
        run.start({{in, false, false}}, timings);
        ASSERT_TRUE(run.logged("Initial scan complete"));

        std::atomic<int> changes{0};
        std::jthread writer([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                c.change(busy);
                ++changes;
                std::this_thread::sleep_for(5ms);
            }
        });
        ASSERT_TRUE(eventually([&] { return changes > 20; }));
        const std::set<fs::path> quiet = {in / "1.dcm", in / "2.dcm", in / "3.dcm"};
        for (const fs::path& p : quiet) write_bytes(p, 300);

        std::set<fs::path> released;
        bool busy_released = false;
        while (released.size() < quiet.size()) {
            auto item = run.next();
            ASSERT_TRUE(item) << "released " << released.size() << " of the quiet files";
            if (item->path == busy) {
                busy_released = true;  // a writer held up longer than the quiet period
                continue;
            }
            EXPECT_TRUE(quiet.count(item->path)) << item->path;
            released.insert(item->path);
        }
        writer.request_stop();
        writer.join();
        if (!c.released_once_it_stops || busy_released) continue;
        auto last = run.next();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->path, busy);
    }
}

TEST(FolderWatcher, LateFolderIsWatchedAndScannedAtTheNextTick) {
    WatcherRun run;
    const fs::path late = run.tmp / "late";
    run.start({{late, false, true}});
    ASSERT_TRUE(run.logged("Watch folder does not exist yet; will retry periodically until it appears (VQD-212)", 2));

    fs::create_directories(run.tmp / "staging-area");
    write_bytes(run.tmp / "staging-area" / "first.dcm", 300);
    fs::rename(run.tmp / "staging-area", late);
    auto first = run.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, late / "first.dcm");
    EXPECT_TRUE(first->delete_after_upload);
    const auto appeared = run.lines("Watch folder appeared; now watching (VQD-212)");
    ASSERT_EQ(appeared.size(), 1u);
    EXPECT_EQ(appeared[0].field("path"), late.string());
    ASSERT_TRUE(run.logged("Initial scan of late folder complete"));
    EXPECT_EQ(run.lines("Initial scan of late folder complete")[0].field("files_found"), "1");

    // Watched from now on.
    write_bytes(late / "second.dcm", 300);
    auto second = run.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, late / "second.dcm");
}

// A folder that goes away while watched (removed, or renamed and made again) is said once and comes
// back like a late folder: watched and scanned at a retry once it exists again.
TEST(FolderWatcher, FolderThatGoesAwayWhileWatchedComesBackLikeALateFolder) {
    const char* kGone = "Watch folder disappeared while watched; will retry periodically until it is back";
    WatcherRun run;
    const fs::path removed = run.dir("removed"), renamed = run.dir("renamed"), kept = run.dir("kept");
    run.start({{removed, false, false}, {renamed, true, false}, {kept, false, false}});
    ASSERT_TRUE(run.logged("Initial scan complete", 3));

    fs::remove_all(removed);
    fs::rename(renamed, run.tmp / "renamed-away");
    ASSERT_TRUE(run.logged(kGone, 2));
    std::set<std::string> gone;
    for (const auto& e : run.lines(kGone)) {
        EXPECT_EQ(e.level, util::log::Level::Warn);
        gone.insert(*e.field("path"));
    }
    EXPECT_EQ(gone, (std::set<std::string>{removed.string(), renamed.string()}));
    // The renamed folder's files are no longer this watcher's business, under any name.
    write_bytes(run.tmp / "renamed-away" / "old.dcm", 300);
    // The other folder is still watched.
    write_bytes(kept / "k.dcm", 300);
    EXPECT_EQ(run.take(1), (std::vector<fs::path>{kept / "k.dcm"}));

    // Both made again, each with a file: the next retries watch and scan them.
    for (const fs::path& folder : {removed, renamed}) {
        const fs::path made = folder.string() + "-new";
        write_bytes(run.dir(made.filename().string()) / "a.dcm", 300);
        fs::rename(made, folder);
    }
    EXPECT_EQ(run.take(2), sorted({removed / "a.dcm", renamed / "a.dcm"}));
    ASSERT_TRUE(run.logged("Initial scan of late folder complete", 2));
    EXPECT_EQ(run.lines("Watch folder appeared; now watching (VQD-212)").size(), 2u);
    // Watched again, the recursive one with its subfolders.
    write_bytes(removed / "b.dcm", 300);
    write_bytes(run.dir("renamed/sub") / "c.dcm", 300);
    EXPECT_EQ(run.take(2), sorted({removed / "b.dcm", renamed / "sub" / "c.dcm"}));
    EXPECT_FALSE(run.next(std::chrono::milliseconds(600)));
    EXPECT_EQ(run.lines(kGone).size(), 2u);
}

// A watched folder whose parent is renamed raises nothing through its watch, which follows the
// moved tree. The retry ticks find the path empty, or holding another folder, and take it like a
// folder that went away; the folders that stay are left alone.
TEST(FolderWatcher, FolderReplacedUnderARenamedParentIsWatchedAgain) {
    const char* kGone = "Watch folder disappeared while watched; will retry periodically until it is back";
    WatcherRun run;
    const fs::path in = run.dir("b/in"), kept = run.dir("kept");
    run.start({{in, false, false}, {kept, false, false}});
    ASSERT_TRUE(run.logged("Initial scan complete", 2));

    // Renamed away, nothing at the path yet: said once, and the files of the moved folder are no
    // longer this watcher's business.
    fs::rename(run.tmp / "b", run.tmp / "b.old");
    ASSERT_TRUE(run.logged(kGone));
    write_bytes(run.tmp / "b.old" / "in" / "old.dcm", 300);
    // The path made again and, once it is watched, an image copied in: found without a restart.
    fs::create_directories(in);
    ASSERT_TRUE(run.logged("Watch folder appeared; now watching (VQD-212)"));
    write_bytes(in / "a.dcm", 300);
    EXPECT_EQ(run.take(1), (std::vector<fs::path>{in / "a.dcm"}));

    // Replaced in one step by a folder prepared elsewhere: taken at the next ticks too.
    write_bytes(run.dir("b.new/in") / "c.dcm", 300);
    fs::rename(run.tmp / "b", run.tmp / "b.old2");
    fs::rename(run.tmp / "b.new", run.tmp / "b");
    EXPECT_EQ(run.take(1), (std::vector<fs::path>{in / "c.dcm"}));
    ASSERT_TRUE(run.logged("Watch folder appeared; now watching (VQD-212)", 2));
    // Watched from now on, like the folder that never moved.
    write_bytes(in / "d.dcm", 300);
    write_bytes(kept / "k.dcm", 300);
    EXPECT_EQ(run.take(2), sorted({in / "d.dcm", kept / "k.dcm"}));

    // Several more ticks: nothing sent twice, nothing more said.
    EXPECT_FALSE(run.next(std::chrono::milliseconds(1000)));
    const auto gone = run.lines(kGone);
    ASSERT_EQ(gone.size(), 2u);
    for (const auto& e : gone) {
        EXPECT_EQ(e.level, util::log::Level::Warn);
        EXPECT_EQ(e.field("path"), in.string());
    }
}

// A watched folder's file system goes while another is mounted at its path already (mounted again
// at once; the kernel tells of an unmount once the last mount of a file system has gone): the path
// shows the folder back, which is watched and scanned at a retry, never waited behind.
TEST(FolderWatcher, AFolderMountedAgainBeforeItsUnmountIsTakenIsWatchedAgain) {
    WatcherRun run;
    const fs::path in = run.dir("in"), held = run.dir("held");
    const auto why = test_support::with_file_system_over(in, "tmpfs", "", [&] {
        // A second mount keeps the first file system while its path is mounted over.
        ASSERT_EQ(::mount(in.c_str(), held.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        run.start({{in, false, false}});
        ASSERT_TRUE(run.logged("Initial scan complete"));
        ASSERT_EQ(::umount2(in.c_str(), 0), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", in.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::umount2(held.c_str(), 0), 0) << std::strerror(errno);
        write_bytes(in / "a.dcm", 300);
        EXPECT_EQ(run.take(1), (std::vector<fs::path>{in / "a.dcm"}));
        ASSERT_TRUE(run.logged("Watch folder appeared; now watching (VQD-212)"));
        write_bytes(in / "b.dcm", 300);
        EXPECT_EQ(run.take(1), (std::vector<fs::path>{in / "b.dcm"}));
    });
    if (why) GTEST_SKIP() << *why;
}

TEST(FolderWatcher, FolderThatCannotBeWatchedIsRetriedWhileTheOthersWork) {
    WatcherRun run;
    const fs::path good = run.dir("good"), bad = run.tmp / "bad";
    write_bytes(bad, 10);  // a file where the folder should be
    run.start({{bad, false, false}, {good, false, false}});
    ASSERT_TRUE(run.logged("Initial scan complete"));
    // Said when the watcher takes its folder's report, which may come after the other folder's scan.
    ASSERT_TRUE(run.logged("Failed to watch folder; will retry periodically"));
    ASSERT_TRUE(run.logged("Failed to read directory"));
    const auto failed = run.lines("Failed to watch folder; will retry periodically");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), "Not a directory (os error 20)");
    EXPECT_EQ(run.lines("Failed to read directory").size(), 1u);

    write_bytes(good / "a.dcm", 300);
    auto got = run.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, good / "a.dcm");

    // The folder is made right: the next retry watches and scans it.
    ASSERT_TRUE(run.logged("Failed to watch folder that appeared; will retry"));
    fs::remove(bad);
    fs::create_directories(run.tmp / "bad-new");
    write_bytes(run.tmp / "bad-new" / "b.dcm", 300);
    fs::rename(run.tmp / "bad-new", bad);
    // a.dcm may come again: a writer that pauses longer than the quiet period between its write
    // and its close (a busy machine) has its file announced once more after the close.
    do got = run.next();
    while (got && got->path == good / "a.dcm");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, bad / "b.dcm");
    EXPECT_TRUE(run.logged("Watch folder appeared; now watching (VQD-212)"));
}

TEST(FolderWatcher, RescanSendsEverythingAgain) {
    WatcherRun run;
    const fs::path in = run.dir("in"), gone = run.tmp / "gone";
    write_bytes(in / "a.dcm", 300);
    write_bytes(in / "b.dcm", 300);
    run.start({{in, false, false}, {gone, false, false}});
    EXPECT_EQ(run.take(2), sorted({in / "a.dcm", in / "b.dcm"}));

    ASSERT_EQ(run.rescan_tx.send(Rescan{}), 1u);
    EXPECT_EQ(run.take(2), sorted({in / "a.dcm", in / "b.dcm"}));
    ASSERT_TRUE(run.logged("Rescan manual concluído"));
    EXPECT_TRUE(run.cap->contains("Rescan manual solicitado — re-varrendo pastas observadas (VQD-228)"));
    const auto missing = run.lines("Rescan: pasta não existe, ignorando");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].field("path"), gone.string());
    EXPECT_EQ(run.lines("Rescan manual concluído")[0].field("files_found"), "2");
}

TEST(FolderWatcher, SignalsDuringABusyScanMergeIntoTwoRescans) {
    WatcherRun run;
    const fs::path in = run.dir("in");
    ASSERT_TRUE(run.start_held_up(in));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run.rescan_tx.send(Rescan{}), 1u);
    EXPECT_EQ(run.take(6).size(), 6u);  // the initial scan and two rescans
    ASSERT_TRUE(run.logged("Rescan manual concluído", 2));
    EXPECT_FALSE(run.logged("Rescan manual concluído", 3, std::chrono::milliseconds(500)));
}

TEST(FolderWatcher, LinksLeadingOutOfTheRootAreNotFollowed) {
    WatcherRun run;
    const fs::path in = run.dir("in"), outside = run.dir("outside");
    write_bytes(outside / "secret.dcm", 300);
    write_bytes(in / "real.dcm", 300);
    write_bytes(run.dir("in/sub") / "s.dcm", 300);
    fs::create_symlink(in / "real.dcm", in / "inside.dcm");
    fs::create_symlink(outside / "secret.dcm", in / "out.dcm");
    fs::create_directory_symlink(outside, in / "outdir");
    fs::create_directory_symlink(in, in / "sub" / "loop");  // a cycle back to the root
    run.start({{in, true, false}});
    ASSERT_TRUE(run.logged("Initial scan complete"));
    EXPECT_EQ(run.take(10, 1s), sorted({in / "real.dcm", in / "inside.dcm", in / "sub" / "s.dcm"}));
    EXPECT_EQ(run.lines("Initial scan complete")[0].field("files_found"), "3");

    // Planted while watching: still not followed.
    fs::create_symlink(outside / "secret.dcm", in / "planted.dcm");
    write_bytes(in / "sentinel.dcm", 300);
    auto got = run.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, in / "sentinel.dcm");
    EXPECT_FALSE(run.next(std::chrono::milliseconds(400)));
}

// What the watcher holds or has sent holds the flight: a scan from the last moment the watcher had
// taken every notification, until the last file it sent is gone, each file sent with the scan's
// start; a notified file from its notification, sent with it. Once everything is gone and the
// watcher has its notifications, nothing is held.
TEST(FolderWatcher, FilesOnTheirWayHoldTheFlightFromWhenTheyLanded) {
    WatcherRun run;
    const fs::path in = run.dir("in");
    const auto before = runtime::SteadyClock::now();
    // The scan waits for room to send its second file. No retry ticks after the first: a tick's
    // wake just before the write below would rightly be the time the watcher last had every
    // notification, earlier than the write.
    ASSERT_TRUE(run.start_held_up(in, WatcherTimings{kFast.quiet, std::chrono::hours(1)}));
    const auto held = run.flight.oldest();
    ASSERT_TRUE(held);
    EXPECT_GE(*held, before);
    auto first = run.next();
    auto second = run.next();
    ASSERT_TRUE(first && second);
    EXPECT_GE(first->landed, *held);
    EXPECT_EQ(second->landed, first->landed);
    EXPECT_EQ(run.flight.oldest(), held);  // the files sent still hold it
    first.reset();
    second.reset();
    ASSERT_TRUE(run.logged("Initial scan complete"));
    EXPECT_TRUE(eventually([&] { return !run.flight.oldest(); }));

    const auto written = runtime::SteadyClock::now();
    write_bytes(in / "c.dcm", 300);
    ASSERT_TRUE(eventually([&] { return run.flight.oldest().has_value(); }));  // pending, or sent
    EXPECT_GE(*run.flight.oldest(), written);
    auto third = run.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path, in / "c.dcm");
    EXPECT_GE(third->landed, written);
    EXPECT_LE(*run.flight.oldest(), third->landed);
    third.reset();
    EXPECT_TRUE(eventually([&] { return !run.flight.oldest(); }));
}

// Files the validator had to leave are found again by a scan of every folder it asks for; the
// holds it left with the request stay until the last file that scan sent is gone. With no
// watcher listening, no scan would come: the request is refused and the holds go at once.
TEST(FolderWatcher, AScanForLeftFilesTakesOverTheirHoldsUntilItsFilesAreGone) {
    WatcherRun run;
    const fs::path in = run.dir("in");
    write_bytes(in / "a.dcm", 300);
    EXPECT_FALSE(run.flight.leave_for_rescan(run.flight.hold_series("s")));
    EXPECT_FALSE(run.flight.holds_series("s"));
    run.start({{in, false, false}});
    ASSERT_TRUE(run.next());  // the initial scan
    ASSERT_TRUE(run.logged("Initial scan complete"));

    ASSERT_TRUE(run.flight.leave_for_rescan(run.flight.hold_series("s")));
    auto again = run.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, in / "a.dcm");
    ASSERT_TRUE(run.logged("Rescan for the files left to be tried again complete"));
    EXPECT_EQ(run.lines("Rescan for the files left to be tried again complete")[0].field("files_found"), "1");
    EXPECT_TRUE(run.flight.holds_series("s"));
    again.reset();
    EXPECT_FALSE(run.flight.holds_series("s"));
}

// Events lost by the kernel (its queue overflowed while the watcher's thread was held up) are made
// up for by scanning the folders again.
TEST(FolderWatcher, KernelQueueOverflowRescansTheFolders) {
    long max_queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    if (max_queued <= 0 || max_queued > 65536) GTEST_SKIP() << "max_queued_events " << max_queued;

    WatcherRun run;
    const fs::path in = run.dir("in");
    write_bytes(in / "a.dcm", 300);
    write_bytes(in / "b.dcm", 300);
    run.start({{in, false, false}});
    EXPECT_EQ(run.take(2), sorted({in / "a.dcm", in / "b.dcm"}));
    ASSERT_TRUE(run.logged("Initial scan complete"));
    // The watcher's thread held at the first notification it takes, until the kernel has dropped some.
    NotificationsHeld notifications;
    // Two notifications per empty file (creation, closing after write): enough to fill the
    // watcher's own queue and then the kernel's.
    const long files = max_queued / 2 + static_cast<long>(kNotifyQueueCapacity) + 1000;
    for (long i = 0; i < files; ++i) {
        const fs::path p = in / ("e" + std::to_string(i));
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(notifications.held);
    notifications.release();
    ASSERT_TRUE(run.logged("Filesystem event queue overflowed; rescanning watch folders", 1, 600s));
    EXPECT_EQ(run.take(2, 600s), sorted({in / "a.dcm", in / "b.dcm"}));
    ASSERT_TRUE(run.logged("Rescan after lost events complete"));
    EXPECT_EQ(run.lines("Rescan after lost events complete")[0].field("files_found"), "2");
}

// Whether a scan or a sweep waits for room.
TEST(FolderWatcher, StopsPromptlyWhileWaitingForRoom) {
    for (const bool scan : {true, false}) {
        SCOPED_TRACE(scan ? "scan" : "sweep");
        WatcherRun run;
        const fs::path in = run.dir("in");
        if (scan) {
            ASSERT_TRUE(run.start_held_up(in));
        } else {
            run.start({{in, false, false}}, kFast, 1);
            ASSERT_TRUE(run.logged("Initial scan complete"));
            write_bytes(in / "a.dcm", 300);
            write_bytes(in / "b.dcm", 300);
            ASSERT_TRUE(eventually([&] { return run.rx->len() == 1; }));
        }
        run.stop.cancel();
        ASSERT_EQ(run.task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
        EXPECT_TRUE(**run.result);
    }
}

TEST(FolderWatcher, EndsWhenTheValidatorHasGone) {
    WatcherRun run;
    const fs::path in = run.dir("in");
    run.start({{in, false, false}});
    ASSERT_TRUE(run.logged("Initial scan complete"));
    run.rx.reset();
    write_bytes(in / "a.dcm", 300);
    ASSERT_EQ(run.task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_TRUE(**run.result);
    EXPECT_TRUE(run.cap->contains("Discovery channel closed, stopping watcher"));
}

}  // namespace
}  // namespace dravlin::pipeline
