// Peak resident memory (VmHWM from /proc/<pid>/status) of the real service binary, idle and under
// load, next to DCMTK's storescp doing the same receiving work.
//
//   bench_service_rss [instances] [idle-seconds] [wrk-seconds] [paced-requests]     (as root)
//   bench_service_rss item-flood [items] [associations] [kept-after-seconds]          (as root)
//
// The service runs as on a site, from its own binary, in a user and mount namespace of its own
// with temp directories bind-mounted over its fixed paths (the end-to-end harness), its DICOM
// receiver and control interface on. Two runs:
//   empty database   idle for a few seconds (peak so far), then a CT series of 512x512 slices is
//                    sent to its receiver with storescu, timed until the validator has recorded
//                    every instance (peak so far);
//   100,000 series   idle for a few seconds; then GET /series as the desktop application polls
//                    it, one request at a time on a fresh connection with a pause of 5 ms between
//                    them, 10,000 times (peak so far: memory that the allocator keeps after the
//                    requests shows here); then the control interface is loaded with wrk as its
//                    users run it (wrk -t4 -c50 -d<n>s --latency, the token header), first on
//                    GET /status/summary and then on GET /series (peak so far).
// The peer is storescp run the way a site runs it as a receiver (`storescp -od <dir> <port>`, one
// process), idle for the same time and then receiving the same series. storescu and storescp run
// with TCP_NODELAY=1 in their environment, the setting DCMTK documents for its tools on fast links.
// Under control-interface load there is no peer doing that work; that row sets the figure against
// the same service idle on the same database.
//
// item-flood: CT slices of 512x512 whose Referenced Image Sequence holds `items` (1,000,000) empty
// items, 8 bytes each, in Implicit VR Little Endian (8 MB; DCMTK holds some 250 MiB of one), one
// instance for each of `associations` (10) storescu processes started at once, each sending its
// file as its users send one (`storescu <host> <port> <file>`), to the service's receiver (until
// the validator has recorded them all) and, the same way, to storescp (run as a site runs it, one
// process: it takes the associations one after another). The peak resident memory of each, and
// what each still holds `kept-after-seconds` (60) later. The files are no images anyone sends on
// purpose: the rows show that what all the service's readers hold at once stays within its read
// budget, however many associations send such files, and that it is given back after.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ct_series.hpp"
#include "dcmtk_tool.hpp"
#include "hostile_dicom.hpp"
#include "dravlin/database/database.hpp"
#include "e2e_support.hpp"
#include "instance_rows.hpp"
#include "ipc/http_client.hpp"
#include "series_fill.hpp"
#include "table_row.hpp"
#include "test_ports.hpp"

namespace fs = std::filesystem;
namespace e2e = dravlin::e2e::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kFilledSeries = 100000;

// VmHWM of a process in MiB; negative if it cannot be read.
double peak_mib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // "  12345 kB"
    return -1;
}

// Threads of a process; negative if it cannot be read.
int thread_count(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

using dravlin::bench::start_tool;
using dravlin::bench::wait_exit;

int run(const std::vector<std::string>& argv, const fs::path& output) { return wait_exit(start_tool(argv, output)); }

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Waits until a C-ECHO to the receiver on `port` succeeds.
bool receiver_up(uint16_t port, const std::string& called, const fs::path& output) {
    return e2e::eventually(
        [&] {
            return run({"echoscu", "-to", "3", "-aet", "BENCHSCU", "-aec", called, "127.0.0.1", std::to_string(port)},
                       output) == 0;
        },
        60s);
}

void send_series(const std::vector<fs::path>& files, uint16_t port, const std::string& called, const fs::path& output) {
    std::vector<std::string> argv = {"storescu", "-aet", "BENCHSCU", "-aec", called, "127.0.0.1", std::to_string(port)};
    for (const auto& f : files) argv.push_back(f.string());
    if (run(argv, output) != 0) fail("storescu failed; see " + output.string());
}

nlohmann::json service_config(uint16_t scp_port) {
    nlohmann::json config = e2e::base_config();
    config["inputs"] = {
        {"watch_folders", nlohmann::json::array()},
        {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", scp_port}, {"bind_addr", "127.0.0.1"}}}};
    config["behavior"] = {{"series_idle_timeout_seconds", 3600}};  // the series stays open while measured
    return config;
}

// Starts the service and waits until its control interface and its receiver answer; the
// control interface's port.
uint16_t start_service(e2e::ServiceRun& run, uint16_t scp_port) {
    run.notify = e2e::ServiceRun::Notify::Unset;
    run.write_config(service_config(scp_port));
    run.start();
    std::string port_text;
    if (!e2e::eventually([&] { return !(port_text = run.read(run.lib / "ipc.port")).empty(); }, 60s))
        fail("the service did not start:\n" + run.output());
    if (!receiver_up(scp_port, "DRAVLIN", run.root / "peers.txt")) fail("the receiver did not answer:\n" + run.output());
    // The figures are read from this pid: by now it must be the service itself, not the
    // namespace set-up that execs it.
    std::error_code ec;
    if (!fs::equivalent("/proc/" + std::to_string(run.pid) + "/exe", DRAVLIN_SERVICE_BINARY, ec))
        fail("process " + std::to_string(run.pid) + " is not the service binary");
    return static_cast<uint16_t>(std::stoul(port_text));
}

// wrk against the service's control interface; prints its summary lines.
void load_route(uint16_t port, const std::string& token, const std::string& path, int seconds) {
    const std::string cmd = "wrk -t4 -c50 -d" + std::to_string(seconds) + "s --latency -H 'x-ipc-token: " + token +
                            "' http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) fail("cannot run wrk");
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        const std::string l = line;
        if (l.find("Requests/sec") != std::string::npos || l.find(" 99%") != std::string::npos ||
            l.find("Non-2xx") != std::string::npos)
            std::printf("    %s %s", path.c_str(), line);
    }
    if (::pclose(p) != 0) fail("wrk failed on " + path);
}

// GET `path` `count` times, one request at a time on a fresh connection, `pause` between them;
// the requests that were not answered 200.
size_t paced_gets(uint16_t port, const std::string& token, const std::string& path, size_t count,
                  std::chrono::milliseconds pause) {
    size_t failed = 0;
    for (size_t i = 0; i < count; ++i) {
        if (dravlin::ipc::testing::http_request(port, "GET", path, {{"x-ipc-token", token}}).status != 200) ++failed;
        std::this_thread::sleep_for(pause);
    }
    return failed;
}

// Resident memory of a process now (VmRSS) in MiB; negative if it cannot be read.
double resident_mib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Whether a child is still running; a child that ended is left to be reaped by its owner.
bool alive(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The item flood: slice `index` of a CT whose Referenced Image Sequence holds `items` empty items,
// as a Part-10 file in Implicit VR Little Endian.
fs::path write_item_flood(const fs::path& dir, size_t items, size_t index) {
    dravlin::test_support::CtSeriesSpec spec;
    spec.series_uid = "1.2.826.0.1.3680043.2.1125.7.61.1";
    spec.rows = spec.columns = 512;
    spec.part10 = false;
    const fs::path bare = dir / ("bare-ct-" + std::to_string(index) + ".dcm");
    dravlin::test_support::write_ct_slice(bare, spec, index);
    constexpr uint32_t kReferencedImageSequence = 0x00081140;
    const std::string data_set = dravlin::test_support::with_element_in_order(
        dravlin::util::read_file(bare).value(), kReferencedImageSequence,
        dravlin::test_support::sequence_of_empty_items(kReferencedImageSequence, items));
    const fs::path file = dir / ("item-flood-" + std::to_string(index) + ".dcm");
    const auto written = dravlin::util::write_file(
        file, dravlin::test_support::part10_implicit_le("1.2.840.10008.5.1.4.1.1.2",
                                                        dravlin::test_support::ct_sop_uid(spec, index), data_set));
    if (!written) fail("cannot write " + file.string() + ": " + written.error().display());
    return file;
}

int item_flood(size_t items, size_t associations, std::chrono::seconds kept_after) {
    dravlin::util::TempDir work("bench-rss-flood");
    std::vector<fs::path> files;
    for (size_t i = 0; i < associations; ++i) files.push_back(write_item_flood(work.path(), items, i));
    std::printf("%zu CT slices of 512x512, each with one sequence of %zu empty items: %.1f MiB each; one storescu "
                "for each, all started at once\n",
                associations, items, static_cast<double>(fs::file_size(files[0])) / (1024.0 * 1024.0));
    // Every file by a storescu of its own, all at once; the seconds until the last has exited and
    // how many exited 0.
    auto send_all = [&](uint16_t port, const std::string& called, const fs::path& output) {
        const auto t0 = Clock::now();
        std::vector<pid_t> senders;
        for (const auto& f : files)
            senders.push_back(start_tool(
                {"storescu", "-aet", "BENCHSCU", "-aec", called, "127.0.0.1", std::to_string(port), f.string()}, output));
        size_t stored = 0;
        for (const pid_t pid : senders) stored += wait_exit(pid) == 0;
        return std::pair{stored, std::chrono::duration<double>(Clock::now() - t0).count()};
    };

    double ours = -1, ours_kept = -1;
    {
        e2e::ServiceRun run;
        const uint16_t scp_port = dravlin::test_support::free_port("127.0.0.1");
        start_service(run, scp_port);
        const double before = peak_mib(run.pid);
        const auto t0 = Clock::now();
        const auto [stored, secs] = send_all(scp_port, "DRAVLIN", run.root / "storescu.txt");
        // The validator reads what the receiver kept, one file after another.
        const bool recorded = e2e::eventually(
            [&] { return dravlin::bench::instance_rows(run.db_path()) >= static_cast<int64_t>(stored); }, 600s);
        const double recorded_secs = std::chrono::duration<double>(Clock::now() - t0).count();
        ours = peak_mib(run.pid);
        std::this_thread::sleep_for(kept_after);
        const bool up = alive(run.pid);
        ours_kept = up ? resident_mib(run.pid) : -1.0;
        std::printf("service: %.1f MiB before; %zu of %zu storescu exited 0 after %.2f s; %s after %.2f s; peak %.1f "
                    "MiB, %.1f MiB resident %lld s later; %s; %lld instance rows\n",
                    before, stored, files.size(), secs, recorded ? "all recorded" : "NOT ALL RECORDED", recorded_secs,
                    ours, ours_kept,
                    static_cast<long long>(kept_after.count()), up ? "still running" : "ENDED",
                    static_cast<long long>(dravlin::bench::instance_rows(run.db_path())));
        if (up) (void)run.stop();
    }

    double peer = -1, peer_kept = -1;
    {
        const uint16_t port = dravlin::test_support::free_port("127.0.0.1");
        const fs::path out = work / "storescp";
        fs::create_directories(out);
        const pid_t scp = start_tool({"storescp", "-od", out.string(), std::to_string(port)}, work / "storescp.txt");
        if (!receiver_up(port, "STORESCP", work / "peers.txt")) fail("storescp did not answer");
        const auto [stored, secs] = send_all(port, "STORESCP", work / "storescu-peer.txt");
        peer = peak_mib(scp);
        std::this_thread::sleep_for(kept_after);
        peer_kept = resident_mib(scp);
        std::printf("storescp: %zu of %zu storescu exited 0 after %.2f s; peak %.1f MiB, %.1f MiB resident %lld s later\n",
                    stored, files.size(), secs, peer, peer_kept, static_cast<long long>(kept_after.count()));
        ::kill(scp, SIGTERM);
        wait_exit(scp);
    }
    const std::string what = std::to_string(associations) + " associations at once, each a CT of " +
                             std::to_string(items) + " empty items";
    dravlin::bench::table_row("peak RSS, service receiving " + what, ours, "storescp receiving them", peer, "MiB", false);
    dravlin::bench::table_row("RSS " + std::to_string(kept_after.count()) + " s after, service having received " + what,
                              ours_kept, "storescp", peer_kept, "MiB", false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The service and its peers on a network of their own (before any thread starts).
    dravlin::test_support::isolate_test_process();
    if (argc > 1 && std::string(argv[1]) == "item-flood") {
        if (!e2e::can_run()) fail("needs root and unshare -U -m to run the service in isolation");
        if (std::system("{ command -v storescu && command -v storescp && command -v echoscu; } >/dev/null") != 0)
            fail("needs storescu, storescp and echoscu (scripts/install-deps.sh)");
        return item_flood(argc > 2 ? std::stoul(argv[2]) : 1'000'000, argc > 3 ? std::stoul(argv[3]) : 10,
                          std::chrono::seconds(argc > 4 ? std::stoi(argv[4]) : 60));
    }
    const size_t instances = argc > 1 ? std::stoul(argv[1]) : 300;
    const auto idle = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 5);
    const int wrk_seconds = argc > 3 ? std::stoi(argv[3]) : 5;
    const size_t paced = argc > 4 ? std::stoul(argv[4]) : 10000;
    if (!e2e::can_run()) fail("needs root and unshare -U -m to run the service in isolation");
    if (std::system("{ command -v storescu && command -v storescp && command -v echoscu && command -v wrk; } >/dev/null") != 0)
        fail("needs storescu, storescp, echoscu and wrk (scripts/install-deps.sh)");
    ::signal(SIGPIPE, SIG_IGN);

    dravlin::util::TempDir work("bench-rss");
    dravlin::test_support::CtSeriesSpec spec;
    spec.rows = spec.columns = 512;
    const auto files = dravlin::test_support::write_ct_series(work / "series", instances, spec);
    std::printf("%zu CT slices of 512x512, %.1f MiB; idle %llds; wrk -t4 -c50 -d%ds per route\n", instances,
                static_cast<double>(instances * fs::file_size(files[0])) / (1024.0 * 1024.0),
                static_cast<long long>(idle.count()), wrk_seconds);

    // The service, empty database: idle, then receiving the series.
    double ours_idle = -1, ours_receiving = -1;
    {
        e2e::ServiceRun run;
        const uint16_t scp_port = dravlin::test_support::free_port("127.0.0.1");
        start_service(run, scp_port);
        std::this_thread::sleep_for(idle);
        ours_idle = peak_mib(run.pid);
        const int idle_threads = thread_count(run.pid);
        const auto t0 = Clock::now();
        send_series(files, scp_port, "DRAVLIN", run.root / "peers.txt");
        if (!e2e::eventually([&] { return dravlin::bench::instance_rows(run.db_path()) >= static_cast<int64_t>(instances); }, 300s))
            fail("the service did not record every instance:\n" + run.output());
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        ours_receiving = peak_mib(run.pid);
        std::printf("service, empty database: idle %.1f MiB, %d threads; received and recorded the series in %.2f s, %.1f MiB\n",
                    ours_idle, idle_threads, secs, ours_receiving);
        (void)run.stop();
    }

    // storescp: idle, then receiving the same series.
    double peer_idle = -1, peer_receiving = -1;
    {
        const uint16_t port = dravlin::test_support::free_port("127.0.0.1");
        const fs::path out = work / "storescp";
        fs::create_directories(out);
        const pid_t scp = start_tool({"storescp", "-od", out.string(), std::to_string(port)}, work / "storescp.txt");
        if (!receiver_up(port, "STORESCP", work / "peers.txt")) fail("storescp did not answer");
        std::this_thread::sleep_for(idle);
        peer_idle = peak_mib(scp);
        const auto t0 = Clock::now();
        send_series(files, port, "STORESCP", work / "peers.txt");
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        peer_receiving = peak_mib(scp);
        ::kill(scp, SIGTERM);
        wait_exit(scp);
        std::printf("storescp: idle %.1f MiB; received the series in %.2f s, %.1f MiB\n", peer_idle, secs,
                    peer_receiving);
    }

    // The service on a database of 100,000 series: idle, then under control-interface load.
    double filled_idle = -1, ours_paced = -1, ours_loaded = -1;
    {
        e2e::ServiceRun run;
        {
            auto db = dravlin::database::Database::open(run.db_path());
            if (!db) fail(db.error().display());
            if (auto r = dravlin::bench::fill_series(*db, kFilledSeries); !r) fail(r.error().display());
        }
        const uint16_t scp_port = dravlin::test_support::free_port("127.0.0.1");
        const uint16_t ipc_port = start_service(run, scp_port);
        const std::string token = run.read(run.lib / "ipc.token");
        std::this_thread::sleep_for(idle);
        filled_idle = peak_mib(run.pid);
        std::printf("service, %lld series: idle %.1f MiB, %d threads\n", static_cast<long long>(kFilledSeries),
                    filled_idle, thread_count(run.pid));
        const auto t0 = Clock::now();
        const size_t failed = paced_gets(ipc_port, token, "/series", paced, 5ms);
        ours_paced = peak_mib(run.pid);
        std::printf("service, %lld series, after %zu paced GET /series (%zu not 200) in %.1f s: %.1f MiB, %d threads; wrk:\n",
                    static_cast<long long>(kFilledSeries), paced, failed,
                    std::chrono::duration<double>(Clock::now() - t0).count(), ours_paced, thread_count(run.pid));
        load_route(ipc_port, token, "/status/summary", wrk_seconds);
        load_route(ipc_port, token, "/series", wrk_seconds);
        ours_loaded = peak_mib(run.pid);
        std::printf("service, %lld series, after the control-interface load: %.1f MiB\n",
                    static_cast<long long>(kFilledSeries), ours_loaded);
        (void)run.stop();
    }

    using dravlin::bench::table_row;
    table_row("peak RSS, service idle " + std::to_string(idle.count()) + " s", ours_idle, "storescp idle", peer_idle,
              "MiB", false);
    table_row("peak RSS, service receiving " + std::to_string(instances) + " slices", ours_receiving,
              "storescp receiving them", peer_receiving, "MiB", false);
    table_row("peak RSS, service after " + std::to_string(paced) + " paced GET /series (100,000 series)", ours_paced,
              "same service idle", filled_idle, "MiB", false);
    table_row("peak RSS, service under wrk -c50 (100,000 series)", ours_loaded, "same service idle", filled_idle, "MiB",
              false);
    return 0;
}
