// Throughput and latency of the control interface's two busiest reads, GET /status/summary and
// GET /series, on a database of 100,000 series. The server runs in this process exactly as the
// service runs it (read-only connection, token check, handler pool); the load comes from wrk, run
// the way its users run it against an HTTP API: keep-alive connections, a fixed duration,
// --latency for the percentiles:
//
//   wrk -t4 -c50 -d10s --latency -H 'x-ipc-token: <token>' http://127.0.0.1:<port>/status/summary
//
//   dravlin_ipc_bench [--db=PATH] [--connections=50] [--threads=4] [--seconds=10]
//
// Prints requests per second and the 50th/90th/99th latency percentiles of each route, and of
// GET /health, which reads no database, as the ceiling of the HTTP layer itself; the table lines
// for bench/run-all.sh set each route's p50 and p99 against those of GET /health. The filled
// database (default /tmp/dravlin-ipc-bench.db) is kept and reused by the next run.

#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/ipc/server.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/files.hpp"
#include "series_fill.hpp"
#include "table_row.hpp"

namespace db = dravlin::database;
namespace ipc = dravlin::ipc;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kSeries = 100000;
constexpr const char* kToken = "4f2c1d0e9b8a7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d";

std::string g_db = "/tmp/dravlin-ipc-bench.db";
int g_connections = 50;
int g_threads = 4;
int g_seconds = 10;

void must(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << what << "\n";
        std::exit(1);
    }
}

uint16_t free_port() {
    auto l = ipc::bind_loopback(0);
    must(l.has_value(), "no free port");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(l->get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

struct WrkFigures {
    double requests_per_sec = 0;
    std::string p50, p90, p99;
    std::string raw;
};

WrkFigures run_wrk(uint16_t port, const std::string& path) {
    std::string cmd = "wrk -t" + std::to_string(g_threads) + " -c" + std::to_string(g_connections) + " -d" +
                      std::to_string(g_seconds) + "s --latency -H 'x-ipc-token: " + kToken + "' http://127.0.0.1:" +
                      std::to_string(port) + path + " 2>&1";
    WrkFigures f;
    FILE* p = ::popen(cmd.c_str(), "r");
    must(p != nullptr, "cannot run wrk");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) f.raw.append(buf, n);
    ::pclose(p);
    std::smatch m;
    if (std::regex_search(f.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_sec = std::stod(m[1]);
    if (std::regex_search(f.raw, m, std::regex(R"(\n\s+50%\s+(\S+))"))) f.p50 = m[1];
    if (std::regex_search(f.raw, m, std::regex(R"(\n\s+90%\s+(\S+))"))) f.p90 = m[1];
    if (std::regex_search(f.raw, m, std::regex(R"(\n\s+99%\s+(\S+))"))) f.p99 = m[1];
    return f;
}

// A wrk latency ("44.00us", "1.05ms", "1.20s", "2.00m") in milliseconds; negative if unreadable.
double wrk_ms(const std::string& text) {
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(R"(([0-9.]+)(us|ms|s|m))"))) return -1;
    const double value = std::stod(m[1]);
    if (m[2] == "us") return value / 1000;
    if (m[2] == "ms") return value;
    if (m[2] == "s") return value * 1000;
    return value * 60000;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--db=", 0) == 0) g_db = a.substr(5);
        else if (a.rfind("--connections=", 0) == 0) g_connections = std::stoi(a.substr(14));
        else if (a.rfind("--threads=", 0) == 0) g_threads = std::stoi(a.substr(10));
        else if (a.rfind("--seconds=", 0) == 0) g_seconds = std::stoi(a.substr(10));
    }
    must(std::system("wrk --version >/dev/null 2>&1") != 127, "wrk is not installed (scripts/install-deps.sh)");

    auto write = db::Database::open(g_db);
    must(write.has_value(), write ? "" : write.error().display());
    if (auto n = db::guarded([&] { return write->connection().prepare("SELECT COUNT(*) FROM series").query_i64(); });
        !n || *n != kSeries)
        std::cout << "filling " << g_db << " with " << kSeries << " series...\n";
    auto filled = dravlin::bench::fill_series(*write, kSeries);
    must(filled.has_value(), filled ? "" : filled.error().display());
    auto read = db::Database::open_read_only(g_db);
    must(read.has_value(), read ? "" : read.error().display());

    dravlin::util::TempDir dir("dravlin-ipc-bench");
    ipc::IpcState s{kToken,  dravlin::runtime::SteadyClock::now(),
                    db::DbHandle(std::move(write).value()),
                    std::make_shared<dravlin::runtime::RwLocked<dravlin::config::ServiceConfig>>(dravlin::config::ServiceConfig{}),
                    std::make_shared<std::atomic<bool>>(false),
                    db::DbHandle(std::move(read).value()),
                    nullptr, nullptr, nullptr, std::nullopt, nullptr, nullptr, nullptr, std::nullopt};
    auto state = std::make_shared<const ipc::IpcState>(std::move(s));

    dravlin::runtime::CancellationToken stop;
    ipc::ServerOptions options;
    options.port_path = dir / "ipc.port";
    auto server = dravlin::runtime::spawn_task("ipc-bench", [state, stop, options]() mutable {
        auto r = ipc::run_ipc_server(state, free_port(), stop, options);
        if (!r) std::cerr << r.error().display() << "\n";
    });
    std::string port_text;
    for (int i = 0; i < 500 && port_text.empty(); ++i) {
        auto p = dravlin::util::read_file(options.port_path);
        if (p) port_text = *p;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    must(!port_text.empty(), "the server did not start");
    const uint16_t port = static_cast<uint16_t>(std::stoul(port_text));

    std::cout << "control interface on 127.0.0.1:" << port << ", " << kSeries << " series, wrk -t" << g_threads
              << " -c" << g_connections << " -d" << g_seconds << "s\n";
    // /health reads no database: the ceiling of the HTTP layer itself, for comparison.
    std::vector<std::pair<std::string, WrkFigures>> figures;
    for (const char* path : {"/status/summary", "/series", "/health"}) {
        auto f = run_wrk(port, path);
        if (f.requests_per_sec == 0) std::cout << f.raw;
        std::printf("GET %-16s %10.0f requests/s   p50 %-9s p90 %-9s p99 %s\n", path, f.requests_per_sec,
                    f.p50.c_str(), f.p90.c_str(), f.p99.c_str());
        figures.emplace_back(path, std::move(f));
    }
    // The database routes against /health of the same run: what the reads add to the HTTP layer.
    const WrkFigures& health = figures.back().second;
    const std::string conns = std::to_string(g_connections) + (g_connections == 1 ? " connection" : " connections");
    for (size_t i = 0; i + 1 < figures.size(); ++i) {
        const auto& [path, f] = figures[i];
        dravlin::bench::table_row("GET " + path + " p50, " + conns, wrk_ms(f.p50), "GET /health p50", wrk_ms(health.p50),
                                  "ms", false);
        dravlin::bench::table_row("GET " + path + " p99, " + conns, wrk_ms(f.p99), "GET /health p99", wrk_ms(health.p99),
                                  "ms", false);
    }
    stop.cancel();
    server.join();
    return 0;
}
