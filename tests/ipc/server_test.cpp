// The server task: the first free port of its range, the port file, what it logs, its failures and
// the graceful stop.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dravlin/ipc/server.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/log.hpp"
#include "ipc_harness.hpp"
#include "../test_ports.hpp"

namespace dravlin::ipc::testing {
namespace {

// Test ports are picked outside the range the control interface takes its port from.
static_assert(test_support::kControlPortsFirst == IPC_BASE_PORT && test_support::kControlPortsCount == IPC_PORT_ATTEMPTS);

// A base port with `count` bindable ports from it on.
uint16_t free_range(unsigned count) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = test_support::free_port();
        if (base == 0 || base + count > 65535) continue;
        bool all = true;
        for (unsigned i = 1; i < count && all; ++i) all = test_support::can_bind("127.0.0.1", uint16_t(base + i));
        if (all) return base;
    }
    return 0;
}

std::vector<util::UniqueFd> occupy(uint16_t base, unsigned count) {
    std::vector<util::UniqueFd> held;
    for (unsigned i = 0; i < count; ++i) {
        auto l = ipc::bind_loopback(uint16_t(base + i));
        EXPECT_TRUE(l) << "port " << base + i;
        if (l) held.push_back(std::move(l).value());
    }
    return held;
}

TEST(IpcServer, TakesTheFirstFreePortAndPublishesIt) {
    IpcFixture fx;
    const uint16_t base = free_range(3);
    ASSERT_NE(base, 0);
    auto held = occupy(base, 2);
    util::log::ScopedCapture cap;
    ServerRun run(fx.state(), fx.dir / "lib/ipc.port", {}, base);
    const uint16_t port = run.wait_port();
    ASSERT_EQ(port, base + 2);

    // Five digits, nothing else; readable by everyone who may enter the directory.
    EXPECT_EQ(*util::read_file(run.port_path), std::to_string(port));
    struct stat st {};
    ASSERT_EQ(::stat(run.port_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_TRUE(eventually([&] { return cap->contains("IPC server listening on 127.0.0.1:" + std::to_string(port)); }));
    auto entries = cap->entries();
    std::vector<std::string> warned;
    for (const auto& e : entries)
        if (e.message == "Port in use, trying next") {
            EXPECT_EQ(e.target, "dravlin_ipc::server");
            EXPECT_EQ(e.field("error"), "Address already in use (os error 98)");
            warned.push_back(*e.field("port"));
        }
    EXPECT_EQ(warned, (std::vector<std::string>{std::to_string(base), std::to_string(base + 1)}));
    ASSERT_EQ(cap->count("Port file written"), 1u);
    for (const auto& e : entries)
        if (e.message == "Port file written") {
            EXPECT_EQ(e.field("path"), run.port_path.string());
            EXPECT_EQ(e.field("port"), std::to_string(port));
        }

    EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
    run.stop();
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(*run.result);
    // The file still names the last port after the stop.
    EXPECT_EQ(*util::read_file(run.port_path), std::to_string(port));
}

TEST(IpcServer, AllElevenPortsTakenIsAnErrorWithoutPortFile) {
    IpcFixture fx;
    const uint16_t base = free_range(11);
    ASSERT_NE(base, 0);
    auto held = occupy(base, 11);
    util::log::ScopedCapture cap;
    ServerRun run(fx.state(), fx.dir / "ipc.port", {}, base);
    ASSERT_TRUE(eventually([&] { return run.finished(); }));
    run.stop();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().display(), "Failed to bind IPC server: Address already in use (os error 98)");
    std::vector<std::string> warned;
    for (const auto& e : cap->entries())
        if (e.message == "Port in use, trying next") warned.push_back(*e.field("port"));
    ASSERT_EQ(warned.size(), 10u);
    EXPECT_EQ(warned.front(), std::to_string(base));
    EXPECT_EQ(warned.back(), std::to_string(base + 9));
    EXPECT_FALSE(std::filesystem::exists(run.port_path));
    EXPECT_FALSE(cap->contains("Port file written"));
}

TEST(IpcServer, PortFileFailureClosesTheListener) {
    IpcFixture fx;
    const uint16_t base = free_range(1);
    auto port_path = fx.dir / "ipc.port";
    std::filesystem::create_directories(port_path);  // a directory where the file should be
    ServerRun run(fx.state(), port_path, {}, base);
    ASSERT_TRUE(eventually([&] { return run.finished(); }));
    run.stop();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().display(), "Failed to bind IPC server: Is a directory (os error 21)");
    EXPECT_TRUE(test_support::can_bind("127.0.0.1", base));
}

TEST(IpcServer, ShutdownFinishesTheRequestInProgressAndRefusesNewConnections) {
    IpcFixture fx;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    ipc::ServerOptions options;
    options.extend_router = [&](ipc::Router& r) {
        r.add(ipc::Route{"GET", "/test/hold", ipc::BodyRule::None, r.request_limit(), [&](ipc::RequestContext&) {
                             entered = true;
                             eventually([&] { return release.load(); });
                             return ipc::HandlerResult(ipc::Reply::json(util::Json{{"done", true}}));
                         }});
    };
    ServerRun run(fx.state(), fx.dir / "ipc.port", options);
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    // An idle kept-alive connection does not hold the stop back.
    HttpConnection idle(port);
    ASSERT_TRUE(idle.send(build_request("GET", "/health", {{"x-ipc-token", kTestToken}})));
    ASSERT_EQ(idle.read_response().status, 200);

    auto in_progress = std::async(std::launch::async, [&] {
        return http_request(port, "GET", "/test/hold", {{"x-ipc-token", kTestToken}});
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    auto stopping = std::async(std::launch::async, [&] { run.stop(); });
    // The listener closes while the request is still being handled.
    ASSERT_TRUE(eventually([&] { return test_support::can_bind("127.0.0.1", port); }));
    release = true;
    auto answer = in_progress.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"done":true})");
    stopping.get();
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(*run.result);
    HttpConnection late(port);
    EXPECT_FALSE(late.connected());
    EXPECT_TRUE(idle.closed_by_peer());
}

// Threads of this process whose name starts with `prefix`.
size_t threads_named(std::string_view prefix) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// Connections that send their request a byte at a time, or send a whole head without the token
// and then a body a byte at a time, hold no thread that /health or a token holder needs; a head
// must arrive whole within its time limit.
TEST(IpcServer, SlowSendersWithoutTheTokenCannotLockTheInterfaceOut) {
    IpcFixture fx;
    ipc::ServerOptions options;
    options.connection_threads = 4;
    options.anonymous_threads = 1;
    options.head_timeout = 1500ms;
    options.read_timeout = 1s;
    ServerRun run(fx.state(), fx.dir / "ipc.port", options);
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);

    HttpConnection stalled(port);  // half a head, then nothing
    ASSERT_TRUE(stalled.send("GET /health HTTP/1.1\r\n"));
    std::vector<std::unique_ptr<HttpConnection>> heads, bodies;
    for (int i = 0; i < 12; ++i) {
        heads.push_back(std::make_unique<HttpConnection>(port));
        ASSERT_TRUE(heads.back()->send("GET /health HTTP/1.1\r\nX-Pad: "));
        bodies.push_back(std::make_unique<HttpConnection>(port));
        ASSERT_TRUE(bodies.back()->send(
            "POST /config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (auto& c : heads) (void)c->send("a");
            for (auto& c : bodies) (void)c->send(" ");
            std::this_thread::sleep_for(100ms);
        }
    });

    // Answered every round: a sender locked out waits as long as the trickle goes on, far beyond
    // the bound of each answer, which only such a wait reaches.
    const auto until = std::chrono::steady_clock::now() + 3s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        HttpConnection health(port);
        ASSERT_TRUE(health.send(build_request("GET", "/health")));
        EXPECT_EQ(health.read_response(30s).status, 200) << "round " << rounds;
        HttpConnection holder(port);
        ASSERT_TRUE(holder.send(build_request("GET", "/status/summary", {{"x-ipc-token", kTestToken}})));
        EXPECT_EQ(holder.read_response(30s).status, 200) << "round " << rounds;
        ++rounds;
        std::this_thread::sleep_for(200ms);
    }
    // A head that has not arrived whole in its time is answered 408 and its connection closed,
    // however busily it trickles.
    auto r = stalled.read_response();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(stalled.closed_by_peer());
    for (auto& c : heads) EXPECT_TRUE(c->closed_by_peer());
    done = true;
    trickle.join();
}

// The head of a request without the token that declares a body and never sends it.
constexpr std::string_view kBodyNeverComes =
    "POST /config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";

// How many of `conns` the server has closed.
size_t closed_count(std::vector<std::unique_ptr<HttpConnection>>& conns) {
    size_t n = 0;
    for (auto& c : conns) n += c->closed_now() ? 1 : 0;
    return n;
}

// Descriptors of this process that are server-side sockets of `port`: this test binary has its
// own network namespace, so every entry of /proc/net/tcp is ours. A socket not yet accepted, or
// closed by the server and still shutting down, has no descriptor.
size_t open_server_sockets(uint16_t port) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    std::set<std::string> inodes;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the titles
    while (std::getline(tcp, line)) {
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        char local[64];
        unsigned state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %63s %*s %x %*s %*s %*s %*u %*u %lu", local, &state, &inode) != 3)
            continue;
        if (state != 0x0A && inode != 0 && std::string_view(local).ends_with(local_port))
            inodes.insert("socket:[" + std::to_string(inode) + "]");
    }
    size_t n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (inodes.contains(fs::read_symlink(fd.path(), link_ec).string())) ++n;
    }
    return n;
}

// Whether the server has accepted every one of `conns` and read all that they sent. Only then has it
// heard from each when the test did: a server that takes a step in late would otherwise see the
// steps' connections together, in the scheduler's order instead of the test's.
bool taken_in(uint16_t port, const std::vector<std::unique_ptr<HttpConnection>>& conns) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    std::map<uint16_t, std::pair<unsigned long, unsigned long>> server_side;  // client port: inode, bytes unread
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the titles
    while (std::getline(tcp, line)) {
        char local[64], remote[64];
        unsigned state = 0;
        unsigned long unread = 0, inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %63s %63s %x %*x:%lx %*s %*s %*u %*u %lu", local, remote, &state, &unread,
                        &inode) != 5)
            continue;
        const std::string_view r(remote);
        if (!std::string_view(local).ends_with(local_port) || r.size() < 4) continue;
        server_side[static_cast<uint16_t>(std::stoul(std::string(r.substr(r.size() - 4)), nullptr, 16))] = {inode,
                                                                                                            unread};
    }
    for (const auto& c : conns) {
        auto it = server_side.find(c->local_port());
        // A connection not accepted yet has no descriptor, hence no inode.
        if (it == server_side.end() || it->second.first == 0 || it->second.second != 0) return false;
    }
    return true;
}

// Connections that each send `request` and are opened again as soon as the server closes them,
// from a thread of their own, until the flood is destroyed. With `count_open`, the server-side
// sockets are counted every 10 ms, and `most_open` is the most seen at once (0 without it).
class Flood {
public:
    Flood(uint16_t port, std::string request, size_t connections, bool count_open = false) : conns_(connections) {
        thread_ = std::thread([this, port, count_open, request = std::move(request)] {
            auto next_count = std::chrono::steady_clock::now();
            while (!done_) {
                for (auto& c : conns_) {
                    if (c && !c->closed_now()) continue;  // reads what came
                    c = std::make_unique<HttpConnection>(port);
                    (void)c->send(request);
                    ++opened_;
                }
                if (count_open && std::chrono::steady_clock::now() >= next_count) {
                    most_open_ = std::max(most_open_.load(), open_server_sockets(port));
                    next_count = std::chrono::steady_clock::now() + 10ms;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Flood() {
        done_ = true;
        thread_.join();
    }
    // The cap is reached once the server has closed connections of the flood.
    bool reached_the_cap() {
        return eventually([&] { return opened_.load() > 2 * conns_.size(); });
    }
    size_t most_open() const { return most_open_.load(); }

private:
    std::vector<std::unique_ptr<HttpConnection>> conns_;
    std::atomic<bool> done_{false};
    std::atomic<size_t> opened_{0};
    std::atomic<size_t> most_open_{0};
    std::thread thread_;
};

// A server with `threads` connection threads that holds at most `max_connections` connections
// (the rest of `options` as given), and the summary request of a token holder.
struct CappedServer {
    CappedServer(size_t threads, size_t max_connections, ipc::ServerOptions more = {})
        : options(capped(std::move(more), threads, max_connections)),
          run(fx.state(), fx.dir / "ipc.port", options),
          port(run.wait_port()) {}

    IpcFixture fx;
    ipc::ServerOptions options;
    ServerRun run;
    uint16_t port;
    const std::string summary = build_request("GET", "/status/summary", {{"x-ipc-token", kTestToken}});

    // A token holder's connection, answered once and then kept alive as the desktop application
    // keeps one; null when the server did not answer it.
    std::unique_ptr<HttpConnection> kept_alive_holder() {
        auto kept = std::make_unique<HttpConnection>(port);
        if (!kept->send(summary) || kept->read_response().status != 200) return nullptr;
        return kept;
    }

private:
    static ipc::ServerOptions capped(ipc::ServerOptions options, size_t threads, size_t max_connections) {
        options.connection_threads = threads;
        options.max_connections = max_connections;
        return options;
    }
};

// The server's grace for a connection that has sent nothing: at the cap, a newcomer may take its
// place once the clock has moved this far past its connect. The floods below move the clock by it,
// so a server with a longer grace does not turn its places over and fails them.
constexpr std::chrono::milliseconds kGrace{5};

// The clock of a server under a flood, moved only by the test: a connection's grace runs out when
// the test moves the clock, never because the machine held a client up. A client that must not be
// taken for one that sends nothing holds the clock still from its connect until what it sent first
// has reached the server, which from then on sees that it has sent something; until it is
// answered, it counts among the clients that wait for the flood's places to turn over.
class HandClock {
public:
    class Waiting {
    public:
        explicit Waiting(std::atomic<int>& count) : count_(count) { ++count_; }
        ~Waiting() { --count_; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        std::atomic<int>& count_;
    };

    runtime::TimeSource source() const { return clock_.source(); }
    // Held by a client from its connect until its first bytes have reached the server.
    std::shared_lock<std::shared_mutex> hold() { return std::shared_lock(mu_); }
    // Counts a client among those waiting for as long as it lives.
    Waiting waiting() { return Waiting(waiters_); }
    bool anyone_waiting() const { return waiters_.load() > 0; }
    // Moves the clock on by `d` once no client holds it still; `before` runs just before the move.
    template <class F>
    void advance(std::chrono::nanoseconds d, F before) {
        std::unique_lock lock(mu_);
        before();
        clock_.advance(d);
    }

private:
    runtime::ManualClock clock_;
    std::shared_mutex mu_;
    std::atomic<int> waiters_{0};
};

// The status of the answer to a request sent in `pieces`, `gap` apart, on a new connection: the
// connection is made, and its first piece sent, with the server's clock held still. 0 when the
// server closed the connection unanswered; the answer is waited for within a bound only a client
// left waiting for good reaches.
int ask(uint16_t port, HandClock& clock, const std::vector<std::string>& pieces,
        std::chrono::milliseconds gap = 0ms) {
    const auto waiting = clock.waiting();
    std::optional<HttpConnection> c;
    {
        const auto held = clock.hold();
        c.emplace(port);
        if (!c->send(pieces.front()) || !eventually([&] { return c->delivered(); }, 60s, 1ms)) return 0;
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::this_thread::sleep_for(gap);
        if (!c->send(pieces[i])) return 0;
    }
    return c->read_response().status;
}

// One round of what must still be answered under a flood: /health, a new token holder, and the
// kept-alive token holder, which must never have been closed. False once the kept one was closed.
bool token_holders_answered(CappedServer& server, HandClock& clock, HttpConnection& kept, int round) {
    EXPECT_EQ(ask(server.port, clock, {build_request("GET", "/health")}), 200) << "round " << round;
    EXPECT_EQ(ask(server.port, clock, {server.summary}), 200) << "round " << round;
    if (kept.closed_now()) {
        ADD_FAILURE() << "the kept-alive token holder was closed, round " << round;
        return false;
    }
    EXPECT_TRUE(kept.send(server.summary));
    EXPECT_EQ(kept.read_response().status, 200) << "round " << round;
    return true;
}

// The server's side of `port`, as /proc/net/tcp shows it (this test binary has its own network
// namespace, so every entry is ours): the connections it holds a descriptor of (their inodes; that
// of the client port `kept` left out), and how many connections wait in its listen queue.
struct ServerSide {
    std::set<unsigned long> held;
    unsigned long queued = 0;
};
ServerSide server_side(uint16_t port, uint16_t kept) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    ServerSide side;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the titles
    while (std::getline(tcp, line)) {
        char local[64], remote[64];
        unsigned state = 0;
        unsigned long unread = 0, inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %63s %63s %x %*x:%lx %*s %*s %*u %*u %lu", local, remote, &state, &unread,
                        &inode) != 5 ||
            !std::string_view(local).ends_with(local_port))
            continue;
        const std::string_view r(remote);
        if (state == 0x0A) {
            side.queued = unread;  // of a listener: the connections not taken yet
        } else if (inode != 0 && r.size() >= 4 && std::stoul(std::string(r.substr(r.size() - 4)), nullptr, 16) != kept) {
            side.held.insert(inode);
        }
    }
    return side;
}

// While clients wait for a place under a flood of connections that send nothing, moves the
// server's clock on by the grace, each time once the server has made use of the last move: every
// connection it held then (but the kept-alive token holder) is gone, or nobody is left in its listen
// queue. A server that keeps connections that sent nothing past their grace while others wait (its
// places turning over only once in a while) holds the turnover up, which fails the test after a
// bound only such a server reaches.
class Turnover {
public:
    Turnover(uint16_t port, HandClock& clock, uint16_t kept_port)
        : port_(port), clock_(clock), kept_port_(kept_port), thread_([this] { run(); }) {}
    ~Turnover() {
        done_ = true;
        thread_.join();
    }

private:
    void run() {
        while (!done_) {
            if (!clock_.anyone_waiting()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::set<unsigned long> before;
            clock_.advance(kGrace, [&] { before = server_side(port_, kept_port_).held; });
            const bool turned = eventually(
                [&] {
                    const ServerSide now = server_side(port_, kept_port_);
                    return done_ || now.queued == 0 ||
                           std::ranges::none_of(before, [&](unsigned long inode) { return now.held.contains(inode); });
                },
                60s, 1ms);
            if (!turned) {
                ADD_FAILURE() << "the server kept connections that sent nothing past their grace while newcomers waited";
                return;
            }
        }
    }

    const uint16_t port_;
    HandClock& clock_;
    const uint16_t kept_port_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// More connections than the cap declare a body without the token and never send it, each opened
// again as soon as the server closes it: /health and token holders are still answered every
// time, on their first connection, and a token holder's kept-alive connection is never closed to
// make room for them. The server's clock stands still and the bodies' waits last far longer than
// the bound of an answer, so that only a place made for the newcomer, never a time running out,
// gets it answered.
TEST(IpcServer, BodiesThatNeverComeCannotTakeTheLastPlaces) {
    HandClock clock;
    ipc::ServerOptions options;
    options.anonymous_threads = 1;
    options.read_timeout = 10min;
    options.clock = clock.source();
    CappedServer server(4, 16, options);
    ASSERT_NE(server.port, 0);
    auto kept = server.kept_alive_holder();
    ASSERT_TRUE(kept);

    Flood flood(server.port, std::string(kBodyNeverComes), 24);
    EXPECT_TRUE(flood.reached_the_cap());
    for (int round = 0; round < 5 && token_holders_answered(server, clock, *kept, round); ++round)
        std::this_thread::sleep_for(200ms);
}

// More connections than the cap send ten requests at once without the token, read the answers and
// open again whenever the server closes them. None of them takes a place or a worker from a token
// holder: /health, a new token holder and a kept-alive one are answered every round (the new ones
// on their first connection, with the server's clock standing still), the kept one is never closed
// for them, and the server never holds more connections than its cap.
TEST(IpcServer, PipeliningWithoutTheTokenCannotCrowdOutTokenHolders) {
    HandClock clock;
    ipc::ServerOptions options;
    options.clock = clock.source();
    CappedServer server(4, 16, options);
    ASSERT_NE(server.port, 0);
    auto kept = server.kept_alive_holder();
    ASSERT_TRUE(kept);

    std::string ten;
    for (int i = 0; i < 10; ++i) ten += build_request("GET", "/health");
    Flood flood(server.port, ten, 24, /*count_open=*/true);
    EXPECT_TRUE(flood.reached_the_cap());
    for (int round = 0; round < 10 && token_holders_answered(server, clock, *kept, round); ++round)
        std::this_thread::sleep_for(100ms);
    EXPECT_GT(flood.most_open(), 0u);  // the count saw the flood's sockets at all
    EXPECT_LE(flood.most_open(), server.options.max_connections);
}

// Connections that connect and send nothing, far more than the cap and each opened again as soon
// as the server closes it, keep no newcomer waiting: with the server at its cap, its places turn
// over each time the clock passes their grace, and /health and a new token holder are answered
// every round. Clients that send their request as soon as they have connected, many at once, are
// all answered on their first connection, never closed for one another or for the flood; the
// kept-alive token holder is never closed, and the server never holds more connections than its
// cap.
TEST(IpcServer, ConnectionsThatSendNothingKeepNoNewcomerWaiting) {
    HandClock clock;
    ipc::ServerOptions options;
    options.clock = clock.source();
    CappedServer server(4, 16, options);
    ASSERT_NE(server.port, 0);
    auto kept = server.kept_alive_holder();
    ASSERT_TRUE(kept);
    Turnover turnover(server.port, clock, kept->local_port());

    // Within the listen queue's room, so that no connect is left to the kernel's retries.
    Flood flood(server.port, "", 112, /*count_open=*/true);
    {
        const auto waiting = clock.waiting();
        EXPECT_TRUE(flood.reached_the_cap());
    }
    for (int round = 0; round < 5 && token_holders_answered(server, clock, *kept, round); ++round)
        std::this_thread::sleep_for(100ms);

    std::vector<std::future<int>> answers;
    for (int i = 0; i < 16; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return ask(server.port, clock, {i % 2 ? server.summary : build_request("GET", "/health")});
        }));
    for (auto& a : answers) EXPECT_EQ(a.get(), 200);
    EXPECT_TRUE(kept->send(server.summary));
    EXPECT_EQ(kept->read_response().status, 200);
    EXPECT_GT(flood.most_open(), 0u);
    EXPECT_LE(flood.most_open(), server.options.max_connections);
}

// A request whose head is sent in pieces, `gap` apart.
struct Piecewise {
    const char* what;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
};

// Clients that send their head in pieces, a few at a time, while connections that send nothing
// hold the server at its cap and are opened again as soon as they are closed: every one of them
// is answered on its first connection, whatever it sends first (the token included) and however
// long it pauses (these pauses are far shorter than a head's time limit, the only one such a client
// is held to while connections that have sent nothing are there to go first). The kept-alive token
// holder is never closed, and the server never holds more connections than its cap.
TEST(IpcServer, ClientsSendingTheirHeadInPiecesOutliveConnectionsThatSendNothing) {
    HandClock clock;
    ipc::ServerOptions options;
    options.clock = clock.source();
    CappedServer server(4, 16, options);
    ASSERT_NE(server.port, 0);
    auto kept = server.kept_alive_holder();
    ASSERT_TRUE(kept);
    Turnover turnover(server.port, clock, kept->local_port());
    const std::vector<Piecewise> clients = {
        {"4 pieces 20 ms apart", {"GET /health HTTP/1.1\r\n", "Host: x\r\n", "Accept: */*\r\n", "\r\n"}, 20ms},
        {"the token in the first of 4 pieces 20 ms apart",
         {"GET /status/summary HTTP/1.1\r\nx-ipc-token: " + std::string(kTestToken) + "\r\n", "Host: x\r\n",
          "Accept: */*\r\n", "\r\n"},
         20ms},
        {"two parts 200 ms apart", {"GET /health HTTP/1.1\r\nHost: x\r\n", "\r\n"}, 200ms},
    };

    Flood flood(server.port, "", 112, /*count_open=*/true);
    {
        const auto waiting = clock.waiting();
        EXPECT_TRUE(flood.reached_the_cap());
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<int>> answers;
        for (const auto& client : clients)
            answers.push_back(
                std::async(std::launch::async, [&] { return ask(server.port, clock, client.pieces, client.gap); }));
        for (size_t i = 0; i < clients.size(); ++i)
            EXPECT_EQ(answers[i].get(), 200) << clients[i].what << ", round " << round;
    }
    EXPECT_TRUE(kept->send(server.summary));
    EXPECT_EQ(kept->read_response().status, 200);
    EXPECT_LE(flood.most_open(), server.options.max_connections);
}

// At the cap, which connection still without its whole first head gives up its place to a newcomer:
// the one that has gone longest without sending a byte, except that heads under way are kept while
// a connection that has sent nothing is there to go instead and they hold less than half the
// places; and none gives it up before a newcomer is there. The four places are taken in steps
// 100 ms apart, each connection sending its half of a head (or nothing) as it comes, and one more
// piece later where said; a step starts once the server has taken in the one before.
TEST(IpcServer, AtTheCapTheConnectionQuietLongestGivesUpItsPlace) {
    constexpr std::string_view kHalf = "GET /health HTTP/1.1\r\n";
    struct Case {
        const char* what;
        std::vector<std::vector<bool>> steps;  // per step, the connections it opens: half a head or nothing
        std::optional<size_t> more;            // the connection that sends another piece after the steps
        size_t closed;                         // the one closed for the newcomer
    };
    for (const Case& c : {
             Case{"a head under way outlives connections that have sent nothing", {{true}, {false, false, false}},
                  std::nullopt, 1},
             Case{"heads under way holding half the places are not kept", {{true, true}, {false, false}},
                  std::nullopt, 0},
             Case{"of heads under way, the one quiet longest goes", {{true}, {true, true, true}}, 0, 1},
         }) {
        CappedServer server(2, 4);
        ASSERT_NE(server.port, 0);
        std::vector<std::unique_ptr<HttpConnection>> conns;
        for (const auto& step : c.steps) {
            for (bool half : step) {
                conns.push_back(std::make_unique<HttpConnection>(server.port));
                if (half) {
                    ASSERT_TRUE(conns.back()->send(kHalf)) << c.what;
                }
            }
            ASSERT_TRUE(eventually([&] { return taken_in(server.port, conns); })) << c.what;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(conns.size(), server.options.max_connections) << c.what;
        if (c.more) {
            ASSERT_TRUE(conns[*c.more]->send("Host: x\r\n")) << c.what;
            ASSERT_TRUE(eventually([&] { return taken_in(server.port, conns); })) << c.what;
            std::this_thread::sleep_for(100ms);
        }
        // No place is made before a newcomer comes, also when the last step took it in one burst.
        for (size_t i = 0; i < conns.size(); ++i)
            EXPECT_FALSE(conns[i]->closed_now()) << c.what << ", connection " << i;
        HttpConnection newcomer(server.port);
        ASSERT_TRUE(newcomer.send(build_request("GET", "/health"))) << c.what;
        EXPECT_EQ(newcomer.read_response().status, 200) << c.what;
        for (size_t i = 0; i < conns.size(); ++i)
            EXPECT_EQ(conns[i]->closed_now(), i == c.closed) << c.what << ", connection " << i;
    }
}

// At the cap with only token holders open, none of them is closed for a newcomer, which has shown
// nothing yet: it waits to be taken until one of them leaves, and is answered then.
TEST(IpcServer, AtTheCapATokenHolderIsNeverClosedForANewcomer) {
    CappedServer server(2, 2);
    ASSERT_NE(server.port, 0);
    auto first = std::make_unique<HttpConnection>(server.port);
    HttpConnection second(server.port);
    for (HttpConnection* c : {first.get(), &second}) {
        ASSERT_TRUE(c->send(server.summary));
        ASSERT_EQ(c->read_response().status, 200);
    }
    HttpConnection newcomer(server.port);
    ASSERT_TRUE(newcomer.send(server.summary));
    for (HttpConnection* c : {first.get(), &second}) {
        EXPECT_TRUE(c->send(server.summary));
        EXPECT_EQ(c->read_response().status, 200);
    }
    EXPECT_EQ(newcomer.read_response(300ms).status, 0);
    first.reset();
    EXPECT_EQ(newcomer.read_response().status, 200);
    EXPECT_TRUE(second.send(server.summary));
    EXPECT_EQ(second.read_response().status, 200);
}

// A connection without the token gets one answer, which says so, and is closed; a token holder's
// connection stays open, also for a request of its own without the token.
TEST(IpcServer, WithoutTheTokenAConnectionGetsOneAnswer) {
    IpcFixture fx;
    ServerRun run(fx.state(), fx.dir / "ipc.port");
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    const Headers preflight = {{"Origin", "http://localhost:1420"}, {"Access-Control-Request-Method", "GET"},
                               {"Access-Control-Request-Headers", "x-ipc-token"}};
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    for (const Case& c : {Case{"health", build_request("GET", "/health"), 200},
                          Case{"refused", build_request("GET", "/status/summary"), 401},
                          Case{"wrong token", build_request("GET", "/status/summary", {{"x-ipc-token", "x"}}), 401},
                          Case{"preflight", build_request("OPTIONS", "/status/summary", preflight), 200}}) {
        HttpConnection conn(port);
        // The second request is never answered.
        ASSERT_TRUE(conn.send(c.request + build_request("GET", "/health")));
        auto r = conn.read_response();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.header("Connection"), "close") << c.what;
        EXPECT_TRUE(conn.closed_by_peer()) << c.what;
        EXPECT_EQ(conn.read_response(100ms).status, 0) << c.what;
    }
    HttpConnection holder(port);
    ASSERT_TRUE(holder.send(build_request("GET", "/status/summary", {{"x-ipc-token", kTestToken}})));
    EXPECT_EQ(holder.read_response().status, 200);
    for (const auto& request : {build_request("OPTIONS", "/alerts", preflight), build_request("GET", "/health")}) {
        ASSERT_TRUE(holder.send(request));
        auto r = holder.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.header("Connection"), "close");
    }
    EXPECT_FALSE(holder.closed_by_peer(100ms));
}

// A token holder that sends many requests at once gives its worker back after each answer when
// another waits: with one worker, a second token holder is answered long before the first one's
// requests are all served.
TEST(IpcServer, APipeliningConnectionGivesItsWorkerBackWhenOthersWait) {
    IpcFixture fx;
    ipc::ServerOptions options;
    options.connection_threads = 1;
    std::atomic<int> served{0};
    options.extend_router = [&](ipc::Router& r) {
        r.add(ipc::Route{"GET", "/test/busy", ipc::BodyRule::None, r.request_limit(), [&](ipc::RequestContext&) {
                             ++served;
                             std::this_thread::sleep_for(40ms);  // work that takes a while
                             return ipc::HandlerResult(ipc::Reply::json(util::Json::object()));
                         }});
    };
    ServerRun run(fx.state(), fx.dir / "ipc.port", options);
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    const Headers token = {{"x-ipc-token", kTestToken}};
    constexpr int kPipelined = 50;
    std::string many;
    for (int i = 0; i < kPipelined; ++i) many += build_request("GET", "/test/busy", token);
    HttpConnection pipeliner(port);
    ASSERT_TRUE(pipeliner.send(many));
    ASSERT_EQ(pipeliner.read_response().status, 200);

    HttpConnection other(port);
    ASSERT_TRUE(other.send(build_request("GET", "/status/summary", token)));
    EXPECT_EQ(other.read_response().status, 200);
    EXPECT_LT(served.load(), kPipelined);
    // The rest are still answered, in order, on the same connection.
    int answered = 1;
    while (answered < kPipelined && pipeliner.read_response().status == 200) ++answered;
    EXPECT_EQ(answered, kPipelined);
}

// Requests without the token that declare a body wait for their share's one worker (held here
// by the first of them) in a queue with a bound and a deadline of its own.
TEST(IpcServer, TheQueueOfRequestsWithoutTheTokenHasABoundAndADeadline) {
    struct Case {
        const char* name;
        size_t limit;
        std::chrono::milliseconds timeout;
        size_t sent;
        size_t closed;  // by the server, soon
    };
    // One of the requests holds the worker; of the others, what the queue cannot keep goes at
    // once, and the rest when their time is up.
    for (const Case& c : {Case{"bound", 1, 10min, 4, 2}, Case{"deadline", 8, 300ms, 3, 2}}) {
        SCOPED_TRACE(c.name);
        IpcFixture fx;
        ipc::ServerOptions options;
        options.connection_threads = 4;
        options.anonymous_threads = 1;
        options.anonymous_queue_limit = c.limit;
        options.anonymous_queue_timeout = c.timeout;
        options.read_timeout = 10min;  // the worker waits this long for the body: all through the test
        ServerRun run(fx.state(), fx.dir / "ipc.port", options);
        const uint16_t port = run.wait_port();
        ASSERT_NE(port, 0);
        std::vector<std::unique_ptr<HttpConnection>> conns;
        for (size_t i = 0; i < c.sent; ++i) {
            conns.push_back(std::make_unique<HttpConnection>(port));
            ASSERT_TRUE(conns.back()->send(kBodyNeverComes));
        }
        EXPECT_TRUE(eventually([&] { return closed_count(conns) >= c.closed; }));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(closed_count(conns), c.closed);
        // The server still answers those with the token.
        EXPECT_EQ(http_request(port, "GET", "/status/summary", {{"x-ipc-token", kTestToken}}).status, 200);
        conns.clear();  // frees the worker, so the server can stop
    }
}

// Threads that serve requests start as requests come and end when idle: a server at rest holds
// none.
TEST(IpcServer, AtRestTheServerHoldsNoRequestThreads) {
    IpcFixture fx;
    ipc::ServerOptions options;
    options.thread_idle_exit = 300ms;
    options.router.handler_idle_exit = 300ms;
    // Requests held in their handler until the threads serving them have been counted.
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    options.extend_router = [&](ipc::Router& r) {
        r.add(ipc::Route{"GET", "/test/hold", ipc::BodyRule::None, r.request_limit(), [&](ipc::RequestContext&) {
                             ++entered;
                             eventually([&] { return release.load(); });
                             return ipc::HandlerResult(ipc::Reply::json(util::Json::object()));
                         }});
    };
    ServerRun run(fx.state(), fx.dir / "ipc.port", options);
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(threads_named("ipc-conn") + threads_named("ipc-handler"), 0u);
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            return http_request(port, "GET", "/test/hold", {{"x-ipc-token", kTestToken}}).status;
        }));
    ASSERT_TRUE(eventually([&] { return entered.load() == 6; }));
    EXPECT_GE(threads_named("ipc-conn"), 1u);
    EXPECT_GE(threads_named("ipc-handler"), 1u);
    release = true;
    for (auto& a : answers) EXPECT_EQ(a.get(), 200);
    EXPECT_TRUE(eventually([] { return threads_named("ipc-conn") + threads_named("ipc-handler") == 0; }));
}

}  // namespace
}  // namespace dravlin::ipc::testing
