// Whole raw HTTP requests, as a client on the loopback may send them (pipelined, chunked, with and
// without the x-ipc-token header), into the control interface's server: run_ipc_server with every
// route of the service over a real database in a temporary directory. Each input is one
// connection: its bytes are sent, the sending side is shut, and the answers are read until the
// server closes. Checked beyond "no crash or hang": every answer is HTTP/1.1, and a connection
// that never sent the token gets no patient data.
//
// The process first takes a network namespace of its own with only loopback up, so routes that
// reach out (the sign-on server, C-ECHO to a configured destination) find nothing there and fail
// at once; the sign-on server is configured on a port nobody listens on, and the sign-in is kept
// in a store of the temporary directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/secure_store.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/ipc/server.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log_buffer.hpp"
#include "isolation.hpp"
#include "memory_key_ring.hpp"

using namespace dravlin;
namespace fs = std::filesystem;

namespace {

// The token the seeds carry.
constexpr std::string_view kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
// A value only the database holds: a reply without the token must never carry it.
constexpr std::string_view kPatientMarker = "FUZZ^SECRET";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "control_http fuzz set-up: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

struct Server {
    fs::path dir;
    config::SharedConfig config;
    config::ServiceConfig initial_config;
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::optional<runtime::BroadcastReceiver<ipc::Rescan>> rescan_rx;
    uint16_t port = 0;
};

database::Database must_open(const fs::path& path, bool read_only) {
    auto db = read_only ? database::Database::open_read_only(path) : database::Database::open(path);
    if (!db) {
        std::fprintf(stderr, "control_http fuzz set-up: %s\n", db.error().display().c_str());
        std::abort();
    }
    return std::move(db).value();
}

Server& server() {
    static Server* s = [] {
        auto* out = new Server;
        char tmpl[] = "/tmp/fuzz-control-http-XXXXXX";
        if (!::mkdtemp(tmpl)) fail("mkdtemp");
        out->dir = tmpl;
        // Anything that falls back to HOME stays in the temporary directory.
        ::setenv("HOME", (out->dir / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");

        const fs::path db_path = out->dir / "dravlin.db";
        database::DbHandle db(must_open(db_path, false));
        {
            auto guard = db.lock();
            for (const auto& [uid, state] : {std::pair<std::string, std::string>{"1.2.826.0.1.3680043.10.99.1", "DELIVERY_FAILED"},
                                             {"1.2.826.0.1.3680043.10.99.2", "AWAITING_RTSTRUCT"},
                                             {"1.2.826.0.1.3680043.10.99.3", "DELIVERED"}}) {
                database::NewSeries s;
                s.series_uid = uid;
                s.study_uid = "1.2.826.0.1.3680043.10.99";
                s.modality = "CT";
                s.patient_name = std::string(kPatientMarker);
                s.patient_id = "FUZZ-1";
                s.study_date = "20250131";
                if (!guard->get_or_create_series(s) || !guard->set_series_state(uid, state, std::nullopt))
                    fail("seed rows");
            }
        }

        out->initial_config = config::ServiceConfig{};
        out->initial_config.auth = config::AuthConfig{"http://127.0.0.1:9", "dravlin", "desktop"};
        out->config = std::make_shared<runtime::RwLocked<config::ServiceConfig>>(out->initial_config);

        cloud::SecureStoreOptions store;
        store.location.file = out->dir / "home" / "auth.dat";
        store.machine_id_file = out->dir / "machine-id";
        store.keyring = std::make_shared<cloud::testing::MemoryKeyRing>();
        (void)util::write_file(store.machine_id_file, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
        cloud::AuthOptions auth;
        auth.store = std::make_shared<cloud::SecureStore>(std::move(store));
        auth.http_timeout = std::chrono::seconds(2);

        auto [rescan_tx, rescan_rx] = runtime::broadcast_channel<ipc::Rescan>(4);
        out->rescan_rx.emplace(std::move(rescan_rx));
        ipc::IpcState state{std::string(kToken),
                            runtime::SteadyClock::now(),
                            std::move(db),
                            out->config,
                            out->paused,
                            database::DbHandle(must_open(db_path, true)),
                            nullptr,
                            util::LogBuffer::with_capacity(500),
                            std::make_shared<cloud::AuthManager>(out->initial_config.auth, std::move(auth)),
                            std::move(rescan_tx),
                            nullptr,
                            std::make_shared<runtime::RwLocked<std::vector<config::DestinationHealth>>>(
                                std::vector<config::DestinationHealth>{}),
                            std::make_shared<runtime::RwLocked<config::ConfigDivergence>>(
                                config::ConfigDivergence(out->dir / "config.json")),
                            std::nullopt};

        // Our own network: the first port of the range is free.
        ipc::ServerOptions options;
        options.port_path = out->dir / "ipc.port";
        options.connection_threads = 8;
        options.router.handler_threads = 8;
        options.router.request_timeout = std::chrono::seconds(5);
        // The server runs until the process ends: its stop token is never cancelled and its task
        // never destroyed, so nothing stops it while the fuzzer exits.
        auto shared = std::make_shared<const ipc::IpcState>(std::move(state));
        static auto* task = new runtime::Task(runtime::spawn_task("fuzz-ipc-server", [shared, options]() mutable {
            auto r = ipc::run_ipc_server(shared, ipc::IPC_BASE_PORT, runtime::CancellationToken(), options);
            std::fprintf(stderr, "control_http fuzz: the server ended: %s\n",
                         r ? "without an error" : r.error().display().c_str());
            std::abort();
        }));
        (void)task;
        for (int i = 0; i < 3000 && out->port == 0; ++i) {
            if (auto text = util::read_file(options.port_path); text && !text->empty())
                out->port = static_cast<uint16_t>(std::stoul(*text));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (out->port == 0) fail("the server never wrote its port file");
        return out;
    }();
    return *s;
}

// Sends `request` on a fresh connection, shuts the sending side and returns what came back
// until the server closed.
std::string exchange(uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) fail("connect");
    std::string reply;
    size_t sent = 0;
    bool shut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (sent == request.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 1000) < 0 && errno != EINTR) fail("poll");
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "control_http fuzz: the server neither answered nor closed within 60 s\n");
            std::abort();
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // closed (or reset)
        }
        if (!shut && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EINTR) shut = true;  // the server stopped reading
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN);
    // Our own network (and session key ring and HOME), as every test process takes it.
    test_support::isolate_test_process();
    if (!test_support::network_isolated()) fail("no network namespace of our own");
    (void)server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& s = server();
    // Every input starts from the same live configuration and pause flag.
    s.config->replace(s.initial_config);
    s.paused->store(false);

    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const std::string reply = exchange(s.port, request);
    if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
    // Never let anyone in without the token.
    if (request.find(kToken) == std::string_view::npos && request.find(kPatientMarker) == std::string_view::npos &&
        reply.find(kPatientMarker) != std::string::npos)
        __builtin_trap();
    return 0;
}
