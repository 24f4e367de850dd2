// The server task: the first free port of its range, the port file, what it logs, its failures and
// the graceful stop.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <vector>

#include "dravlin/ipc/server.hpp"
#include "dravlin/util/log.hpp"
#include "ipc_harness.hpp"

namespace dravlin::ipc_testing {
namespace {

// A base port with `count` bindable ports from it on.
uint16_t free_range(unsigned count) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = test_ports::free_port();
        if (base == 0 || base + count > 65535) continue;
        bool all = true;
        for (unsigned i = 1; i < count && all; ++i) all = test_ports::can_bind("127.0.0.1", uint16_t(base + i));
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
    EXPECT_TRUE(test_ports::can_bind("127.0.0.1", base));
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
    ASSERT_TRUE(idle.send(build_request("GET", "/health")));
    ASSERT_EQ(idle.read_response().status, 200);

    auto in_progress = std::async(std::launch::async, [&] {
        return http_request(port, "GET", "/test/hold", {{"x-ipc-token", kTestToken}});
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    auto stopping = std::async(std::launch::async, [&] { run.stop(); });
    // The listener closes while the request is still being handled.
    ASSERT_TRUE(eventually([&] { return test_ports::can_bind("127.0.0.1", port); }));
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

}  // namespace
}  // namespace dravlin::ipc_testing
