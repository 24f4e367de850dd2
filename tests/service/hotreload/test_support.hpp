#pragma once
// Helpers shared by the hot-reload tests.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "dravlin/config/defaults.hpp"
#include "dravlin/config/file.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines both the reloader's and the watcher's tests look for.
inline constexpr const char* kSaved = "Config saved to disk (backup created)";
inline constexpr const char* kReplacedKept =
    "Config file edited on disk was replaced by a newer change before it was applied; config.json.bak holds the edit";
inline constexpr const char* kReplacedPartial =
    "Config file edited on disk was replaced by a newer change before it was applied; config.json.bak holds the file "
    "as the save last read it, which may be incomplete";

// Polls `f` until it holds or `limit` (by default one only a state that never comes reaches) passes.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// The built-in default configuration.
inline config::ServiceConfig base_config() {
    return config::ServiceConfig::deserialize(config::default_config_document()).value();
}

// A temp dir standing in for HOME, with the configuration path the service would use there.
struct TempHome {
    util::TempDir dir{"dravlin-hotreload"};
    fs::path config_path;
    std::string old_home;
    bool had_home = false;

    TempHome() {
        if (const char* h = std::getenv("HOME")) {
            had_home = true;
            old_home = h;
        }
        ::setenv("HOME", dir.path().c_str(), 1);
        config_path = config::config_default_path(dir.path() / "no-etc" / "config.json", dir.path().string());
        fs::create_directories(config_path.parent_path());
    }
    ~TempHome() {
        if (had_home)
            ::setenv("HOME", old_home.c_str(), 1);
        else
            ::unsetenv("HOME");
    }
};

inline size_t count_of(util::log::CaptureSink& sink, std::string_view message) { return sink.count(message); }

// Index of the first record with this message, or -1.
inline long index_of(const std::vector<std::string>& messages, std::string_view m, size_t from = 0) {
    for (size_t i = from; i < messages.size(); ++i)
        if (messages[i] == m) return static_cast<long>(i);
    return -1;
}

}  // namespace dravlin::service::testing
