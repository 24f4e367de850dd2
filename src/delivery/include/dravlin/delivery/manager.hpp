#pragma once
// The delivery manager: one per run, built at start-up and shared by the "delivery-manager" task,
// the configuration supervisor, the discovery sync and the control interface. Only its output
// settings change while the service runs; every delivery copies them when it starts.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dravlin/cloud/client.hpp"
#include "dravlin/config/compare.hpp"  // watch_folder_paths, which builds the manager's root list
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/delivery/error.hpp"
#include "dravlin/delivery/outcome.hpp"
#include "dravlin/delivery/scu_route.hpp"
#include "dravlin/delivery/settings.hpp"
#include "dravlin/delivery/source_folder.hpp"
#include "dravlin/delivery/trigger.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::delivery {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kDeliveryPollPeriod{10};
// Empty DICOMweb answers after which a series with a job result URL takes that URL instead.
inline constexpr int64_t kResultUrlFallbackAfter = 4;
// Attempt counts above this no longer lengthen the backoff.
inline constexpr int64_t kMaxBackoffDoublings = 16;

// What the manager is built from, named at the call site: several are of one type.
struct DeliveryDeps {
    database::DbHandle db;
    // Null: no cloud (nothing is discovered or downloaded).
    std::shared_ptr<cloud::CloudClient> client{};
    config::OutputsConfig outputs{};
    config::DeliveryConfig delivery{};
    std::optional<pipeline::SeriesTracker> tracker{};
    fs::path discovered_cache_dir{};
    // The watch folders, the roots a series' own source folder must lie under.
    std::vector<fs::path> watch_paths{};
    std::optional<config::ElektaMonacoConfig> elekta{};
    // Where RTSTRUCTs are downloaded before delivery: a directory of the service's own, never a
    // shared temporary directory. Each delivery creates its own 0700 directory inside it. Empty:
    // "delivery-downloads" beside the discovered cache.
    fs::path downloads_dir{};
};

// Pauses and the clock of the manager. The defaults are the service's; tests scale the pauses
// down and inject the clock.
struct DeliveryTuning {
    std::array<std::chrono::milliseconds, 3> scu_retry_pauses = {
        std::chrono::seconds(SCU_RETRY_BACKOFF_SECS[0]), std::chrono::seconds(SCU_RETRY_BACKOFF_SECS[1]),
        std::chrono::seconds(SCU_RETRY_BACKOFF_SECS[2])};
    // Time between the end of one poll cycle and the start of the next (the first comes one
    // period after the start).
    std::chrono::nanoseconds poll_period = kDeliveryPollPeriod;
    // The UTC wall clock the retry backoff, and the indexed commit's look at a stale folder lock,
    // are measured against; empty: the system clock.
    util::WallClock now{};
};

// One route of an RTSTRUCT delivery, and the RTSTRUCT it delivers (defined beside the dispatcher).
struct DeliveryRoute;
struct RtstructJob;

// What downloading and delivering a list of found RTSTRUCTs came to.
struct DeliveryTally {
    std::vector<std::string> errors;  // one text per failed RTSTRUCT step, in order
    size_t delivered_count = 0;       // delivered without error and recorded as downloaded
    bool all_ok = true;               // false once any RTSTRUCT failed
    size_t unconfirmed = 0;           // unconfirmed sends of the delivered RTSTRUCTs...
    size_t unconfirmed_at_stop = 0;   // ...of which the service's stop ended the wait for the answer
    bool blocked = false;             // a route recorded a block of the series
};

class DeliveryManager : public DeliveryTrigger {
public:
    // `stop` is the service's stop for every delivery, whichever task runs it (the manager loop,
    // the discovery sync, the control interface): it ends a pause between C-STORE attempts and the
    // network waits at once, and what it cuts short is left for the start-up recovery. The manager
    // loop itself stops on the token `run` is given. Logs "Delivery manager configured" and, when
    // the mode leaves a configured DICOM destination unused, the warning about it.
    DeliveryManager(DeliveryDeps deps, runtime::CancellationToken stop, DeliveryTuning tuning = {});

    // A copy of the current settings, taken under the read lock.
    DeliverySettings settings_snapshot() const;
    // Rebuilds the settings from a new configuration, logs them, then swaps them in under the
    // write lock. Deliveries already running keep the snapshot they took.
    void apply_outputs(const config::OutputsConfig& outputs, const std::vector<fs::path>& watch_paths,
                       const std::optional<config::ElektaMonacoConfig>& elekta);
    // The delivery timings as built; a change needs a restart.
    const config::DeliveryConfig& timing() const { return delivery_; }
    const fs::path& cache_dir() const { return cache_dir_; }

    // Removes the private download directories that deliveries cut short by a kill or a crash
    // left behind (each holds a downloaded RTSTRUCT); nothing else there is touched. Call once at
    // start-up, before any delivery can run. Returns how many were removed.
    size_t remove_leftover_downloads();

    // ---- manager loop ----

    // Body of the registered task "delivery-manager": one poll cycle every period until `stop`
    // is cancelled, the one way it ends. A cycle under way runs to its end; the deliveries in it
    // end early on the manager's own stop.
    static runtime::TaskEnd run(std::shared_ptr<DeliveryManager> self, runtime::CancellationToken stop);
    // Ready series, due retries, the rediscovery pass and the window expiry, one after another.
    util::Result<void, DeliveryError> poll_cycle();
    // Asks DICOMweb again for recently handled series and delivers RTSTRUCTs that appeared late.
    util::Result<void, DeliveryError> rediscovery_pass(uint64_t window_secs);
    // Whether the backoff since the series' last update has elapsed at `now` (UTC).
    bool is_due_for_retry(const database::SeriesRecord& series, util::SystemTime now) const;

    // ---- series delivery ----

    // Finds the series' RTSTRUCTs (DICOMweb, or the job's result URL after repeated empty
    // answers), downloads and delivers each, and writes the series' final state.
    util::Result<void, DeliveryError> deliver_series(const database::SeriesRecord& series);
    // Downloads and delivers each listed RTSTRUCT not yet recorded as downloaded, into `dir`.
    util::Result<DeliveryTally, DeliveryError> download_and_deliver_discovered(
        const database::SeriesRecord& series, const std::vector<cloud::DiscoveredRtstruct>& refs, const fs::path& dir);

    // ---- one RTSTRUCT ----

    // Delivers one RTSTRUCT file to every route the settings and the filter allow: folder, each
    // DICOM destination, the Elekta indexed folder, the Elekta DICOM service. Never fails as a
    // whole: route failures are logged and collected in the outcome.
    DeliveryOutcome deliver_rtstruct(const database::SeriesRecord& series, const fs::path& file,
                                     const std::optional<std::string>& sop_uid, const DeliveryFilter& filter);

    // ---- redelivery ----

    // Delivers the RTSTRUCTs cached for the series again, through the routes the filter allows.
    util::Result<RedeliveryReport, DeliveryError> redeliver_series(const std::string& series_uid,
                                                                   const DeliveryFilter& filter);
    util::Result<RedeliveryReport, std::string> deliver_cached(const std::string& series_uid) override;
    util::Result<RedeliveryReport, std::string> redeliver_explicit(
        const std::string& series_uid, const std::optional<std::string>& strategy,
        const std::optional<std::string>& destination) override;

    // ---- folder route ----

    // Copies the RTSTRUCT into the target folder under the rendered template name: idempotence
    // check, name, directories, a delivery-log row, a fresh temporary file and a rename. A SOP
    // already delivered there (and not forced) is a success without a write.
    util::Result<void, DeliveryError> deliver_to_folder(const ResolvedFolder& target, std::string_view naming_template,
                                                        const database::SeriesRecord& series, const fs::path& file,
                                                        const std::optional<std::string>& sop_uid, bool force);

    // The series' own source folder when usable; otherwise the one local folder of the series
    // the RTSTRUCT references. Database failures count as no data.
    SourceResult<ResolvedFolder> resolve_source_folder(const fs::path& default_folder, const fs::path& file,
                                                       const DeliverySettings& settings,
                                                       const database::SeriesRecord& series);

    // Records a refused folder delivery: a "DELIVERY_BLOCKED" row and the series state
    // "DELIVERY_BLOCKED_SOURCE_UNRESOLVED", both with the reason. Never fails.
    void block_delivery(const database::SeriesRecord& series, const fs::path& folder,
                        database::DeliveryStrategy strategy, const SourceFolderError& reason,
                        const std::optional<std::string>& sop_uid);

    // ---- Elekta indexed-folder route ----

    // Commits the RTSTRUCT into the resolved patient folder and its RTDIR.dir, with a delivery-log
    // row: idempotence check, the readable object, the row, the commit, the row's end state. The
    // commit works inside the folder opened along its canonical path (the one checked against
    // the roots for a source folder), never through a link. A SOP already delivered there (and
    // not forced) is a success without a write.
    util::Result<void, DeliveryError> deliver_to_indexed_folder(const ResolvedFolder& target,
                                                                const database::SeriesRecord& series,
                                                                const fs::path& file,
                                                                const std::optional<std::string>& sop_uid, bool force);

    // ---- DICOM destination route ----

    // Sends the RTSTRUCT with C-STORE: dedupe, one delivery-log row, a C-ECHO probe, then up to
    // four attempts. A send whose response never came is recorded as unconfirmed and never
    // repeated.
    util::Result<ScuDeliveryResult, DeliveryError> deliver_via_scu(const database::SeriesRecord& series,
                                                                   const config::DicomScuDestination& destination,
                                                                   const fs::path& file,
                                                                   const std::optional<std::string>& sop_uid,
                                                                   database::DeliveryStrategy strategy, bool force);

private:
    // Records the RTSTRUCT as the service's own output, so the ingest side never takes it for new
    // input. Failures are logged, never returned.
    void record_provenance(const database::SeriesRecord& series, const fs::path& file,
                           const std::optional<std::string>& sop_uid);
    // The routes the settings offer for one RTSTRUCT, in the order they are tried.
    std::vector<DeliveryRoute> delivery_routes(const DeliverySettings& settings, const RtstructJob& job);
    DeliveryRoute folder_route(const DeliverySettings& settings, const RtstructJob& job);
    DeliveryRoute scu_route(const config::DicomScuDestination& destination, const RtstructJob& job);
    DeliveryRoute elekta_indexed_route(const DeliverySettings& settings, const RtstructJob& job);
    DeliveryRoute elekta_service_route(const DeliverySettings& settings, const RtstructJob& job);
    // The result-URL fallback: the job's result downloaded into `dir` and delivered.
    util::Result<DeliveryTally, DeliveryError> download_result_url(const database::SeriesRecord& series,
                                                                   const fs::path& dir);
    // Keeps a delivered RTSTRUCT under the cache's name for its SOP, where redelivery looks.
    void keep_in_cache(const database::SeriesRecord& series, const fs::path& file, const std::string& sop_uid);
    fs::path downloads_root() const;
    util::SystemTime utc_now() const;

    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    config::DeliveryConfig delivery_;
    std::optional<pipeline::SeriesTracker> tracker_;
    fs::path cache_dir_;
    fs::path downloads_dir_;
    runtime::CancellationToken stop_;
    DeliveryTuning tuning_;
    mutable std::shared_mutex settings_mu_;
    DeliverySettings settings_;
};

// The pause before the next retry of a series: the initial backoff doubled once per attempt (the
// larger of the download and delivery attempts, at most 16 doublings), saturating instead of
// overflowing, then capped by the maximum.
uint64_t retry_backoff_secs(const config::DeliveryConfig& timing, int64_t download_attempts,
                            int64_t delivery_attempts);

// The records, in order, that are due for a retry at one common `now`.
std::vector<database::SeriesRecord> series_due_for_retry(const DeliveryManager& manager,
                                                         std::vector<database::SeriesRecord> records,
                                                         util::SystemTime now);

}  // namespace dravlin::delivery
