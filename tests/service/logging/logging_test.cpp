#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <dcmtk/oflog/oflog.h>

#include "dravlin/service/logging/dcmtk_log.hpp"
#include "dravlin/service/logging/logging.hpp"
#include "dravlin/util/files.hpp"
#include "test_support.hpp"

namespace dravlin::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::read_lines;

std::string mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
    return buf;
}

TEST(LogDir, ThreeChoices) {
    util::TempDir t("logdir");
    LogLocations loc;
    loc.home_relative = ".local/share/quillmere-dravlin/logs";
    loc.tmp_fallback = t / "tmp/quillmere-dravlin/logs";

    // Missing but creatable: created and chosen.
    loc.preferred = t / "var/log/quillmere-dravlin";
    EXPECT_EQ(log_dir(loc, std::string("/home/x")), loc.preferred);
    EXPECT_TRUE(fs::is_directory(loc.preferred));
    // Existing: chosen, even when it is a regular file (init_logging then fails).
    loc.preferred = t / "afile";
    ASSERT_TRUE(util::write_file(loc.preferred, "x"));
    EXPECT_EQ(log_dir(loc, std::nullopt), loc.preferred);

    // Cannot be created (a file where its parent should be): HOME decides.
    loc.preferred = t / "afile/quillmere-dravlin";
    EXPECT_EQ(log_dir(loc, std::string("/home/op")), fs::path("/home/op/.local/share/quillmere-dravlin/logs"));
    EXPECT_FALSE(fs::exists("/home/op/.local/share/quillmere-dravlin"));  // neither probed nor created
    EXPECT_EQ(log_dir(loc, std::string("")), fs::path(".local/share/quillmere-dravlin/logs"));
    EXPECT_EQ(log_dir(loc, std::nullopt), loc.tmp_fallback);
    EXPECT_FALSE(fs::exists(loc.tmp_fallback));
}

TEST(CreateLogDir, PrivateModeAndTheSharedTmpRules) {
    util::TempDir t("logdir");
    auto tmp = t.path();  // stands in for /tmp
    mode_t old = ::umask(022);

    ASSERT_TRUE(create_log_dir(tmp / "q/logs", tmp));
    EXPECT_EQ(mode_of(tmp / "q"), "750");
    EXPECT_EQ(mode_of(tmp / "q/logs"), "750");
    ASSERT_TRUE(create_log_dir(tmp / "q/logs", tmp));  // existing and ours: fine

    // A planted link is refused and nothing is created where it points.
    util::TempDir elsewhere("logdir-other");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (tmp / "planted").c_str()), 0);
    auto r = create_log_dir(tmp / "planted/logs", tmp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), (tmp / "planted").string() + " is a symbolic link");
    EXPECT_FALSE(fs::exists(elsewhere / "logs"));

    // A directory of another user is refused, at any depth.
    ASSERT_EQ(::mkdir((tmp / "theirs").c_str(), 0777), 0);
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 12345, 12345), 0);
    r = create_log_dir(tmp / "theirs/logs", tmp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), (tmp / "theirs").string() + " is owned by another user (uid 12345)");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (tmp / "q/link").c_str()), 0);
    EXPECT_FALSE(create_log_dir(tmp / "q/link", tmp));

    ASSERT_TRUE(util::write_file(tmp / "file", "x"));
    r = create_log_dir(tmp / "file/logs", tmp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), (tmp / "file").string() + " is not a directory");

    // Outside the shared directory an administrator's link is followed as usual.
    util::TempDir admin("logdir-admin");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (admin / "logs").c_str()), 0);
    EXPECT_TRUE(create_log_dir(admin / "logs", tmp));
    ::umask(old);
}

TEST(BuildLogging, DirectoryAndFileErrors) {
    util::TempDir t("logbuild");
    LoggingOptions o;
    o.shared_tmp = t / "shared";

    ASSERT_TRUE(util::write_file(t / "afile", "x"));
    auto r = build_logging(t / "afile", o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_create_dir());
    EXPECT_EQ(r.error().display().rfind("failed to create log directory: ", 0), 0u) << r.error().display();

    FakeClock clock("2025-01-31T10:00:00Z");
    o.clock = clock.clock();
    ASSERT_EQ(::mkdir((t / "logs").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((t / "logs/dravlin-service.log.2025-01-31").c_str(), 0750), 0);
    r = build_logging(t / "logs", o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_init());
    EXPECT_EQ(r.error().display(), "failed to initialize logging pipeline: cannot open log file " +
                                       (t / "logs/dravlin-service.log.2025-01-31").string() +
                                       ": Is a directory (os error 21)");
    EXPECT_EQ(LoggingError{LoggingError::Init{"x \"y\""}}.debug(), "Init(\"x \\\"y\\\"\")");
}

struct GuardGate {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    int passes = 0;
    bool done = false;
};

// The one test that installs the process-wide pipeline: it can only be done once per process.
TEST(InitLogging, InstallsThreeSinksAndTheGuardOnce) {
    // An event before the pipeline exists is recorded nowhere: not on the process's own standard
    // error as a fallback, and not kept back for the sinks installed later.
    util::log::uninstall_for_tests();
    ::testing::internal::CaptureStderr();
    util::log::error("dravlin_service", "before init");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    route_dcmtk_logging();
    set_dcmtk_log_level(util::log::Level::Warn);

    util::TempDir t("loginit");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    FakeClock clock("2025-01-31T10:00:00Z");
    auto gate = std::make_shared<GuardGate>();

    LoggingOptions o;
    o.filter_env = "debug";
    o.console_color = false;
    o.console_fd = fds[1];
    o.clock = clock.clock();
    o.shared_tmp = t.path();
    o.guard.period = 1ms;
    o.guard.sleep = [gate](std::chrono::milliseconds) {
        std::unique_lock lk(gate->mu);
        if (gate->passes > 0) {
            gate->done = true;
            gate->cv.notify_all();
            return false;
        }
        gate->cv.wait(lk, [&] { return gate->go; });
        ++gate->passes;
        return true;
    };
    fs::path dir = t / "quillmere-dravlin/logs";
    auto r = init_logging(dir, o);
    ASSERT_TRUE(r) << r.error().display();
    auto handles = std::move(r).value();
    EXPECT_EQ(mode_of(dir), "750");

    const int debug_line = __LINE__ + 1;
    util::log::debug("dravlin_dicom::scp", "Association accepted", {{"calling_ae", "CT1"}, {"correlation_id", "c-9"}});
    util::log::trace("dravlin_dicom::scp", "not at debug");

    // All three sinks saw the DEBUG event, and only it.
    auto entries = handles.buffer->tail(1000);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Association accepted");
    EXPECT_EQ(entries[0].correlation_id, "c-9");
    EXPECT_EQ(entries[0].timestamp, "2025-01-31T10:00:00.000Z");
    std::string console(8192, '\0');
    console.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(fds[0], console.data(), console.size()))));
    EXPECT_EQ(console,
              "  2025-01-31T10:00:00.000000Z DEBUG dravlin_dicom::scp: Association accepted, calling_ae: \"CT1\", "
              "correlation_id: \"c-9\"\n    at tests/service/logging/logging_test.cpp:" +
                  std::to_string(debug_line) + "\n\n");

    // DCMTK's bridge now passes on what the filter lets through: DEBUG, not TRACE.
    OFLogger dcmtk = OFLog::getLogger("dcmtk.dcmnet");
    OFLOG_TRACE(dcmtk, "dcmtk trace");
    OFLOG_DEBUG(dcmtk, "dcmtk debug");
    entries = handles.buffer->tail(1000);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message, "dcmtk debug");
    EXPECT_EQ(entries[1].target, kDcmtkLogTarget);

    // A second installation fails and leaves the first in place.
    auto again = init_logging(t / "second", o);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "failed to initialize logging pipeline: a logging pipeline is already installed");

    // The guard's first pass: an old file goes, the file being written stays however old it is.
    fs::path active = dir / "dravlin-service.log.2025-01-31";
    struct timespec old[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, active.c_str(), old, 0), 0);
    ASSERT_TRUE(util::write_file(dir / "dravlin-service.log.2024-01-01", "x"));
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "dravlin-service.log.2024-01-01").c_str(), old, 0), 0);
    {
        std::unique_lock lk(gate->mu);
        gate->go = true;
        gate->cv.notify_all();
        ASSERT_TRUE(gate->cv.wait_for(lk, 60s, [&] { return gate->done; }));
    }
    EXPECT_FALSE(fs::exists(dir / "dravlin-service.log.2024-01-01"));
    EXPECT_TRUE(fs::exists(active));

    util::log::info("dravlin_service::daemon", "Dravlin Service stopped");
    util::log::uninstall_for_tests();
    { auto g = std::move(handles.guard); }  // writes the queued lines
    auto lines = read_lines(active.string());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              R"j({"timestamp":"2025-01-31T10:00:00.000000Z","level":"DEBUG","fields":{"message":"Association accepted",)j"
              R"j("calling_ae":"CT1","correlation_id":"c-9"},"target":"dravlin_dicom::scp"})j");
    EXPECT_EQ(lines[2].find("\x1b"), std::string::npos);
    for (const auto& l : lines) EXPECT_EQ(l.find("before init"), std::string::npos) << l;
    for (const auto& e : handles.buffer->tail(1000)) EXPECT_NE(e.message, "before init");
    ::close(fds[0]);
    ::close(fds[1]);
}

// Puts the bridge back at WARN, where the other tests expect it, however the test ends (a failed
// ASSERT returns early).
struct DcmtkLevelRestored {
    DcmtkLevelRestored() = default;
    DcmtkLevelRestored(const DcmtkLevelRestored&) = delete;
    DcmtkLevelRestored& operator=(const DcmtkLevelRestored&) = delete;
    ~DcmtkLevelRestored() { set_dcmtk_log_level(util::log::Level::Warn); }
};

// DCMTK's failures reach our callers as error values and their own lines report the outcome: its
// records arrive at DEBUG whatever level DCMTK gave them (TRACE stays TRACE), never on the console.
TEST(DcmtkLogging, EveryRecordArrivesAtDebug) {
    route_dcmtk_logging();
    route_dcmtk_logging();  // idempotent
    const DcmtkLevelRestored restored;
    set_dcmtk_log_level(util::log::Level::Debug);
    util::log::ScopedCapture cap;
    ::testing::internal::CaptureStderr();
    OFLogger lg = OFLog::getLogger("dcmtk.dcmdata");
    OFLOG_TRACE(lg, "trace chatter");
    OFLOG_DEBUG(lg, "debug chatter");
    OFLOG_INFO(lg, "info chatter");
    OFLOG_WARN(lg, "odd element length");
    OFLOG_ERROR(lg, "cannot read tag");
    OFLOG_FATAL(lg, "out of memory");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(cap->messages(),
              (std::vector<std::string>{"debug chatter", "info chatter", "odd element length", "cannot read tag",
                                        "out of memory"}));
    for (const auto& e : entries) {
        EXPECT_EQ(e.level, util::log::Level::Debug) << e.message;
        EXPECT_EQ(e.target, "dravlin_dicom::dcmtk");
        EXPECT_EQ(e.field("logger"), "dcmtk.dcmdata");
    }
}

// The bridge's level decides what DCMTK passes on at all, before any sink's filter looks: below
// DEBUG, nothing, its WARN and ERROR records included.
TEST(DcmtkLogging, TheBridgeLevelDecidesWhatIsPassedOn) {
    route_dcmtk_logging();
    const DcmtkLevelRestored restored;
    struct Case {
        std::optional<util::log::Level> level;
        std::vector<std::string> passed;
    };
    const Case cases[] = {
        {util::log::Level::Trace, {"t", "d", "i", "w", "e"}},
        {util::log::Level::Debug, {"d", "i", "w", "e"}},
        {util::log::Level::Info, {}},
        {util::log::Level::Warn, {}},
        {util::log::Level::Error, {}},
        {std::nullopt, {}},
    };
    OFLogger lg = OFLog::getLogger("dcmtk.dcmdata");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level ? std::string(util::log::level_name(*c.level)) : "none");
        set_dcmtk_log_level(c.level);
        util::log::ScopedCapture cap;
        OFLOG_TRACE(lg, "t");
        OFLOG_DEBUG(lg, "d");
        OFLOG_INFO(lg, "i");
        OFLOG_WARN(lg, "w");
        OFLOG_ERROR(lg, "e");
        EXPECT_EQ(cap->messages(), c.passed);
    }
}

}  // namespace
}  // namespace dravlin::service
