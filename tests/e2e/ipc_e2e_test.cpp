// The control interface of the real binary: it publishes its port and token files, answers the
// desktop application with the token and refuses everyone else; the token file is readable by
// the `dravlin` group when that group exists and private to the service's account otherwise.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../ipc/http_client.hpp"
#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin::e2e::testing;
using dravlin::ipc::testing::http_request;

constexpr gid_t kTestGroupId = 4242;

// The machine's group file without any `dravlin` group, plus one when asked; bind-mounted over
// /etc/group inside the service's namespace.
fs::path group_file(const ServiceRun& run, bool with_group) {
    std::ifstream in("/etc/group");
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("dravlin:", 0) != 0) out << line << "\n";
    if (with_group) out << "dravlin:x:" << kTestGroupId << ":\n";
    fs::path p = run.root / "group";
    std::ofstream(p) << out.str();
    return p;
}

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

// Starts the service and waits for its port file; the port, or 0.
uint16_t start_and_wait_for_port(ServiceRun& run) {
    run.start({"--console"});
    return run.ipc_port();
}

void check_answers(ServiceRun& run, uint16_t port) {
    const std::string token = run.read(run.lib / "ipc.token");
    ASSERT_EQ(token.size(), 64u);
    auto health = http_request(port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body.rfind(R"({"status":"ok","version":"1.7.0","uptime_seconds":)", 0), 0u) << health.body;
    auto summary = http_request(port, "GET", "/status/summary", {{"x-ipc-token", token}});
    EXPECT_EQ(summary.status, 200);
    EXPECT_EQ(summary.body, R"({"total":0,"by_state":{},"errors_24h":0,"is_paused":false,"is_authenticated":false})");
    EXPECT_EQ(http_request(port, "GET", "/status/summary").status, 401);
    EXPECT_EQ(http_request(port, "GET", "/series", {{"x-ipc-token", token + "0"}}).status, 401);
}

TEST(IpcE2E, PrivateTokenWithoutTheGroup) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.extra_binds.emplace_back(group_file(run, false), "/etc/group");
    const uint16_t port = start_and_wait_for_port(run);
    ASSERT_NE(port, 0) << run.output();
    EXPECT_GE(port, 19400);
    EXPECT_LE(port, 19410);
    check_answers(run, port);

    struct stat token = stat_of(run.lib / "ipc.token");
    EXPECT_EQ(token.st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(run.lib / "ipc.port").st_mode & 07777, 0644u);

    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
    auto listening = run.records("IPC server listening on 127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0]["port"], port);
    // The token itself is never written to the log.
    const std::string secret = run.read(run.lib / "ipc.token");
    for (const auto& l : run.log_lines()) EXPECT_EQ(l.fields.dump().find(secret), std::string::npos);
}

TEST(IpcE2E, TokenReadableByTheGroupWhenItExists) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.extra_binds.emplace_back(group_file(run, true), "/etc/group");
    fs::permissions(run.lib, fs::perms::owner_all);  // as the service creates it on a first start
    const uint16_t port = start_and_wait_for_port(run);
    ASSERT_NE(port, 0) << run.output();
    check_answers(run, port);

    struct stat token = stat_of(run.lib / "ipc.token");
    EXPECT_EQ(token.st_mode & 07777, 0640u);
    EXPECT_EQ(token.st_gid, kTestGroupId);
    // Members of the group reach the token through its directory, without listing it.
    struct stat dir = stat_of(run.lib);
    EXPECT_EQ(dir.st_gid, kTestGroupId);
    EXPECT_EQ(dir.st_mode & 0070, 0010u);
    EXPECT_EQ(dir.st_mode & 0007, 0u);
    // The database stays the service's own.
    EXPECT_EQ(stat_of(run.lib / "dravlin.db").st_mode & 0077, 0u);

    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
}

}  // namespace
