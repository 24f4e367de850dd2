// POST /actions/pause, resume, rescan, retry-failed, retry/{uid} and purge-spool: the operator
// steers the series pipeline. None of them reads a body; the database work goes through the
// write handle, held for the whole request.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/database/vocab.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_actions.hpp"
#include "dravlin/util/log.hpp"
#include "log_target.hpp"

namespace dravlin::ipc {

namespace {

constexpr std::array<std::string_view, 3> kFailedStates = {database::series_state::kUploadFailed,
                                                           database::series_state::kProcessingFailed,
                                                           database::series_state::kDeliveryFailed};

util::Json retry_response(int64_t count) {
    util::Json j = util::Json::object();
    j["ok"] = true;
    j["retried_count"] = count;
    return j;
}

bool is_failed_state(std::string_view state) {
    for (auto s : kFailedStates)
        if (s == state) return true;
    return false;
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// Where a failed series goes back into the pipeline, by its state and what its row holds.
enum class Reentry {
    // Uploaded anew: its upload or its job failed, or it never reached the cloud. The row waits
    // for its upload as one never uploaded does ("DISCOVERED", no upload id, no job), so the job
    // followed next is the new upload's, before and after a restart.
    Upload,
    // Its job completed, so the cloud holds its result: delivered again from there
    // ("READY_TO_DELIVER", as the restart recovery resumes such a series), with no new upload,
    // and with a whole delivery window: one whose window ran out would otherwise run out again
    // at the end of the very cycle that first tries it.
    Deliver,
    // Not a received series: its re-entry state alone. A discovered result waits in
    // "DISCOVERED_CACHED" for a manual or automatic delivery.
    StateOnly,
};

Reentry reentry_of(const database::SeriesRecord& series) {
    if (series.origin != database::series_origin::kIngest) return Reentry::StateOnly;
    // A failed delivery comes after a completed job; the job id or the RTSTRUCT found says so.
    if (series.state == database::series_state::kDeliveryFailed &&
        (has_text(series.cloud_job_id) || has_text(series.rtstruct_sop_uid)))
        return Reentry::Deliver;
    return Reentry::Upload;
}

database::DbResult<void> write_reentry(database::Database& db, const database::SeriesRecord& series, Reentry how) {
    switch (how) {
        case Reentry::Upload:
            if (auto cleared = db.clear_cloud_record(series.series_uid); !cleared) return cleared;
            return db.set_series_state(series.series_uid, database::series_state::kDiscovered, std::nullopt);
        case Reentry::Deliver:
            return db.set_back_for_delivery(series.series_uid);
        case Reentry::StateOnly: break;
    }
    return db.set_series_state(series.series_uid, reentry_state(series.origin), std::nullopt);
}

// Sets one failed series back, all of it in one transaction. Series to be uploaded anew are added
// to `to_upload`.
database::DbResult<void> set_back(database::Database& db, const database::SeriesRecord& series,
                                  std::vector<std::string>& to_upload) {
    const Reentry how = reentry_of(series);
    if (auto begun = db.begin_transaction(); !begun) return begun;
    if (auto written = write_reentry(db, series, how); !written) {
        db.rollback_transaction();
        return written;
    }
    if (auto committed = db.commit_transaction(); !committed) return committed;
    if (how == Reentry::Upload) to_upload.push_back(series.series_uid);
    return {};
}

// While the service runs, only the series tracker hands a "DISCOVERED" series to the upload, and
// the upload recovery may be off: a series set back for upload gets no new instance to bring it
// there, so the tracker is told of it as if its last instance had just arrived. Called once the
// database is free: the tracker's expiry reads the database, and the orchestrator's state check
// keeps it to one upload however many times it is handed on.
void hand_to_tracker(const IpcState& state, const std::vector<std::string>& series_uids) {
    if (!state.tracker) return;
    for (const auto& uid : series_uids) state.tracker->record_retry(uid);
}

JsonResult retry_failed_in_db(const IpcState& state, const runtime::CancellationToken& stop,
                              std::vector<std::string>& to_upload) {
    auto db = state.db.lock();
    int64_t count = 0;
    for (auto failed : kFailedStates) {
        if (stop.is_cancelled()) return util::fail(ApiError::abandoned());
        auto rows = db->list_series(database::OptText(std::string(failed)), RETRY_FAILED_LIMIT, 0);
        if (!rows) return util::fail(ApiError::from_db(rows.error()));
        for (const auto& series : *rows) {
            if (stop.is_cancelled()) return util::fail(ApiError::abandoned());
            if (auto r = set_back(*db, series, to_upload); !r) return util::fail(ApiError::from_db(r.error()));
            ++count;
        }
    }
    return retry_response(count);
}

JsonResult retry_series_in_db(const IpcState& state, const std::string& uid, const runtime::CancellationToken& stop,
                              std::vector<std::string>& to_upload) {
    auto db = state.db.lock();
    if (stop.is_cancelled()) return util::fail(ApiError::abandoned());
    auto found = find_series(*db, uid);
    if (!found) return util::fail(std::move(found).error());
    const auto& series = *found;
    if (series.state == database::series_state::kAwaitingRtstruct) {
        // The state stays; the delivery manager's retry pass takes it up again at its next cycle,
        // with a whole window as a failed series set back for delivery has.
        auto r = db->reset_for_redelivery(uid);
        if (!r) return util::fail(ApiError::from_db(r.error()));
    } else if (is_failed_state(series.state)) {
        if (auto r = set_back(*db, series, to_upload); !r) return util::fail(ApiError::from_db(r.error()));
    } else {
        return util::fail(ApiError::bad_request("Series " + uid + " is in state " + series.state + ", not a failed state"));
    }
    return retry_response(1);
}

}  // namespace

std::string_view reentry_state(std::string_view origin) {
    return origin == database::series_origin::kDiscovered ? database::series_state::kDiscoveredCached
                                                          : database::series_state::kDiscovered;
}

util::Json handle_pause(const IpcState& state) {
    if (state.pipeline_paused) state.pipeline_paused->store(true);
    util::log::info(kLogTarget, "Pipeline paused via IPC");
    return ok_response();
}

util::Json handle_resume(const IpcState& state) {
    if (state.pipeline_paused) state.pipeline_paused->store(false);
    util::log::info(kLogTarget, "Pipeline resumed via IPC");
    return ok_response();
}

JsonResult handle_rescan(const IpcState& state) {
    if (!state.rescan_tx) {
        util::log::error(kLogTarget, "Rescan requested but no rescan channel configured");
        return util::fail(ApiError::internal("rescan não está disponível: nenhuma pasta observada em execução"));
    }
    // The state is shared read-only; a sender of our own sends on the same broadcast.
    auto tx = *state.rescan_tx;
    if (tx.send(Rescan{}) == 0) {
        util::log::error(kLogTarget, "Rescan pedido mas nenhum watcher está escutando");
        return util::fail(ApiError::internal("rescan não foi aplicado: nenhuma pasta observada em execução"));
    }
    util::log::info(kLogTarget, "Immediate rescan triggered via IPC");
    return ok_response();
}

JsonResult handle_retry_failed(const IpcState& state, const runtime::CancellationToken& stop) {
    // Series set back before a failure or a cancellation stay set back, and are handed on too.
    std::vector<std::string> to_upload;
    JsonResult answer = retry_failed_in_db(state, stop, to_upload);
    hand_to_tracker(state, to_upload);
    return answer;
}

JsonResult handle_retry_series(const IpcState& state, const std::string& uid, const runtime::CancellationToken& stop) {
    std::vector<std::string> to_upload;
    JsonResult answer = retry_series_in_db(state, uid, stop, to_upload);
    hand_to_tracker(state, to_upload);
    return answer;
}

JsonResult handle_purge_spool(const IpcState& state, const runtime::CancellationToken& stop) {
    size_t purged = 0;
    {
        auto db = state.db.lock();
        if (stop.is_cancelled()) return util::fail(ApiError::abandoned());
        auto r = db->purge_delivered_series();
        if (!r) return util::fail(ApiError::from_db(r.error()));
        purged = *r;
    }
    util::log::info(kLogTarget, "Purged delivered series from spool", {{"purged_count", static_cast<uint64_t>(purged)}});
    util::Json j = util::Json::object();
    j["ok"] = true;
    j["purged_count"] = static_cast<uint64_t>(purged);
    return j;
}

void add_action_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"POST", "/actions/retry-failed", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_retry_failed(*ctx.state, ctx.stop)); }});
    router.add(Route{"POST", "/actions/retry/{uid}", BodyRule::None, limit, [](RequestContext& ctx) {
                         return json_reply(handle_retry_series(*ctx.state, ctx.param, ctx.stop));
                     }});
    router.add(Route{"POST", "/actions/pause", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_pause(*ctx.state)); }});
    router.add(Route{"POST", "/actions/resume", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_resume(*ctx.state)); }});
    router.add(Route{"POST", "/actions/rescan", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_rescan(*ctx.state)); }});
    router.add(Route{"POST", "/actions/purge-spool", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_purge_spool(*ctx.state, ctx.stop)); }});
}

}  // namespace dravlin::ipc
