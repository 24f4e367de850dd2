#pragma once
// The log targets of the series pipeline's tasks: operators and log parsers filter on them, so
// each text stays as it is. Several tasks share the daemon's target.

namespace dravlin::pipeline {

inline constexpr const char* kWatcherLogTarget = "dravlin_core::watcher";
inline constexpr const char* kValidatorLogTarget = "dravlin_service::daemon";
inline constexpr const char* kStagingRescanLogTarget = "dravlin_service::daemon";
inline constexpr const char* kTrackerLogTarget = "dravlin_core::series_tracker";
inline constexpr const char* kDispatchLogTarget = "dravlin_service::daemon";
inline constexpr const char* kOrchestratorLogTarget = "dravlin_service::orchestrator";
inline constexpr const char* kPollerLogTarget = "dravlin_service::poller";
// Its lines carry UIDs, counters and error texts only; patient names and IDs go no further than
// the auto-delivery audit table.
inline constexpr const char* kSyncLogTarget = "dravlin_service::sync_poller";

}  // namespace dravlin::pipeline
