#include "dravlin/service/daemon/recovery.hpp"

#include "dravlin/dicom/parser.hpp"
#include "dravlin/service/tasks/subsystem_manager.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

void recover_after_restart(const database::DbHandle& db) {
    auto conn = db.lock();
    // The resume runs first: a series it moves out of UPLOADING is no longer one to reset.
    if (auto r = conn->resume_progressed_ingest_series(); r) {
        auto [to_deliver, to_processing] = *r;
        if (to_deliver + to_processing != 0) {
            util::log::info(kDaemonTarget,
                            "Resumed progressed ingest series stuck pre-delivery after restart (VQD-213)",
                            {{"to_deliver", to_deliver}, {"to_processing", to_processing}});
        }
    } else {
        util::log::warn(kDaemonTarget, "Failed to resume progressed ingest series", {{"error", r.error().display()}});
    }
    if (auto r = conn->reset_uploading_series(); r) {
        if (*r > 0)
            util::log::info(kDaemonTarget, "Reset UPLOADING series to STAGED for re-upload after restart",
                            {{"count", *r}});
    } else {
        util::log::warn(kDaemonTarget, "Failed to reset UPLOADING series for recovery", {{"error", r.error().display()}});
    }
    if (auto r = conn->reset_delivering_series(); r) {
        if (*r > 0)
            util::log::info(kDaemonTarget, "Reset DELIVERING series to READY_TO_DELIVER for re-delivery after restart",
                            {{"count", *r}});
    } else {
        util::log::warn(kDaemonTarget, "Failed to reset DELIVERING series for recovery",
                        {{"error", r.error().display()}});
    }
    // No delivery runs yet, so every attempt still pending was left by the earlier run: closed,
    // so that a delivery history shows no attempt that is neither done nor failed beside the one
    // made after the restart.
    if (auto r = conn->close_unfinished_deliveries(kUnfinishedDeliveryReason); r) {
        if (*r > 0)
            util::log::info(kDaemonTarget, "Closed pending delivery attempts as failed after restart", {{"count", *r}});
    } else {
        util::log::warn(kDaemonTarget, "Failed to close pending delivery attempts for recovery",
                        {{"error", r.error().display()}});
    }
}

size_t hand_unuploaded_to_tracker(const database::DbHandle& db, const pipeline::SeriesTracker& tracker) {
    auto listed = db.lock()->list_unuploaded_uids();
    if (!listed) {
        util::log::warn(kDaemonTarget, "Failed to list series left for upload after restart",
                        {{"error", listed.error().display()}});
        return 0;
    }
    for (const auto& uid : *listed) tracker.record_retry(uid);
    if (!listed->empty())
        util::log::info(kDaemonTarget, "Series left for upload by an earlier run handed to the series tracker",
                        {{"count", listed->size()}});
    return listed->size();
}

BackfillCounts backfill_missing_patient_ids(const database::DbHandle& db, const runtime::CancellationToken& stop) {
    BackfillCounts counts;
    std::vector<database::SeriesRecord> series;
    {
        auto conn = db.lock();
        auto r = conn->list_ingest_missing_patient_id(kBackfillLimit);
        if (!r) {
            util::log::warn(kDaemonTarget, "VQD-234: falha ao listar series sem patient_id",
                            {{"error", r.error().display()}});
            return counts;
        }
        series = std::move(r).value();
    }
    if (series.empty()) return counts;
    counts.scanned = series.size();

    // Each read waits for room in the service's read memory only until the stop; after the stop no
    // series more is looked at, and one whose reads it cut short counts as neither filled nor
    // unresolved.
    const dicom::ReadWait wait{stop};
    for (const auto& s : series) {
        if (stop.is_cancelled()) break;
        std::vector<database::InstanceRecord> instances;
        {
            auto conn = db.lock();
            auto r = conn->list_instances(s.id);
            if (r) instances = std::move(r).value();
        }
        // Files are parsed without the lock: other work may use the database meanwhile.
        std::optional<std::string> patient_id;
        for (const auto& inst : instances) {
            auto meta = dicom::parse_dicom_file(inst.file_path, wait);
            if (!meta || !meta->patient_id) continue;
            patient_id = meta->patient_id;
            break;
        }
        if (!patient_id) {
            if (stop.is_cancelled()) break;
            ++counts.unresolved;
            continue;
        }
        auto conn = db.lock();
        auto r = conn->fill_series_demographics(s.series_uid, std::nullopt, *patient_id, std::nullopt, std::nullopt);
        if (r) {
            ++counts.filled;
        } else {
            util::log::warn(kDaemonTarget, "VQD-234: falha ao gravar patient_id no backfill",
                            {{"series_uid", s.series_uid}, {"error", r.error().display()}});
        }
    }
    util::log::info(kDaemonTarget, "VQD-234: backfill de patient_id em series de ingest",
                    {{"filled", counts.filled}, {"unresolved", counts.unresolved}, {"scanned", counts.scanned}});
    return counts;
}

}  // namespace dravlin::service
