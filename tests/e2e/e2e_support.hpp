#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/isolation.hpp"
#include "../support/pinned_file.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::e2e::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Waits until the service's main thread blocks in its wait for SIGINT. READY=1 and the first
// keep-alive are sent before the main thread gets there; an interrupt that arrives in between
// is handled as one during start-up (the process ends by the signal), so a test of the
// graceful stop sends it only once the thread is waiting. False if it never got there (or
// /proc cannot tell, in which case the caller goes on as before).
inline bool wait_until_waiting_for_sigint(pid_t pid, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(path);
        long nr = -1;
        if (!(f >> nr)) {
            // "running", or a kernel that does not show it.
            if (!f.is_open()) return false;
        } else if (nr == SYS_rt_sigtimedwait) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}


// Polls `f` every 100 ms until it holds or `limit` passes; the last answer. Slower than the unit
// tests' poll: the checks here mostly start a process (curl, sqlite3) or read the service's log.
// `limit` says how long a step takes on a machine with time to spare; the service runs under the
// sanitizers, and a busy machine may take many times that, so the wait goes on for at least three
// minutes: only a state that never comes reaches its end.
inline constexpr std::chrono::milliseconds kShortestStepLimit = std::chrono::minutes(3);
template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
    return test_support::eventually(std::move(f), std::max(limit, kShortestStepLimit), 100ms);
}

// Maps every id of the new user namespace to the same id outside it.
inline bool write_id_map(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static constexpr char kIdentity[] = "0 0 4294967295";
    const bool ok = ::write(fd, kIdentity, sizeof kIdentity - 1) == static_cast<ssize_t>(sizeof kIdentity - 1);
    ::close(fd);
    return ok;
}

inline const std::vector<std::string> kTasks = {"ipc-server",       "file-validator",   "series-tracker",
                                         "upload-orchestrator", "status-poller", "config-supervisor",
                                         "delivery-manager", "scu-health-check", "retention",
                                         "config-reloader",  "config-file-watcher"};

struct LogLine {
    std::string level;
    std::string target;
    std::string message;
    nlohmann::json fields;
};

// One run of the service in its own user and mount namespace.
class ServiceRun {
public:
    dravlin::util::TempDir root{"dravlin-e2e"};
    fs::path lib = root / "lib", log = root / "log", etc = root / "etc", home = root / "home";
    fs::path notify_path = root / "notify.sock";
    // What NOTIFY_SOCKET is set to for the service: the test's socket, unset, or a dead path.
    enum class Notify { Socket, Unset, Broken } notify = Notify::Socket;
    int notify_fd = -1;
    pid_t pid = -1;
    // Further files or directories bind-mounted inside the namespace: {source, target}.
    std::vector<std::pair<fs::path, fs::path>> extra_binds;
    // Further environment of the service ("NAME=value"), after what start() sets.
    std::vector<std::string> extra_env;

    ServiceRun() {
        for (const auto& d : {lib, log, etc, home}) fs::create_directories(d);
        notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, notify_path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind notify";
    }
    ~ServiceRun() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (notify_fd >= 0) ::close(notify_fd);
    }

    // Starts the binary in a user namespace of its own (every uid and gid mapped to itself) with a
    // private mount namespace and a fresh session key ring: the fixed directories are bind-mounted
    // from the temp dirs, and what the service keeps in its user key ring stays in that namespace's
    // key ring instead of the host's (the kernel keys user key rings by user namespace). The
    // network is the test process's own (see isolation.hpp), so the fakes it runs are reachable.
    //
    // A fixed directory the host does not have is made inside the namespace only: its parent is
    // covered by an overlay whose upper layer lies in the temp dir, so the host's /var/lib, /var/log
    // and /etc stay as they are. The upper layer outlives a run, so a restart finds the directory
    // made by the first start already there.
    void start(std::vector<std::string> args = {"--console"}) {
        std::string script =
            "set -e; mount --make-rprivate /; layers=\"$4/overlay\"; "
            "place() { if [ ! -d \"$2\" ]; then parent=$(dirname \"$2\"); mkdir -p \"$layers$parent/upper\" "
            "\"$layers$parent/work\"; mount -t overlay overlay -o "
            "\"lowerdir=$parent,upperdir=$layers$parent/upper,workdir=$layers$parent/work\" \"$parent\"; "
            "mkdir -p \"$2\"; fi; mount --bind \"$1\" \"$2\"; }; "
            "place \"$1\" /var/lib/quillmere-dravlin; place \"$2\" /var/log/quillmere-dravlin; "
            "place \"$3\" /etc/quillmere-dravlin; shift 4; ";
        for (const auto& [source, target] : extra_binds)
            script += "mount --bind '" + source.string() + "' '" + target.string() + "'; ";
        script += "exec \"$@\"";
        std::vector<std::string> argv = {"sh",         "-c",         script,       "sh", lib.string(),
                                         log.string(), etc.string(), root.path().string(), DRAVLIN_SERVICE_BINARY};
        for (auto& a : args) argv.push_back(a);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const fs::path out = root / "stdout.txt", err = root / "stderr.txt";
        // The service's environment, built before the fork (the test process has threads).
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            // The secure token store lives under the data directory: HOME's, not the runner's.
            if (name == "HOME" || name == "XDG_DATA_HOME" || name == "NOTIFY_SOCKET" || name == "NO_COLOR" ||
                name == "DRAVLIN_LOG")
                continue;
            env.emplace_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("NO_COLOR=1");
        if (notify == Notify::Socket) env.push_back("NOTIFY_SOCKET=" + notify_path.string());
        if (notify == Notify::Broken) env.push_back("NOTIFY_SOCKET=" + (root / "nobody-listens.sock").string());
        for (const auto& e : extra_env) env.push_back(e);
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // unshared: child -> parent once its namespaces exist; mapped: parent -> child once its
        // uid and gid maps are written.
        int unshared[2], mapped[2];
        if (::pipe2(unshared, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            // The test runner may block signals; the service must start with the default mask.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(126);
            char byte = 1;
            if (::write(unshared[1], &byte, 1) != 1 || ::read(mapped[0], &byte, 1) != 1) ::_exit(126);
            // What a login or systemd does: a session key ring of our own, not the runner's.
            if (::syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, nullptr) < 0) ::_exit(126);
            ::execve("/bin/sh", cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(unshared[1]);
        ::close(mapped[0]);
        char byte = 0;
        const bool ready = pid > 0 && ::read(unshared[0], &byte, 1) == 1;
        ::close(unshared[0]);
        bool written = false;
        if (ready) {
            const std::string proc = "/proc/" + std::to_string(pid);
            written = write_id_map(proc + "/uid_map") && write_id_map(proc + "/gid_map");
        }
        if (!written) ADD_FAILURE() << "could not set up the service's user namespace";
        if (written) (void)!::write(mapped[1], &byte, 1);
        ::close(mapped[1]);
    }

    // The next notification, or nullopt after `timeout`.
    std::optional<std::string> next_notification(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        pollfd p{notify_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buf[512];
        ssize_t n = ::recv(notify_fd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

    // Waits for the process; returns the wait status, or nullopt after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::string read(const fs::path& p) const {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string stderr_text() const { return read(root / "stderr.txt"); }
    std::string stdout_text() const { return read(root / "stdout.txt"); }
    // Both streams, for failure messages.
    std::string output() const { return stdout_text() + stderr_text(); }

    // Ends the process the hard way (kill -9) and reaps it; the run can be started again.
    void kill_hard() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // The configuration file the service reads, under the bind-mounted /etc/quillmere-dravlin.
    fs::path config_path() const { return etc / "config.json"; }
    void write_config(const nlohmann::json& config) const {
        auto r = dravlin::util::write_file(config_path(), config.dump(2));
        if (!r) ADD_FAILURE() << "cannot write " << config_path() << ": " << r.error().display();
    }
    // Where the service keeps its sign-in (the secure store's auth.dat under HOME).
    fs::path token_file() const { return home / ".local/share/dravlin/auth.dat"; }
    // The state database as seen from outside the namespace.
    fs::path db_path() const { return lib / "dravlin.db"; }

    // The graceful stop: SIGINT once the main thread waits for it; the wait status, or nullopt.
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        (void)wait_until_waiting_for_sigint(pid);
        ::kill(pid, SIGINT);
        return wait_exit(timeout);
    }

    // The control interface's port once its server has written the port file (it does so after
    // binding, which may come after READY=1); 0 if it never does.
    uint16_t ipc_port(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::string text;
        (void)eventually(
            [&] {
                text = read(lib / "ipc.port");
                return !text.empty();
            },
            limit);
        return text.empty() ? 0 : static_cast<uint16_t>(std::stoul(text));
    }

    // The fields of the JSON log records with this message.
    std::vector<nlohmann::json> records(std::string_view message) const {
        std::vector<nlohmann::json> out;
        for (auto& l : log_lines())
            if (l.message == message) out.push_back(std::move(l.fields));
        return out;
    }

    std::vector<LogLine> log_lines() const {
        std::vector<LogLine> out;
        for (const auto& entry : fs::directory_iterator(log)) {
            std::ifstream f(entry.path());
            std::string line;
            while (std::getline(f, line)) {
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_discarded()) continue;
                LogLine l{j.value("level", ""), j.value("target", ""), "", j.value("fields", nlohmann::json::object())};
                l.message = l.fields.value("message", "");
                out.push_back(std::move(l));
            }
        }
        return out;
    }
};

// A configuration with the required sections filled with addresses that lead nowhere; tests add
// the sections they need (inputs, behavior, ...).
inline nlohmann::json base_config() {
    return {{"version", 1},
            {"cloud", {{"api_base_url", "https://api.example.invalid"}, {"upload_endpoint", "/upload"}}},
            {"auth", {{"keycloak_url", "https://auth.example.invalid"}, {"realm", "dravlin"}, {"client_id", "c"}}}};
}

// Root, a network namespace of the process's own, and unshare -U -m for the service.
inline bool can_run() {
    if (::geteuid() != 0 || !test_support::network_isolated()) return false;
    return ::system("unshare -U -m --propagation private true >/dev/null 2>&1") == 0;
}

#define REQUIRE_NAMESPACES()                                                                               \
    if (!can_run())                                                                                        \
    GTEST_SKIP() << "needs root, a network namespace of its own and unshare -U -m to run the binary in isolation"

// Runs `body` with the service's staging folder on a ramfs, a file system that keeps no extended
// attributes: on a thread of its own, in a private mount namespace that the service runs started
// from `body` share, so the folder keeps its files from one run to the next. `body` is given where
// it sees the folder (not under `run.lib`: the service's namespace may bind a folder holding a mount
// of ours only with that mount). Returns why it could not be set up.
inline std::optional<std::string> with_staging_on_ramfs(ServiceRun& run,
                                                        const std::function<void(const fs::path& staging)>& body) {
    const fs::path staging = run.root / "staging-ramfs";
    fs::create_directories(staging);
    fs::create_directories(run.lib / "staging");
    run.extra_binds.emplace_back(staging, "/var/lib/quillmere-dravlin/staging");
    return dravlin::test_support::with_ramfs_over(staging, [&] { body(staging); });
}

inline std::vector<std::string> messages(const std::vector<LogLine>& lines, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.target == target) out.push_back(l.message);
    return out;
}

inline size_t index_of(const std::vector<LogLine>& lines, std::string_view message) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].message == message) return i;
    return lines.size();
}

}  // namespace dravlin::e2e::testing
