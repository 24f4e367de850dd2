// The notifier against real inotify in temp dirs.

#include "dravlin/util/inotify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/mount.h>

#include "pinned_file.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"

using namespace dravlin::util;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects what the notifier hands over.
struct Collector {
    // Guards events and errors, which the callback writes while the test thread reads them; every
    // read outside the callback takes this lock.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FsEvent> events;
    int errors = 0;

    // The returned callback holds this collector by pointer, so the Collector must outlive any
    // notifier given it. Each result becomes either a stored event or a counted error, and then
    // all waiters are woken to recheck.
    Notifier::Callback callback() {
        return [this](FsEventResult r) {
            std::lock_guard lk(mu);
            if (r)
                events.push_back(std::move(r).value());
            else
                ++errors;
            // Waiters are woken after every result, errors included, so wait_for checks its
            // predicate again on each arrival.
            cv.notify_all();
        };
    }
    // True once an event of `kind` naming `path` has arrived (within a bound only a lost event reaches).
    bool wait_for(FsEvent::Kind kind, const fs::path& path, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lk(mu);
        // The predicate runs before the first wait and after each wakeup, so an event that came
        // earlier returns true at once; false means the limit ran out.
        return cv.wait_for(lk, limit, [&] { return find(kind, path) != nullptr; });
    }
    // The caller must hold mu: wait_for's predicate holds it, and so does the explicit lock block
    // in the first test. Returns the first event of that kind with any path matching under
    // paths_equal, so a trailing slash or a doubled separator still matches.
    const FsEvent* find(FsEvent::Kind kind, const fs::path& path) {
        for (const auto& e : events) {
            if (e.kind != kind) continue;
            for (const auto& p : e.paths)
                if (paths_equal(p, path)) return &e;
        }
        return nullptr;
    }
    // Any event kind counts here, so a false result shows that nothing at all was reported for the
    // path.
    bool any_naming(const fs::path& path) {
        std::lock_guard lk(mu);
        for (const auto& e : events)
            for (const auto& p : e.paths)
                if (paths_equal(p, path)) return true;
        return false;
    }
};

}  // namespace

// Each file operation first waits for its own events before the next one starts, so every expected
// kind can be found for its exact path.
TEST(Notifier, ReportsCreateModifyRenameAndRemoveWithFullPaths) {
    TempDir dir;
    Collector c;
    auto n = Notifier::create(c.callback());
    ASSERT_TRUE(n) << n.error().display();
    ASSERT_TRUE((*n)->watch(dir.path(), false));

    const fs::path a = dir.path() / "a.json";
    const fs::path b = dir.path() / "b.json";
    ASSERT_TRUE(write_file(a, "1"));
    // Writing a new file is expected to produce a Create and then a Modify, both naming the full
    // path.
    EXPECT_TRUE(c.wait_for(FsEvent::Kind::Create, a));
    EXPECT_TRUE(c.wait_for(FsEvent::Kind::Modify, a));
    // A rename inside the watched folder is expected to give two events: the old path as
    // RenameFrom and the new path as RenameTo.
    ASSERT_EQ(std::rename(a.c_str(), b.c_str()), 0);
    EXPECT_TRUE(c.wait_for(FsEvent::Kind::RenameFrom, a));
    EXPECT_TRUE(c.wait_for(FsEvent::Kind::RenameTo, b));
    {
        // find requires mu to be held, and the callback may still be appending events.
        std::lock_guard lk(c.mu);
        // The two halves of one rename carry the same cookie.
        EXPECT_EQ(c.find(FsEvent::Kind::RenameFrom, a)->cookie, c.find(FsEvent::Kind::RenameTo, b)->cookie);
    }
    fs::remove(b);
    EXPECT_TRUE(c.wait_for(FsEvent::Kind::Remove, b));
    // errors counts failed results that reached the callback, so zero means nothing went wrong
    // during the whole sequence.
    EXPECT_EQ(c.errors, 0);
}

// Each directory has its own notifier and collector, so an event seen in one collector cannot have
// come from the other watch.
TEST(Notifier, NonRecursiveWatchIgnoresSubDirectoriesRecursiveFollowsNewOnes) {
    TempDir flat_dir, deep_dir;
    Collector flat, deep;
    auto nf = Notifier::create(flat.callback());
    auto nd = Notifier::create(deep.callback());
    ASSERT_TRUE(nf && nd);
    // Both "old" directories exist before the watch starts; this checks how sub-directories that
    // were already present are treated.
    fs::create_directories(flat_dir.path() / "old");
    fs::create_directories(deep_dir.path() / "old");
    // The two watches differ only in the recursive flag.
    ASSERT_TRUE((*nf)->watch(flat_dir.path(), false));
    ASSERT_TRUE((*nd)->watch(deep_dir.path(), true));

    // A sub-directory that existed, and one created after the watch (with its own child).
    ASSERT_TRUE(write_file(flat_dir.path() / "old" / "x.dcm", "x"));
    // With the recursive watch, the pre-existing sub-directory is expected to report this file
    // too; this is checked further down.
    ASSERT_TRUE(write_file(deep_dir.path() / "old" / "x.dcm", "x"));
    fs::create_directories(deep_dir.path() / "new");
    // Waiting for the Create of "new" and then pausing gives the notifier time to add a watch on
    // it before anything is made inside it; otherwise "inner" could appear before it is watched.
    EXPECT_TRUE(deep.wait_for(FsEvent::Kind::Create, deep_dir.path() / "new"));
    std::this_thread::sleep_for(50ms);  // the watch of "new" is set on the notifier's thread
    fs::create_directories(deep_dir.path() / "new" / "inner");
    EXPECT_TRUE(deep.wait_for(FsEvent::Kind::Create, deep_dir.path() / "new" / "inner"));
    // The same pause for "inner", so that y.dcm is created only after "inner" is watched.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(write_file(deep_dir.path() / "new" / "inner" / "y.dcm", "y"));

    EXPECT_TRUE(deep.wait_for(FsEvent::Kind::Create, deep_dir.path() / "old" / "x.dcm"));
    EXPECT_TRUE(deep.wait_for(FsEvent::Kind::Create, deep_dir.path() / "new" / "inner" / "y.dcm"));
    // The absence of an event cannot be waited for, so a fixed pause gives a stray event time to
    // arrive before the flat collector is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(flat.any_naming(flat_dir.path() / "old" / "x.dcm"));
}

// For both a missing path and a plain file, watch returns a failure whose display() holds the OS
// error text and code; the recursive flag does not change this.
TEST(Notifier, WatchFailsForMissingPathsAndPlainFiles) {
    TempDir dir;
    Collector c;
    auto n = Notifier::create(c.callback());
    ASSERT_TRUE(n);
    auto missing = (*n)->watch(dir.path() / "nope", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    ASSERT_TRUE(write_file(dir.path() / "file", "x"));
    auto file = (*n)->watch(dir.path() / "file", true);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(), "Not a directory (os error 20)");
}

TEST(Notifier, UnwatchAndStopEndTheEventsAndReleaseTheCallback) {
    TempDir dir;
    Collector c;
    auto held = std::make_shared<int>(0);
    // The wrapper copies held, so held.use_count() above 1 shows that the notifier still owns this
    // callback.
    auto n = Notifier::create([cb = c.callback(), held](FsEventResult r) { cb(std::move(r)); });
    ASSERT_TRUE(n);
    ASSERT_TRUE((*n)->watch(dir.path(), true));
    ASSERT_TRUE(write_file(dir.path() / "one", "1"));
    EXPECT_TRUE(c.wait_for(FsEvent::Kind::Create, dir.path() / "one"));

    ASSERT_TRUE((*n)->unwatch(dir.path()));
    // Once a path has been unwatched, a second unwatch of that path fails.
    EXPECT_FALSE((*n)->unwatch(dir.path()));  // nothing watched there any more
    ASSERT_TRUE(write_file(dir.path() / "two", "2"));
    // Nothing can be waited for here, so a fixed pause is allowed for an event that should not
    // come.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(c.any_naming(dir.path() / "two"));

    EXPECT_GT(held.use_count(), 1);
    (*n)->stop();
    (*n)->stop();  // idempotent
    // The count is back to 1 only if stop destroyed the callback and the second stop left things
    // as they were.
    EXPECT_EQ(held.use_count(), 1);
}

// The callback calls stop on the notifier that invoked it; the wait with its limit turns a hang
// into a failed expectation.
TEST(Notifier, StopFromInsideTheCallbackDoesNotDeadlock) {
    TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    // self is set only after create returns, and under mu, so a callback that runs earlier sees
    // null and does nothing.
    std::unique_ptr<Notifier> self;
    auto n = Notifier::create([&](FsEventResult) {
        std::lock_guard lk(mu);
        // Only the first event stops the notifier; calls that arrive afterwards find stopped set
        // and return.
        if (self && !stopped) {
            self->stop();
            stopped = true;
            cv.notify_all();
        }
    });
    ASSERT_TRUE(n);
    {
        std::lock_guard lk(mu);
        self = std::move(n).value();
    }
    ASSERT_TRUE(self->watch(dir.path(), false));
    ASSERT_TRUE(write_file(dir.path() / "x", "x"));
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return stopped; }));
    lk.unlock();
    // The short pause lets the callback that called stop return. self is then reset under mu, so a
    // late callback cannot read self while it is being destroyed.
    std::this_thread::sleep_for(20ms);
    std::lock_guard relock(mu);
    self.reset();
}

// The kernel ends a watch when its folder is removed or its file system unmounted: that is told,
// naming the folder as it was watched, so that a user can watch it again; a file system mounted
// again at once may show the very same device and inode numbers. A watch ended by unwatch() is not
// told.
TEST(Notifier, AWatchTheKernelEndsIsToldAndOneUnwatchedIsNot) {
    TempDir dir;
    // TempDir is joined with / directly, giving three sub-folders, one for each way a watch can
    // end.
    const fs::path removed = dir / "removed", unwatched = dir / "unwatched", mounted = dir / "mounted";
    for (const auto& d : {removed, unwatched, mounted}) ASSERT_TRUE(create_dir_all(d));
    Collector c;
    auto n = Notifier::create(c.callback());
    ASSERT_TRUE(n);
    // "unwatched" is watched and dropped at once, so a WatchEnded naming it could only come from
    // unwatch.
    ASSERT_TRUE((*n)->watch(removed, false));
    ASSERT_TRUE((*n)->watch(unwatched, false));
    ASSERT_TRUE((*n)->unwatch(unwatched));
    // Removing the watched folder makes the kernel end its watch, which is reported with the path
    // as it was watched.
    fs::remove(removed);
    EXPECT_TRUE(c.wait_for(FsEvent::Kind::WatchEnded, removed));

    // with_file_system_over mounts a tmpfs over "mounted" and runs the lambda there. A set result
    // is a reason the mount could not be done, and the test is skipped with that reason.
    const auto why = dravlin::test_support::with_file_system_over(mounted, "tmpfs", "", [&] {
        ASSERT_TRUE((*n)->watch(mounted, false));
        // Unmounting ends the watch on the mount point, which should be reported just like a
        // removal.
        ASSERT_EQ(::umount2(mounted.c_str(), 0), 0);
        EXPECT_TRUE(c.wait_for(FsEvent::Kind::WatchEnded, mounted));
        // Mounted again, it is watched again under the same path.
        ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, nullptr), 0);
        // Watching the same path again after the new mount must succeed and must report new files,
        // even if the device and inode numbers match the ended watch.
        ASSERT_TRUE((*n)->watch(mounted, false));
        ASSERT_TRUE(write_file(mounted / "after", "1"));
        EXPECT_TRUE(c.wait_for(FsEvent::Kind::Create, mounted / "after"));
        // This watch is dropped with unwatch, which is not reported, so the count below stays at
        // two.
        ASSERT_TRUE((*n)->unwatch(mounted));
    });
    if (why) GTEST_SKIP() << *why;
    // The lock is taken because the callback can still append events while the events are counted.
    std::lock_guard lk(c.mu);
    size_t ended = 0;
    for (const auto& e : c.events) {
        if (e.kind != FsEvent::Kind::WatchEnded) continue;
        ++ended;
        ASSERT_EQ(e.paths.size(), 1u);
        EXPECT_FALSE(paths_equal(e.paths[0], unwatched));
    }
    // Exactly two WatchEnded events are expected: one for the removed folder and one for the first
    // unmount.
    EXPECT_EQ(ended, 2u);
}
