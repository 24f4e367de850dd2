// Throughput and latency of the control interface's two busiest reads, GET /status/summary and
// GET /series, on a database of 100,000 series. The server runs in this process exactly as the
// service runs it (read-only connection, token check, handler pool); the load comes from wrk, run
// the way its users run it against an HTTP API: keep-alive connections, a fixed duration,
// --latency for the percentiles:
//
//   wrk -t4 -c50 -d10s --latency -H 'x-ipc-token: <token>' http://127.0.0.1:<port>/status/summary
//
//   dravlin_ipc_bench [--db=PATH] [--connections=50] [--threads=4] [--seconds=10]
//   dravlin_ipc_bench [--db=PATH] --flood=400 [--probes=200]
//
// Prints requests per second and the 50th/90th/99th latency percentiles of each route, and of
// GET /health, which reads no database, as the ceiling of the HTTP layer itself; the table lines
// for bench/run-all.sh set each route's p50 and p99 against those of GET /health. The filled
// database (default /tmp/dravlin-ipc-bench.db) is kept and reused by the next run.
//
// With --flood=N, in place of the wrk runs: how long a new connection waits for its answer while N
// connections without the token hold the server at its connection cap, each opened again as soon
// as the server closes it. The probes (GET /health and a token holder's GET /status/summary, in
// turn, each on a new connection, timed from its connect to the whole of its answer) run under
// connections that declare a body and never send it, under connections that send nothing at all,
// under connections that send half a head and nothing more, and under both of the last two, half
// and half; the table lines set the last three against the first. A probe not answered within
// 10 s counts as 10 s in the percentiles. A token holder's kept-alive connection is asked twice a
// second throughout, and must never be closed. Beside the probes, one after another, clients send
// their head in pieces (4 pieces 20 ms apart, a token holder's the same way with the token in its
// first piece, and two parts 200 ms apart), and the table lines count how many were answered.

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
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
int g_flood = 0;
int g_probes = 200;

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

using SteadyClock = std::chrono::steady_clock;
constexpr auto kProbeLimit = std::chrono::seconds(10);

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string request(const char* path, bool token) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (token ? std::string("x-ipc-token: ") + kToken + "\r\n" : "") + "\r\n";
}

// `connections` connections that each send `request` (perhaps nothing) and are opened again at
// once whenever the server closes them, from a thread of their own until destroyed. Non-blocking,
// so that one the listen queue has no room for holds up none of the others.
class Flood {
public:
    Flood(uint16_t port, std::string request, int connections)
        : thread_([this, port, request = std::move(request), connections] { run(port, request, connections); }) {}
    ~Flood() {
        done_ = true;
        thread_.join();
    }
    uint64_t closed_by_server() const { return closed_; }

private:
    void run(uint16_t port, const std::string& request, int connections) {
        struct Slot {
            int fd = -1;
            bool connecting = false;
        };
        std::vector<Slot> slots(static_cast<size_t>(connections));
        std::vector<pollfd> fds(slots.size());
        const sockaddr_in addr = loopback(port);
        auto send_request = [&](Slot& s) {
            if (!request.empty()) (void)!::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        };
        auto drop = [](Slot& s) {
            ::close(s.fd);
            s.fd = -1;
        };
        while (!done_) {
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot& s = slots[i];
                if (s.fd < 0) {
                    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    const int r = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
                    s.connecting = r != 0;
                    if (r != 0 && errno != EINPROGRESS) drop(s);
                    else if (r == 0) send_request(s);
                }
                fds[i] = {s.fd, static_cast<short>(s.connecting ? POLLOUT : POLLIN), 0};
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot& s = slots[i];
                if (s.fd < 0 || !fds[i].revents) continue;
                if (s.connecting) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) {
                        drop(s);
                        continue;
                    }
                    s.connecting = false;
                    send_request(s);
                    continue;
                }
                char buf[4096];
                ssize_t n;
                while ((n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || errno != EAGAIN) {
                    drop(s);
                    ++closed_;
                }
            }
        }
        for (auto& s : slots)
            if (s.fd >= 0) ::close(s.fd);
    }

    std::atomic<bool> done_{false};
    std::atomic<uint64_t> closed_{0};
    std::thread thread_;
};

// A client connection: one request at a time, its answer read whole.
class Client {
public:
    explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval limit{static_cast<time_t>(kProbeLimit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds the connect
        const sockaddr_in addr = loopback(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Whether the server said it closes the connection after its last answer.
    bool closing() const { return closing_; }

    // The status of the answer to `req`; 0 when none came within the limit.
    int ask(const std::string& req) {
        if (!connected_ || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return 0;
        const auto end = SteadyClock::now() + kProbeLimit;
        size_t head;
        while ((head = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return 0;
        const int status = buf_.size() > 12 ? std::atoi(buf_.c_str() + 9) : 0;
        size_t length = 0;
        std::smatch m;
        const std::string h = buf_.substr(0, head);
        if (std::regex_search(h, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)"))) length = std::stoul(m[1]);
        closing_ = std::regex_search(h, std::regex("\r\n[Cc]onnection: *close"));
        while (buf_.size() < head + 4 + length)
            if (!fill(end)) return 0;
        buf_.erase(0, head + 4 + length);
        return status;
    }

    // The status of the answer to the request whose head is `pieces`, sent `gap` apart; 0 when the
    // server closed the connection first or no answer came within the limit.
    int ask_in_pieces(const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            if (!connected_ || ::send(fd_, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) !=
                                   static_cast<ssize_t>(pieces[i].size()))
                return 0;
            std::this_thread::sleep_for(gap);
        }
        return pieces.empty() ? 0 : ask(pieces.back());
    }

private:
    bool fill(SteadyClock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char tmp[16384];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool closing_ = false;
    std::string buf_;
};

// Clients that send their head in pieces: `count` of them, each sending `pieces` `gap` apart.
struct Piecewise {
    std::string what;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
    int count;
};

const std::vector<Piecewise>& piecewise_clients() {
    static const std::vector<Piecewise> kinds = {
        {"in 4 pieces 20 ms apart",
         {"GET /health HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "Accept: */*\r\n", "\r\n"},
         std::chrono::milliseconds(20),
         40},
        {"with the token, in 4 pieces 20 ms apart",
         {std::string("GET /status/summary HTTP/1.1\r\nx-ipc-token: ") + kToken + "\r\n", "Host: 127.0.0.1\r\n",
          "Accept: */*\r\n", "\r\n"},
         std::chrono::milliseconds(20),
         20},
        {"in two parts 200 ms apart",
         {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "\r\n"},
         std::chrono::milliseconds(200),
         5},
    };
    return kinds;
}

struct FloodFigures {
    std::vector<double> ms;  // answered probes, from the connect to the whole answer
    int unanswered = 0;
    std::vector<int> piecewise_answered;  // of each kind of piecewise_clients()
    bool kept_closed = false;
    double closed_per_second = 0;  // connections of the flood the server closed while the probes ran

    // Of every probe: one left unanswered waited longer than any answered, and counts as the limit
    // it waited (a floor of its time).
    double percentile(double p) const {
        const size_t all = ms.size() + static_cast<size_t>(unanswered);
        const size_t at = std::min(all - 1, static_cast<size_t>(p * static_cast<double>(all)));
        return at < ms.size() ? ms[at] : std::chrono::duration<double, std::milli>(kProbeLimit).count();
    }
};

// Probes on new connections while `connections` connections hold the cap, as many sending each of
// `flood_requests` (perhaps nothing).
FloodFigures under_flood(uint16_t port, const std::vector<std::string>& flood_requests, int connections) {
    FloodFigures f;
    const std::string health = request("/health", false);
    const std::string summary = request("/status/summary", true);
    // As the desktop application keeps one, asked twice a second; opened again only when the server
    // said it ends it (after its most requests per connection).
    auto kept = std::make_unique<Client>(port);
    must(kept->ask(summary) == 200, "the kept-alive token holder was not answered before the flood");
    std::atomic<bool> probing{true};
    std::thread keeper([&] {
        while (probing && !f.kept_closed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (kept->closing()) kept = std::make_unique<Client>(port);
            f.kept_closed = kept->ask(summary) != 200;
        }
    });
    std::vector<std::unique_ptr<Flood>> floods;
    for (const auto& req : flood_requests)
        floods.push_back(std::make_unique<Flood>(port, req, connections / static_cast<int>(flood_requests.size())));
    auto closed_by_server = [&] {
        uint64_t n = 0;
        for (const auto& flood : floods) n += flood->closed_by_server();
        return n;
    };
    const auto warm = SteadyClock::now() + std::chrono::seconds(5);
    while (closed_by_server() < static_cast<uint64_t>(connections) && SteadyClock::now() < warm)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t closed_before = closed_by_server();
    const auto began = SteadyClock::now();
    // The piecewise clients, their kinds taken in turn so that each meets the whole run.
    f.piecewise_answered.assign(piecewise_clients().size(), 0);
    std::thread piecewise([&] {
        std::vector<int> left;
        for (const auto& kind : piecewise_clients()) left.push_back(kind.count);
        for (bool any = true; any;) {
            any = false;
            for (size_t k = 0; k < left.size(); ++k) {
                if (left[k] == 0) continue;
                --left[k];
                any = true;
                Client client(port);
                if (client.ask_in_pieces(piecewise_clients()[k].pieces, piecewise_clients()[k].gap) == 200)
                    ++f.piecewise_answered[k];
            }
        }
    });
    for (int i = 0; i < g_probes; ++i) {
        const auto start = SteadyClock::now();
        Client probe(port);
        if (probe.ask(i % 2 ? summary : health) == 200)
            f.ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        else ++f.unanswered;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    piecewise.join();
    f.closed_per_second = static_cast<double>(closed_by_server() - closed_before) /
                          std::chrono::duration<double>(SteadyClock::now() - began).count();
    probing = false;
    keeper.join();
    std::sort(f.ms.begin(), f.ms.end());
    return f;
}

void flood_runs(uint16_t port) {
    const std::string body_never_comes =
        "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    const std::string half_a_head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Kind {
        std::string what;  // what the flood's connections do
        std::string short_name;
        std::vector<std::string> requests;  // as many connections send each
    };
    std::vector<std::pair<Kind, FloodFigures>> runs;
    for (const Kind& kind :
         {Kind{"declare a body and never send it", "body-declarers", {body_never_comes}},
          Kind{"send nothing", "silent connections", {""}},
          Kind{"send half a head and nothing more", "half-sent heads", {half_a_head}},
          Kind{"send nothing (half of them) or half a head", "silent and half-sent", {"", half_a_head}}}) {
        FloodFigures f = under_flood(port, kind.requests, g_flood);
        const auto over_1s = std::count_if(f.ms.begin(), f.ms.end(), [](double ms) { return ms > 1000; });
        std::printf("new connections under %d connections that %s: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, "
                    "max %.2f ms; %ld of %d over 1 s, %d unanswered within 10 s; %.0f flood connections closed "
                    "per second; the kept-alive token holder %s\n",
                    g_flood, kind.what.c_str(), f.percentile(0.5), f.percentile(0.9), f.percentile(0.99),
                    f.ms.empty() ? -1.0 : f.ms.back(), static_cast<long>(over_1s), g_probes, f.unanswered,
                    f.closed_per_second, f.kept_closed ? "WAS CLOSED" : "answered throughout");
        std::printf("  clients sending their head in pieces, answered:");
        for (size_t k = 0; k < piecewise_clients().size(); ++k)
            std::printf("%s %s %d of %d", k ? ";" : "", piecewise_clients()[k].what.c_str(), f.piecewise_answered[k],
                        piecewise_clients()[k].count);
        std::printf("\n");
        runs.emplace_back(kind, std::move(f));
    }
    const std::string flood = std::to_string(g_flood);
    const FloodFigures& body = runs[0].second;
    for (size_t r = 1; r < runs.size(); ++r) {
        const auto& [kind, f] = runs[r];
        const std::string under = flood + " " + kind.short_name;
        dravlin::bench::table_row("new connection answered, " + under + ", p50", f.percentile(0.5),
                                  "under " + flood + " body-declarers, p50", body.percentile(0.5), "ms", false);
        dravlin::bench::table_row("new connection answered, " + under + ", p99", f.percentile(0.99),
                                  "under " + flood + " body-declarers, p99", body.percentile(0.99), "ms", false);
        for (size_t k = 0; k < piecewise_clients().size(); ++k)
            dravlin::bench::table_row("clients sending their head " + piecewise_clients()[k].what + ", answered under " +
                                          under,
                                      f.piecewise_answered[k], "clients", piecewise_clients()[k].count, "clients", true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--db=", 0) == 0) g_db = a.substr(5);
        else if (a.rfind("--connections=", 0) == 0) g_connections = std::stoi(a.substr(14));
        else if (a.rfind("--threads=", 0) == 0) g_threads = std::stoi(a.substr(10));
        else if (a.rfind("--seconds=", 0) == 0) g_seconds = std::stoi(a.substr(10));
        else if (a.rfind("--flood=", 0) == 0) g_flood = std::stoi(a.substr(8));
        else if (a.rfind("--probes=", 0) == 0) g_probes = std::max(1, std::stoi(a.substr(9)));
    }
    must(g_flood > 0 || std::system("wrk --version >/dev/null 2>&1") != 127,
         "wrk is not installed (scripts/install-deps.sh)");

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

    if (g_flood > 0) {
        std::cout << "control interface on 127.0.0.1:" << port << ", " << kSeries << " series, " << g_probes
                  << " new connections under each flood of " << g_flood << "\n";
        flood_runs(port);
        stop.cancel();
        server.join();
        return 0;
    }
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
