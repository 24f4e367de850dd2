#pragma once
// "config-reloader": places every configuration received on the change channel in the live
// configuration, then saves it to the file with a backup. The live configuration is replaced
// before the save so that the file watcher finds the saved file equal to it and sends nothing.

#include <filesystem>

#include "dravlin/config/model.hpp"
#include "dravlin/config/shared.hpp"
#include "dravlin/runtime/watch.hpp"

namespace dravlin::service {

inline constexpr const char* kConfigReloadTarget = "dravlin_service::config_reload";

class ConfigReloader {
public:
    ConfigReloader(std::filesystem::path config_path, config::SharedConfig config,
                   runtime::WatchReceiver<config::ServiceConfig> config_rx);

    // Body of "config-reloader": runs until the change channel closes or the shutdown channel
    // changes or closes.
    static void run(ConfigReloader reloader, runtime::WatchReceiver<bool> shutdown);

private:
    std::filesystem::path config_path_;
    config::SharedConfig config_;
    runtime::WatchReceiver<config::ServiceConfig> config_rx_;
};

}  // namespace dravlin::service
