// Editing the running service's configuration file restarts its DICOM receiver: the real binary
// in a private mount namespace, the file under the bind-mounted /etc/quillmere-dravlin, DCMTK's
// echoscu as the peer on 127.0.0.1. A configuration file linked from elsewhere is followed and
// stays a link, and what saves a kill cut short left beside it is swept at start.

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

#include "control_client.hpp"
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
    // The receiver restarts as soon as the edit is live, before the edit is saved back in the
    // service's layout; an edit written while that save runs is one the save replaces (with a
    // warning and a backup). The next edit waits for the save, as a person editing it would.
    ASSERT_TRUE(eventually(
        [&] {
            auto saved = nlohmann::json::parse(dravlin::util::read_file(config).value_or(""), nullptr, false);
            return !saved.is_discarded() && saved["inputs"]["dicom_scp"]["ae_title"] == "SECOND" &&
                   saved["outputs"].is_object() &&
                   run.records("Config saved to disk (backup created)").size() == 1u;
        },
        15s))
        << run.output();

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

namespace {

nlohmann::json config_with_poll(uint64_t secs) {
    nlohmann::json c = base_config();
    c["behavior"] = {{"poll_interval_secs", secs}};
    return c;
}

// The poll interval of the file's JSON, or -1.
int64_t poll_in(const fs::path& file) {
    auto j = nlohmann::json::parse(dravlin::util::read_file(file).value_or(""), nullptr, false);
    if (j.is_discarded() || !j.contains("behavior")) return -1;
    return j["behavior"].value("poll_interval_secs", int64_t{-1});
}

}  // namespace

// /etc/quillmere-dravlin/config.json links to a file kept in another folder. At start the
// temporaries that killed saves left beside the link and beside that file go, and nothing else;
// an edit of that file is applied while the service runs; a change posted by the desktop
// application is saved into that file, with its backup beside it, and the link stays. The
// service's own saves come back as no edit.
TEST(HotReloadE2E, ALinkedConfigFileIsFollowedAndStaysALink) {
    if (!can_run() || ::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root, unshare -U -m and curl";
    ServiceRun run;
    const fs::path managed = run.root / "managed";
    const fs::path real = managed / "dravlin.json";
    const fs::path link = run.config_path();
    fs::create_directories(managed);
    ASSERT_TRUE(dravlin::util::write_file(real, config_with_poll(31).dump(2)));
    fs::create_symlink(real, link);
    // Left by a process that is gone (this test's own pid is not the service's).
    const std::string gone_pid = std::to_string(::getpid());
    const std::vector<fs::path> left = {run.etc / (".config_tmp_" + gone_pid + ".json"),
                                        run.etc / ("config.json." + gone_pid + "-0.tmp"),
                                        managed / (".config_tmp_" + gone_pid + ".json"),
                                        managed / ("dravlin.json." + gone_pid + "-4.tmp")};
    const std::vector<fs::path> kept = {run.etc / ("config.json." + gone_pid + "-0.tmp.keep"),
                                        managed / ("config.json." + gone_pid + "-0.tmp"), managed / "notes.txt"};
    for (const auto& f : left) ASSERT_TRUE(dravlin::util::write_file(f, "left"));
    for (const auto& f : kept) ASSERT_TRUE(dravlin::util::write_file(f, "kept"));

    run.start();
    ASSERT_EQ(run.next_notification(), "READY=1") << run.output();
    for (const auto& f : left) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_EQ(dravlin::util::read_file(f).value_or(""), "kept") << f;
    Curl curl(run.root.path(), run.ipc_port(), run.read(run.lib / "ipc.token"));
    EXPECT_EQ(curl.get("/config").value()["behavior"]["poll_interval_secs"], 31);

    // An edit of the linked file, then the service's rewrite of it in its own layout.
    ASSERT_TRUE(dravlin::util::write_file(real, config_with_poll(32).dump(2)));
    EXPECT_TRUE(eventually([&] { return curl.get("/config").value()["behavior"]["poll_interval_secs"] == 32; }, 15s))
        << run.output();
    EXPECT_TRUE(eventually([&] { return !run.records("Config saved to disk (backup created)").empty(); }, 15s));

    // A change from the desktop application: saved into the linked file, the link left alone.
    EXPECT_EQ(curl.post("/config", R"({"behavior":{"poll_interval_secs":33}})").body, R"({"ok":true})");
    EXPECT_TRUE(eventually([&] { return poll_in(real) == 33; }, 15s)) << run.output();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_EQ(poll_in(managed / "dravlin.json.bak"), 32);
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.etc / "config.json.bak")));
    // Time for the saves to come back as reloads, were they to.
    std::this_thread::sleep_for(3s);
    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();

    EXPECT_EQ(run.records("Removed a temporary file left by an interrupted config save").size(), left.size());
    EXPECT_EQ(run.records("Config file edited on disk, hot-reloading").size(), 1u);
    EXPECT_EQ(run.records("Config change received via IPC, applying hot-reload").size(), 2u);
    EXPECT_TRUE(run.records("Failed to save config to disk").empty());
    EXPECT_EQ(poll_in(real), 33);
    EXPECT_TRUE(fs::is_symlink(link));
}

// A link whose file is missing (a share not mounted yet) fails the start with a line naming it and
// is never replaced by a default; once the file is there the service starts on it. A link that
// leads nowhere at the system path counts as absent and is warned of once logging runs.
TEST(HotReloadE2E, ALinkLeadingNowhereFailsTheStartAndIsKept) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    const fs::path share = run.root / "share";
    fs::create_symlink(share / "system.json", run.config_path());
    const fs::path home_config = run.home / ".config" / "quillmere-dravlin" / "config.json";
    fs::create_directories(home_config.parent_path());
    fs::create_symlink(share / "home.json", home_config);

    run.start();
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the service did not end: " << run.output();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string why = home_config.string() + " is a symbolic link to " + (share / "home.json").string() +
                            ", which does not exist";
    EXPECT_EQ(run.stderr_text().rfind("Error: Failed to load config\n\nCaused by:\n    Failed to read config file: " + why, 0),
              0u)
        << run.stderr_text();
    EXPECT_EQ(fs::read_symlink(home_config), share / "home.json");
    EXPECT_FALSE(fs::exists(share));
    EXPECT_TRUE(fs::is_empty(run.log));

    fs::create_directories(share);
    ASSERT_TRUE(dravlin::util::write_file(share / "home.json", config_with_poll(41).dump(2)));
    run.start();
    ASSERT_EQ(run.next_notification(), "READY=1") << run.output();
    status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
    const auto warned = run.records("Config link at the system path leads nowhere; using the config in the home folder");
    ASSERT_EQ(warned.size(), 1u) << run.output();
    EXPECT_EQ(warned[0]["path"], "/etc/quillmere-dravlin/config.json");
    EXPECT_EQ(warned[0]["target"], (share / "system.json").string());
    EXPECT_EQ(warned[0]["config"], home_config.string());
    EXPECT_EQ(fs::read_symlink(home_config), share / "home.json");
    EXPECT_EQ(poll_in(share / "home.json"), 41);
}
