// The real dravlin-service binary, run in a user and mount namespace of its own with temp
// directories bind-mounted over /var/lib, /var/log and /etc/quillmere-dravlin, HOME a temp
// directory and NOTIFY_SOCKET a datagram socket owned by the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/util/files.hpp"
#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin::e2e::testing;

// Starts the service, waits for READY=1 then WATCHDOG=1, sends SIGINT (twice when asked: the
// second changes nothing) and checks a clean exit.
void run_until_ready_then_interrupt(ServiceRun& run, bool twice = false) {
    run.start({"--console", "--service"});
    auto ready = run.next_notification();
    ASSERT_TRUE(ready.has_value()) << "no READY=1; stderr:\n" << run.stderr_text();
    EXPECT_EQ(*ready, "READY=1");
    auto keepalive = run.next_notification();
    ASSERT_TRUE(keepalive.has_value());
    EXPECT_EQ(*keepalive, "WATCHDOG=1");
    // The supervisor applies the inputs on its own thread after the ready line; its lines share
    // the daemon target, so the interrupt waits for its last one to keep the shutdown lines apart.
    EXPECT_TRUE(eventually(
        [&] {
            const auto lines = run.log_lines();
            return index_of(lines, "Discovery sync disabled (sync.enabled=false)") < lines.size() ||
                   index_of(lines, "Discovery sync (re)started") < lines.size();
        },
        30s));
    (void)dravlin::e2e::testing::wait_until_waiting_for_sigint(run.pid);
    ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    if (twice) {
        std::this_thread::sleep_for(50ms);
        (void)::kill(run.pid, SIGINT);
    }
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "no exit after SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << run.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << run.stderr_text();
}

TEST(ServiceE2E, FirstStartRunsAndStopsGracefullyOnSigint) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run_until_ready_then_interrupt(run);
    if (HasFatalFailure()) return;

    // The default configuration was written under HOME (no file in /etc).
    fs::path config = run.home / ".config/quillmere-dravlin/config.json";
    ASSERT_TRUE(fs::exists(config));
    auto cfg = nlohmann::json::parse(run.read(config));
    EXPECT_EQ(cfg["version"], 1);
    EXPECT_EQ(cfg["auth"]["realm"], "dravlin");
    EXPECT_EQ(cfg["cloud"]["upload_endpoint"], "/upload");
    EXPECT_FALSE(fs::exists(run.etc / "config.json"));

    // Database and a private control-interface token in /var/lib.
    EXPECT_TRUE(fs::exists(run.lib / "dravlin.db"));
    struct stat st {};
    ASSERT_EQ(::stat((run.lib / "ipc.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run.read(run.lib / "ipc.token").size(), 64u);

    auto lines = run.log_lines();
    auto daemon = messages(lines, "dravlin_service::daemon");
    ASSERT_FALSE(daemon.empty());
    EXPECT_EQ(daemon.front(), "Dravlin Service starting");
    EXPECT_EQ(daemon.back(), "Dravlin Service stopped");

    // The eleven tasks start in order, the IPC line right after the first.
    std::vector<std::string> started;
    for (const auto& l : lines)
        if (l.message == "Starting subsystem") started.push_back(l.fields.value("subsystem", ""));
    EXPECT_EQ(started, kTasks);
    size_t first_start = index_of(lines, "Starting subsystem");
    size_t ipc_line = index_of(lines, "IPC server started — UI can now connect");
    size_t ready = index_of(lines, "Dravlin Service ready — all subsystems started");
    ASSERT_LT(ready, lines.size());
    EXPECT_GT(ipc_line, first_start);
    EXPECT_EQ(lines[ready].fields.value("subsystems", 0), 11);
    std::vector<size_t> starts;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].message == "Starting subsystem") starts.push_back(i);
    ASSERT_EQ(starts.size(), kTasks.size());
    EXPECT_LT(ipc_line, starts[1]);
    EXPECT_LT(starts.back(), ready);

    // Never signed in: a warning, and the start goes on.
    size_t no_token = index_of(lines, "No persisted auth token (user may need to authenticate)");
    ASSERT_LT(no_token, lines.size());
    EXPECT_EQ(lines[no_token].level, "WARN");
    EXPECT_EQ(lines[no_token].fields.value("error", ""), "Token expired and no refresh token available");
    EXPECT_LT(index_of(lines, "Watchdog: all subsystems healthy"), lines.size());

    // The shutdown lines in order, one join line per task in start order.
    size_t ctrl_c = index_of(lines, "Ctrl+C received");
    ASSERT_LT(ctrl_c, lines.size());
    EXPECT_EQ(lines[ctrl_c].target, "dravlin_service");
    std::vector<std::string> tail;
    for (size_t i = ctrl_c + 1; i < lines.size(); ++i) {
        if (lines[i].target != "dravlin_service::daemon") continue;
        std::string m = lines[i].message;
        if (m == "Subsystem stopped cleanly") m += " " + lines[i].fields.value("subsystem", "");
        tail.push_back(m);
    }
    std::vector<std::string> expected = {"External shutdown signal received",
                                         "Initiating graceful shutdown (timeout: 30s)"};
    // Retention logs its own stop line between the join lines; it has the daemon target too.
    std::vector<std::string> joined;
    for (const auto& m : tail)
        if (m.rfind("Subsystem stopped cleanly ", 0) == 0) joined.push_back(m.substr(26));
    EXPECT_EQ(joined, kTasks);
    EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 2), expected);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 2, tail.end()),
              (std::vector<std::string>{"All subsystems stopped, flushing logs", "Dravlin Service stopped"}));
    EXPECT_EQ(index_of(lines, "Watchdog shutting down"), lines.size());  // aborted, not cancelled
    EXPECT_LT(index_of(lines, "Retention loop shutting down"), lines.size());
}

TEST(ServiceE2E, BrokenConfigurationEndsWithStatusOne) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    ASSERT_TRUE(dravlin::util::write_file(run.etc / "config.json", "{\"version\": 1, \"cloud\": "));
    run.start();
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::string err = run.stderr_text();
    EXPECT_EQ(err.rfind("Error: Failed to load config\n\nCaused by:\n    ", 0), 0u) << err;
    EXPECT_NE(err.find("Invalid config JSON"), std::string::npos) << err;
    // Nothing was logged, nothing else created.
    EXPECT_TRUE(fs::is_empty(run.log));
    EXPECT_FALSE(fs::exists(run.lib / "dravlin.db"));
    EXPECT_FALSE(run.next_notification(0ms).has_value());
}

TEST(ServiceE2E, UsageErrorEndsWithStatusTwoAndCreatesNothing) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.start({"--bogus"});
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_FALSE(run.stderr_text().empty());
    for (const auto& d : {run.lib, run.log, run.etc, run.home}) EXPECT_TRUE(fs::is_empty(d)) << d;
}

TEST(ServiceE2E, VersionFlag) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.start({"-V"});
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(run.stdout_text(), "dravlin-service 1.7.0\n");
}

TEST(ServiceE2E, SigtermEndsAtOnceWithoutShutdownSequence) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.start();
    ASSERT_EQ(run.next_notification(), "READY=1") << run.stderr_text();
    ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    auto lines = run.log_lines();
    EXPECT_EQ(index_of(lines, "Ctrl+C received"), lines.size());
    EXPECT_EQ(index_of(lines, "Initiating graceful shutdown (timeout: 30s)"), lines.size());
}

TEST(ServiceE2E, RestartRepairsInterruptedWork) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    const fs::path samples = DRAVLIN_PYDICOM_DATA;
    {
        auto opened = dravlin::database::Database::open(run.lib / "dravlin.db");
        ASSERT_TRUE(opened) << opened.error().display();
        auto db = std::move(opened).value();
        auto add = [&](const std::string& uid, std::string_view state) {
            dravlin::database::NewSeries s;
            s.series_uid = uid;
            s.study_uid = "1.2.3";
            s.modality = "CT";
            auto id = db.insert_series(s);
            EXPECT_TRUE(id);
            EXPECT_TRUE(db.set_series_state(uid, state, std::nullopt));
            return *id;
        };
        add("1.1", "UPLOADED");
        ASSERT_TRUE(db.set_rtstruct_sop_uid("1.1", "9.1"));
        add("1.2", "STAGED");
        ASSERT_TRUE(db.set_cloud_job_id("1.2", "job-2"));
        add("1.3", "UPLOADING");
        add("1.4", "UPLOADING");
        add("1.5", "DELIVERING");
        ASSERT_TRUE(db.get_or_create_discovered_series("1.6", "1.2.3", "CT", std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(db.set_series_state("1.6", "DELIVERING", std::nullopt));
        int64_t missing = add("1.7", "COMPLETED");
        dravlin::database::NewInstance i;
        i.series_id = missing;
        i.sop_uid = "1.7.1";
        i.file_path = (run.root / "gone.dcm").string();
        ASSERT_TRUE(db.add_instance(i));
        i.sop_uid = "1.7.2";
        i.file_path = (samples / "CT_small.dcm").string();
        ASSERT_TRUE(db.add_instance(i));
    }
    // A download into the discovered cache cut short by a kill, beside a cached RTSTRUCT.
    const fs::path cache = run.lib / "cache" / "discovered";
    fs::create_directories(cache);
    ASSERT_TRUE(dravlin::util::write_file(cache / "rtstruct_9.2.dcm.tmp", std::string(64, 'x')));
    ASSERT_TRUE(dravlin::util::write_file(cache / "rtstruct_9.2.dcm", std::string(64, 'x')));

    run_until_ready_then_interrupt(run, /*twice=*/true);
    if (HasFatalFailure()) return;

    auto lines = run.log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.message == "Ctrl+C received"; }),
              1);
    EXPECT_EQ(lines.back().message, "Dravlin Service stopped");
    auto field = [&](std::string_view message, const char* name) -> nlohmann::json {
        size_t i = index_of(lines, message);
        return i < lines.size() ? lines[i].fields.value(name, nlohmann::json()) : nlohmann::json("<missing>");
    };
    EXPECT_EQ(field("Resumed progressed ingest series stuck pre-delivery after restart (VQD-213)", "to_deliver"), 1);
    EXPECT_EQ(field("Resumed progressed ingest series stuck pre-delivery after restart (VQD-213)", "to_processing"), 1);
    EXPECT_EQ(field("Reset UPLOADING series to STAGED for re-upload after restart", "count"), 2);
    EXPECT_EQ(field("Reset DELIVERING series to READY_TO_DELIVER for re-delivery after restart", "count"), 2);
    EXPECT_EQ(field("VQD-234: backfill de patient_id em series de ingest", "filled"), 1);
    EXPECT_EQ(field("VQD-234: backfill de patient_id em series de ingest", "unresolved"), 0);
    EXPECT_EQ(field("VQD-234: backfill de patient_id em series de ingest", "scanned"), 1);
    EXPECT_EQ(field("Removed discovered-cache downloads left by an earlier run", "count"), 1);
    EXPECT_FALSE(fs::exists(cache / "rtstruct_9.2.dcm.tmp"));
    EXPECT_TRUE(fs::exists(cache / "rtstruct_9.2.dcm"));
    // Recovery runs before any task starts.
    EXPECT_LT(index_of(lines, "VQD-234: backfill de patient_id em series de ingest"),
              index_of(lines, "Starting subsystem"));

    auto opened = dravlin::database::Database::open_read_only(run.lib / "dravlin.db");
    ASSERT_TRUE(opened);
    auto db = std::move(opened).value();
    auto state = [&](const std::string& uid) {
        auto r = db.get_series(uid);
        return r && *r ? (*r)->state : std::string("?");
    };
    EXPECT_EQ(state("1.1"), "READY_TO_DELIVER");
    EXPECT_EQ(state("1.2"), "PROCESSING");
    EXPECT_EQ(state("1.3"), "STAGED");
    EXPECT_EQ(state("1.4"), "STAGED");
    EXPECT_EQ(state("1.5"), "READY_TO_DELIVER");
    EXPECT_EQ(state("1.6"), "DISCOVERED_CACHED");
    EXPECT_EQ((*db.get_series("1.7"))->patient_id, "1CT1");
}

// A fatal step after logging has started: the error goes to standard error only, the log has the
// start line, and no task was started.
TEST(ServiceE2E, FatalStartupStepsEndWithStatusOne) {
    REQUIRE_NAMESPACES();
    struct Case {
        const char* blocked;  // made a directory where the service wants a file
        const char* context;
    };
    for (auto c : {Case{"dravlin.db", "Failed to open database"},
                   Case{"ipc.token", "Failed to load or generate IPC auth token"}}) {
        ServiceRun run;
        fs::create_directories(run.lib / c.blocked);
        run.start();
        auto status = run.wait_exit();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status)) << c.context;
        EXPECT_EQ(WEXITSTATUS(*status), 1) << c.context;
        std::string err = run.stderr_text();
        EXPECT_NE(err.find(std::string("Error: ") + c.context + "\n\nCaused by:\n    "), std::string::npos) << err;
        auto lines = run.log_lines();
        EXPECT_LT(index_of(lines, "Dravlin Service starting"), lines.size()) << c.context;
        EXPECT_EQ(index_of(lines, "Starting subsystem"), lines.size()) << c.context;
        for (const auto& l : lines) EXPECT_EQ(l.message.find(c.context), std::string::npos) << c.context;
        EXPECT_FALSE(run.next_notification(0ms).has_value());
    }
}

// SIGINT before the service waits for it keeps its default effect: the process ends by the
// signal at once, without the shutdown sequence. The start-up is held in its database step by a
// write lock the test owns, and keeps it until well after the signal: a start-up that only
// looked at the signal between its steps would still be waiting for the lock (up to the
// database's 5 s busy timeout), and would end by its own hand rather than by the signal. How soon
// the process is gone is the machine's business: the bound is one only a hang reaches.
TEST(ServiceE2E, SigintDuringStartupEndsTheProcessAtOnce) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    auto conn = dravlin::database::open_write_connection(run.lib / "dravlin.db");
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE(dravlin::database::run_migrations(*conn, dravlin::database::kSchemaVersion - 1));
    conn->execute_batch("BEGIN IMMEDIATE;");  // the service's last migration must wait for this

    run.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool starting = false;
    while (!starting && std::chrono::steady_clock::now() < deadline) {
        if (!fs::is_empty(run.log)) {
            auto lines = run.log_lines();
            starting = index_of(lines, "Dravlin Service starting") < lines.size();
        }
        if (!starting) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(starting) << run.stderr_text();
    std::this_thread::sleep_for(200ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    auto status = run.wait_exit(60s);
    const auto took = std::chrono::steady_clock::now() - sent;
    conn->execute_batch("COMMIT;");

    ASSERT_TRUE(status.has_value()) << "still running a minute after SIGINT";
    EXPECT_LT(took, 60s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status << "\n" << run.stderr_text();
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    auto lines = run.log_lines();
    EXPECT_EQ(index_of(lines, "Ctrl+C received"), lines.size());
    EXPECT_EQ(index_of(lines, "Starting subsystem"), lines.size());
    EXPECT_FALSE(run.next_notification(0ms).has_value());
}

class NotifySocketTest : public ::testing::TestWithParam<ServiceRun::Notify> {};

TEST_P(NotifySocketTest, ReadinessWithoutAUsableSocket) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.notify = GetParam();
    run.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        if (fs::is_directory(run.log) && !fs::is_empty(run.log)) {
            auto lines = run.log_lines();
            ready = index_of(lines, "Watchdog: all subsystems healthy") < lines.size();
        }
        if (!ready) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready) << run.stderr_text();
    (void)dravlin::e2e::testing::wait_until_waiting_for_sigint(run.pid);
    ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(run.next_notification(0ms).has_value());
    auto lines = run.log_lines();
    size_t warn = index_of(lines, "Failed to send sd_notify READY");
    if (GetParam() == ServiceRun::Notify::Unset) {
        EXPECT_EQ(warn, lines.size());
    } else {
        ASSERT_LT(warn, lines.size());
        EXPECT_EQ(lines[warn].level, "WARN");
        EXPECT_NE(lines[warn].fields.value("error", "").find("(os error "), std::string::npos);
    }
    EXPECT_EQ(lines.back().message, "Dravlin Service stopped");
}

INSTANTIATE_TEST_SUITE_P(Modes, NotifySocketTest,
                         ::testing::Values(ServiceRun::Notify::Unset, ServiceRun::Notify::Broken),
                         [](const auto& info) { return info.param == ServiceRun::Notify::Unset ? "Unset" : "Broken"; });

}  // namespace
