#pragma once
// The configuration as the running service shares it: the live value, the sender of its changes
// and the record of a configuration file that failed to load.

#include <memory>

#include "dravlin/config/divergence.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/runtime/rw_locked.hpp"
#include "dravlin/runtime/watch.hpp"

namespace dravlin::config {

// The live configuration.
using SharedConfig = std::shared_ptr<runtime::RwLocked<ServiceConfig>>;
// The sending side of the ConfigChangeChannel, shared by the control interface and the file watcher.
using ConfigSender = std::shared_ptr<runtime::WatchSender<ServiceConfig>>;
using SharedConfigDivergence = std::shared_ptr<runtime::RwLocked<ConfigDivergence>>;

}  // namespace dravlin::config
