#pragma once
// "config-supervisor": brings up the restartable inputs from the configuration as it stood when
// the task was spawned, then carries each configuration change into them and into the delivery
// manager's output settings, one change at a time. It is the only task that stops the inputs.

#include <memory>

#include "dravlin/config/model.hpp"
#include "dravlin/delivery/delivery.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/service/hotreload/hot_apply.hpp"

namespace dravlin::service {

// Stopped once `stop` is cancelled (the inputs are stopped first), InputClosed once the
// configuration channel closes.
runtime::TaskEnd run_config_supervisor(HotApplyState state, config::InputsConfig initial_inputs,
                                       config::SyncConfig initial_sync,
                                       runtime::WatchReceiver<config::ServiceConfig> config_rx,
                                       runtime::CancellationToken stop,
                                       std::shared_ptr<delivery::DeliveryManager> delivery);

}  // namespace dravlin::service
