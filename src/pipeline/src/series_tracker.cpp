#include "dravlin/pipeline/series_tracker.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "dravlin/database/vocab.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::pipeline {

namespace log = util::log;
namespace state = database::series_state;

uint64_t stuck_threshold_secs(uint64_t idle) {
    const uint64_t doubled =
        idle > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : idle * 2;
    return std::max(kMinStuckThresholdSecs, doubled);
}

SeriesTracker::SeriesTracker(uint64_t idle_timeout_secs, runtime::TimeSource clock)
    : state_(std::make_shared<State>()) {
    state_->idle_timeout_secs = idle_timeout_secs;
    state_->clock = clock;
    // Past what a timer holds, a threshold is as good as never.
    const uint64_t stuck = std::min<uint64_t>(stuck_threshold_secs(idle_timeout_secs), 100ull * 365 * 24 * 3600);
    state_->flight = IngestFlight::make(std::move(clock), std::chrono::seconds(stuck));
}

void SeriesTracker::record_instance(const std::string& series_uid) const {
    record_instance(series_uid, std::nullopt);
}

void SeriesTracker::record_instance(const std::string& series_uid, std::optional<runtime::TimePoint> landed_at,
                                    const std::optional<std::string>& source) const {
    const runtime::TimePoint landed = landed_at ? *landed_at : runtime::now_of(state_->clock);
    std::unique_lock lk(state_->mu);
    auto it = state_->tracked.find(series_uid);
    if (it == state_->tracked.end()) {
        log::debug(kTrackerLogTarget, "New series tracked", {{"series_uid", series_uid}});
        it = state_->tracked.emplace(series_uid, TrackedSeries{landed, 0, false, {}}).first;
    }
    // Files are recorded in the order they come off the queues, not the order they landed in.
    it->second.last_seen = std::max(it->second.last_seen, landed);
    ++it->second.instance_count;
    if (source) it->second.sources.insert(*source);
}

void SeriesTracker::record_reread(const std::string& series_uid, std::optional<runtime::TimePoint> landed_at,
                                  const std::optional<std::string>& source) const {
    const runtime::TimePoint landed = landed_at ? *landed_at : runtime::now_of(state_->clock);
    std::unique_lock lk(state_->mu);
    // Counting no instance, only a retry's mark hands a new entry on.
    auto it = state_->tracked.try_emplace(series_uid, TrackedSeries{landed, 0, true, {}}).first;
    it->second.last_seen = std::max(it->second.last_seen, landed);
    if (source) it->second.sources.insert(*source);
}

void SeriesTracker::record_retry(const std::string& series_uid) const { hand_back(series_uid, 0); }

void SeriesTracker::hand_back(const std::string& series_uid, uint32_t instance_count) const {
    std::unique_lock lk(state_->mu);
    // Merged with an entry an instance made meanwhile.
    TrackedSeries& entry = state_->tracked[series_uid];
    entry.last_seen = runtime::now_of(state_->clock);
    entry.instance_count += instance_count;
    if (instance_count == 0) entry.retried = true;
}

void SeriesTracker::remove(const std::string& series_uid) const {
    std::unique_lock lk(state_->mu);
    auto it = state_->tracked.find(series_uid);
    if (it == state_->tracked.end()) return;
    // Instances recorded since the series was handed on were left out of what was delivered: the
    // entry stays, and goes on counting, so that its expiry warns of every one of them.
    if (it->second.instance_count > 0) return;
    state_->tracked.erase(it);
    log::debug(kTrackerLogTarget, "Series removed from tracker (delivered)", {{"series_uid", series_uid}});
}

std::vector<std::string> SeriesTracker::expired_locked(runtime::TimePoint now,
                                                       const IngestFlight::Holds& in_flight) const {
    const auto timeout = std::chrono::seconds(state_->idle_timeout_secs);
    std::vector<std::string> out;
    for (const auto& [uid, entry] : state_->tracked) {
        if (entry.instance_count == 0 && !entry.retried) continue;
        // A last-seen time after `now` counts as no idle time at all.
        const auto idle = now > entry.last_seen ? now - entry.last_seen : runtime::SteadyClock::duration::zero();
        if (idle < timeout) continue;
        // A file that landed before the idle time ran out may be one of the series' own, still on its
        // way behind a backlog: the series waits for it. One that landed later would have come too
        // late for the series anyway, and one of a source that never added to it is not its own.
        if (in_flight.hold(uid, entry.last_seen + timeout, entry.sources)) continue;
        out.push_back(uid);
    }
    return out;
}

namespace {

// The time of a check and what the flight holds, in that order: a file that lands after the time
// is read landed after any idle time that has run out by then, and one recorded meanwhile is in
// the map before its ticket goes.
std::pair<runtime::TimePoint, IngestFlight::Holds> check_moment(const runtime::TimeSource& clock,
                                                                const IngestFlight& flight) {
    const runtime::TimePoint now = runtime::now_of(clock);
    return {now, flight.holds_at(now)};
}

}  // namespace

std::vector<std::string> SeriesTracker::expired_series() const {
    const auto [now, in_flight] = check_moment(state_->clock, state_->flight);
    std::shared_lock lk(state_->mu);
    return expired_locked(now, in_flight);
}

std::optional<TrackedSeries> SeriesTracker::tracked(const std::string& series_uid) const {
    std::shared_lock lk(state_->mu);
    auto it = state_->tracked.find(series_uid);
    if (it == state_->tracked.end()) return std::nullopt;
    return it->second;
}

bool SeriesTracker::holds(const std::string& series_uid) const {
    if (state_->flight.holds_series(series_uid)) return true;
    std::shared_lock lk(state_->mu);
    return state_->tracked.count(series_uid) > 0;
}

size_t SeriesTracker::len() const {
    std::shared_lock lk(state_->mu);
    return state_->tracked.size();
}

ExpiredSeries SeriesTracker::take_expired() const {
    ExpiredSeries out;
    const auto [now, in_flight] = check_moment(state_->clock, state_->flight);
    std::unique_lock lk(state_->mu);
    for (const std::string& uid : expired_locked(now, in_flight)) {
        auto node = state_->tracked.extract(uid);
        if (node.empty()) continue;
        log::info(kTrackerLogTarget, "Series idle timeout expired, staging for upload",
                  {{"series_uid", uid}, {"instance_count", node.mapped().instance_count}});
        out.emplace_back(uid, node.mapped().instance_count);
    }
    return out;
}

runtime::TaskEnd SeriesTracker::run(SeriesTracker tracker, runtime::CancellationToken stop, ExpiryHandler on_expired,
                                    std::chrono::nanoseconds period) {
    runtime::Interval interval(period, tracker.state_->clock);
    (void)interval.try_tick();  // the first tick is due at once: the first check comes one period later
    log::info(kTrackerLogTarget, "Series tracker started", {{"idle_timeout_secs", tracker.idle_timeout_secs()}});
    for (;;) {
        if (!interval.tick(stop)) {
            log::info(kTrackerLogTarget, "Series tracker shutting down");
            return runtime::TaskEnd::Stopped;
        }
        // The series handed over stay "DISCOVERED" in the database when the handler fails
        // unexpectedly: the upload recovery finds them, and the tracker goes on.
        log::run_turn(kTrackerLogTarget, kTrackerTaskName, [&] {
            ExpiredSeries expired = tracker.take_expired();
            if (!expired.empty()) on_expired(expired);
        });
    }
}

runtime::TaskEnd SeriesTracker::run(SeriesTracker tracker, database::DbHandle db,
                                    runtime::Sender<SeriesReady> ready_tx, runtime::CancellationToken stop,
                                    bool upload_recovery_runs) {
    return run(tracker, std::move(stop),
               [db = std::move(db), tx = std::move(ready_tx), upload_recovery_runs,
                tracker](const ExpiredSeries& expired) mutable {
                   dispatch_expired_series(db, tx, expired, upload_recovery_runs, tracker);
               });
}

namespace {

// What the expiry finds for one series: the message to send, or nothing; for an ingest series that
// has already been handed on and that the upload recovery will not take again, also its state (its
// newer instances will never be uploaded).
struct ExpiryFinding {
    std::optional<SeriesReady> ready;
    std::optional<std::string> handed_on_state;
};

database::DbResult<ExpiryFinding> read_expired_series(const database::DbHandle& db, std::string_view series_uid,
                                                      bool upload_recovery_runs) {
    auto conn = db.lock();
    auto series = conn->get_series(series_uid);
    if (!series) return util::fail(std::move(series).error());
    if (!*series) return ExpiryFinding{};
    const database::SeriesRecord& row = **series;
    if (row.origin != database::series_origin::kIngest) return ExpiryFinding{};
    // With the upload recovery off, a series an earlier run left STAGED without an upload id
    // (cut off by a stop or a kill, or left for a recovery that ran then) has no other pass that
    // uploads it: it is sent on like a DISCOVERED one. Nothing else leaves it so in this run: the
    // orchestrator moves it on under the same hold of the database, and the upload fails it
    // instead of leaving it STAGED.
    const bool left_by_earlier_run =
        !upload_recovery_runs && row.state == state::kStaged && database::awaits_first_upload(row);
    if (row.state != state::kDiscovered && !left_by_earlier_run) {
        // The upload recovery uploads what it takes again with every instance row then recorded,
        // late ones included: only a series it will not take (or a recovery that does not run)
        // leaves them out.
        if (upload_recovery_runs) {
            auto recovered = conn->upload_recovery_takes(series_uid);
            if (!recovered) return util::fail(std::move(recovered).error());
            if (*recovered) return ExpiryFinding{};
        }
        return ExpiryFinding{std::nullopt, row.state};
    }
    auto instances = conn->list_instances(row.id);
    if (!instances) return util::fail(std::move(instances).error());
    if (instances->empty()) return ExpiryFinding{};
    auto delete_after = conn->get_delete_after_upload(series_uid);
    if (!delete_after) return util::fail(std::move(delete_after).error());

    SeriesReady ready;
    ready.series_uid = row.series_uid;
    ready.study_uid = row.study_uid;
    ready.files.reserve(instances->size());
    ready.sop_uids.reserve(instances->size());
    for (auto& inst : *instances) {
        ready.files.emplace_back(std::move(inst.file_path));
        ready.sop_uids.push_back(std::move(inst.sop_uid));
    }
    ready.source = row.source;
    ready.modality = row.modality;
    ready.description = row.description;
    ready.patient_name = row.patient_name;
    ready.patient_id = row.patient_id;
    ready.study_date = row.study_date;
    ready.delete_after_upload = *delete_after;
    return ExpiryFinding{std::move(ready), std::nullopt};
}

}  // namespace

database::DbResult<std::optional<SeriesReady>> build_series_ready(const database::DbHandle& db,
                                                                   std::string_view series_uid) {
    // Read as where the recovery runs: a series it would take is not sent from here.
    auto found = read_expired_series(db, series_uid, true);
    if (!found) return util::fail(std::move(found).error());
    return std::move(found->ready);
}

void dispatch_expired_series(const database::DbHandle& db, runtime::Sender<SeriesReady>& ready_tx,
                             const ExpiredSeries& expired, bool upload_recovery_runs, const SeriesTracker& tracker) {
    for (const auto& [series_uid, instance_count] : expired) {
        auto found = read_expired_series(db, series_uid, upload_recovery_runs);
        if (!found && upload_recovery_runs) {
            // The series has left the tracker; the recovery takes it up from its row.
            log::error(kDispatchLogTarget, "Failed to build SeriesReady from DB",
                       {{"series_uid", series_uid}, {"error", found.error().display()}});
            continue;
        }
        if (!found) {
            // No recovery would take it up: tried again from here, until the database answers.
            tracker.hand_back(series_uid, instance_count);
            log::warn(kDispatchLogTarget,
                      "Failed to build SeriesReady from DB; handed back to the series tracker, tried again after the "
                      "idle timeout",
                      {{"series_uid", series_uid}, {"error", found.error().display()}});
            continue;
        }
        if (found->handed_on_state) {
            // Kept as it is (the series' upload is under way or done), but never silently. A retry
            // alone brought no instance: nothing was left out.
            if (instance_count == 0) continue;
            log::warn(kDispatchLogTarget, "Instances arrived after the series was handed on for upload; not uploaded",
                      {{"series_uid", series_uid}, {"state", *found->handed_on_state}, {"count", instance_count}});
            continue;
        }
        if (!found->ready) continue;
        if (!ready_tx.send(std::move(*found->ready)))
            log::warn(kDispatchLogTarget, "SeriesReady channel closed; orchestrator gone", {{"series_uid", series_uid}});
    }
}

}  // namespace dravlin::pipeline
