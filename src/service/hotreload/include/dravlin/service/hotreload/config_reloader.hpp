#pragma once
// "config-reloader": places every configuration received on the change channel in the live
// configuration, then saves it to the file with a backup. The live configuration is replaced
// before the save so that the file watcher finds the saved file equal to it and sends nothing;
// each save is also noted in the record of the service's own saves, so that the watcher does not
// take it for an edit once a newer change is live, nor read an edit that the save is about to
// replace, nor apply one that a failed save left in place. A save that replaces an edit on disk
// that was never applied says so, whether the save found the edit as it began or just before its
// rename.

#include <filesystem>
#include <functional>

#include "dravlin/config/model.hpp"
#include "dravlin/config/shared.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/service/hotreload/own_saves.hpp"

namespace dravlin::service {

inline constexpr const char* kConfigReloadTarget = "dravlin_service::config_reload";

class ConfigReloader {
public:
    ConfigReloader(std::filesystem::path config_path, config::SharedConfig config,
                   runtime::WatchReceiver<config::ServiceConfig> config_rx);

    // The record of the service's own saves, shared with the file watcher.
    ConfigReloader with_own_saves(SharedConfigOwnSaves saves) &&;
    // Called on the reloader's thread when a save has written and flushed the new file, just before
    // it looks at the file for the last time before its rename (tests land an edit there).
    ConfigReloader with_before_last_look(std::function<void()> hook) &&;

    // Body of "config-reloader": InputClosed once the change channel closes, Stopped once `stop`
    // is cancelled.
    static runtime::TaskEnd run(ConfigReloader reloader, runtime::CancellationToken stop);

private:
    std::filesystem::path config_path_;
    config::SharedConfig config_;
    runtime::WatchReceiver<config::ServiceConfig> config_rx_;
    SharedConfigOwnSaves own_saves_;
    std::function<void()> before_last_look_;
};

}  // namespace dravlin::service
