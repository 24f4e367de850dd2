#include "dravlin/service/hotreload/config_reloader.hpp"

#include "dravlin/config/compare.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace log = util::log;
namespace {
constexpr const char* T = kConfigReloadTarget;
}

ConfigReloader::ConfigReloader(std::filesystem::path config_path, ipc::SharedConfig config,
                               runtime::WatchReceiver<config::ServiceConfig> config_rx)
    : config_path_(std::move(config_path)), config_(std::move(config)), config_rx_(std::move(config_rx)) {}

void ConfigReloader::run(ConfigReloader reloader, runtime::WatchReceiver<bool> shutdown) {
    const std::string path = reloader.config_path_.string();
    log::info(T, "ConfigReloader started", {{"path", path}});
    for (;;) {
        const auto which = select_config_or_shutdown(reloader.config_rx_, shutdown);
        if (which == ConfigOrShutdown::ConfigClosed) {
            log::info(T, "Config watch channel closed, stopping ConfigReloader");
            break;
        }
        if (which == ConfigOrShutdown::Shutdown) {
            log::info(T, "ConfigReloader received shutdown signal");
            break;
        }
        const config::ServiceConfig next = reloader.config_rx_.borrow();
        log::info(T, "Config change received via IPC, applying hot-reload");
        const bool folders_changed = reloader.config_->read(
            [&](const config::ServiceConfig& live) { return config::watch_folders_changed(live, next); });
        // Live before saved: the file watcher then finds the saved file equal and sends nothing.
        reloader.config_->replace(next);
        if (folders_changed) {
            log::info(T, "watch_folders changed \u2014 config-supervisor will restart the watcher (VQD-198)");
        }
        if (auto r = next.save(reloader.config_path_); r) {
            log::info(T, "Config saved to disk (backup created)", {{"path", path}});
        } else {
            log::error(T, "Failed to save config to disk", {{"error", r.error().display()}, {"path", path}});
        }
    }
    log::info(T, "ConfigReloader stopped");
}

}  // namespace dravlin::service
