#pragma once
// The service's whole life between the command line and process exit: start-up, the wait for
// SIGINT and the graceful shutdown.

#include <chrono>
#include <functional>
#include <memory>

#include "dravlin/cloud/client.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/service/daemon/shutdown.hpp"
#include "dravlin/service/tasks/subsystem_manager.hpp"
#include "dravlin/util/error.hpp"

namespace dravlin::service {

inline constexpr const char* kServiceVersion = "1.7.0";
inline constexpr size_t kUploadPermits = 3;

// Completes when the service is to stop (in the service: one SIGINT).
using ShutdownTrigger = std::function<void()>;

// Loads the configuration, starts logging, opens the database, restores the sign-in, builds the
// shared state, repairs interrupted work, starts the eleven registered tasks and the watchdog,
// tells systemd it is ready, waits for `shutdown` and then stops everything in order. Returns an
// error only when a start-up step fails; its message is the step's context with the cause below.
// A task still running past the shutdown's bound goes on counting as running work
// (runtime/running_work.hpp).
util::Res<void> daemon_run(SubsystemManager manager, ShutdownTrigger shutdown);

// Creates the registry and the SIGINT trigger and runs daemon_run.
util::Res<void> async_main();

// Builds the cloud client; on a failure logs "Failed to create cloud client, retrying once" and
// tries once more at once. A second failure is the error "Cloud client retry also failed".
using CloudClientFactory = std::function<util::Result<std::shared_ptr<cloud::CloudClient>, cloud::CloudError>()>;
util::Res<std::shared_ptr<cloud::CloudClient>> create_cloud_client_with_retry(const CloudClientFactory& factory);

// The stuck threshold of the upload orchestrator and of the watch folders' looks: the larger of
// 120 s and twice the idle timeout (saturating).
using pipeline::stuck_threshold_secs;

}  // namespace dravlin::service
