// The curl script against a server in this process: the port taken first, the token files of both
// access cases, and every refusal the desktop application can meet.

#include <gtest/gtest.h>

#include "dravlin/ipc/token.hpp"
#include "../support/command.hpp"
#include "ipc_harness.hpp"

namespace dravlin::ipc::testing {
namespace {

TEST(IpcCurl, ScriptChecksEveryAnswer) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    IpcFixture fx;

    // Both access cases of the token file: without the group, and with a group of this machine
    // standing in for the service's group.
    auto private_token = fx.dir / "lib/ipc.token";
    auto token = ipc::load_or_create_ipc_token({private_token, "dravlin-test-no-such-group"});
    ASSERT_TRUE(token) << token.error().display();
    const bool can_share = ::geteuid() == 0 && std::system("getent group daemon >/dev/null") == 0;
    auto shared_token = fx.dir / "shared/ipc.token";
    if (can_share) {
        ASSERT_TRUE(ipc::load_or_create_ipc_token({shared_token, "daemon"}));
    }

    // The server answers to the token in the file; the first port of its range is taken.
    ipc::IpcState s = *fx.state();
    s.token = *token;
    auto state = std::make_shared<const ipc::IpcState>(std::move(s));
    uint16_t base = 0;
    for (int i = 0; i < 100 && !base; ++i) {
        uint16_t p = test_support::free_port();
        if (p && test_support::can_bind("127.0.0.1", uint16_t(p + 1))) base = p;
    }
    ASSERT_NE(base, 0);
    auto taken = ipc::bind_loopback(base);
    ASSERT_TRUE(taken);

    ipc::ServerOptions options;
    // Far beyond what the script waits for an answer: only a request left waiting for a body
    // could take this long.
    options.read_timeout = std::chrono::minutes(10);
    options.extend_router = [](ipc::Router& r) {
        using ipc::HandlerResult;
        using ipc::Reply;
        auto limit = r.request_limit();
        r.add({"POST", "/test/echo", ipc::BodyRule::Json, limit, [](ipc::RequestContext& ctx) -> HandlerResult {
                   if (!ctx.body->is_object()) return Reply::json_body_rejected("invalid type: sequence, expected a map");
                   return Reply::json(*ctx.body);
               }});
        r.add({"POST", "/test/optional", ipc::BodyRule::OptionalJson, limit,
               [](ipc::RequestContext&) -> HandlerResult { return Reply::json(util::Json{{"ok", true}}); }});
        r.add({"GET", "/test/slow", ipc::BodyRule::None, ipc::TimeLimit{std::chrono::milliseconds(500), 408},
               [](ipc::RequestContext& ctx) -> HandlerResult {
                   eventually([&] { return ctx.cancelled(); });
                   return Reply::json(util::Json::object());
               }});
    };
    ServerRun run(state, fx.dir / "lib/ipc.port", options, base);
    ASSERT_EQ(run.wait_port(), base + 1);

    std::string env = "PORT_FILE='" + run.port_path.string() + "' TOKEN_FILE='" + private_token.string() +
                      "' EXPECT_PORT=" + std::to_string(base + 1) + " TEST_ROUTES=1 TOKEN_MODE=600 TOKEN_GROUP=\"$(id -gn)\"";
    if (can_share) env += " SHARED_TOKEN_FILE='" + shared_token.string() + "' SHARED_MODE=640 SHARED_GROUP=daemon";
    int status = -1;
    std::string out = test_support::run_command(
        env + " bash '" + std::string(DRAVLIN_SOURCE_DIR) + "/tests/ipc/curl_check.sh' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("all checks passed"), std::string::npos) << out;
}

}  // namespace
}  // namespace dravlin::ipc::testing
