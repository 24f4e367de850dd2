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

bool can_run() {
    if (::geteuid() != 0) return false;
    for (const char* d : {"/var/lib/quillmere-dravlin", "/var/log/quillmere-dravlin", "/etc/quillmere-dravlin"}) {
        std::error_code ec;
        fs::create_directories(d, ec);
        if (!fs::is_directory(d)) return false;
    }
    return ::system("unshare -m --propagation private true >/dev/null 2>&1") == 0 &&
           ::system("command -v echoscu >/dev/null 2>&1") == 0;
}

uint16_t free_port() { return dravlin::test_ports::free_port("127.0.0.1"); }

int echo(uint16_t port, const std::string& ae) {
    const std::string cmd = "timeout 15 echoscu -to 3 -aet E2ESCU -aec " + ae + " 127.0.0.1 " + std::to_string(port) +
                            " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return f();
}

nlohmann::json config_with_scp(uint16_t port, const std::string& ae) {
    return {{"version", 1},
            {"cloud", {{"api_base_url", "https://api.example.invalid"}, {"upload_endpoint", "/upload"}}},
            {"auth", {{"keycloak_url", "https://auth.example.invalid"}, {"realm", "dravlin"}, {"client_id", "c"}}},
            {"inputs",
             {{"watch_folders", nlohmann::json::array()},
              {"dicom_scp", {{"enabled", true}, {"ae_title", ae}, {"port", port}, {"bind_addr", "127.0.0.1"}}}}}};
}

struct HotRun {
    dravlin::util::TempDir root{"dravlin-e2e-hot"};
    fs::path lib = root.path() / "lib", log = root.path() / "log", etc = root.path() / "etc",
             home = root.path() / "home";
    pid_t pid = -1;

    HotRun() {
        for (const auto& d : {lib, log, etc, home}) fs::create_directories(d);
    }
    ~HotRun() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void start() {
        std::string script = "set -e; mount --bind \"$1\" /var/lib/quillmere-dravlin; "
                             "mount --bind \"$2\" /var/log/quillmere-dravlin; "
                             "mount --bind \"$3\" /etc/quillmere-dravlin; shift 3; exec \"$@\"";
        std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                         lib.string(), log.string(), etc.string(), DRAVLIN_SERVICE_BINARY,
                                         "--console"};
        const fs::path out = root.path() / "out.txt";
        pid = ::fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("NOTIFY_SOCKET");
            ::unsetenv("DRAVLIN_LOG");
            ::setenv("NO_COLOR", "1", 1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execvp("unshare", cargv.data());
            ::_exit(127);
        }
    }
    std::optional<int> stop() {
        (void)dravlin::e2e_testing::wait_until_waiting_for_sigint(pid);
        ::kill(pid, SIGINT);
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    std::string output() const { return dravlin::util::read_file(root.path() / "out.txt").value_or(""); }
    // The JSON log records with this message.
    std::vector<nlohmann::json> records(const std::string& message) const {
        std::vector<nlohmann::json> out;
        for (const auto& entry : fs::directory_iterator(log)) {
            std::ifstream f(entry.path());
            std::string line;
            while (std::getline(f, line)) {
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_discarded() && j.value("fields", nlohmann::json::object()).value("message", "") == message)
                    out.push_back(j["fields"]);
            }
        }
        return out;
    }
};

}  // namespace

TEST(HotReloadE2E, EditingTheReceiverSectionRestartsTheReceiver) {
    if (!can_run()) GTEST_SKIP() << "needs root, unshare -m and echoscu";
    HotRun run;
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
