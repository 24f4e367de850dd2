#include "dravlin/service/hotreload/config_reloader.hpp"

#include <string>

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

ConfigReloader ConfigReloader::with_own_saves(SharedConfigOwnSaves saves) && {
    own_saves_ = std::move(saves);
    return std::move(*this);
}

runtime::TaskEnd ConfigReloader::run(ConfigReloader reloader, runtime::CancellationToken stop) {
    const std::string path = reloader.config_path_.string();
    log::info(kTarget, "ConfigReloader started", {{"path", path}});
    runtime::TaskEnd end = runtime::TaskEnd::Stopped;
    for (;;) {
        auto which = select_config_or_cancel(reloader.config_rx_, stop);
        if (which == ConfigOrCancel::ConfigClosed) {
            log::info(kTarget, "Config watch channel closed, stopping ConfigReloader");
            end = runtime::TaskEnd::InputClosed;
            break;
        }
        if (which == ConfigOrCancel::Cancelled) {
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
            // Encoded once: the text noted as the service's own save is the one written. It is noted
            // before it can reach the file, so that the watcher never reads it unnoted.
            util::Result<void, config::ConfigError> r;
            if (auto text = next.to_json_text(); !text) {
                r = util::fail(config::ConfigError::from_json(std::move(text).error()));
            } else {
                if (reloader.own_saves_) reloader.own_saves_->record_save_started(*text);
                r = config::ServiceConfig::save_text(reloader.config_path_, *text);
                if (reloader.own_saves_) reloader.own_saves_->record_save_finished(*text, r.has_value());
            }
            if (r) {
                log::info(kTarget, "Config saved to disk (backup created)", {{"path", path}});
            } else {
                log::error(kTarget, "Failed to save config to disk", {{"error", r.error().display()}, {"path", path}});
            }
        });
    }
    log::info(kTarget, "ConfigReloader stopped");
    return end;
}

}  // namespace dravlin::service
