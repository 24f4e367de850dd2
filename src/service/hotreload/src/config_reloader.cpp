#include "dravlin/service/hotreload/config_reloader.hpp"

#include "dravlin/config/compare.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace log = util::log;
namespace {
constexpr const char* kTarget = kConfigReloadTarget;
}

ConfigReloader::ConfigReloader(std::filesystem::path config_path, config::SharedConfig config,
                               runtime::WatchReceiver<config::ServiceConfig> config_rx)
    : config_path_(std::move(config_path)), config_(std::move(config)), config_rx_(std::move(config_rx)) {}

void ConfigReloader::run(ConfigReloader reloader, runtime::WatchReceiver<bool> shutdown) {
    const std::string path = reloader.config_path_.string();
    log::info(kTarget, "ConfigReloader started", {{"path", path}});
    for (;;) {
        auto which = select_config_or_shutdown(reloader.config_rx_, shutdown);
        if (which == ConfigOrShutdown::ConfigClosed) {
            log::info(kTarget, "Config watch channel closed, stopping ConfigReloader");
            break;
        }
        if (which == ConfigOrShutdown::Shutdown) {
            log::info(kTarget, "ConfigReloader received shutdown signal");
            break;
        }
        // The value of the version the wait marked seen: read again later, a configuration sent
        // in between would be saved twice and the second save would back up the file just
        // written instead of the previous configuration.
        const config::ServiceConfig next = std::move(*which.config);
        log::run_turn(kTarget, "config-reloader", [&] {
            log::info(kTarget, "Config change received via IPC, applying hot-reload");
            bool already_live = false;
            const bool folders_changed = reloader.config_->read([&](const config::ServiceConfig& live) {
                already_live = live == next;
                return config::watch_folders_changed(live, next);
            });
            // Live before saved: the file watcher then finds the saved file equal and sends nothing.
            // A change sent after this one has been taken is newer and, when it came from the control
            // interface, already live (it replaces the live value and sends under one hold of the
            // lock): this older value must not overwrite it. Its own pass comes next.
            if (!already_live) {
                reloader.config_->write([&](config::ServiceConfig& live) {
                    if (!reloader.config_rx_.has_changed()) live = next;
                });
            }
            if (folders_changed) {
                log::info(kTarget, "watch_folders changed \u2014 config-supervisor will restart the watcher (VQD-198)");
            }
            if (auto r = next.save(reloader.config_path_); r) {
                log::info(kTarget, "Config saved to disk (backup created)", {{"path", path}});
            } else {
                log::error(kTarget, "Failed to save config to disk", {{"error", r.error().display()}, {"path", path}});
            }
        });
    }
    log::info(kTarget, "ConfigReloader stopped");
}

}  // namespace dravlin::service
