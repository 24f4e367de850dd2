/*
 * Polls the cloud for the series the database holds as uploaded or processing and writes what it
 * learns back as series state. Each cycle first links uploaded series that have no job id to the
 * job their upload started, then reads the job status of every series that already had a job id
 * when the cycle began. It moves a series to processing, ready to deliver or processing failed.
 * Cycles pause between cloud queries and stop early on cancellation. The run loop drives cycles
 * from a fixed interval, suspends them while authentication is lost, and skips ticks after fully
 * failed cycles.
 */
#include "dravlin/pipeline/status_poller.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dravlin/database/vocab.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;
namespace state = database::series_state;

namespace {

// Keeps a configured period in a range a timer can hold (about 31 years at most).
constexpr uint64_t kMaxPollIntervalSecs = 1'000'000'000;

// Zero becomes one second and anything above the limit is cut to it, so a configured 0 polls every
// second rather than spinning.
std::chrono::nanoseconds interval_from_secs(uint64_t secs) {
    return std::chrono::seconds(std::clamp<uint64_t>(secs, 1, kMaxPollIntervalSecs));
}

// A job's progress in its optional debug form: Some(0.33333334), Some(1.0).
std::string progress_text(float progress) {
    char buf[64];
    // to_chars gives the shortest form that reads back to the same float, so 1/3 prints as
    // 0.33333334, not as a long expansion.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, progress);
    std::string digits = ec == std::errc() ? std::string(buf, end) : std::string("0");
    // A whole number such as "1" becomes "1.0"; exponent forms and "inf" or "nan" (both contain
    // 'n') are left as they are, and the "0" fallback becomes "0.0".
    if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
    return "Some(" + digits + ")";
}

}  // namespace

// Failed cycles are counted, saturating at the uint32 maximum, and any cycle that is not a full
// failure clears the count.
uint32_t PollBackoff::record(bool fully_failed) {
    if (!fully_failed) {
        consecutive_failed_cycles = 0;
    } else if (consecutive_failed_cycles < std::numeric_limits<uint32_t>::max()) {
        ++consecutive_failed_cycles;
    }
    // The skip grows as 2^n − 1, capped at n = 4: one failure skips 1 tick, two skip 3, three skip
    // 7, and four or more skip 15.
    next_skipped_ticks = (1u << std::min<uint32_t>(consecutive_failed_cycles, 4)) - 1;
    return consecutive_failed_cycles;
}

StatusPoller::StatusPoller(database::DbHandle db, std::shared_ptr<cloud::CloudClient> cloud,
                           uint64_t poll_interval_secs)
    : StatusPoller(std::move(db), std::move(cloud), interval_from_secs(poll_interval_secs)) {}

StatusPoller::StatusPoller(database::DbHandle db, std::shared_ptr<cloud::CloudClient> cloud,
                           std::chrono::nanoseconds poll_interval)
    : db_(std::move(db)),
      cloud_(std::move(cloud)),
      poll_interval_(poll_interval.count() > 0 ? poll_interval : std::chrono::seconds(1)) {}

// Replaces any receiver set before; once one is set, cycles run only while it reports
// Authenticated.
StatusPoller StatusPoller::with_auth_state(runtime::WatchReceiver<cloud::AuthState> auth_state) && {
    auth_state_.reset();
    auth_state_.emplace(std::move(auth_state));
    return std::move(*this);
}

StatusPoller StatusPoller::with_query_pause(std::chrono::nanoseconds pause) && {
    query_pause_ = pause;
    return std::move(*this);
}

bool StatusPoller::is_authenticated() const {
    // Without an auth receiver the poller counts as always authenticated.
    return !auth_state_ || auth_state_->borrow() == cloud::AuthState::Authenticated;
}

// Without a token it sleeps the full pause and never reports a stop; with one it returns what
// wait_for returns, which poll_cycle treats as the stop.
bool StatusPoller::pause(const runtime::CancellationToken* stop) const {
    if (stop == nullptr) {
        std::this_thread::sleep_for(query_pause_);
        return false;
    }
    return stop->wait_for(query_pause_);
}

util::Result<PollCycleReport, PollerError> StatusPoller::poll_cycle() { return poll_cycle(nullptr); }

util::Result<PollCycleReport, PollerError> StatusPoller::poll_cycle(const runtime::CancellationToken* stop) {
    std::vector<database::SeriesRecord> rows;
    {
        // One hold of the database for both reads, released before any cloud query; at most
        // kPollRowsPerState rows of each state, uploaded ones first.
        auto db = db_.lock();
        auto uploaded = db->list_series(state::kUploaded, kPollRowsPerState, 0);
        if (!uploaded) return util::fail(PollerError{uploaded.error()});
        auto processing = db->list_series(state::kProcessing, kPollRowsPerState, 0);
        if (!processing) return util::fail(PollerError{processing.error()});
        rows = std::move(*uploaded);
        rows.insert(rows.end(), std::make_move_iterator(processing->begin()),
                    std::make_move_iterator(processing->end()));
    }
    PollCycleReport report;
    if (rows.empty()) {
        log::debug(kPollerLogTarget, "No series to poll");
        return report;
    }
    // Every failed cloud query is counted, but only the first one's text is kept for the report.
    auto count_failure = [&report](const cloud::CloudError& e) {
        ++report.failures;
        if (!report.error) report.error = e.display();
    };

    // Linking: an uploaded series learns the job its upload started. The cloud lists the jobs of
    // the series' earlier uploads as well, before the new one exists and maybe after it: those are
    // passed over.
    for (const auto& row : rows) {
        // Only uploaded series still without a job id are linked; processing rows always have a
        // job id to poll.
        if (row.state != state::kUploaded || row.cloud_job_id) continue;
        // Read under a hold of the database that ends with the statement, before the cloud is asked.
        // Without them the series could be linked to an earlier upload's job: a failed read skips
        // it until the next cycle, and only it.
        const auto earlier_jobs = db_.lock()->superseded_job_ids(row.series_uid);
        if (!earlier_jobs) {
            log::warn(kPollerLogTarget, "Failed to read superseded jobs from DB, will retry next cycle",
                      {{"series_uid", row.series_uid}, {"error", earlier_jobs.error().display()}});
            // A skipped series is not counted as attempted, so a database read failure cannot make
            // the cycle look like a cloud failure.
            ++report.skipped;
            continue;
        }
        ++report.attempted;
        auto found = cloud_->find_job_for_series(row.series_uid, *earlier_jobs);
        if (!found) {
            log::debug(kPollerLogTarget, "Failed to query jobs from backend",
                       {{"series_uid", row.series_uid}, {"error", found.error().display()}});
            count_failure(found.error());
        } else if (*found) {
            log::info(kPollerLogTarget, "Discovered job_id for uploaded series",
                      {{"series_uid", row.series_uid}, {"job_id", **found}});
            auto db = db_.lock();
            // A failed write is logged and the cycle goes on; the series stays unlinked and is
            // tried again next cycle.
            if (auto set = db->set_cloud_job_id(row.series_uid, **found); !set) {
                log::error(kPollerLogTarget, "Failed to set job_id",
                           {{"series_uid", row.series_uid}, {"error", set.error().display()}});
            }
        } else {
            log::debug(kPollerLogTarget, "Job not yet created by backend, will retry",
                       {{"series_uid", row.series_uid}});
        }
        // The pause comes after each query, success or not; a stop during it returns what the
        // cycle has counted so far.
        if (pause(stop)) return report;
    }

    // Job status of every series that was linked when the cycle began.
    const auto jobs = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.cloud_job_id.has_value(); });
    // Series linked earlier in this cycle are not counted: rows is a snapshot, so their status is
    // first read next cycle.
    if (jobs == 0) return report;
    log::debug(kPollerLogTarget, "Polling job statuses via GraphQL", {{"count", static_cast<uint64_t>(jobs)}});
    for (const auto& row : rows) {
        if (!row.cloud_job_id) continue;
        ++report.attempted;
        auto polled = cloud_->get_pipeline_job(*row.cloud_job_id);
        if (!polled) {
            log::debug(kPollerLogTarget, "Failed to poll job status, will retry next cycle",
                       {{"series_uid", row.series_uid},
                        {"job_id", *row.cloud_job_id},
                        {"error", polled.error().display()}});
            count_failure(polled.error());
        } else {
            const cloud::PipelineJobStatus& job = *polled;
            database::DbResult<void> written;
            // Both "processing" and "running" map to the processing state; the state is written
            // only on the move from uploaded, while the substatus is written on every poll that
            // carries one.
            if (job.status == "processing" || job.status == "running") {
                if (row.state == state::kProcessing) {
                    log::debug(kPollerLogTarget, "Job still processing",
                               {{"series_uid", row.series_uid},
                                log::fmt_field("progress", progress_text(job.progress)),
                                {"substatus", job.substatus}});
                } else {
                    log::info(kPollerLogTarget, "Job is processing, updating state",
                              {{"series_uid", row.series_uid}, {"job_id", job.job_id}, {"substatus", job.substatus}});
                }
                auto db = db_.lock();
                if (row.state != state::kProcessing)
                    written = db->set_series_state(row.series_uid, state::kProcessing, std::nullopt);
                // The substatus is written only when the state write, if there was one, succeeded.
                if (written && job.substatus) written = db->set_substatus(row.series_uid, *job.substatus);
            } else if (job.status == cloud::job_status::kCompleted) {
                log::info(kPollerLogTarget, "Job completed, updating state to READY_TO_DELIVER",
                          {{"series_uid", row.series_uid},
                           {"job_id", job.job_id},
                           {"result_url", std::optional<std::string>()}});
                written = db_.lock()->set_series_state(row.series_uid, state::kReadyToDeliver, std::nullopt);
            } else if (job.status == cloud::job_status::kFailed) {
                const std::string reason = job.error.value_or("unknown");
                log::error(kPollerLogTarget, "Job failed, updating state to PROCESSING_FAILED",
                           {{"series_uid", row.series_uid}, {"job_id", job.job_id}, {"error", reason}});
                // The job's own error text becomes the stored reason, or "unknown" when the job
                // gives none.
                written = db_.lock()->set_series_state(row.series_uid, state::kProcessingFailed, reason);
            } else {
                // An unknown status writes nothing, and the series is polled again next cycle.
                log::debug(kPollerLogTarget, "Unknown job status, ignoring",
                           {{"series_uid", row.series_uid}, {"job_id", job.job_id}, {"status", job.status}});
            }
            // A database write failure ends the whole cycle with an error, and the series after
            // this one go unpolled until the next cycle.
            if (!written) return util::fail(PollerError{written.error()});
        }
        if (pause(stop)) return report;
    }
    return report;
}

runtime::TaskEnd StatusPoller::run(runtime::CancellationToken stop) && {
    log::info(kPollerLogTarget, "Status poller started",
              {{"poll_interval_secs",
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(poll_interval_).count())}});
    runtime::Interval interval(poll_interval_);
    PollBackoff backoff;
    bool waiting_for_auth = false;
    auto stopped = [] {
        log::info(kPollerLogTarget, "Shutdown signal received, status poller stopping");
        return runtime::TaskEnd::Stopped;
    };

    for (;;) {
        // The stop first when both are ready.
        if (!interval.tick(stop)) return stopped();

        // While unauthenticated, ticks pass without cycles and without using up backoff; the wait
        // is logged once, not on every tick.
        if (!is_authenticated()) {
            if (!waiting_for_auth) {
                waiting_for_auth = true;
                log::info(kPollerLogTarget, "Status poller aguardando autenticação — ciclos suspensos");
            }
            continue;
        }
        if (waiting_for_auth) {
            waiting_for_auth = false;
            log::info(kPollerLogTarget, "Status poller retomando — autenticação restaurada");
        }
        // Each skipped tick uses one unit of backoff, so after two fully failed cycles the next
        // three ticks pass idle.
        if (backoff.next_skipped_ticks > 0) {
            --backoff.next_skipped_ticks;
            log::debug(kPollerLogTarget, "Ciclo de poll pulado por backoff");
            continue;
        }

        std::optional<util::Result<PollCycleReport, PollerError>> outcome;
        // A cycle that fails unexpectedly is logged and counts as a failed cycle.
        if (!log::run_turn(kPollerLogTarget, kPollerTaskName, [&] { outcome.emplace(poll_cycle(&stop)); })) {
            // A turn that ended because of the stop is reported as stopped, not counted as a
            // failed cycle.
            if (stop.is_cancelled()) return stopped();
            backoff.record(true);
            continue;
        }
        auto& cycle = *outcome;
        // Cancellation seen after a cycle ends the task even when the cycle succeeded, so its
        // report is dropped.
        if (stop.is_cancelled()) return stopped();
        if (!cycle) {
            log::error(kPollerLogTarget, "Error during poll cycle", {{"error", cycle.error().display()}});
            backoff.record(true);
            continue;
        }
        const PollCycleReport& report = *cycle;
        if (report.failures > 0) {
            log::warn(kPollerLogTarget, "Consultas ao backend falharam neste ciclo",
                      {{"failures", report.failures}, {"attempted", report.attempted}, {"error", report.error}});
        }
        const bool fully_failed = report.fully_failed();
        // Every finished cycle updates the backoff, so one cycle that is not a full failure clears
        // all earlier skips.
        backoff.record(fully_failed);
        if (fully_failed) {
            log::warn(kPollerLogTarget, "Ciclo de poll falhou por completo — aplicando backoff",
                      {{"consecutive_failed_cycles", backoff.consecutive_failed_cycles},
                       {"next_skipped_ticks", backoff.next_skipped_ticks}});
        }
    }
}

}  // namespace dravlin::pipeline
