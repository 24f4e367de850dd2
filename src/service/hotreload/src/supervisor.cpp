#include "dravlin/service/hotreload/supervisor.hpp"

#include "dravlin/config/compare.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace log = util::log;

runtime::TaskEnd run_config_supervisor(HotApplyState state, config::InputsConfig initial_inputs,
                                       config::SyncConfig initial_sync,
                                       runtime::WatchReceiver<config::ServiceConfig> config_rx,
                                       runtime::CancellationToken stop,
                                       std::shared_ptr<delivery::DeliveryManager> delivery) {
    // The delivery manager was built with the outputs as they stood; only the inputs start here.
    hot_apply_inputs(state.inputs, initial_inputs);
    hot_apply_sync(state.sync, initial_sync);

    for (;;) {
        auto which = select_config_or_cancel(config_rx, stop);
        switch (which.kind) {
            case ConfigOrCancel::ConfigChanged: {
                // The version the wait marked seen, so each change is applied once.
                const config::ServiceConfig next = std::move(*which.config);
                log::run_turn(kHotApplyTarget, "config-supervisor", [&] {
                    log::info(kHotApplyTarget, "Hot-applying config to runtime subsystems (VQD-198)");
                    hot_apply_inputs(state.inputs, next.inputs);
                    hot_apply_sync(state.sync, next.sync);
                    const auto paths = config::watch_folder_paths(next.inputs.watch_folders);
                    if (delivery) delivery->apply_outputs(next.outputs, paths, next.integrations.elekta_monaco);
                });
                break;
            }
            case ConfigOrCancel::Cancelled:
                state.stop_inputs();
                state.stop_sync();
                // A stop does not interrupt associations: the shutdown waits for the receivers to
                // finish theirs, within its own bound, as it waits for the registered tasks.
                HotApplyState::wait_for_receivers(state.inputs);
                log::info(kHotApplyTarget, "Config supervisor stopped");
                return runtime::TaskEnd::Stopped;
            case ConfigOrCancel::ConfigClosed:
                log::info(kHotApplyTarget, "Config channel closed, stopping config-supervisor");
                // The discovery sync runs on a token of its own that nobody could cancel once
                // this state is gone.
                state.stop_sync();
                return runtime::TaskEnd::InputClosed;
        }
    }
}

}  // namespace dravlin::service
