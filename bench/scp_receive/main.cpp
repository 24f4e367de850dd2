// Sends N generated CT instances (512x512, 16-bit) with storescu over one association and over four
// at once, and prints instances per second, the ratio and this process's peak RSS for these pairs:
//
//   receiver   our receiver alone (run in this process, its received-file queue drained as the
//              service's bridge drains it), timed until storescu has exited, against DCMTK's storescp
//              writing the same files, and against the disk's own limit (below);
//   stored     the real service binary with its receiver on, timed until its state database holds
//              every instance row, against Orthanc timed until its /statistics counts every
//              instance (both acknowledge an instance only once it is on disk and index it in
//              SQLite), and against the disk's own limit.
//
//   beside a backlog   the real service binary answering storescu on four associations while its
//              file validator works through a backlog of B small files lying in a watch folder
//              when it starts (the scan is under way before the first instance is sent): instances
//              answered per second and the slowest answer (from storescu's "Sending Store Request"
//              to its "Received Store Response", read from its own log, time-stamped through a
//              DCMTK log configuration), against the same service and sends with that watch folder
//              empty. The backlog's files are Part-10 files, or with `headerless` bare data sets,
//              each of which the validator copies into a Part-10 file and flushes: a slower
//              validator, which the receiver's files must then share.
//
//   bench_scp_receive [N] [work-dir]      (the stored rows as root: the service runs in a private
//                                          mount namespace; without Orthanc its row is skipped)
//   bench_scp_receive beside-backlog [N] [B] [work-dir] [part10|headerless]
//                                         (as root; B 60000 by default)
//
// The disk's own limit: the receiver flushes every instance before it answers, which storescp
// does not, so storescp no longer does the same work. The same files written durably by a plain
// loop, one file at a time per writer (read from the page cache, written to a fresh temporary,
// fdatasync, rename to its name, fsync of the folder), with one writer for one association and
// four writers sharing the files for four, is what the machine allows for that work.
//
// Every server writes to the same file system (work-dir, default a temp dir; the service's state
// lives under $TMPDIR), and each timed run starts after a sync, with a fresh storage folder.
// The peers run the way their users run them:
//   storescu and storescp run with TCP_NODELAY=1 in their environment, the setting DCMTK documents
//   for its tools on fast links (without it they stall on delayed ACKs). For four associations at
//   once storescp runs with --fork, as a site receiving from several senders runs it; without it,
//   it would take the associations one after another. storescp does not flush what it writes.
//   Orthanc (the Debian package, 1.10) runs in the foreground as `Orthanc <config.json>`, with a
//   configuration file of its own that sets only its storage and index folder (a fresh one per
//   run), its DICOM and HTTP ports (free ones) and its name; everything else keeps Orthanc's
//   defaults: AE title ORTHANC, SyncStorageArea true (each stored file flushed before the answer),
//   StorageCompression false, DicomThreadsCount 4, OverwriteInstances false, the SQLite index,
//   no plugins. The packaged system service is not used (bench/run-all.sh keeps it stopped).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ct_files.hpp"
#include "dcmtk_tool.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "e2e_support.hpp"
#include "instance_rows.hpp"
#include "table_row.hpp"

namespace fs = std::filesystem;
namespace net = dravlin::dicom::net;
namespace rt = dravlin::runtime;
namespace e2e = dravlin::e2e::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollEvery = 5ms;
constexpr auto kRunLimit = 300s;

// 512x512 slices of 16 bits under the benchmark's own UIDs, without the demographics.
std::vector<fs::path> make_series(const fs::path& dir, int n) {
    dravlin::test_support::CtSeriesSpec spec;
    spec.study_uid = "1.2.826.0.1.3680043.2.1125.88.0.1";
    spec.series_uid = "1.2.826.0.1.3680043.2.1125.88.0.2";
    spec.sop_uid_prefix = "1.2.826.0.1.3680043.2.1125.88.";
    spec.patient_id = "BENCH";
    spec.patient_name = spec.description = spec.study_date = std::nullopt;
    spec.rows = spec.columns = 512;
    return dravlin::bench::ct_files(dir, static_cast<size_t>(n), spec);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// storescu's own log with a time stamp on every line (to the millisecond): a DCMTK log
// configuration at INFO, the level of its -v.
fs::path timed_log_config(const fs::path& dir) {
    const fs::path config = dir / "storescu-log.cfg";
    std::ofstream(config) << "log4cplus.rootLogger = INFO, console\n"
                             "log4cplus.appender.console = log4cplus::ConsoleAppender\n"
                             "log4cplus.appender.console.layout = log4cplus::PatternLayout\n"
                             "log4cplus.appender.console.layout.ConversionPattern = %D{%H:%M:%S.%q} %m%n\n";
    return config;
}

// The log of association `a` in `log_dir`.
fs::path storescu_log(const fs::path& log_dir, int a) { return log_dir / ("storescu-" + std::to_string(a) + ".log"); }

// storescu over `assocs` associations at once (files split evenly), called AE `called`; returns
// once all have exited, after `done` holds (polled), or after the limit. Seconds from the start, or
// a negative value when `done` never held. With `log_dir`, each association's storescu writes its
// time-stamped log there (storescu_log).
double send_all(const std::vector<fs::path>& files, uint16_t port, int assocs, const std::string& called = "DRAVLIN",
                const std::function<bool()>& done = {}, const std::optional<fs::path>& log_dir = std::nullopt) {
    const std::optional<fs::path> log_config = log_dir ? std::optional(timed_log_config(*log_dir)) : std::nullopt;
    const auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (int a = 0; a < assocs; ++a) {
        std::vector<std::string> argv = {"storescu", "-aet", "BENCHSCU", "-aec", called};
        if (log_config) argv.insert(argv.end(), {"--log-config", log_config->string()});
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
        for (size_t i = static_cast<size_t>(a); i < files.size(); i += static_cast<size_t>(assocs))
            argv.push_back(files[i].string());
        pids.push_back(log_dir ? dravlin::bench::start_tool(argv, storescu_log(*log_dir, a), true)
                               : dravlin::bench::start_tool(argv));
    }
    double secs = -1;
    if (done) {
        while (seconds_since(t0) < std::chrono::duration<double>(kRunLimit).count()) {
            if (done()) {
                secs = seconds_since(t0);
                break;
            }
            std::this_thread::sleep_for(kPollEvery);
        }
    }
    for (pid_t p : pids) {
        if (const int code = dravlin::bench::wait_exit(p); code != 0)
            std::fprintf(stderr, "storescu failed (exit status %d)\n", code);
    }
    return done ? secs : seconds_since(t0);
}

uint16_t free_port() {
    auto l = net::Listener::bind("127.0.0.1", 0);
    return l ? l->local_port() : 0;
}

bool wait_port(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        if (net::Socket::connect("127.0.0.1", port, std::chrono::milliseconds(100))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

double run_ours(const std::vector<fs::path>& files, const fs::path& staging, int assocs) {
    fs::remove_all(staging);
    rt::CancellationToken stop;
    auto [tx, rx] = rt::channel<net::ReceivedDicomFile>(100);
    uint16_t port = free_port();
    net::ScpConfig cfg{"DRAVLIN", "127.0.0.1", port, {}, {}};
    std::thread scp([&, tx = std::move(tx)]() mutable {
        auto r = net::run_scp(cfg, staging, std::move(tx), stop);
        if (!r) std::fprintf(stderr, "receiver: %s\n", r.error().display().c_str());
    });
    // The consumer side of the queue, as the service's bridge would be.
    size_t received = 0;
    std::thread drain([&] {
        while (auto item = rx.recv()) ++received;
    });
    wait_port(port);
    double secs = send_all(files, port, assocs);
    stop.cancel();
    scp.join();
    drain.join();
    if (received != files.size() + 0)
        std::fprintf(stderr, "ours: %zu of %zu instances posted\n", received, files.size());
    return secs;
}

double run_storescp(const std::vector<fs::path>& files, const fs::path& out, int assocs, bool fork_mode) {
    fs::remove_all(out);
    fs::create_directories(out);
    uint16_t port = free_port();
    std::vector<std::string> argv = {"storescp", "-od", out.string()};
    if (fork_mode) argv.push_back("--fork");
    argv.push_back(std::to_string(port));
    pid_t pid = dravlin::bench::start_tool(argv);
    wait_port(port);
    double secs = send_all(files, port, assocs);
    kill(pid, SIGTERM);
    dravlin::bench::wait_exit(pid);
    size_t n = 0;
    for (auto& e : fs::directory_iterator(out)) n += e.is_regular_file();
    if (n < files.size()) std::fprintf(stderr, "storescp: %zu of %zu files written\n", n, files.size());
    return secs;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One file of the disk's limit: read, written to a fresh temporary, flushed, renamed, folder flushed.
bool store_durably(const fs::path& source, int dir_fd, const std::string& name, std::string& buffer) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    buffer.clear();
    char chunk[1 << 16];
    for (;;) {
        const ssize_t r = ::read(in, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        buffer.append(chunk, static_cast<size_t>(r));
    }
    ::close(in);
    const std::string tmp = name + ".partial";
    const int out = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const bool ok = write_all(out, buffer.data(), buffer.size()) && ::fdatasync(out) == 0;
    ::close(out);
    return ok && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) == 0 && ::fsync(dir_fd) == 0;
}

// The disk's limit for the receiver's work: `writers` threads share the files evenly, each storing
// its files one after the other into one fresh folder. Seconds for all, or a negative value.
double run_disk_limit(const std::vector<fs::path>& files, const fs::path& dir, int writers) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    std::atomic<size_t> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::string buffer;
            for (size_t i = static_cast<size_t>(w); i < files.size(); i += static_cast<size_t>(writers))
                if (!store_durably(files[i], dir_fd, std::to_string(i) + ".dcm", buffer)) failed.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    const double secs = seconds_since(t0);
    ::close(dir_fd);
    if (failed.load() != 0) {
        std::fprintf(stderr, "disk limit: %zu of %zu files failed\n", failed.load(), files.size());
        return -1;
    }
    return secs;
}

// The service with only its receiver as input; seconds from the first storescu until every
// instance row exists, or a negative value.
double run_service(const std::vector<fs::path>& files, int assocs) {
    e2e::ServiceRun run;
    run.notify = e2e::ServiceRun::Notify::Unset;
    const uint16_t port = free_port();
    nlohmann::json config = e2e::base_config();
    config["inputs"] = {
        {"watch_folders", nlohmann::json::array()},
        {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", port}, {"bind_addr", "127.0.0.1"}}}};
    config["behavior"] = {{"series_idle_timeout_seconds", 3600}};  // the series stays open while measured
    run.write_config(config);
    run.start();
    if (!wait_port(port)) {
        std::fprintf(stderr, "the service's receiver did not start:\n%s\n", run.output().c_str());
        return -1;
    }
    ::sync();
    const int64_t n = static_cast<int64_t>(files.size());
    const double secs = send_all(files, port, assocs, "DRAVLIN", [&] { return dravlin::bench::instance_rows(run.db_path()) >= n; });
    if (secs < 0)
        std::fprintf(stderr, "service: %lld of %lld instance rows\n", static_cast<long long>(dravlin::bench::instance_rows(run.db_path())),
                     static_cast<long long>(n));
    (void)run.stop();
    return secs;
}

// Orthanc's own count of stored instances, or -1 when it does not answer.
int64_t orthanc_instances(httplib::Client& http) {
    auto res = http.Get("/statistics");
    if (!res || res->status != 200) return -1;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    return j.is_object() ? j.value("CountInstances", int64_t{-1}) : -1;
}

// Orthanc with its defaults and a fresh storage folder; seconds from the first storescu until its
// statistics count every instance, or a negative value.
double run_orthanc(const std::vector<fs::path>& files, const fs::path& dir, int assocs) {
    fs::remove_all(dir);
    fs::create_directories(dir / "storage");
    const uint16_t dicom_port = free_port(), http_port = free_port();
    const nlohmann::json config = {{"Name", "bench"},
                                   {"StorageDirectory", (dir / "storage").string()},
                                   {"IndexDirectory", (dir / "storage").string()},
                                   {"DicomPort", dicom_port},
                                   {"HttpPort", http_port}};
    std::ofstream(dir / "orthanc.json") << config.dump(2);
    const pid_t pid = dravlin::bench::start_tool({"Orthanc", (dir / "orthanc.json").string()}, dir / "orthanc.log");
    httplib::Client http("127.0.0.1", http_port);
    http.set_keep_alive(true);
    double secs = -1;
    if (!wait_port(dicom_port) || !e2e::eventually([&] { return orthanc_instances(http) == 0; }, 30s)) {
        std::fprintf(stderr, "Orthanc did not start; see %s\n", (dir / "orthanc.log").c_str());
    } else {
        ::sync();
        const int64_t n = static_cast<int64_t>(files.size());
        secs = send_all(files, dicom_port, assocs, "ORTHANC", [&] { return orthanc_instances(http) >= n; });
        if (secs < 0)
            std::fprintf(stderr, "Orthanc: %lld of %lld instances\n", static_cast<long long>(orthanc_instances(http)),
                         static_cast<long long>(n));
    }
    ::kill(pid, SIGTERM);
    dravlin::bench::wait_exit(pid);
    return secs;
}

bool have_orthanc() { return std::system("command -v Orthanc >/dev/null 2>&1") == 0; }

struct Row {
    const char* name;
    int assocs;
};
constexpr Row kRows[] = {{"1 association", 1}, {"4 associations", 4}};

std::string disk_peer(Row row) {
    return std::string("disk: write, fdatasync, rename, folder fsync; ") + (row.assocs == 1 ? "1 writer" : "4 writers");
}

// Best of three of each side, so passing load on the machine counts less; the sides take turns,
// so that each figure is set beside others measured at about the same time. Seconds per side
// (1e9 when a side never succeeded).
std::vector<double> best_of_three(const std::vector<std::function<double()>>& sides) {
    std::vector<double> best(sides.size(), 1e9);
    for (int rep = 0; rep < 3; ++rep) {
        for (size_t i = 0; i < sides.size(); ++i) {
            ::sync();
            if (const double s = sides[i](); s > 0) best[i] = std::min(best[i], s);
        }
    }
    return best;
}

void print_pair(const std::string& what, const char* ours_name, double ours, const char* peer, double theirs) {
    std::printf("%-28s %s %8.1f inst/s   %-16s %8.1f inst/s   ratio %.2f\n", what.c_str(), ours_name, ours, peer,
                theirs, ours / theirs);
}

// The backlog beside which the receiver is measured: `count` CT slices of 16x16 in series of 100
// under the benchmark's own UIDs, as <dir>/b<series>-<slice>.dcm, Part-10 files or bare data sets.
// Files an earlier run left in the same folder are reused.
constexpr size_t kBacklogSeriesSize = 100;
constexpr int kBesideAssociations = 4;
// Instance rows of the backlog that show its scan is under way before the first instance is sent.
constexpr int64_t kBacklogUnderWay = 1000;

std::vector<fs::path> make_backlog(const fs::path& dir, size_t count, bool part10) {
    fs::create_directories(dir);
    std::vector<fs::path> out;
    out.reserve(count);
    dravlin::test_support::CtSeriesSpec spec;
    spec.study_uid = "1.2.826.0.1.3680043.2.1125.89.0.1";
    spec.patient_id = "BACKLOG";
    spec.patient_name = spec.description = spec.study_date = std::nullopt;
    spec.part10 = part10;
    for (size_t i = 0; i < count; ++i) {
        const size_t series = i / kBacklogSeriesSize, slice = i % kBacklogSeriesSize;
        spec.series_uid = "1.2.826.0.1.3680043.2.1125.89.1." + std::to_string(series + 1);
        out.push_back(dir / ("b" + std::to_string(series) + "-" + std::to_string(slice) + ".dcm"));
        if (!fs::exists(out.back())) dravlin::test_support::write_ct_slice(out.back(), spec, slice);
    }
    return out;
}

// Instance rows of the watch folders' series, read as another process reads them (0 while
// unreadable).
int64_t folder_rows(const fs::path& db_path) {
    auto conn = dravlin::database::Database::open_read_only(db_path);
    if (!conn) return 0;
    auto r = dravlin::database::guarded([&] {
        return conn->connection()
            .prepare("SELECT COUNT(*) FROM instances JOIN series ON series.id = instances.series_id "
                     "WHERE series.source = 'folder'")
            .query_i64();
    });
    return r ? *r : 0;
}

// The seconds of the day a line of storescu's time-stamped log begins with ("HH:MM:SS.mmm ").
std::optional<double> logged_at(const std::string& line) {
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d.%3d ", &h, &m, &sec, &ms) != 4) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

// What storescu's logs tell of the answers: how many said success, and the longest time from a
// "Sending Store Request" to the "Received Store Response" that follows it.
struct Answers {
    size_t success = 0;
    double slowest = 0;
};

Answers read_answers(const fs::path& log_dir, int assocs) {
    Answers out;
    for (int a = 0; a < assocs; ++a) {
        std::ifstream log(storescu_log(log_dir, a));
        std::optional<double> sent;
        for (std::string line; std::getline(log, line);) {
            const auto at = logged_at(line);
            if (!at) continue;
            if (line.find("Sending Store Request") != std::string::npos) {
                sent = at;
            } else if (sent && line.find("Received Store Response") != std::string::npos) {
                double took = *at - *sent;
                if (took < 0) took += 24 * 3600.0;  // past midnight
                out.slowest = std::max(out.slowest, took);
                if (line.find("(Success)") != std::string::npos) ++out.success;
                sent.reset();
            }
        }
    }
    return out;
}

struct BesideRun {
    double rate = -1;     // instances answered per second
    double slowest = -1;  // seconds
};

// The service with its receiver and one watch folder, `folder`, which holds `backlog` files when it
// starts (none: an empty folder); `files` sent on four associations once the backlog's scan is under
// way.
BesideRun run_beside(const std::vector<fs::path>& files, const fs::path& folder, size_t backlog, const fs::path& logs) {
    e2e::ServiceRun run;
    run.notify = e2e::ServiceRun::Notify::Unset;
    const uint16_t port = free_port();
    nlohmann::json config = e2e::base_config();
    config["inputs"] = {
        {"watch_folders", {{{"path", folder.string()}, {"enabled", true}}}},
        {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", port}, {"bind_addr", "127.0.0.1"}}}};
    config["behavior"] = {{"series_idle_timeout_seconds", 3600}};  // nothing is handed on while measured
    run.write_config(config);
    ::sync();
    run.start();
    if (!wait_port(port)) {
        std::fprintf(stderr, "the service's receiver did not start:\n%s\n", run.output().c_str());
        return {};
    }
    if (backlog > 0) {
        const auto t0 = Clock::now();
        while (folder_rows(run.db_path()) < kBacklogUnderWay) {
            if (Clock::now() - t0 > kRunLimit) {
                std::fprintf(stderr, "the backlog's scan did not get under way:\n%s\n", run.output().c_str());
                return {};
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    fs::remove_all(logs);
    fs::create_directories(logs);
    const double secs = send_all(files, port, kBesideAssociations, "DRAVLIN", {}, logs);
    const int64_t backlog_done = backlog > 0 ? folder_rows(run.db_path()) : 0;
    (void)run.stop();
    const Answers answers = read_answers(logs, kBesideAssociations);
    if (answers.success != files.size()) {
        std::fprintf(stderr, "%zu of %zu instances answered success; see %s\n", answers.success, files.size(),
                     logs.c_str());
        return {};
    }
    if (backlog > 0) {
        std::printf("  backlog: %lld of %zu files recorded at the last answer\n", static_cast<long long>(backlog_done),
                    backlog);
        if (static_cast<size_t>(backlog_done) >= backlog)
            std::fprintf(stderr, "the backlog was through before the last answer: the figure is not beside it\n");
    }
    return {static_cast<double>(files.size()) / secs, answers.slowest};
}

// The beside-backlog rows: the best of three runs of each side, taking turns (the slowest answer
// from its own best run, so passing load counts less there too).
int beside_backlog(const std::vector<fs::path>& files, const fs::path& work, size_t backlog_files, bool part10) {
    if (!e2e::can_run()) {
        std::fprintf(stderr, "needs root and unshare -U -m to run the service\n");
        return 1;
    }
    const std::string kind = part10 ? "part10" : "headerless";
    const fs::path backlog_dir = work / ("backlog-" + std::to_string(backlog_files) + "-" + kind);
    const auto backlog = make_backlog(backlog_dir, backlog_files, part10);
    const fs::path empty = work / "empty-folder";
    fs::create_directories(empty);
    std::printf("%zu CT instances of 512x512x16 bit on %d associations, beside %zu %s files of 16x16 in a watch "
                "folder\n",
                files.size(), kBesideAssociations, backlog.size(), kind.c_str());
    double rate[2] = {-1, -1}, slowest[2] = {-1, -1};
    for (int rep = 0; rep < 3; ++rep) {
        for (int side = 0; side < 2; ++side) {
            const BesideRun r = side == 0 ? run_beside(files, backlog_dir, backlog.size(), work / "logs")
                                          : run_beside(files, empty, 0, work / "logs");
            std::printf("%-22s run %d: %8.1f inst/s, slowest answer %7.3f s\n",
                        side == 0 ? "beside the backlog" : "watch folder empty", rep + 1, r.rate, r.slowest);
            if (r.rate > 0 && r.rate > rate[side]) rate[side] = r.rate;
            if (r.rate > 0 && (slowest[side] < 0 || r.slowest < slowest[side])) slowest[side] = r.slowest;
        }
    }
    const std::string what = std::to_string(kBesideAssociations) + " associations beside a " +
                             std::to_string(backlog.size()) + "-file folder backlog" +
                             (part10 ? "" : " of headerless files");
    const std::string peer = "the same, watch folder empty";
    print_pair("receive, " + what, "ours", rate[0], "empty folder", rate[1]);
    dravlin::bench::table_row("receive, " + what, rate[0], peer, rate[1], "inst/s", true);
    std::printf("slowest answer, %s: %.3f s, with the watch folder empty %.3f s\n", what.c_str(), slowest[0],
                slowest[1]);
    dravlin::bench::table_row("slowest answer, " + what, slowest[0], peer, slowest[1], "s", false);
    fs::remove_all(work / "logs");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The service and its peers on a network of their own (before any thread starts).
    dravlin::test_support::isolate_test_process();
    const bool beside = argc > 1 && std::strcmp(argv[1], "beside-backlog") == 0;
    const int first = beside ? 2 : 1;  // where N is
    int n = argc > first ? std::atoi(argv[first]) : 400;
    const size_t backlog_files = beside && argc > 3 ? std::stoul(argv[3]) : 60000;
    const int work_at = beside ? 4 : 2;
    fs::path work = argc > work_at && argv[work_at][0] != '\0' ? fs::path(argv[work_at])
                                                               : fs::temp_directory_path() / "dravlin-bench-scp";
    const bool part10 = !(beside && argc > 5 && std::strcmp(argv[5], "headerless") == 0);
    if (auto r = dravlin::dicom::init_dcmtk(); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    auto files = make_series(work / "series", n);
    if (beside) return beside_backlog(files, work, backlog_files, part10);
    std::printf("%d CT instances of 512x512x16 bit (%.1f MiB each)\n", n, fs::file_size(files[0]) / 1048576.0);

    for (Row row : kRows) {
        const bool fork_mode = row.assocs > 1;
        const auto best = best_of_three({[&] { return run_ours(files, work / "ours", row.assocs); },
                                         [&] { return run_storescp(files, work / "storescp", row.assocs, fork_mode); },
                                         [&] { return run_disk_limit(files, work / "disk", row.assocs); }});
        const double a = n / best[0], b = n / best[1], disk = best[2] < 1e9 ? n / best[2] : -1;
        const char* peer = fork_mode ? "storescp --fork" : "storescp";
        print_pair(std::string("receiver, ") + row.name, "ours", a, peer, b);
        dravlin::bench::table_row(std::string("receive, ") + row.name, a, peer, b, "inst/s", true);
        print_pair(std::string("receiver, ") + row.name, "ours", a, "disk limit", disk);
        dravlin::bench::table_row(std::string("receive against the disk, ") + row.name, a, disk_peer(row), disk,
                                  "inst/s", true);
    }

    if (!e2e::can_run()) {
        std::printf("stored: skipped (needs root and unshare -U -m to run the service)\n");
    } else {
        const bool orthanc = have_orthanc();
        if (!orthanc) std::printf("stored, Orthanc: skipped (Orthanc is not installed; bench/run-all.sh installs it)\n");
        for (Row row : kRows) {
            std::vector<std::function<double()>> sides = {[&] { return run_service(files, row.assocs); },
                                                          [&] { return run_disk_limit(files, work / "disk", row.assocs); }};
            if (orthanc) sides.push_back([&] { return run_orthanc(files, work / "orthanc", row.assocs); });
            const auto best = best_of_three(sides);
            auto rate = [&](size_t i) { return i < best.size() && best[i] < 1e9 ? n / best[i] : -1; };
            if (orthanc) {
                print_pair(std::string("stored and indexed, ") + row.name, "service", rate(0), "Orthanc", rate(2));
                dravlin::bench::table_row(std::string("receive until indexed, ") + row.name, rate(0),
                                          "Orthanc (defaults: flushed)", rate(2), "inst/s", true);
            }
            print_pair(std::string("stored and indexed, ") + row.name, "service", rate(0), "disk limit", rate(1));
            dravlin::bench::table_row(std::string("receive until indexed against the disk, ") + row.name, rate(0),
                                      disk_peer(row), rate(1), "inst/s", true);
        }
    }

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS of this process (receiver, generator, queue consumer): %.1f MiB\n", ru.ru_maxrss / 1024.0);
    fs::remove_all(work / "ours");
    fs::remove_all(work / "storescp");
    fs::remove_all(work / "orthanc");
    fs::remove_all(work / "disk");
    return 0;
}
