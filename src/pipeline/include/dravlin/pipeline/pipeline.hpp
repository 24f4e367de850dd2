#pragma once
// The series pipeline as the service start-up wires it: the queue items, the series tracker, the
// file validator, the upload orchestrator and the status poller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/client.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;

// Display texts "Database error: {}", "IO error: {}", "Cloud error: {}".
struct OrchestratorError {
    enum class Kind { Database, Io, Cloud };
    Kind kind = Kind::Database;
    std::string detail;
    std::string display() const;
};

class UploadOrchestrator {
public:
    UploadOrchestrator(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client, size_t permits);
    UploadOrchestrator with_auth_state(runtime::WatchReceiver<cloud::AuthState> auth_state) &&;
    UploadOrchestrator with_pause_flag(std::shared_ptr<std::atomic<bool>> paused) &&;

    // Loops until the shutdown signal or the closing of the SeriesReady queue.
    util::Result<void, OrchestratorError> run(runtime::Receiver<SeriesReady> ready_rx,
                                              runtime::WatchReceiver<bool> shutdown) &&;

    std::optional<uint64_t> recovery_interval;  // seconds; none: no recovery pass
    uint64_t stuck_threshold_secs = 120;
    size_t permits() const { return permits_; }
    bool has_auth_state() const { return auth_state_.has_value(); }
    bool has_pause_flag() const { return paused_ != nullptr; }

private:
    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    size_t permits_;
    std::optional<runtime::WatchReceiver<cloud::AuthState>> auth_state_;
    std::shared_ptr<std::atomic<bool>> paused_;
};

struct PollerError {
    enum class Kind { Database, Cloud };
    Kind kind = Kind::Database;
    std::string detail;
    std::string display() const;
};

class StatusPoller {
public:
    StatusPoller(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client, uint64_t poll_interval_secs);
    StatusPoller with_auth_state(runtime::WatchReceiver<cloud::AuthState> auth_state) &&;
    uint64_t poll_interval_secs() const { return poll_interval_secs_; }

    // Body of the registered task "status-poller".
    void run(runtime::WatchReceiver<bool> shutdown) &&;

private:
    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    uint64_t poll_interval_secs_;
    std::optional<runtime::WatchReceiver<cloud::AuthState>> auth_state_;
};

}  // namespace dravlin::pipeline
