#include "dravlin/pipeline/discovery_sync.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "dravlin/database/vocab.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;
namespace log = util::log;
namespace state = database::series_state;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// A longer period is as good as never, and keeps the timer's arithmetic far from overflow.
constexpr uint64_t kMaxTickSecs = 100ull * 365 * 86400;

}  // namespace

std::string SyncError::display() const {
    return (kind == Kind::Database ? "Database error: " : "Cloud error: ") + detail;
}

std::optional<util::SystemTime> discovery_window_cutoff(util::SystemTime now, uint32_t window_days) {
    using std::chrono::seconds;
    const int64_t window = static_cast<int64_t>(window_days) * kSecondsPerDay;
    const int64_t earliest = std::chrono::duration_cast<seconds>(util::SystemTime::min().time_since_epoch()).count();
    if (util::unix_seconds(now) - window <= earliest + 1) return std::nullopt;
    return now - seconds(window);
}

DiscoverySync::DiscoverySync(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client,
                             std::shared_ptr<CachedDelivery> delivery, fs::path cache_dir, config::SyncConfig sync,
                             DiscoverySyncTuning tuning)
    : db_(std::move(db)),
      client_(std::move(client)),
      delivery_(std::move(delivery)),
      cache_dir_(std::move(cache_dir)),
      sync_(sync),
      tuning_(tuning) {}

std::chrono::nanoseconds DiscoverySync::tick_period() const {
    uint64_t secs = sync_.poll_interval_secs == 0 ? 1 : sync_.poll_interval_secs;
    if (secs > kMaxTickSecs) secs = kMaxTickSecs;
    return tuning_.second * static_cast<int64_t>(secs);
}

runtime::TaskEnd DiscoverySync::run(runtime::CancellationToken stop) && {
    stop_ = std::move(stop);
    log::info(kSyncLogTarget,
              "Discovery sync started (auto_deliver gates automatic delivery of complete-identity discoveries "
              "\u2014 VQD-187)",
              {{"poll_interval_secs", sync_.poll_interval_secs},
               {"backfill_limit", sync_.backfill_limit},
               {"backfill_window_days", sync_.backfill_window_days},
               {"auto_deliver", sync_.auto_deliver}});
    runtime::Interval ticks(tick_period());
    for (;;) {
        // The stop is looked at first: after a stop cut a tick short, no further tick starts.
        if (!ticks.tick(stop_)) {
            log::info(kSyncLogTarget, "Shutdown signal received, discovery sync stopping");
            return runtime::TaskEnd::Stopped;
        }
        // A tick that fails unexpectedly (a reply nothing foresaw) is logged; the next one comes as usual.
        log::run_turn(kSyncLogTarget, kSyncTaskName, [this] { tick(); });
    }
}

void DiscoverySync::tick() {
    if (auto r = sync_cycle(); !r)
        log::error(kSyncLogTarget, "Error during discovery sync cycle", {{"error", r.error().display()}});
    if (stopping()) return;
    if (auto r = backfill_discovered_metadata(); !r)
        log::warn(kSyncLogTarget, "Error backfilling discovered metadata", {{"error", r.error().display()}});
    if (stopping() || !sync_.auto_deliver) return;
    if (auto r = auto_deliver_sweep(); !r)
        log::warn(kSyncLogTarget, "Error during auto-delivery sweep", {{"error", r.error().display()}});
}

util::Result<void, SyncError> DiscoverySync::sync_cycle() {
    auto jobs = client_->list_pipeline_jobs(sync_.backfill_limit, std::string(cloud::job_status::kCompleted), stop_);
    if (stopping()) return {};
    if (!jobs) {
        if (jobs.error().kind() == cloud::CloudError::Kind::Auth) {
            log::warn(kSyncLogTarget, "Discovery sync skipped: not authenticated yet",
                      {{"error", jobs.error().detail()}});
            return {};
        }
        return util::fail(SyncError::cloud(jobs.error()));
    }
    if (jobs->empty()) {
        log::debug(kSyncLogTarget, "No completed jobs returned by backend");
        return {};
    }

    const auto cutoff = discovery_window_cutoff(std::chrono::system_clock::now(), sync_.backfill_window_days);
    auto record = [&](const cloud::PipelineJobSummary& job, std::string_view study_uid) -> util::Result<void, SyncError> {
        if (auto r = db_.lock()->record_synced_job(job.job_id, study_uid, job.status); !r)
            return util::fail(SyncError::database(r.error()));
        return {};
    };

    uint64_t studies = 0;
    for (const cloud::PipelineJobSummary& job : *jobs) {
        // Window: a missing or unreadable creation time does not exclude a job.
        if (cutoff && job.created_at) {
            const auto created = util::parse_rfc3339(*job.created_at);
            if (created && *created < *cutoff) continue;
        }
        auto synced = db_.lock()->is_job_synced(job.job_id);
        if (!synced) return util::fail(SyncError::database(synced.error()));
        if (*synced) continue;

        // No study to look up: nothing will ever be found for this job.
        if (!job.series_instance_uid || !job.study_instance_uid) {
            if (auto r = record(job, ""); !r) return r;
            continue;
        }
        // The UIDs go into URLs and the series row: a value that is not a UID is never looked up.
        if (!util::is_dicom_uid(*job.series_instance_uid) || !util::is_dicom_uid(*job.study_instance_uid)) {
            log::warn(kSyncLogTarget,
                      "Completed job carries a study or series UID that is not a DICOM UID; passed over",
                      {{"job_id", job.job_id}});
            if (auto r = record(job, ""); !r) return r;
            continue;
        }
        const std::string& study_uid = *job.study_instance_uid;

        // A study counts as known once it has a series other than a discovered one still waiting
        // for its first cached RTSTRUCT; until then the job stays open.
        auto settled = db_.lock()->study_has_settled_series(study_uid);
        if (!settled) return util::fail(SyncError::database(settled.error()));
        if (*settled) {
            if (auto r = record(job, study_uid); !r) return r;
            continue;
        }

        const Examination ex = examine_study(study_uid, *job.series_instance_uid);
        if (ex.end == Examination::End::Stopped) return {};
        if (ex.end == Examination::End::Failed) {
            log::warn(kSyncLogTarget, "Failed to discover/cache RTSTRUCTs, will retry",
                      {{"study_uid", study_uid}, {"error", ex.error.display()}});
        } else if (ex.cached > 0) {
            // Recorded only once something is cached: a result not indexed yet, a failed download
            // or a file that is not DICOM is looked for again on the next cycle.
            if (auto r = record(job, study_uid); !r) return r;
            ++studies;
            log::info(kSyncLogTarget, "Cached RTSTRUCT(s) for discovered study",
                      {{"study_uid", study_uid}, {"rtstructs", ex.cached}});
        }
        if (stop_.wait_for(tuning_.job_pause)) return {};
    }
    if (studies > 0) log::info(kSyncLogTarget, "Discovery sync cycle complete", {{"studies", studies}});
    return {};
}

DiscoverySync::Examination DiscoverySync::examine_study(const std::string& study_uid, const std::string& series_uid) {
    auto failed = [](SyncError e) { return Examination{Examination::End::Failed, 0, std::move(e)}; };
    const Examination stopped{Examination::End::Stopped, 0, {}};

    auto found = client_->find_rtstructs_for_study(study_uid, stop_);
    if (stopping()) return stopped;
    if (!found) return failed(SyncError::cloud(found.error()));

    auto id = db_.lock()->get_or_create_discovered_series(series_uid, study_uid, "CT", std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt);
    if (!id) return failed(SyncError::database(id.error()));
    if (found->empty()) {
        log::debug(kSyncLogTarget, "Completed job but no RTSTRUCT indexed yet", {{"study_uid", study_uid}});
        return Examination{};
    }

    // A failure here shows up in the downloads.
    (void)util::create_dir_all(cache_dir_, 0700);
    size_t cached = 0;
    for (const cloud::DiscoveredRtstruct& rt : *found) {
        if (!util::is_dicom_uid(rt.sop_uid) || !util::is_dicom_uid(rt.series_uid)) {
            log::warn(kSyncLogTarget, "Discovered RTSTRUCT carries a UID that is not a DICOM UID; skipped",
                      {{"study_uid", study_uid}});
            continue;
        }
        auto known = db_.lock()->is_rtstruct_downloaded(rt.sop_uid);
        if (!known) return failed(SyncError::database(known.error()));
        if (*known) {
            ++cached;
            continue;
        }
        const fs::path path = cache_dir_ / cached_rtstruct_file_name(rt.sop_uid);
        auto got = client_->download_rtstruct(study_uid, rt.series_uid, rt.sop_uid, path, stop_);
        if (stopping()) return stopped;
        if (!got) {
            log::warn(kSyncLogTarget, "Failed to download discovered RTSTRUCT",
                      {{"sop_uid", rt.sop_uid}, {"error", got.error().display()}});
            continue;
        }
        const auto preamble = dicom::check_part10_preamble(path);
        if (preamble.found == dicom::Part10Preamble::Unread) {
            // Our disk failed to read what we just wrote: nothing is said of the file, which is
            // not cached and so is downloaded again on the next cycle, like a failed download.
            log::warn(kSyncLogTarget, "Discovered RTSTRUCT could not be read; downloaded again on the next cycle",
                      {{"sop_uid", rt.sop_uid},
                       {"path", util::path_text(path)},
                       {"error", preamble.error.display()}});
            continue;
        }
        if (preamble.found == dicom::Part10Preamble::Absent) {
            log::warn(kSyncLogTarget, "Discovered RTSTRUCT failed DICOM validation, discarding",
                      {{"sop_uid", rt.sop_uid}});
            std::error_code ignored;
            fs::remove(path, ignored);
            continue;
        }
        if (auto r = db_.lock()->upsert_cached_rtstruct(*id, rt.sop_uid, rt.series_uid, util::path_text(path));
            !r)
            return failed(SyncError::database(r.error()));
        ++cached;
    }
    if (cached > 0) {
        if (auto r = db_.lock()->set_series_state(series_uid, state::kDiscoveredCached, std::nullopt); !r)
            return failed(SyncError::database(r.error()));
    }
    return Examination{Examination::End::Counted, cached, {}};
}

util::Result<void, SyncError> DiscoverySync::backfill_discovered_metadata() {
    auto rows = db_.lock()->list_discovered_missing_demographics(kSeriesPerTick);
    if (!rows) return util::fail(SyncError::database(rows.error()));
    for (const database::SeriesRecord& series : *rows) {
        if (stopping()) return {};
        auto cached = db_.lock()->list_downloaded_rtstructs(series.id);
        if (!cached) return util::fail(SyncError::database(cached.error()));

        // The first row whose file is there; a row's own path, when it has one, is the only place
        // looked at for that row.
        std::optional<fs::path> file;
        for (const database::DownloadedRtstruct& row : *cached) {
            fs::path candidate = row.cache_path ? fs::path(*row.cache_path) : cache_dir_ / cached_rtstruct_file_name(row.sop_uid);
            std::error_code ec;
            if (fs::exists(candidate, ec)) {
                file = std::move(candidate);
                break;
            }
        }
        if (!file) continue;

        auto meta = dicom::parse_dicom_file(*file, dicom::ReadWait{stop_});
        if (!meta) {
            log::warn(kSyncLogTarget, "Failed to parse cached RTSTRUCT for metadata",
                      {{"series_uid", series.series_uid}, {"error", meta.error().display()}});
            continue;
        }
        auto opt = [](const std::optional<std::string>& v) -> database::OptText {
            return v ? database::OptText(*v) : std::nullopt;
        };
        if (auto r = db_.lock()->fill_series_demographics(series.series_uid, opt(meta->patient_name),
                                                          opt(meta->patient_id), opt(meta->study_date),
                                                          opt(meta->series_description));
            !r)
            return util::fail(SyncError::database(r.error()));
        log::debug(kSyncLogTarget, "Backfilled patient metadata from cached RTSTRUCT",
                   {{"series_uid", series.series_uid}});
    }
    return {};
}

util::Result<void, SyncError> DiscoverySync::auto_deliver_sweep() {
    if (!delivery_) return {};
    auto candidates = db_.lock()->list_auto_delivery_candidates(kSeriesPerTick);
    if (!candidates) return util::fail(SyncError::database(candidates.error()));
    for (const database::SeriesRecord& c : *candidates) {
        // No new delivery once a stop came; one under way below is recorded unless the stop cut it short.
        if (stopping()) return {};
        auto claimed = db_.lock()->claim_discovered_for_delivery(c.series_uid);
        if (!claimed) return util::fail(SyncError::database(claimed.error()));
        if (!*claimed) continue;

        const RedeliveryReport report = RedeliveryReport::of(delivery_->deliver_cached(c.series_uid));
        auto outcome = report.series_outcome();
        if (!outcome) {
            // Stopped midway: no verdict and no audit row; the start-up recovery offers the
            // series to the next sweep again.
            log::info(kSyncLogTarget, "Auto-delivery interrupted by shutdown; left for the restart",
                      {{"study_uid", c.study_uid}, {"series_uid", c.series_uid}});
            return {};
        }
        // Nothing failed: the RTSTRUCT could not be read for some routes, for want of room or
        // because its read failed. The series goes back to waiting for the sweep, with the try
        // counted and no audit row (nothing was delivered, nothing refused); what did arrive is
        // skipped next time by the delivery log. Its last try is recorded as a failure, so a read
        // that never succeeds ends with the operator.
        if (report.only_left_for_later() && c.delivery_attempts + 1 < kAutoDeliveryTries) {
            {
                auto db = db_.lock();
                auto counted = db->increment_delivery_attempts(c.series_uid);
                if (!counted) return util::fail(SyncError::database(counted.error()));
                if (auto r = db->set_series_state(c.series_uid, state::kDiscoveredCached, std::nullopt); !r)
                    return util::fail(SyncError::database(r.error()));
            }
            log::warn(kSyncLogTarget,
                      "Auto-delivery of discovered RTSTRUCT deferred: the RTSTRUCT could not be read for now; left "
                      "DISCOVERED_CACHED for a later tick",
                      {{"study_uid", c.study_uid},
                       {"series_uid", c.series_uid},
                       {"tries", c.delivery_attempts + 1},
                       {"max_tries", kAutoDeliveryTries},
                       {"error", report.failure_text()}});
            continue;
        }
        // Sent, confirmed or not: an unconfirmed send is never made again, so it counts as the
        // automatic delivery, and the audit row carries why it is unconfirmed.
        using Kind = database::SeriesDeliveryOutcome::Kind;
        const bool success = outcome->kind != Kind::Failed;
        std::optional<std::string> joined =
            report.errors.empty() ? std::nullopt : std::optional<std::string>(report.failure_text());
        if (outcome->kind == Kind::DeliveredUnconfirmed) joined = outcome->text;
        outcome->auto_delivered = success;
        auto recorded = db_.lock()->record_delivery_outcome(c.series_uid, *outcome);
        if (!recorded) return util::fail(SyncError::database(recorded.error()));

        database::AutoDeliveryAudit audit;
        audit.series_id = c.id;
        audit.patient_id = c.patient_id;
        audit.patient_name = c.patient_name;
        audit.study_uid = c.study_uid;
        audit.series_uid = c.series_uid;
        audit.result = success ? database::audit_result::kDelivered : database::audit_result::kFailed;
        audit.delivered_sops = static_cast<int64_t>(report.delivered);
        audit.attempted_sops = static_cast<int64_t>(report.attempted);
        audit.error = joined;
        if (auto r = db_.lock()->insert_auto_delivery_audit(audit); !r)
            log::warn(kSyncLogTarget, "Failed to write auto-delivery audit row",
                      {{"series_uid", c.series_uid}, {"error", r.error().display()}});

        if (outcome->kind == Kind::Delivered)
            log::info(kSyncLogTarget, "Auto-delivered discovered RTSTRUCT (VQD-187)",
                      {{"study_uid", c.study_uid}, {"series_uid", c.series_uid}, {"delivered_sops", report.delivered}});
        else if (outcome->kind == Kind::DeliveredUnconfirmed)
            log::warn(kSyncLogTarget,
                      "Auto-delivered discovered RTSTRUCT but unconfirmed; marked DELIVERED_UNCONFIRMED (not retried, "
                      "to avoid duplicates)",
                      {{"study_uid", c.study_uid},
                       {"series_uid", c.series_uid},
                       {"delivered_sops", report.delivered},
                       {"unconfirmed", report.unconfirmed}});
        else if (*recorded == database::OutcomeRecorded::KeptBlocked)
            log::warn(kSyncLogTarget, "Entrega bloqueada; estado preservado para acao do operador (VQD-237)",
                      {{"study_uid", c.study_uid}, {"series_uid", c.series_uid}});
        else
            log::warn(kSyncLogTarget, "Auto-delivery of discovered RTSTRUCT failed; left DELIVERY_FAILED",
                      {{"study_uid", c.study_uid}, {"series_uid", c.series_uid}});
    }
    return {};
}

}  // namespace dravlin::pipeline
