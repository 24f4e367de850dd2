#pragma once
// The series tracker: which series received an instance lately and when. A series is complete
// once no instance of it has arrived for the idle timeout, counted from when its files landed, and
// nothing still on its way that may add to it holds it (IngestFlight); the tracker task then reads
// it back from the database and hands it to the upload orchestrator as a SeriesReady.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;

inline constexpr size_t kSeriesReadyQueueCapacity = 100;
// The least age of a series left behind before the upload recovery takes it up again, and of a
// watch folder that does not answer before its look stops holding series back.
inline constexpr uint64_t kMinStuckThresholdSecs = 120;

// The stuck threshold for an idle timeout: twice the timeout (saturating), at least
// kMinStuckThresholdSecs.
uint64_t stuck_threshold_secs(uint64_t series_idle_timeout_seconds);
inline constexpr std::chrono::seconds kTrackerCheckPeriod{5};
inline constexpr const char* kTrackerTaskName = "series-tracker";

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

struct TrackedSeries {
    // When its latest recorded instance landed, or when a retry or a hand-back set it going again.
    runtime::TimePoint last_seen;
    uint32_t instance_count = 0;  // since this entry was created
    // Set back for upload by an operator's retry: idle, it is handed on though it counts no instance.
    bool retried = false;
    // The sources (watch-folder roots, or kScpSource) whose files it recorded since the entry was
    // created: the files still on their way from one of them may be its own.
    std::set<std::string> sources;
};

// Series taken out of the map at one check: (series UID, instances recorded for it; 0 for a
// series there only for a retry).
using ExpiredSeries = std::vector<std::pair<std::string, uint32_t>>;
// Called with a non-empty list; the tracker waits for it before it checks again.
using ExpiryHandler = std::function<void(const ExpiredSeries&)>;

// A handle to the shared map; copies share it. The idle timeout is fixed when the tracker is made.
class SeriesTracker {
public:
    // `clock` is the time source of last-seen times and of the checks (tests inject one). The
    // inputs stamp landing times on the real steady clock, which the service's tracker uses. The
    // flight's looks stop holding after the stuck threshold of the idle timeout.
    explicit SeriesTracker(uint64_t idle_timeout_secs, runtime::TimeSource clock = {});

    uint64_t idle_timeout_secs() const { return state_->idle_timeout_secs; }
    // The files on their way to be recorded, which hold back the series they may add to. The
    // inputs and the validator hold their tickets in it.
    const IngestFlight& flight() const { return state_->flight; }

    // One more instance of the series has just been recorded; its file landed at `landed` (now when
    // not given) and came from `source` (a series that no source has added to is held by every
    // file on its way). The series' idle time counts from the latest landing of its instances.
    void record_instance(const std::string& series_uid) const;
    void record_instance(const std::string& series_uid, std::optional<runtime::TimePoint> landed,
                         const std::optional<std::string>& source = std::nullopt) const;
    // An instance already recorded was read again from its watch-folder file, and the new read
    // replaces the recorded one: the series' idle time counts from this landing, as for a new
    // instance, but no instance is counted (the series holds as many as before). An entry made for
    // it (the series was taken out at an expiry and still waits) is handed on at its idle timeout
    // like one set back by a retry.
    void record_reread(const std::string& series_uid, std::optional<runtime::TimePoint> landed,
                       const std::optional<std::string>& source = std::nullopt) const;
    // An operator's retry has just set the series back for upload: it is read back and handed on
    // at its idle timeout as if its last instance had just arrived, but no instance is counted,
    // so nothing is said of late instances for it (hand_back with none).
    void record_retry(const std::string& series_uid) const;
    // A series taken out at an expiry but not read back (the database failed): tracked again as if
    // it had just been seen, with the instances it was taken out with (0: there for a retry), so
    // it is handed on at its next idle timeout and its late instances are still told of.
    void hand_back(const std::string& series_uid, uint32_t instance_count) const;
    // Delivery calls it once the series is delivered: forgets an entry that counts no instance
    // (there for a retry). An entry that counts instances stays: they were recorded after the
    // series was handed on, so what was delivered left them out, and its expiry warns of them all.
    void remove(const std::string& series_uid) const;

    // The UIDs idle for at least the timeout (with an instance or a retry) that nothing in flight
    // holds (IngestFlight::Holds::hold), in the map's order; the map is not changed.
    std::vector<std::string> expired_series() const;
    // A copy of one entry; none when the series is not tracked.
    std::optional<TrackedSeries> tracked(const std::string& series_uid) const;
    // Whether the tracker will hand the series on itself: it is tracked, or a file of it waits to
    // be recorded (IngestFlight::hold_series).
    bool holds(const std::string& series_uid) const;
    size_t len() const;

    // Body of the registered task "series-tracker": every `period` (the first check one period
    // after the start) takes the idle series (expired_series) out of the map and hands them to
    // `on_expired`;
    // Stopped once `stop` is cancelled, the one way it ends.
    static runtime::TaskEnd run(SeriesTracker tracker, runtime::CancellationToken stop, ExpiryHandler on_expired,
                                std::chrono::nanoseconds period = kTrackerCheckPeriod);
    // The service's wiring: `on_expired` is dispatch_expired_series on this database, queue and
    // tracker, told whether the upload recovery runs in this process.
    static runtime::TaskEnd run(SeriesTracker tracker, database::DbHandle db, runtime::Sender<SeriesReady> ready_tx,
                                runtime::CancellationToken stop, bool upload_recovery_runs);

private:
    struct State {
        mutable std::shared_mutex mu;
        std::map<std::string, TrackedSeries> tracked;
        uint64_t idle_timeout_secs = 0;
        runtime::TimeSource clock;
        IngestFlight flight;
    };
    // Caller holds the lock; `in_flight` is what the flight held, read after `now`.
    std::vector<std::string> expired_locked(runtime::TimePoint now, const IngestFlight::Holds& in_flight) const;
    ExpiredSeries take_expired() const;
    std::shared_ptr<State> state_;
};

// The series read back for upload: none when it is unknown, not an ingest series, no longer
// "DISCOVERED", or has no instance rows.
database::DbResult<std::optional<SeriesReady>> build_series_ready(const database::DbHandle& db,
                                                                   std::string_view series_uid);

// For each expired series in order: builds its SeriesReady and sends it, waiting while the queue
// is full. A series the database fails to read back is left to the upload recovery where it runs,
// else handed back to `tracker`, which hands it on again after the idle timeout; other failures
// are logged and not retried. New instances of a series already handed on
// are warned of unless the upload recovery, when it runs, uploads them with it; a series with no
// instance recorded (there for a retry) has none to warn of. When the recovery does not run, a
// series left STAGED without an upload id is sent on like a DISCOVERED one, late instances and
// all, since no other pass would upload it.
void dispatch_expired_series(const database::DbHandle& db, runtime::Sender<SeriesReady>& ready_tx,
                             const ExpiredSeries& expired, bool upload_recovery_runs, const SeriesTracker& tracker);

}  // namespace dravlin::pipeline
