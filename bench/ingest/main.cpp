// Drops N generated CT slices (512x512, 16-bit) into a watched folder of the running service and
// times how long until every instance row exists, next to DCMTK's dcmdump parsing the same files
// (the parse-only floor), and prints files per second for both and their ratio.
//
//   bench_ingest [N] [rows] [both|notified|scanned]   (as root: the service runs in a private mount
//                                                     namespace; one part alone is for profiling)
//   bench_ingest [N] [rows] beside-zeros [GiB]         (the row of its own below; 1 GiB by default)
//   bench_ingest 0 0 rewrite [seconds]                  (the row of its own below; 10 s by default)
//
// Everything (slices, watched folder, the service's state database) lives under $TMPDIR, /tmp by
// default. The service commits instances to SQLite durably (WAL, synchronous FULL: one fdatasync
// per commit, and files waiting together in the ingest queue share a commit), so on a disk the
// figure carries the disk's sync latency, which other writers on the same disk make vary; run it
// once more with TMPDIR=/dev/shm to see the processing cost alone. Dirty pages are written out
// (sync) before each timed part, so a part does not pay for the writes of the previous one.
//
// dcmdump is run the way one checks a batch of files: one process over all of them,
// `dcmdump -q -M <files...>` with its output thrown away (started directly, not through a shell);
// -M leaves long values such as the pixel data unloaded, as our parser stops before the pixel data.
// Two figures for the service:
//   notified  the files are copied into the folder while it is watched; timed from the moment the
//             last copy is complete. Each file waits for 2 quiet seconds after its last change, by
//             design, and then goes as fast as the validator takes it, so the last copy's quiet
//             time alone keeps this figure under N / 2 s (500 files/s for 1,000 files).
//   scanned   the files lie in the folder when the service starts; timed from the time stamp of
//             its "Starting initial scan" log line (start-up left out). The initial scan sends
//             every file at once, so this is the validator's own pace.
// A row of its own, in seconds:
//   beside-zeros  the same scanned start, with a first watch folder holding one sparse file of GiB
//             gibibytes of zero bytes (no disk blocks), which the initial scan hands to the
//             validator before the files of the second folder: how long until every file of that
//             other folder is recorded, against the same files scanned with no such file beside.
//   rewrite   the processor time the service takes, in cores (its processor seconds per second),
//             while one 512 KiB file of a watched folder is rewritten in place without pause for
//             the given seconds (every notification it raises is one for a file already pending).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ct_series.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/util/time.hpp"
#include "e2e_support.hpp"
#include "table_row.hpp"

namespace fs = std::filesystem;
namespace e2e = dravlin::e2e::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::optional<int64_t> instance_rows(const fs::path& db_path) {
    auto conn = dravlin::database::Database::open_read_only(db_path);
    if (!conn) return std::nullopt;
    auto r = dravlin::database::guarded(
        [&] { return conn->connection().prepare("SELECT COUNT(*) FROM instances").query_i64(); });
    if (!r) return std::nullopt;
    return *r;
}

// The time stamp of the first log record with this message.
std::optional<std::chrono::system_clock::time_point> logged_at(const e2e::ServiceRun& run, const std::string& message) {
    for (const auto& entry : fs::directory_iterator(run.log)) {
        std::ifstream f(entry.path());
        std::string line;
        while (std::getline(f, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || j.value("fields", nlohmann::json::object()).value("message", "") != message) continue;
            auto t = dravlin::util::parse_rfc3339(j.value("timestamp", ""));
            if (t) return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
        }
    }
    return std::nullopt;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Waits until the database holds n instance rows; seconds since t0, or a negative value on timeout.
double wait_for_rows(const e2e::ServiceRun& run, size_t n, Clock::time_point t0, std::chrono::seconds limit) {
    while (Clock::now() - t0 < limit) {
        if (instance_rows(run.db_path()).value_or(0) >= static_cast<int64_t>(n)) return seconds_since(t0);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

nlohmann::json config_watching(const fs::path& in) {
    nlohmann::json config = e2e::base_config();
    config["inputs"] = {{"watch_folders", {{{"path", in.string()}, {"enabled", true}}}}};
    config["behavior"] = {{"series_idle_timeout_seconds", 3600}};  // nothing expires while timing
    return config;
}

// One dcmdump process over all files, arguments passed directly (a shell command line would be
// too long for thousands of paths); its output is thrown away.
double dcmdump_seconds(const std::vector<fs::path>& files) {
    std::vector<std::string> args = {"dcmdump", "-q", "-M"};
    for (const auto& f : files) args.push_back(f.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execvp("dcmdump", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "dcmdump failed (status %d)\n", status);
        std::exit(1);
    }
    return s;
}

// Seconds from the service's "Starting initial scan" until every file is recorded, the files lying
// in a watched folder when it starts; with `fill_before`, a folder it fills is watched ahead of that
// one, and so scanned first. Negative when it did not finish.
double scanned_seconds(const std::vector<fs::path>& files, const std::function<void(const fs::path&)>& fill_before = {}) {
    e2e::ServiceRun run;
    run.notify = e2e::ServiceRun::Notify::Unset;
    const fs::path in = run.root / "in";
    fs::create_directories(in);
    for (const auto& f : files) fs::copy_file(f, in / f.filename());
    nlohmann::json config = config_watching(in);
    if (fill_before) {
        const fs::path before = run.root / "before";
        fs::create_directories(before);
        fill_before(before);
        auto& folders = config["inputs"]["watch_folders"];
        folders.insert(folders.begin(), nlohmann::json{{"path", before.string()}, {"enabled", true}});
    }
    ::sync();
    run.write_config(config);
    const auto t0 = Clock::now();
    run.start();
    const double since_start = wait_for_rows(run, files.size(), t0, 3600s);
    const auto done = std::chrono::system_clock::now();
    const auto scan_started = logged_at(run, "Starting initial scan");
    (void)run.stop();
    if (since_start < 0 || !scan_started) return -1;
    return std::chrono::duration<double>(done - *scan_started).count();
}

// The files recorded from one watch folder while another holds a sparse file of zero bytes.
int beside_zeros(const std::vector<fs::path>& files, unsigned gib, const fs::path& where) {
    const double alone = scanned_seconds(files);
    const double beside = scanned_seconds(files, [&](const fs::path& folder) {
        const fs::path zeros = folder / "zeros.bin";
        const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(gib) << 30) != 0) {
            std::perror("sparse file");
            std::exit(1);
        }
        ::close(fd);
    });
    if (alone < 0 || beside < 0) {
        std::printf("beside-zeros  did not finish\n");
        return 1;
    }
    std::printf("beside-zeros  %zu files recorded in %6.2f s beside a %u GiB file of zero bytes, %6.2f s alone   "
                "ratio %5.2fx\n",
                files.size(), beside, gib, alone, alone > 0 ? beside / alone : 0.0);
    dravlin::bench::table_row("ingest, " + std::to_string(files.size()) + " files in " + where.string() +
                                  " recorded beside a " + std::to_string(gib) +
                                  " GiB file of zero bytes in another watch folder",
                              beside, "the same files, no such file", alone, "s", false);
    return 0;
}

// The service's processor seconds so far (user and system, all its threads).
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold spaces.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int rewrite(unsigned seconds) {
    e2e::ServiceRun run;
    run.notify = e2e::ServiceRun::Notify::Unset;
    const fs::path in = run.root / "in";
    fs::create_directories(in);
    run.write_config(config_watching(in));
    run.start();
    while (run.records("Watching for filesystem events").empty()) std::this_thread::sleep_for(20ms);
    const fs::path file = in / "rewritten.dcm";
    const std::string bytes(512 * 1024, 'r');
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("rewritten file");
        return 1;
    }
    const double cpu0 = cpu_seconds(run.pid);
    const auto t0 = Clock::now();
    uint64_t rewrites = 0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        // In pieces of 4 KiB, as a copy writes: a notification each.
        for (size_t at = 0; at < bytes.size(); at += 4096)
            if (::pwrite(fd, bytes.data() + at, 4096, static_cast<off_t>(at)) != 4096) std::perror("pwrite");
        ++rewrites;
    }
    const double wall = seconds_since(t0);
    const double cores = (cpu_seconds(run.pid) - cpu0) / wall;
    ::close(fd);
    (void)run.stop();
    std::printf("rewrite  %llu rewrites of a 512 KiB file in %.1f s: the service used %.2f cores\n",
                static_cast<unsigned long long>(rewrites), wall, cores);
    return 0;
}

// `where` names the file system the files and the state database lie on, for the table line.
void report(const char* name, size_t n, double ours, double floor, const fs::path& where) {
    if (ours < 0) {
        std::printf("%-9s  did not finish\n", name);
        return;
    }
    std::printf("%-9s  service %8.1f files/s (%6.2f s)   dcmdump %8.1f files/s (%6.2f s)   ratio %5.2fx\n", name,
                static_cast<double>(n) / ours, ours, static_cast<double>(n) / floor, floor, ours / floor);
    dravlin::bench::table_row("ingest, " + std::string(name) + ", " + std::to_string(n) + " files in " + where.string(),
                              static_cast<double>(n) / ours, "dcmdump -q -M (parse only)",
                              static_cast<double>(n) / floor, "files/s", true);
}

}  // namespace

int main(int argc, char** argv) {
    // The service and its peers on a network of their own (before any thread starts).
    dravlin::test_support::isolate_test_process();
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1000;
    const uint16_t rows = argc > 2 ? static_cast<uint16_t>(std::stoul(argv[2])) : 512;
    const std::string parts = argc > 3 ? argv[3] : "both";
    if (parts != "both" && parts != "notified" && parts != "scanned" && parts != "beside-zeros" && parts != "rewrite") {
        std::fprintf(stderr, "the third argument is both, notified, scanned, beside-zeros or rewrite\n");
        return 2;
    }
    if (!e2e::can_run()) {
        std::fprintf(stderr, "needs root and unshare -m to run the service in isolation\n");
        return 1;
    }
    if (parts == "rewrite") return rewrite(argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 10);
    dravlin::util::TempDir work("bench-ingest");
    dravlin::test_support::CtSeriesSpec spec;
    spec.rows = spec.columns = rows;
    const auto files = dravlin::test_support::write_ct_series(work / "made", n, spec);
    std::printf("%zu CT slices of %ux%u, %.1f MiB, under %s\n", n, rows, rows,
                static_cast<double>(n * fs::file_size(files[0])) / (1024.0 * 1024.0), work.path().parent_path().c_str());

    if (parts == "beside-zeros")
        return beside_zeros(files, argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 1,
                            work.path().parent_path());

    ::sync();
    const double floor = dcmdump_seconds(files);

    double notified = -1;
    if (parts != "scanned") {
        e2e::ServiceRun run;
        run.notify = e2e::ServiceRun::Notify::Unset;
        const fs::path in = run.root / "in";
        fs::create_directories(in);
        run.write_config(config_watching(in));
        run.start();
        while (run.records("Watching for filesystem events").empty()) std::this_thread::sleep_for(20ms);
        for (const auto& f : files) fs::copy_file(f, in / f.filename());
        const auto copied = Clock::now();
        ::sync();  // within the 2 quiet seconds the watcher waits anyway
        notified = wait_for_rows(run, n, copied, 600s);
        (void)run.stop();
    }

    double scanned = -1;
    if (parts != "notified") scanned = scanned_seconds(files);

    if (parts != "scanned") report("notified", n, notified, floor, work.path().parent_path());
    if (parts != "notified") report("scanned", n, scanned, floor, work.path().parent_path());
    return 0;
}
