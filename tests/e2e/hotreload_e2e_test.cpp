// Editing the running service's configuration file restarts its DICOM receiver: the real binary
// in a private mount namespace, the file under the bind-mounted /etc/quillmere-dravlin, DCMTK's
// echoscu as the peer on 127.0.0.1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravlin/util/files.hpp"
#include "e2e_support.hpp"
#include "../test_ports.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin::e2e::testing;

bool can_run_with_echoscu() { return can_run() && ::system("command -v echoscu >/dev/null 2>&1") == 0; }

uint16_t free_port() { return dravlin::test_support::free_port("127.0.0.1"); }

int echo(uint16_t port, const std::string& ae) {
    const std::string cmd = "timeout 15 echoscu -to 3 -aet E2ESCU -aec " + ae + " 127.0.0.1 " + std::to_string(port) +
                            " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

nlohmann::json config_with_scp(uint16_t port, const std::string& ae) {
    return {{"version", 1},
            {"cloud", {{"api_base_url", "https://api.example.invalid"}, {"upload_endpoint", "/upload"}}},
            {"auth", {{"keycloak_url", "https://auth.example.invalid"}, {"realm", "dravlin"}, {"client_id", "c"}}},
            {"inputs",
             {{"watch_folders", nlohmann::json::array()},
              {"dicom_scp", {{"enabled", true}, {"ae_title", ae}, {"port", port}, {"bind_addr", "127.0.0.1"}}}}}};
}

}  // namespace

TEST(HotReloadE2E, EditingTheReceiverSectionRestartsTheReceiver) {
    if (!can_run_with_echoscu()) GTEST_SKIP() << "needs root, unshare -U -m and echoscu";
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const fs::path config = run.etc / "config.json";
    const uint16_t p1 = free_port();
    ASSERT_TRUE(dravlin::util::write_file(config, config_with_scp(p1, "FIRST").dump(2)));
    run.start();
    ASSERT_TRUE(eventually([&] { return echo(p1, "FIRST") == 0; }, 60s)) << run.output();

    // A hand edit of the title: the receiver restarts on the same port.
    ASSERT_TRUE(dravlin::util::write_file(config, config_with_scp(p1, "SECOND").dump(2)));
    ASSERT_TRUE(eventually(
        [&] {
            return run.output().find("DICOM SCP (re)started") != run.output().rfind("DICOM SCP (re)started");
        },
        15s))
        << run.output();
    EXPECT_TRUE(eventually([&] { return echo(p1, "SECOND") == 0; }, 10s));

    // A new port: the new one answers, the old one stops answering.
    const uint16_t p2 = free_port();
    ASSERT_TRUE(dravlin::util::write_file(config, config_with_scp(p2, "SECOND").dump(2)));
    EXPECT_TRUE(eventually([&] { return echo(p2, "SECOND") == 0; }, 15s)) << run.output();
    EXPECT_TRUE(eventually([&] { return echo(p1, "SECOND") != 0; }, 10s));

    // The service saved each edit in its own layout; those saves came back as ignored reloads.
    EXPECT_TRUE(eventually(
        [&] {
            auto saved = nlohmann::json::parse(dravlin::util::read_file(config).value_or(""), nullptr, false);
            return !saved.is_discarded() && saved["inputs"]["dicom_scp"]["port"] == p2 && saved["outputs"].is_object();
        },
        15s))
        << dravlin::util::read_file(config).value_or("");
    // Time for a save to come back as a reload, were it to.
    std::this_thread::sleep_for(3s);
    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();

    // Two edits, two changes: the rewrites that followed each came back equal and sent nothing.
    EXPECT_EQ(run.records("Config file edited on disk, hot-reloading").size(), 2u);
    EXPECT_EQ(run.records("Config change received via IPC, applying hot-reload").size(), 2u);
    auto restarted = run.records("DICOM SCP (re)started");
    ASSERT_EQ(restarted.size(), 3u);
    EXPECT_EQ(restarted[0]["ae"], "FIRST");
    EXPECT_EQ(restarted[1]["ae"], "SECOND");
    EXPECT_EQ(restarted[1]["port"], p1);
    EXPECT_EQ(restarted[2]["port"], p2);
    EXPECT_EQ(run.records("DICOM SCP stopped for hot-apply (VQD-198)").size(), 2u);
    EXPECT_TRUE(run.records("DICOM SCP failed").empty());
}
