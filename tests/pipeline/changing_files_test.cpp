// Watch-folder files that are not what their writer leaves at the first look (a writer that pauses,
// a file rewritten in place while scans find it) and a share that hangs in a look at a file,
// through the real watcher (real inotify, a short quiet time) and, where the records are looked
// at, the real validator.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "ct_series.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "fault_share.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using test_support::CtSeriesSpec;
using test_support::FaultShare;

constexpr WatcherTimings kQuietSoon{std::chrono::milliseconds(150), std::chrono::milliseconds(300)};

std::string file_bytes(const fs::path& p) {
    auto r = util::read_file(p);
    if (!r) throw std::runtime_error("cannot read " + p.string());
    return *r;
}

// Writes `bytes` at `offset` into the file as it stands (no truncation, the same inode).
void write_at(const fs::path& p, const std::string& bytes, off_t offset) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + p.string());
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write to " + p.string());
}

// Watcher and validator on their threads, wired as the service wires them, over one folder; the
// tracker hands nothing on while the test looks. `clock` times the tracker's flight, and so the
// watcher's quiet time; `retry` the validator's retry list.
struct Ingest {
    util::log::ScopedCapture logs;
    util::TempDir dir{"changing-files"};
    fs::path in = dir / "in";
    database::DbHandle db = open_temp_db(dir);
    SeriesTracker tracker;
    runtime::CancellationToken stop;
    runtime::BroadcastSender<Rescan> rescan_tx = runtime::broadcast_channel<Rescan>(1).first;
    std::vector<WatchedFolder> folders;
    std::vector<runtime::Task> tasks;

    explicit Ingest(runtime::TimeSource clock = {}, StagingRetry retry = {}, uint64_t idle_secs = 3600)
        : tracker(idle_secs, std::move(clock)) {
        fs::create_directories(in);
        folders = {{in, false, false}};
        auto [ingest_tx, ingest_rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        auto rescan = std::make_shared<runtime::BroadcastReceiver<Rescan>>(rescan_tx.subscribe());
        tasks.push_back(runtime::spawn_task("watcher-test", [this, rescan, tx = std::move(ingest_tx)]() mutable {
            (void)watcher_run(folders, std::move(tx), std::move(*rescan), stop, kQuietSoon, tracker.flight());
        }));
        auto ingest = std::make_shared<runtime::Receiver<DiscoveredFile>>(std::move(ingest_rx));
        tasks.push_back(runtime::spawn_task("validator-test", [this, ingest, retry] {
            run_file_validator(std::move(*ingest), db, tracker, stop, dir / "staging", retry);
        }));
    }
    ~Ingest() {
        stop.cancel();
        for (auto& t : tasks) (void)t.join();
    }

    // The file the instance row names, once there is one.
    std::optional<fs::path> recorded(const std::string& sop_uid) {
        const std::string where = " FROM instances WHERE sop_uid = '" + sop_uid + "'";
        if (query_int(db, "SELECT COUNT(*)" + where) == 0) return std::nullopt;
        return fs::path(query_text(db, "SELECT file_path" + where));
    }
    int64_t rows() { return query_int(db, "SELECT COUNT(*) FROM instances"); }
    // Whether a line with `message` names `path`.
    bool logged(const std::string& message, const fs::path& path) {
        for (const auto& e : logs->entries())
            if (e.message == message && e.field("path") == path.string()) return true;
        return false;
    }
    // Every notification of what was written so far has been taken by the watcher: notifications
    // are taken in the order they came, and a file too small to be sent is written last.
    void notifications_taken() {
        const fs::path marker = in / ("marker" + std::to_string(++markers));
        write_bytes(marker, 1);
        ASSERT_TRUE(eventually([&] { return logged("File event detected, starting debounce", marker); }));
    }
    int markers = 0;
};

// The data set a file holds, as DCMTK reads it whole: its description and its pixel bytes.
struct Held {
    std::string description;
    std::string pixels;
    bool operator==(const Held&) const = default;
};
std::optional<Held> held_by(const fs::path& p) {
    auto file = dicom::open_dicom_file(p);
    if (!file) return std::nullopt;
    DcmDataset* ds = (*file)->getDataset();
    Held out;
    OFString description;
    if (ds->findAndGetOFString(DCM_SeriesDescription, description).good()) out.description = description.c_str();
    const Uint8* px = nullptr;
    unsigned long n = 0;
    if (ds->findAndGetUint8Array(DCM_PixelData, px, &n).good() && px)
        out.pixels.assign(reinterpret_cast<const char*>(px), n);
    return out;
}

// A headerless CT whose writer stops just before its pixel data, for longer than the quiet time,
// reads meanwhile as a whole data set, and is recorded so. The rest, written later, is read once
// quiet, and the finished data set replaces the copy recorded: what is recorded (and would go up)
// is the image with its pixels.
TEST(ChangingFiles, AWriterThatPausesBeforeThePixelDataHasTheWholeFileRecorded) {
    Ingest ingest;
    ASSERT_TRUE(eventually([&] { return ingest.logs->contains("Watching for filesystem events"); }));
    CtSeriesSpec spec;
    spec.part10 = false;
    spec.rows = spec.columns = 64;
    const fs::path whole = ingest.dir / "whole.dcm", file = ingest.in / "ct.dcm";
    test_support::write_ct_slice(whole, spec, 0);
    const std::string bytes = file_bytes(whole);
    // The pixel data is the last element: its tag and length, then rows x columns 16-bit values.
    const size_t cut = bytes.size() - (8 + 64 * 64 * 2);
    ASSERT_TRUE(util::write_file(file, bytes.substr(0, cut)));

    const std::string sop = test_support::ct_sop_uid(spec, 0);
    ASSERT_TRUE(eventually([&] { return ingest.recorded(sop).has_value(); }));
    const fs::path copy = *ingest.recorded(sop);
    auto first = held_by(copy);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->pixels.empty());  // the writer's pause, recorded as it stood

    write_at(file, bytes.substr(cut), static_cast<off_t>(cut));
    const auto want = held_by(whole);
    ASSERT_TRUE(want && want->pixels.size() == 64u * 64u * 2u);
    EXPECT_TRUE(eventually([&] { return held_by(copy) == want; }));
    EXPECT_EQ(ingest.recorded(sop), copy);
    // The row follows the copy (placed before the row that names it is written).
    EXPECT_TRUE(eventually([&] {
        return query_int(ingest.db, "SELECT file_size FROM instances") == static_cast<int64_t>(fs::file_size(copy));
    }));
    EXPECT_EQ(ingest.rows(), 1);
}

// A headerless file rewritten in place, piece by piece, with another version of the same instance
// (same UIDs, same size), while rescans keep finding it half rewritten and sending it at once: what
// stays recorded is the version its writer left, whole, not the first version nor a mix of both.
TEST(ChangingFiles, AFileRewrittenInPlaceBesideRescansIsRecordedAsItsWriterLeftIt) {
    Ingest ingest;
    ASSERT_TRUE(eventually([&] { return ingest.logs->contains("Watching for filesystem events"); }));
    CtSeriesSpec spec;
    spec.part10 = false;
    spec.rows = spec.columns = 64;
    spec.sop_uid = spec.series_uid + ".1";
    spec.description = "Version A";
    const fs::path a = ingest.dir / "a.dcm", b = ingest.dir / "b.dcm", file = ingest.in / "ct.dcm";
    test_support::write_ct_slice(a, spec, 0);
    spec.description = "Version B";
    test_support::write_ct_slice(b, spec, 10);  // other pixels
    const std::string version_b = file_bytes(b);
    ASSERT_EQ(fs::file_size(a), version_b.size());

    fs::copy_file(a, file);
    ASSERT_TRUE(eventually([&] { return ingest.recorded(*spec.sop_uid).has_value(); }));
    const fs::path copy = *ingest.recorded(*spec.sop_uid);
    ASSERT_EQ(held_by(copy), held_by(a));

    // Pieces with a pause between them; a rescan finds the file after every other piece.
    constexpr size_t kPiece = 1024;
    for (size_t at = 0, n = 0; at < version_b.size(); at += kPiece, ++n) {
        write_at(file, version_b.substr(at, kPiece), static_cast<off_t>(at));
        if (n % 2 == 0) (void)ingest.rescan_tx.send(Rescan{});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto want = held_by(b);
    ASSERT_TRUE(want);
    EXPECT_TRUE(eventually([&] { return held_by(copy) == want; }))
        << (held_by(copy) ? held_by(copy)->description : "unreadable");
    EXPECT_EQ(ingest.recorded(*spec.sop_uid), copy);
    EXPECT_EQ(ingest.rows(), 1);
}

// A file waiting on the retry list (its copy refused by the staging folder, or its read failed on its
// disk) whose writer takes it up again is not read by the retry list's timer while the writer pauses
// mid-write: neither dropped for the half-written bytes nor recorded from them (a data set cut short,
// or half of a rewrite in place over the earlier version). Found changed since it was judged, or
// never read before, it is read once quiet, as its writer left it. The watcher's quiet time runs on
// the test's clock, which moves only once the writer is done.
TEST(ChangingFiles, AFileTriedAgainWhileItsWriterPausesIsReadOnceQuiet) {
    CtSeriesSpec spec;
    spec.part10 = false;
    spec.rows = spec.columns = 64;
    spec.sop_uid = spec.series_uid + ".1";
    const size_t pixels = 8 + 64 * 64 * 2;  // the pixel data, the last element: its header and values
    util::TempDir versions("changing-versions");
    spec.description = "Version A";
    test_support::write_ct_slice(versions / "a.dcm", spec, 0);
    spec.description = "Version B";
    test_support::write_ct_slice(versions / "b.dcm", spec, 10);
    const std::string a = file_bytes(versions / "a.dcm"), b = file_bytes(versions / "b.dcm");
    ASSERT_EQ(a.size(), b.size());
    const struct {
        const char* name;
        std::string first;   // what the watcher finds quiet
        std::string paused;  // the file while its writer pauses
        std::string last;    // as its writer leaves it
        bool read_fails = false;  // the validator's reads of it fail until the writer pauses
    } cases[] = {
        {"a writer stopped before the pixel data goes on", a.substr(0, a.size() - pixels),
         a.substr(0, a.size() - pixels / 2), a},
        {"a file rewritten in place", a, b.substr(0, b.size() / 2) + a.substr(b.size() / 2), b},
        {"a file whose read failed, rewritten in place", a, b.substr(0, b.size() / 2) + a.substr(b.size() / 2), b,
         true},
    };
    // While a spell lasts, every read of the file fails, as on a share in a bad spell. Its opens are
    // counted.
    auto spell = std::make_shared<std::atomic<bool>>(false);
    auto opens = std::make_shared<std::atomic<int>>(0);
    static thread_local bool failing = false;
    dicom::set_file_opened_hook([spell, opens](const fs::path& opened) {
        if (opened.filename() != "ct.dcm") return;
        ++*opens;
        failing = *spell;
    });
    dicom::set_block_read_fault([](uint64_t) { return failing ? EIO : 0; });
    struct Reset {
        ~Reset() {
            dicom::set_block_read_fault({});
            dicom::set_file_opened_hook({});
        }
    } reset;
    const std::string dropped = "Skipping non-DICOM file";
    const std::string waits = "Staging failed; the file is tried again later";
    const std::string again = "A file tried again has changed since it was judged; it is read again once quiet";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::ManualClock clock;
        Ingest ingest(clock.source(), StagingRetry{std::chrono::milliseconds(10), std::chrono::milliseconds(20)});
        // Found by the notifications alone, not by the first scan too.
        ASSERT_TRUE(eventually([&] { return ingest.logs->contains("Initial scan complete"); }));
        // The copy cannot be made while a folder stands at its partial file's name.
        const fs::path blocker = folder_copies_dir(ingest.dir / "staging") / (*spec.sop_uid + ".dcm.partial");
        fs::create_directories(blocker);
        const fs::path file = ingest.in / "ct.dcm";
        *spell = c.read_fails;
        ASSERT_TRUE(util::write_file(file, c.first));
        ingest.notifications_taken();
        clock.advance(kQuietSoon.quiet);
        ASSERT_TRUE(eventually([&] { return ingest.logged(waits, file); }));

        // The writer takes the file up again and pauses, and the retry list's rounds find it half
        // written: once a round has read it so (the next round has opened it again, rounds coming
        // one after the other) the staging folder takes copies again, and the next round's copy
        // would be staged.
        write_at(file, c.paused, 0);
        *spell = false;
        const int opened_before = *opens;
        auto outcome = [&](bool or_reread) {
            return eventually([&] {
                return ingest.logged(again, file) || ingest.logged(dropped, file) || ingest.rows() > 0 ||
                       (or_reread && *opens - opened_before >= 2);
            });
        };
        ASSERT_TRUE(outcome(true));
        fs::remove(blocker);
        ASSERT_TRUE(outcome(false));
        EXPECT_FALSE(ingest.logged(dropped, file));
        EXPECT_EQ(ingest.rows(), 0);

        // The writer is done: once quiet, the file is recorded as it left it.
        write_at(file, c.last, 0);
        const fs::path copy = folder_copies_dir(ingest.dir / "staging") / (*spec.sop_uid + ".dcm");
        const auto want = held_by(versions / (c.last == a ? "a.dcm" : "b.dcm"));
        ASSERT_TRUE(want && want->pixels.size() == 64u * 64u * 2u);
        EXPECT_TRUE(eventually([&] {
            clock.advance(kQuietSoon.quiet);
            return ingest.recorded(*spec.sop_uid) == copy && held_by(copy) == want;
        }));
        EXPECT_EQ(ingest.rows(), 1);
        EXPECT_FALSE(ingest.logged(dropped, file));
    }
}

// Reads of "ct.dcm" fail with `error` while `*spell` holds (as a share in a bad spell answers them),
// until the guard goes.
struct FailingReads {
    std::shared_ptr<std::atomic<bool>> spell = std::make_shared<std::atomic<bool>>(false);
    explicit FailingReads(int error) {
        static thread_local bool failing = false;
        dicom::set_file_opened_hook(
            [spell = spell](const fs::path& opened) { failing = opened.filename() == "ct.dcm" && *spell; });
        dicom::set_block_read_fault([error](uint64_t) { return failing ? error : 0; });
    }
    ~FailingReads() {
        dicom::set_block_read_fault({});
        dicom::set_file_opened_hook({});
    }
};

// A file recorded while its writer paused before the pixel data, whose next read (the writer gone
// on) meets a stale handle, goes back to be read once quiet and holds its series all the while, also
// once its series' idle time has run out: the watcher's next look at it lands later than that, so
// only what the file held on its way keeps the series from being handed on with the image recorded
// without its pixels. What is recorded in the end is the file its writer left.
TEST(ChangingFiles, AFileWhoseReadMetAStaleHandleHoldsItsSeriesUntilItIsReadWhole) {
    CtSeriesSpec spec;
    spec.part10 = false;
    spec.rows = spec.columns = 64;
    util::TempDir versions("stale-versions");
    test_support::write_ct_slice(versions / "whole.dcm", spec, 0);
    CtSeriesSpec other = spec;
    other.series_uid += ".2";
    test_support::write_ct_slice(versions / "other.dcm", other, 0);
    const std::string bytes = file_bytes(versions / "whole.dcm");
    const size_t cut = bytes.size() - (8 + 64 * 64 * 2);  // where the pixel data starts
    FailingReads stale(ESTALE);
    runtime::ManualClock clock;
    Ingest ingest(clock.source(), {}, 1);
    ASSERT_TRUE(eventually([&] { return ingest.logs->contains("Initial scan complete"); }));
    const fs::path file = ingest.in / "ct.dcm";
    const std::string sop = test_support::ct_sop_uid(spec, 0);

    ASSERT_TRUE(util::write_file(file, bytes.substr(0, cut)));
    ingest.notifications_taken();
    clock.advance(kQuietSoon.quiet);
    ASSERT_TRUE(eventually([&] { return ingest.recorded(sop).has_value(); }));
    const fs::path copy = *ingest.recorded(sop);

    // The writer goes on; the share answers the next read with a stale handle, which comes past the
    // series' idle time.
    *stale.spell = true;
    write_at(file, bytes.substr(cut), static_cast<off_t>(cut));
    ingest.notifications_taken();
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return ingest.logged("File found changing; it is read again once quiet", file); }));
    *stale.spell = false;
    // A file of another series after it: once it is recorded, the validator has let the stale read
    // go, and the watcher has looked at the file sent back once.
    fs::copy_file(versions / "other.dcm", ingest.in / "other.dcm");
    ingest.notifications_taken();
    clock.advance(kQuietSoon.quiet);
    ASSERT_TRUE(eventually([&] { return ingest.recorded(test_support::ct_sop_uid(other, 0)).has_value(); }));
    auto handed_on = [&] {
        const auto idle = ingest.tracker.expired_series();
        return std::find(idle.begin(), idle.end(), spec.series_uid) != idle.end();
    };
    EXPECT_FALSE(handed_on());

    const auto want = held_by(versions / "whole.dcm");
    ASSERT_TRUE(want && want->pixels.size() == 64u * 64u * 2u);
    bool ever_handed_on = false;
    EXPECT_TRUE(eventually([&] {
        ever_handed_on = ever_handed_on || (held_by(copy) != want && handed_on());
        clock.advance(kQuietSoon.quiet);
        return held_by(copy) == want;
    }));
    EXPECT_FALSE(ever_handed_on);
    EXPECT_EQ(ingest.recorded(sop), copy);
}

// A file released as quiet whose writer takes it up again before its read comes (the read held back
// behind another file's) is read cut short, in the middle of its pixel data: it may still be
// growing, so it is neither dropped nor recorded from that read, but read again once quiet, and
// recorded as its writer left it. A file cut short that stays so is dropped when the watcher has seen
// it keep still, and not sent back again and again.
TEST(ChangingFiles, AFileReadCutShortAfterItsWriterWentOnIsReadAgainOnceQuiet) {
    CtSeriesSpec spec;
    spec.part10 = false;
    spec.rows = spec.columns = 64;
    util::TempDir versions("cut-versions");
    test_support::write_ct_slice(versions / "whole.dcm", spec, 0);
    test_support::write_ct_slice(versions / "first.dcm", spec, 1);
    const std::string bytes = file_bytes(versions / "whole.dcm");
    const size_t pixels = 8 + 64 * 64 * 2;
    const size_t cut = bytes.size() - pixels, half = bytes.size() - pixels / 2;
    const std::string dropped = "Skipping non-DICOM file";
    const std::string again = "A file found no data set may still be growing; it is read again once quiet";
    for (const bool writer_comes_back : {true, false}) {
        SCOPED_TRACE(writer_comes_back ? "the writer finishes" : "the file stays cut short");
        // The read of the file before it waits until the test lets it go.
        auto hold = std::make_shared<std::atomic<int>>(0);  // 1: the first file is opened; 2: let go
        dicom::set_file_opened_hook([hold](const fs::path& opened) {
            if (opened.filename() != "first.dcm") return;
            int opened_now = 0;
            if (hold->compare_exchange_strong(opened_now, 1))
                while (*hold == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        struct Reset {
            ~Reset() { dicom::set_file_opened_hook({}); }
        } reset;
        runtime::ManualClock clock;
        Ingest ingest(clock.source());
        ASSERT_TRUE(eventually([&] { return ingest.logs->contains("Initial scan complete"); }));
        const fs::path file = ingest.in / "ct.dcm";
        fs::copy_file(versions / "first.dcm", ingest.in / "first.dcm");
        ASSERT_TRUE(util::write_file(file, bytes.substr(0, cut)));
        ingest.notifications_taken();
        clock.advance(kQuietSoon.quiet);
        // Both are sent; the writer goes on, and pauses in the middle of the pixel data.
        ASSERT_TRUE(eventually([&] {
            return *hold == 1 && ingest.logged("File stable, emitting discovery event", file);
        }));
        write_at(file, bytes.substr(cut, half - cut), static_cast<off_t>(cut));
        *hold = 2;
        if (writer_comes_back) {
            ASSERT_TRUE(eventually([&] { return ingest.logged(again, file) || ingest.logged(dropped, file); }));
            EXPECT_FALSE(ingest.logged(dropped, file));
            write_at(file, bytes.substr(half), static_cast<off_t>(half));
            const auto want = held_by(versions / "whole.dcm");
            ASSERT_TRUE(want);
            EXPECT_TRUE(eventually([&] {
                clock.advance(kQuietSoon.quiet);
                const auto at = ingest.recorded(test_support::ct_sop_uid(spec, 0));
                return at && held_by(*at) == want;
            }));
            EXPECT_FALSE(ingest.logged(dropped, file));
        } else {
            EXPECT_TRUE(eventually([&] {
                clock.advance(kQuietSoon.quiet);
                return ingest.logged(dropped, file);
            }));
            // Not sent back again and again. A notification of the writer's taken while the file
            // was on its way and the read's own send-back may each have it judged once (the
            // watcher does not merge a send-back with a look already under way): at most twice,
            // and no more once the clock has moved on.
            auto drops = [&] {
                int n = 0;
                for (const auto& e : ingest.logs->entries()) n += e.message == dropped && e.field("path") == file.string();
                return n;
            };
            // The folder's files are read in turn: once a file written after it is dropped, every
            // send of this one made before has been read.
            int junk = 0;
            auto turns_then_read_through = [&] {
                for (int turn = 0; turn < 3; ++turn) {
                    ingest.notifications_taken();
                    clock.advance(kQuietSoon.quiet);
                }
                const fs::path after = ingest.in / ("junk" + std::to_string(++junk) + ".dcm");
                ASSERT_TRUE(util::write_file(after, bytes.substr(0, half)));
                ingest.notifications_taken();
                ASSERT_TRUE(eventually([&] {
                    clock.advance(kQuietSoon.quiet);
                    return ingest.logged(dropped, after);
                }));
            };
            turns_then_read_through();
            const int judged = drops();
            EXPECT_LE(judged, 2);
            turns_then_read_through();
            EXPECT_EQ(drops(), judged);
            EXPECT_FALSE(ingest.recorded(test_support::ct_sop_uid(spec, 0)));
        }
    }
}

// A Part-10 file recorded where it lies is recorded at the size it was read with: once read, its share
// is asked nothing more on the validator's thread, so a share whose stat of the file hangs after the
// read holds back neither that file nor the files after it (those of every other source wait on that
// thread too). The stat starts hanging once the file's read is over: when the next file of the same
// run is opened, before either is handed back.
TEST(ValidatorOnAShare, AStatThatHangsAfterTheReadHoldsNothingBack) {
    util::log::ScopedCapture logs;
    util::TempDir tmp("share-stat");
    const fs::path backing = tmp / "backing", mount = tmp / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    const auto written = test_support::write_ct_series(backing, 2);
    database::DbHandle db = open_temp_db(tmp);
    const SeriesTracker tracker(3600);
    auto why = test_support::with_fault_share(backing, mount, [&](test_support::FaultShare& share) {
        std::mutex mutex;
        std::optional<test_support::FaultShare::RuleId> hang;
        dicom::set_file_opened_hook([&](const fs::path& opened) {
            std::lock_guard lock(mutex);
            if (opened == mount / "ct1.dcm" && !hang)
                hang = share.add({"ct0.dcm", test_support::FaultShare::Op::Stat, test_support::FaultShare::Mode::Hang});
        });
        // Both wait in the queue before the validator starts: one run of the folder reads them.
        auto [tx, rx] = runtime::channel<DiscoveredFile>(4);
        for (const char* name : {"ct0.dcm", "ct1.dcm"})
            ASSERT_EQ(tx.try_send(DiscoveredFile{mount / name, mount.string(), false}), runtime::SendResult::Ok);
        runtime::CancellationToken stop;
        auto queue = std::make_shared<runtime::Receiver<DiscoveredFile>>(std::move(rx));
        runtime::Task validator = runtime::spawn_task("validator-test", [&, queue] {
            run_file_validator(std::move(*queue), db, tracker, stop, tmp / "staging");
        });
        const bool recorded = eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 2; });
        dicom::set_file_opened_hook({});
        share.clear();  // lets a stat hung meanwhile go
        stop.cancel();
        EXPECT_EQ(validator.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
        ASSERT_TRUE(recorded);
        EXPECT_TRUE(hang.has_value());
        const std::string where = " WHERE file_path = '" + (mount / "ct0.dcm").string() + "'";
        EXPECT_EQ(query_int(db, "SELECT file_size FROM instances" + where),
                  static_cast<int64_t>(fs::file_size(written[0])));
    });
    if (why) GTEST_SKIP() << *why;
}

// A share whose look at one due file hangs holds back that folder alone: a file of another folder
// is released meanwhile. The due file stays in its folder's hands, holding that folder's series
// until the look has sat there for the stuck threshold (on the flight's clock); then it holds
// nothing and the WARN names the folder. Once the share answers, the file goes on.
TEST(ChangingFiles, AStatThatHangsInOneFolderHoldsBackNoOtherFolder) {
    util::log::ScopedCapture logs;
    util::TempDir tmp("hanging-stat");
    const fs::path backing = tmp / "backing", mount = tmp / "share", normal = tmp / "normal";
    fs::create_directories(backing);
    fs::create_directories(mount);
    fs::create_directories(normal);
    const auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        share.mark_writer();
        runtime::ManualClock clock;
        const IngestFlight flight = IngestFlight::make(clock.source(), std::chrono::seconds(120));
        const std::vector<WatchedFolder> folders{{mount, false, false}, {normal, false, false}};
        auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        runtime::CancellationToken stop;
        runtime::Task watcher = runtime::spawn_task("watcher-test", [&, tx = std::move(tx)]() mutable {
            (void)watcher_run(folders, std::move(tx), std::nullopt, stop, kQuietSoon, flight);
        });
        struct Stop {
            runtime::CancellationToken& stop;
            runtime::Task& task;
            FaultShare& share;
            ~Stop() {
                share.clear();
                stop.cancel();
                (void)task.join();
            }
        } stop_at_end{stop, watcher, share};
        ASSERT_TRUE(eventually([&] { return logs->count("Initial scan complete") == 2; }));

        // The watcher's quiet time runs on the flight's clock. Notifications are taken in the order
        // they came, so once a later file's is taken, every one of the files written before it was
        // taken too, and moving the clock past the quiet time makes those due at one known time.
        auto noted = [&](const fs::path& file) {
            return eventually([&] {
                for (const auto& e : logs->entries())
                    if (e.message == "File event detected, starting debounce" && e.field("path") == file.string())
                        return true;
                return false;
            });
        };
        write_bytes(mount / "stuck.dcm", 300);
        const auto hang = share.add({"stuck.dcm", FaultShare::Op::Stat, FaultShare::Mode::Hang});
        write_bytes(normal / "a.dcm", 300);
        ASSERT_TRUE(noted(normal / "a.dcm"));
        write_bytes(normal / "b.dcm", 300);
        ASSERT_TRUE(noted(normal / "b.dcm"));
        clock.advance(kQuietSoon.quiet);
        ASSERT_TRUE(eventually([&] { return share.held() > 0; }));
        // Held in its folder's hands: that folder's series wait for it.
        EXPECT_TRUE(flight.holds_at(clock.now()).sources.count(mount.native()));

        // The other folder's file goes on meanwhile (and the last one written there too, when its
        // notifications had all come before the clock moved).
        auto released = rx.recv_timeout(std::chrono::seconds(60));
        ASSERT_EQ(released.status, runtime::RecvStatus::Item);
        EXPECT_EQ(released.value->path, normal / "a.dcm");
        released.value.reset();

        clock.advance(std::chrono::seconds(119));
        EXPECT_TRUE(flight.holds_at(clock.now()).sources.count(mount.native()));
        clock.advance(std::chrono::seconds(1));
        EXPECT_FALSE(flight.holds_at(clock.now()).sources.count(mount.native()));
        const char* stalled = "Watch folder does not answer; no series is held back for it any more";
        ASSERT_EQ(logs->count(stalled), 1u);
        for (const auto& e : logs->entries()) {
            if (e.message == stalled) {
                EXPECT_EQ(e.field("path"), mount.string());
            }
        }

        share.remove(hang);
        auto late = rx.recv_timeout(std::chrono::seconds(60));
        if (late.status == runtime::RecvStatus::Item && late.value->path == normal / "b.dcm")
            late = rx.recv_timeout(std::chrono::seconds(60));
        ASSERT_EQ(late.status, runtime::RecvStatus::Item);
        EXPECT_EQ(late.value->path, mount / "stuck.dcm");
    });
    if (why) GTEST_SKIP() << *why;
}

// A file written without pause raises a notification per write; once it is pending, each further one
// costs the watcher a look-up and no call to the share: the file is looked at once, when it is due.
TEST(ChangingFiles, NotificationsOfAFileAlreadyPendingAskNothingOfTheShare) {
    util::log::ScopedCapture logs;
    util::TempDir tmp("pending-writes");
    const fs::path backing = tmp / "backing", mount = tmp / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    const auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        share.mark_writer();
        auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        runtime::CancellationToken stop;
        const std::vector<WatchedFolder> folders{{mount, false, false}};
        // Nothing goes quiet while the test writes.
        const WatcherTimings never_quiet{std::chrono::hours(1), std::chrono::hours(1)};
        runtime::Task watcher = runtime::spawn_task("watcher-test", [&, tx = std::move(tx)]() mutable {
            (void)watcher_run(folders, std::move(tx), std::nullopt, stop, never_quiet, IngestFlight::make());
        });
        struct Stop {
            runtime::CancellationToken& stop;
            runtime::Task& task;
            ~Stop() {
                stop.cancel();
                (void)task.join();
            }
        } stop_at_end{stop, watcher};
        ASSERT_TRUE(eventually([&] { return logs->contains("Initial scan complete"); }));

        // Two files written by turns, so that the kernel merges no two notifications.
        auto pending = [&](const fs::path& p) {
            for (const auto& e : logs->entries())
                if (e.message == "File event detected, starting debounce" && e.field("path") == p.string())
                    return true;
            return false;
        };
        const fs::path busy = mount / "busy.dcm", other = mount / "other.dcm", marker = mount / "marker.dcm";
        write_bytes(busy, 300);
        write_bytes(other, 300);
        ASSERT_TRUE(eventually([&] { return pending(busy) && pending(other); }));
        const int busy_fd = ::open(busy.c_str(), O_WRONLY | O_CLOEXEC);
        const int other_fd = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(busy_fd, 0);
        ASSERT_GE(other_fd, 0);
        // What the watcher asks of the share about the busy file (the test's own calls are not counted).
        const auto looks = share.add({"busy.dcm", FaultShare::Op::Stat, FaultShare::Mode::Count});
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(::pwrite(busy_fd, "b", 1, i), 1);
            ASSERT_EQ(::pwrite(other_fd, "o", 1, i), 1);
        }
        // Notifications are taken in order: once the marker's is, every write's was.
        write_bytes(marker, 300);
        ASSERT_TRUE(eventually([&] { return pending(marker); }));
        EXPECT_EQ(share.hits(looks), 0u);
        ::close(busy_fd);
        ::close(other_fd);
    });
    if (why) GTEST_SKIP() << *why;
}

}  // namespace
}  // namespace dravlin::pipeline
