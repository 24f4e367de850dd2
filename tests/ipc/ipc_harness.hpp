#pragma once
// A control-interface server running in the test process on 127.0.0.1, over a real database in
// a temporary directory, with the shared records a test can change underneath it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/test_db.hpp"
#include "../test_ports.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/ipc/server.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/files.hpp"
#include "http_client.hpp"

namespace dravlin::ipc::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kTestToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

using test_support::eventually;

// The database and the shared records of one control-interface state.
struct IpcFixture {
    util::TempDir dir{"dravlin-ipc"};
    fs::path db_path = dir / "dravlin.db";
    database::DbHandle db{test_support::open_db_handle(db_path)};
    config::SharedConfig config = std::make_shared<runtime::RwLocked<config::ServiceConfig>>(config::ServiceConfig{});
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    config::SharedDestinationHealth health =
        std::make_shared<runtime::RwLocked<std::vector<config::DestinationHealth>>>(std::vector<config::DestinationHealth>{});
    config::SharedConfigDivergence divergence =
        std::make_shared<runtime::RwLocked<config::ConfigDivergence>>(config::ConfigDivergence(dir / "config.json"));

    // The state as the service builds it (without the handles a test does not need); with or
    // without the read-only connection.
    std::shared_ptr<const ipc::IpcState> state(bool with_read_db = true,
                                               runtime::TimePoint started = runtime::SteadyClock::now()) {
        std::optional<database::DbHandle> read_db;
        if (with_read_db) read_db.emplace(test_support::open_database(db_path, true));
        ipc::IpcState s{kTestToken, started,  db,      config,  paused, read_db,   nullptr,
                        nullptr,    nullptr,  std::nullopt, nullptr, health, divergence, std::nullopt};
        return std::make_shared<const ipc::IpcState>(std::move(s));
    }
};

// run_ipc_server on its own thread until stop().
class ServerRun {
public:
    fs::path port_path;
    std::optional<util::Result<void, ipc::IpcServerError>> result;

    ServerRun(std::shared_ptr<const ipc::IpcState> state, fs::path port_file, ipc::ServerOptions options = {},
              uint16_t base_port = 0)
        : port_path(std::move(port_file)) {
        options.port_path = port_path;
        if (options.connection_threads == 64) options.connection_threads = 8;
        if (options.router.handler_threads == 96) options.router.handler_threads = 8;
        base_port_ = base_port ? base_port : test_support::free_port();
        task_ = runtime::spawn_task("ipc-test-server", [this, state, options, stop = stop_]() mutable {
            auto r = ipc::run_ipc_server(state, base_port_, stop, options);
            result.emplace(std::move(r));
            done_ = true;
        });
    }
    ~ServerRun() { stop(); }

    uint16_t base_port() const { return base_port_; }

    // The port once the server announced it in its port file; 0 if it never did.
    uint16_t wait_port() {
        std::string text;
        eventually([&] {
            if (done_) return true;
            auto r = util::read_file(port_path);
            if (!r || r->empty()) return false;
            text = *r;
            return true;
        });
        return text.empty() ? 0 : static_cast<uint16_t>(std::stoul(text));
    }

    bool finished() const { return done_; }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        stop_.cancel();
        auto out = task_.join_until(runtime::SteadyClock::now() + 30s);
        EXPECT_EQ(out.status, runtime::JoinStatus::Finished) << out.error;
    }

private:
    runtime::CancellationToken stop_;
    runtime::Task task_;
    uint16_t base_port_ = 0;
    std::atomic<bool> done_{false};
    bool stopped_ = false;
};

}  // namespace dravlin::ipc::testing
