#include "dravlin/service/hotreload/config_watcher.hpp"

#include <sys/stat.h>

#include "dravlin/config/compare.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::service {

namespace log = util::log;
namespace {
constexpr const char* kTarget = kConfigWatcherTarget;
constexpr const char* kDivergenceClosed = "Config em disco voltou a ser v\u00e1lida; diverg\u00eancia encerrada (VQD-229)";
}  // namespace

void forward_config_notify_event(runtime::Sender<ConfigNotifyEvent>& events_tx, util::FsEventResult result) {
    if (!result) return;
    (void)events_tx.send(std::move(result).value());
}

ConfigFileWatcher::ConfigFileWatcher(fs::path config_path, config::SharedConfig config, config::ConfigSender config_tx)
    : config_path_(std::move(config_path)), config_(std::move(config)), config_tx_(std::move(config_tx)) {}

ConfigFileWatcher ConfigFileWatcher::with_divergence_state(config::SharedConfigDivergence divergence) && {
    divergence_ = std::move(divergence);
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_timing(ConfigWatcherTiming timing) && {
    timing_ = timing;
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_wall_clock(util::WallClock clock) && {
    wall_clock_ = std::move(clock);
    return std::move(*this);
}

void ConfigFileWatcher::reload() const {
    auto loaded = config::ServiceConfig::load_without_migration(config_path_);
    if (!loaded) {
        const std::string error = loaded.error().display();
        log::warn(kTarget, "Config file on disk is invalid; keeping previous config",
                  {{"error", error}, {"path", config_path_.string()}});
        if (divergence_) {
            const std::string now = util::rfc3339(wall_clock_ ? wall_clock_() : std::chrono::system_clock::now());
            divergence_->write([&](config::ConfigDivergence& d) {
                d.record_disk_error(error, now);
                return 0;
            });
        }
        return;
    }
    const config::ServiceConfig& next = loaded.value();
    const bool equal = config_->read([&](const config::ServiceConfig& live) { return config::configs_equal(next, live); });

    // Clears the record, announcing the end of a divergence that was open.
    auto close_divergence = [this] {
        if (!divergence_) return;
        divergence_->write([](config::ConfigDivergence& d) {
            if (d.disk_error) log::info(kTarget, kDivergenceClosed);
            d.clear();
            return 0;
        });
    };

    if (equal) {
        log::debug(kTarget, "Config file changed on disk but matches in-memory; ignoring (anti-loop)");
        // The file is back in step with the service (restored from its backup, say): the disk
        // error recorded earlier no longer exists.
        close_divergence();
        return;
    }
    log::info(kTarget, "Config file edited on disk, hot-reloading", {{"path", config_path_.string()}});
    close_divergence();
    if (!config_tx_->send(std::move(loaded).value())) log::warn(kTarget, "Config channel closed; cannot apply disk edit");
}

std::optional<runtime::TaskEnd> ConfigFileWatcher::run(ConfigFileWatcher watcher, runtime::CancellationToken stop) {
    const fs::path& config_path = watcher.config_path_;
    auto dir = util::path_parent(config_path);
    if (!dir) {
        log::warn(kTarget, "Config path has no parent dir; file watcher disabled", {{"path", config_path.string()}});
        return std::nullopt;
    }
    {
        struct stat st {};
        if (::stat(dir->c_str(), &st) != 0) {
            log::warn(kTarget, "Config dir does not exist; file watcher disabled", {{"dir", dir->string()}});
            return std::nullopt;
        }
    }

    auto [events_tx, events_rx] = runtime::channel<ConfigNotifyEvent>(kConfigNotifyQueueCapacity);
    auto notifier = util::Notifier::create(
        [tx = std::move(events_tx)](util::FsEventResult r) mutable { forward_config_notify_event(tx, std::move(r)); });
    if (!notifier) {
        log::error(kTarget, "Failed to create config file watcher", {{"error", notifier.error().display()}});
        return std::nullopt;
    }
    std::unique_ptr<util::Notifier> notify = std::move(notifier).value();
    if (auto w = notify->watch(*dir, false); !w) {
        log::error(kTarget, "Failed to watch config dir", {{"error", w.error().display()}, {"dir", dir->string()}});
        events_rx.close();  // frees a callback blocked in a send before the thread is stopped
        notify->stop();
        return std::nullopt;
    }
    log::info(kTarget, "ConfigFileWatcher started (disk edits hot-reload)", {{"path", config_path.string()}});

    std::optional<runtime::TimePoint> pending;
    runtime::TaskEnd end = runtime::TaskEnd::Stopped;
    for (;;) {
        auto w = select_config_event_or_cancel(events_rx, stop, watcher.timing_.pass);
        if (w.kind == ConfigEventOrCancel::Event) {
            for (const auto& p : w.event->paths) {
                if (util::paths_equal(p, config_path)) {
                    pending = runtime::SteadyClock::now();
                    break;
                }
            }
        } else if (w.kind == ConfigEventOrCancel::EventsClosed) {
            log::debug(kTarget, "Notify channel closed, stopping ConfigFileWatcher");
            end = runtime::TaskEnd::InputClosed;
            break;
        } else if (w.kind == ConfigEventOrCancel::Cancelled) {
            log::info(kTarget, "ConfigFileWatcher received shutdown signal");
            break;
        } else if (pending && runtime::SteadyClock::now() - *pending >= watcher.timing_.quiet) {
            pending.reset();
            log::run_turn(kTarget, "config-file-watcher", [&] { watcher.reload(); });
        }
    }
    log::info(kTarget, "ConfigFileWatcher stopped");
    events_rx.close();
    notify->stop();
    return end;
}

}  // namespace dravlin::service
