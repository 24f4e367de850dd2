#pragma once
// The series pipeline as the service start-up wires it: the queue items, the series tracker, the
// file validator, the upload orchestrator and the status poller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/client.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/status_poller.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;

inline constexpr size_t kIngestQueueCapacity = 500;
inline constexpr size_t kSeriesReadyQueueCapacity = 100;

// An item of the ingest queue.
struct DiscoveredFile {
    fs::path path;
    std::string source;  // the watch-folder root, or "scp" for files of the storage receiver
    bool delete_after_upload = false;
};

// An item of the SeriesReady queue, from the series tracker to the upload orchestrator.
struct SeriesReady {
    std::string series_uid;
    uint64_t instance_count = 0;
};

// Discarded ingest files per source folder.
class DiscardCounter {
public:
    void add(const std::string& source) {
        std::lock_guard lk(mu_);
        ++counts_[source];
    }
    std::map<std::string, uint64_t> snapshot() const {
        std::lock_guard lk(mu_);
        return counts_;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, uint64_t> counts_;
};
using SharedDiscardCounter = std::shared_ptr<DiscardCounter>;

// The shared map from series UID to the time its last instance arrived, with its idle timeout.
// Copies share the map.
class SeriesTracker {
public:
    explicit SeriesTracker(uint64_t idle_timeout_secs);
    uint64_t idle_timeout_secs() const { return state_->idle_timeout_secs; }

    // Body of the registered task "series-tracker".
    static void run(SeriesTracker tracker, database::DbHandle db, runtime::Sender<SeriesReady> ready_tx,
                    runtime::WatchReceiver<bool> shutdown);

private:
    struct State {
        std::mutex mu;
        std::map<std::string, std::chrono::steady_clock::time_point> last_seen;
        uint64_t idle_timeout_secs = 0;
    };
    std::shared_ptr<State> state_;
};

// Body of the registered task "file-validator": ends on its token or when the ingest queue closes.
void run_file_validator(fs::path staging_dir, SeriesTracker tracker, runtime::Receiver<DiscoveredFile> ingest_rx,
                        runtime::CancellationToken cancel, database::DbHandle db, SharedDiscardCounter discards);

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

}  // namespace dravlin::pipeline
