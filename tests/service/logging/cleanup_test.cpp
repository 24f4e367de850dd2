/*
 * Tests cleanup_logs and run_log_size_guard on files whose sizes and modification times are set
 * relative to a fixed FakeClock. make_file creates sparse files so gigabyte totals take little
 * disk, and names lists a directory's top level only. The fixture passes the fake clock through
 * CleanupOptions, so every age cutoff is measured from the same instant. The cases cover the age
 * and single-file limits, the total limit removing oldest first, the kept active file, symlinks,
 * the single error case and the guard loop.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "dravlin/service/logging/cleanup.hpp"
#include "dravlin/util/files.hpp"
#include "test_support.hpp"

namespace dravlin::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;

// 1 MiB, 2^20 bytes.
constexpr uint64_t MiB = 1'048'576;

// A sparse file of `size` bytes modified `age` before the clock's now.
void make_file(const fs::path& p, uint64_t size, const FakeClock& clock, std::chrono::nanoseconds age) {
    // O_TRUNC so writing an existing name again resets its size.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0) << p;
    // Extends the empty file with a hole, so the size costs no data blocks.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // Mtime as nanoseconds since the epoch: the clock's now minus age; an age of 1h gives now
    // minus 3600 s.
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()) - age;
    struct timespec ts[2];
    // Splits t into whole seconds and the nanosecond rest; access and modification times get the
    // same value.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.count() / 1'000'000'000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(t.count() % 1'000'000'000);
    ASSERT_EQ(::futimens(fd, ts), 0);
    ::close(fd);
}

// Lists only the top level, matching cleanup's lack of recursion.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct CleanupLogs : ::testing::Test {
    util::TempDir dir{"logclean"};
    FakeClock clock{"2025-03-01T12:00:00Z"};
    CleanupOptions opts() {
        CleanupOptions o;
        o.clock = clock.clock();
        return o;
    }
};

TEST_F(CleanupLogs, AgeAndSingleFileLimits) {
    // 31 days is past the 30-day maximum age, so this file goes.
    make_file(dir / "old-small", 10, clock, 31 * 24h);
    make_file(dir / "at-cutoff", 10, clock, kLogMaxAge);  // not earlier than the cutoff: stays
    // One nanosecond older than the cutoff is enough to delete.
    make_file(dir / "just-past", 10, clock, kLogMaxAge + 1ns);
    // Exactly the maximum size stays; one byte more goes.
    make_file(dir / "exact-limit", kLogMaxFileSize, clock, 1h);
    make_file(dir / "one-over", kLogMaxFileSize + 1, clock, 1h);
    // An age equal to now puts the mtime at the epoch itself, far past the cutoff.
    make_file(dir / "epoch", 10, clock, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            clock.now().time_since_epoch()));
    fs::create_directory(dir / "sub");
    make_file(dir / "sub" / "ancient", kLogMaxFileSize * 2, clock, 400 * 24h);  // no recursion

    ASSERT_TRUE(cleanup_logs(dir.path(), kLogMaxTotalSize, kLogMaxAge, opts()));
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"at-cutoff", "exact-limit", "sub"}));
    EXPECT_TRUE(fs::exists(dir / "sub" / "ancient"));
}

TEST_F(CleanupLogs, TotalLimitDeletesOldestFirstAndEqualityKeepsAll) {
    // 40 files of 50 MiB and one of 48 MiB: exactly 2 GiB.
    for (int i = 0; i < 40; ++i)
        make_file(dir / ("f" + std::to_string(100 + i)), 50 * MiB, clock, std::chrono::hours(500 - i));
    make_file(dir / "newest", 48 * MiB, clock, 1min);
    // The total equals the limit exactly, and equality keeps all 41 files.
    ASSERT_TRUE(cleanup_logs(dir.path(), kLogMaxTotalSize, kLogMaxAge, opts()));
    EXPECT_EQ(names(dir.path()).size(), 41u);

    // One byte more: the oldest file goes, and only it.
    make_file(dir / "extra", 1, clock, 0s);
    // 2 GiB plus 1 byte; removing f100's 50 MiB is enough, so nothing else goes.
    ASSERT_TRUE(cleanup_logs(dir.path(), kLogMaxTotalSize, kLogMaxAge, opts()));
    auto left = names(dir.path());
    EXPECT_EQ(left.size(), 41u);
    EXPECT_FALSE(left.count("f100"));
    EXPECT_TRUE(left.count("f101"));

    // A smaller limit walks further, oldest first.
    ASSERT_TRUE(cleanup_logs(dir.path(), 120 * MiB, kLogMaxAge, opts()));
    // 120 MiB kept: f139 (50) + newest (48) + extra (1 byte) make 98 MiB; adding f138 would reach
    // 148.
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"f139", "newest", "extra"}));
}

TEST_F(CleanupLogs, TheActiveFileIsNeverDeletedButCounts) {
    // 40 days old and 60 MiB, past both single-file limits.
    make_file(dir / "active", 60 * MiB, clock, 40 * 24h);
    make_file(dir / "older", 10 * MiB, clock, 2h);
    make_file(dir / "newer", 10 * MiB, clock, 1h);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "active").c_str(), &st), 0);
    auto o = opts();
    // Matches the active file by the device and inode from stat.
    o.is_active = [&](dev_t d, ino_t i) { return d == st.st_dev && i == st.st_ino; };

    // Too old and too big, yet kept; its 60 MiB push the total over 75 MiB, so "older" goes.
    ASSERT_TRUE(cleanup_logs(dir.path(), 75 * MiB, kLogMaxAge, o));
    // 60 + 10 + 10 = 80 MiB exceeds 75; dropping the oldest deletable file leaves 70.
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"active", "newer"}));
}

TEST_F(CleanupLogs, LinksAreFollowedForTheTestButOnlyTheLinkIsRemoved) {
    util::TempDir elsewhere("logclean-other");
    // 60 days old, so a link to it is old enough to delete.
    make_file(elsewhere / "precious", 10, clock, 60 * 24h);
    ASSERT_EQ(::symlink((elsewhere / "precious").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere.path()).c_str(), (dir / "dirlink").c_str()), 0);
    ASSERT_TRUE(cleanup_logs(dir.path(), kLogMaxTotalSize, kLogMaxAge, opts()));
    // The link to a file is removed, while the link to a directory stays.
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"dirlink"}));
    EXPECT_TRUE(fs::exists(elsewhere / "precious"));
}

TEST_F(CleanupLogs, ListingFailureIsTheOnlyError) {
    auto r = cleanup_logs(dir / "missing", kLogMaxTotalSize, kLogMaxAge, opts());
    ASSERT_FALSE(r);
    // The message is the OS error text with its errno number.
    EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

TEST_F(CleanupLogs, GuardReportsOnStandardErrorAndGoesOn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    make_file(dir / "old", 10, clock, 31 * 24h);
    fs::path target = dir / "logs";
    fs::create_directory(target);
    make_file(target / "old", 10, clock, 31 * 24h);

    GuardOptions g;
    g.period = 1ms;
    // The guard writes its errors to the pipe's write end, read back below.
    g.error_fd = fds[1];
    g.cleanup = opts();
    int passes = 0;
    std::vector<std::chrono::milliseconds> slept;
    // Returns true three times and false on the fourth call; the directory is removed at the
    // second sleep, so passes 2 and 3 both fail and two errors are written.
    g.sleep = [&](std::chrono::milliseconds d) {
        slept.push_back(d);
        if (passes == 1) fs::remove_all(target);  // the directory vanishes while running
        return passes++ < 3;
    };
    run_log_size_guard(target, g);
    ::close(fds[1]);
    // Reads up to 4096 bytes and shrinks the string to what was read.
    std::string out(4096, '\0');
    out.resize(static_cast<size_t>(::read(fds[0], out.data(), out.size())));
    ::close(fds[0]);

    EXPECT_EQ(slept.size(), 4u);  // it sleeps before every pass, the first one included
    EXPECT_EQ(out,
              "[log-size-guard] error: No such file or directory (os error 2)\n"
              "[log-size-guard] error: No such file or directory (os error 2)\n");
    EXPECT_TRUE(fs::exists(dir / "old"));  // another directory is never touched
}

TEST(GuardDefaults, FixedValues) {
    // 300 000 ms, five minutes between passes.
    EXPECT_EQ(GuardOptions{}.period, std::chrono::milliseconds(300'000));
    EXPECT_EQ(kLogMaxFileSize, 50u * 1'048'576u);
    EXPECT_EQ(kLogMaxTotalSize, 2u * 1024u * 1024u * 1024u);
    EXPECT_EQ(kLogMaxAge, std::chrono::seconds(30 * 86'400));
}

}  // namespace
}  // namespace dravlin::service
