// The destination health checker: with storescp as a live destination that is then stopped, and
// with a scripted C-ECHO for the record rules.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "dravlin/config/model.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/service/health/health_checker.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../../support/eventually.hpp"
#include "../../test_ports.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = dravlin::dicom::net;
namespace rt = dravlin::runtime;
namespace log = dravlin::util::log;
using dravlin::config::DestinationHealth;
using dravlin::config::DicomScuDestination;
using dravlin::config::ServiceConfig;
using dravlin::config::SharedDestinationHealth;
using dravlin::service::DestinationHealthChecker;
using dravlin::service::HealthCheckerOptions;
using dravlin::util::TempDir;
using namespace std::chrono_literals;

// Log target of the health checker; health_messages keeps only entries from it.
constexpr std::string_view kTarget = "dravlin_service::health";

// Both ports in the first test come from here; nothing listens on closed_port, so connecting to it
// is refused.
uint16_t free_port() { return dravlin::test_support::free_port("127.0.0.1"); }

// storescp started by the test and ended by its own pid.
class StoreScp {
public:
    // Forks storescp on the given port with its output directory in dir; the child's stdout and
    // stderr go to storescp.log there.
    StoreScp(const fs::path& dir, uint16_t port) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open((dir / "storescp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The comma operator runs both dup2 calls when the log file opened.
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
            std::string p = std::to_string(port), d = dir.string();
            ::execlp("storescp", "storescp", "-od", d.c_str(), p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~StoreScp() { stop(); }
    // Does nothing if the fork failed or stop already ran; resetting pid_ makes the destructor's
    // second call harmless.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

DicomScuDestination dest(std::string name, uint16_t port, bool enabled = true,
                         std::optional<std::string> calling = std::nullopt) {
    DicomScuDestination d;
    d.name = std::move(name);
    d.ae_title = "STORESCP";
    d.host = "127.0.0.1";
    d.port = port;
    d.enabled = enabled;
    d.calling_aet = std::move(calling);
    return d;
}

// The config is shared behind a read-write lock, so tests can rewrite it between cycles while the
// checker reads it.
dravlin::config::SharedConfig config_with(std::vector<DicomScuDestination> dests) {
    ServiceConfig c;
    c.outputs.dicom_scu = std::move(dests);
    return std::make_shared<rt::RwLocked<ServiceConfig>>(std::move(c));
}

SharedDestinationHealth empty_list() {
    return std::make_shared<rt::RwLocked<std::vector<DestinationHealth>>>(std::vector<DestinationHealth>{});
}

// A wall clock that moves one minute per reading: each cycle reads it once.
dravlin::util::WallClock minute_clock() {
    // The counter starts at 0, so the first reading is 1'700'000'000 s, shown as
    // "2023-11-14T22:13:20+00:00", and the next is 60 s later, "22:14:20".
    auto n = std::make_shared<std::atomic<int64_t>>(0);
    return [n] { return dravlin::util::from_unix_seconds(1'700'000'000 + 60 * n->fetch_add(1)); };
}

using dravlin::test_support::eventually;

std::vector<std::string> health_messages(const log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.entries())
        if (e.target == kTarget) out.push_back(e.message);
    return out;
}

// The checker's task on its own thread, stopped through its token.
struct Running {
    // Cancelled by stop(), which ends the checker's run loop.
    rt::CancellationToken shutdown;
    std::thread thread;
    // Atomic because the test reads it while the thread may still be writing it; end is read only
    // after join.
    std::atomic<bool> returned{false};
    std::optional<rt::TaskEnd> end;

    // The thread is assigned in the body, after every member is constructed, so the lambda never
    // sees an unbuilt member.
    explicit Running(DestinationHealthChecker checker) {
        thread = std::thread([this, c = std::move(checker)]() mutable {
            end = c.run(shutdown);
            returned = true;
        });
    }
    // Safe to call again: once joined the thread is no longer joinable and stop returns at once.
    void stop() {
        if (!thread.joinable()) return;
        shutdown.cancel();
        thread.join();
    }
    // Joining here keeps the thread's captured this from outliving the object.
    ~Running() { stop(); }
};

TEST(HealthChecker, LiveDestinationAnswersThenStops) {
    TempDir tmp;
    const uint16_t pacs_port = free_port(), closed_port = free_port();
    auto scp = std::make_unique<StoreScp>(tmp.path(), pacs_port);
    // Waits until storescp accepts connections, so the first cycle cannot run before it listens.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(net::Socket::connect("127.0.0.1", pacs_port, 200ms)); }));

    // OFF is disabled and so left out of the list, which therefore has two entries: PACS and GONE.
    auto config = config_with({dest("PACS", pacs_port), dest("OFF", pacs_port, false), dest("GONE", closed_port)});
    // Destinations are checked even when the output mode is folder-only.
    config->write([](ServiceConfig& c) { c.outputs.mode = dravlin::config::OutputMode::FolderOnly; });
    auto health = empty_list();
    rt::ManualClock clock;
    HealthCheckerOptions opts;
    opts.period = 1h;  // cycles come only when the test moves the clock
    opts.clock = clock.source();
    opts.wall_clock = minute_clock();

    log::ScopedCapture cap;
    Running task(DestinationHealthChecker(config, health, opts));

    // The first cycle runs at once.
    ASSERT_TRUE(eventually([&] { return health->snapshot().size() == 2; }));
    auto first = health->snapshot();
    EXPECT_EQ(first[0].name, "PACS");
    EXPECT_EQ(first[0].ae_title, "STORESCP");
    EXPECT_EQ(first[0].host, "127.0.0.1");
    EXPECT_EQ(first[0].port, pacs_port);
    EXPECT_TRUE(first[0].reachable);
    // First reading of minute_clock.
    EXPECT_EQ(first[0].last_checked_at, "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(first[0].last_ok_at, first[0].last_checked_at);
    EXPECT_EQ(first[0].last_error, std::nullopt);
    EXPECT_EQ(first[1].name, "GONE");
    EXPECT_FALSE(first[1].reachable);
    // Both records carry the same checked time, taken from a single wall-clock reading.
    EXPECT_EQ(first[1].last_checked_at, first[0].last_checked_at);  // one time for the whole cycle
    EXPECT_EQ(first[1].last_ok_at, std::nullopt);
    EXPECT_EQ(first[1].last_error, "Failed to connect to 127.0.0.1:" + std::to_string(closed_port) +
                                       ": Connection refused (os error 111)");
    // The JSON form keeps field order and writes the missing last_ok_at as null.
    EXPECT_EQ(dravlin::config::to_json(first[1]).dump(),
              R"({"name":"GONE","ae_title":"STORESCP","host":"127.0.0.1","port":)" + std::to_string(closed_port) +
                  R"(,"reachable":false,"last_checked_at":"2023-11-14T22:13:20+00:00","last_ok_at":null,)"
                  R"("last_error":"Failed to connect to 127.0.0.1:)" +
                  std::to_string(closed_port) + R"j(: Connection refused (os error 111)"})j");

    scp->stop();
    // Moving the manual clock by one period triggers exactly one more cycle.
    clock.advance(1h);
    ASSERT_TRUE(eventually([&] { return health->snapshot()[0].last_checked_at != first[0].last_checked_at; }));
    auto second = health->snapshot();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FALSE(second[0].reachable);
    EXPECT_EQ(second[0].last_checked_at, "2023-11-14T22:14:20+00:00");
    // A failed check keeps the last success time from the previous record of the same name.
    EXPECT_EQ(second[0].last_ok_at, first[0].last_checked_at);
    ASSERT_TRUE(second[0].last_error);
    // rfind at position 0 is a prefix test; only the start of the message is fixed, so any OS
    // error text after it passes.
    EXPECT_EQ(second[0].last_error->rfind("Failed to connect to 127.0.0.1:" + std::to_string(pacs_port) + ": ", 0), 0u);
    EXPECT_EQ(second[1].last_ok_at, std::nullopt);

    task.stop();
    EXPECT_TRUE(task.returned);
    auto messages = health_messages(cap.sink());
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), "DestinationHealthChecker started");
    EXPECT_EQ(messages[messages.size() - 2], "DestinationHealthChecker received shutdown signal");
    EXPECT_EQ(messages.back(), "DestinationHealthChecker stopped");
    size_t warns = 0, oks = 0;
    for (const auto& e : cap->entries()) {
        if (e.message == "Destino SCU inalcan\u00e7\u00e1vel (C-ECHO falhou) \u2014 gerando alerta") {
            ++warns;
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_TRUE(e.field("dest") && e.field("host") && e.field("port") && e.field("error"));
        }
        if (e.message == "C-ECHO ok") {
            ++oks;
            EXPECT_EQ(e.field("dest"), "PACS");
            EXPECT_EQ(e.field("port"), std::to_string(pacs_port));
        }
    }
    // Three failed checks in all: GONE in both cycles and PACS in the second; PACS answered once.
    EXPECT_EQ(warns, 3u);  // GONE twice, PACS once
    EXPECT_EQ(oks, 1u);
}

// A scripted C-ECHO: which names answer, and what each call asked for.
struct Script {
    std::mutex mu;
    // Hosts that answer; every other host gets a connection-refused error.
    std::set<std::string> answering;  // by host
    std::vector<std::string> calls;   // "calling->host:port/called"
    // The mutex guards calls and answering in case the probe runs on another thread.
    dravlin::service::EchoProbe probe() {
        return [this](const std::string& calling, const std::string& host, uint16_t port, const std::string& called) {
            std::lock_guard lk(mu);
            calls.push_back(calling + "->" + host + ":" + std::to_string(port) + "/" + called);
            if (answering.count(host)) return net::ScuResult<void>{};
            return net::ScuResult<void>(dravlin::util::fail(net::ScuError::connect(host, "refused", port)));
        };
    }
};

// Port 104 and an explicit host, so the script can answer by host alone.
DicomScuDestination scripted(std::string name, std::string host, std::optional<std::string> calling = std::nullopt) {
    DicomScuDestination d = dest(std::move(name), 104, true, std::move(calling));
    d.host = std::move(host);
    return d;
}

TEST(HealthChecker, RecordRulesAcrossCycles) {
    Script script;
    script.answering = {"a", "b"};
    // Two destinations share the name DUP. The third has an empty calling AE, the fourth its own.
    auto config = config_with({scripted("A", "a"), scripted("DUP", "b"), scripted("DUP", "c", ""),
                               scripted("B", "b", "OWN_AE")});
    auto health = empty_list();
    HealthCheckerOptions opts;
    opts.wall_clock = minute_clock();
    opts.probe = script.probe();
    DestinationHealthChecker checker(config, health, opts);

    checker.run_cycle();
    // An unset calling AE becomes DRAVLIN_SCU, an empty one is sent empty, and OWN_AE is passed
    // through; calls follow config order.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"DRAVLIN_SCU->a:104/STORESCP", "DRAVLIN_SCU->b:104/STORESCP",
                                                      "->c:104/STORESCP", "OWN_AE->b:104/STORESCP"}));
    auto one = health->snapshot();
    const std::string t1 = "2023-11-14T22:13:20+00:00";
    // Index 1 is the first DUP, whose host b answered.
    EXPECT_EQ(one[1].last_ok_at, t1);  // first DUP answered
    EXPECT_EQ(one[2].last_ok_at, std::nullopt);

    // Everything fails; A is renamed, B disabled.
    script.answering.clear();
    config->write([](ServiceConfig& c) {
        c.outputs.dicom_scu[0].name = "A2";
        // Index 3 is B; disabling it drops it, so three records remain.
        c.outputs.dicom_scu[3].enabled = false;
    });
    checker.run_cycle();
    auto two = health->snapshot();
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0].name, "A2");
    // Records are matched by name, so the renamed destination starts without a success time.
    EXPECT_EQ(two[0].last_ok_at, std::nullopt);  // no previous record of that name
    // Both DUPs take the first previous DUP record's value.
    EXPECT_EQ(two[1].last_ok_at, t1);
    EXPECT_EQ(two[2].last_ok_at, t1);
    // The error text comes from the probe's connect error: host, port, then its reason.
    EXPECT_EQ(two[2].last_error, "Failed to connect to c:104: refused");
    for (const auto& r : two) EXPECT_EQ(r.last_checked_at, "2023-11-14T22:14:20+00:00");

    // All disabled: the list is emptied.
    config->write([](ServiceConfig& c) {
        // Disabling every destination empties the list on the next cycle instead of keeping old
        // records.
        for (auto& d : c.outputs.dicom_scu) d.enabled = false;
    });
    checker.run_cycle();
    EXPECT_TRUE(health->snapshot().empty());
}

TEST(HealthChecker, NoDestinationLogsOnlyTheStartLine) {
    auto health = empty_list();
    // A stale record that the first cycle must clear even though no destination is enabled.
    health->replace({DestinationHealth{"stale", "X", "h", 1, true, "t", "t", std::nullopt}});
    HealthCheckerOptions opts;
    // A 20 ms period, so the 100 ms sleep below covers several more cycles.
    opts.period = 20ms;
    log::ScopedCapture cap;
    {
        Running task(DestinationHealthChecker(config_with({dest("OFF", 1, false)}), health, opts));
        ASSERT_TRUE(eventually([&] { return health->snapshot().empty(); }));
        std::this_thread::sleep_for(100ms);  // a few more cycles
        // With no enabled destination a cycle logs nothing; only the start line is there so far.
        EXPECT_EQ(health_messages(cap.sink()), std::vector<std::string>{"DestinationHealthChecker started"});
    }
    // Leaving the block destroys Running, which cancels and joins; that adds the two shutdown
    // lines.
    EXPECT_EQ(health_messages(cap.sink()),
              (std::vector<std::string>{"DestinationHealthChecker started",
                                        "DestinationHealthChecker received shutdown signal",
                                        "DestinationHealthChecker stopped"}));
}

TEST(HealthChecker, ShutdownDuringACycleFinishesIt) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    HealthCheckerOptions opts;
    // The probe signals that it has started, then blocks until the test sets release, which holds
    // the cycle open.
    opts.probe = [&](const std::string&, const std::string&, uint16_t, const std::string&) {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return net::ScuResult<void>{};
    };
    auto health = empty_list();
    log::ScopedCapture cap;
    Running task(DestinationHealthChecker(config_with({dest("SLOW", 1)}), health, opts));
    {
        std::unique_lock lk(mu);
        // The 60 s bound makes a probe that is never called fail the test instead of hanging it.
        ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return entered; }));
    }
    task.shutdown.cancel();
    // Gives the checker time to return early, if it were going to, before returned is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task.returned);  // the cycle is still waiting for its destination
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    // Joined directly; Running's destructor then finds the thread unjoinable and does nothing.
    task.thread.join();
    EXPECT_EQ(task.end, rt::TaskEnd::Stopped);
    ASSERT_EQ(health->snapshot().size(), 1u);
    // The interrupted cycle still records its result.
    EXPECT_TRUE(health->snapshot()[0].reachable);
    auto messages = health_messages(cap.sink());
    // The cycle's C-ECHO ok line comes before the shutdown line, so the signal is handled only
    // after the cycle ends.
    EXPECT_EQ(messages, (std::vector<std::string>{"DestinationHealthChecker started", "C-ECHO ok",
                                                  "DestinationHealthChecker received shutdown signal",
                                                  "DestinationHealthChecker stopped"}));
}

}  // namespace
