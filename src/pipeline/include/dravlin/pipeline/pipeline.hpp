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
#include <vector>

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

// One complete series, from the tracker to the upload orchestrator. `files` and `sop_uids` are
// parallel lists (the i-th of each is one instance) in the instances' ingestion order.
struct SeriesReady {
    std::string series_uid;
    std::string study_uid;
    std::vector<fs::path> files;
    std::vector<std::string> sop_uids;
    std::string source;  // "folder" or "scp"
    std::optional<std::string> modality;
    std::optional<std::string> description;
    std::optional<std::string> patient_name;
    std::optional<std::string> patient_id;
    std::optional<std::string> study_date;
    bool delete_after_upload = false;

    bool operator==(const SeriesReady&) const = default;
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

    // One more instance of the series has just been recorded.
    void record_instance(const std::string& series_uid) const;
    // Forgets the series (delivery calls it once the series is delivered).
    void remove(const std::string& series_uid) const;
    size_t len() const;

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

}  // namespace dravlin::pipeline
