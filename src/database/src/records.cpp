/*
 * Converts SQLite result rows into the series, instance, delivery-log and downloaded-RTSTRUCT
 * record structs, and renders those records as JSON. It also builds the text and outcome for a
 * series' delivery. The column-list constants fix the positional order that the row_to_* readers
 * index by, so a SELECT must use the matching constant for the indices to line up. to_json uses
 * ordered_json, so keys come out in the order they are assigned, and empty optional fields become
 * JSON null. series_delivery_outcome turns a routes summary into no outcome or a failed,
 * unconfirmed or delivered one.
 */
#include "dravlin/database/records.hpp"

#include <algorithm>

namespace dravlin::database {

using nlohmann::ordered_json;

// Each name's position is the index row_to_series reads it from, e.g. state is column 9, so adding
// or reordering a name here needs the same change there.
const char* const kSeriesColumns =
    "id, series_uid, study_uid, modality, description, patient_name, study_date, instance_count, total_bytes, "
    "state, upload_id, cloud_job_id, result_url, rtstruct_sop_uid, download_attempts, delivery_attempts, "
    "error_message, substatus, source, source_path, created_at, updated_at, origin, patient_id, accession_number, "
    "first_delivery_attempt_at, last_discovery_check_at, auto_delivered_at";

// Order matches the indices 0 to 6 read by row_to_instance.
const char* const kInstanceColumns = "id, series_id, sop_uid, file_path, file_size, sha256_4kb, ingested_at";

// Order matches the indices 0 to 14 read by row_to_delivery_log.
const char* const kDeliveryLogColumns =
    "id, series_id, delivery_type, destination, sop_uid, started_at, finished_at, status, error, rtstruct_path, "
    "strategy, state, attempt_no, endpoint, updated_at";

// Required columns go through text or i64, which throw on NULL or on a wrong storage class, while
// nullable ones go through opt_text, which yields nullopt for NULL.
SeriesRecord row_to_series(const Row& r) {
    SeriesRecord s;
    s.id = r.i64(0);
    s.series_uid = r.text(1);
    s.study_uid = r.text(2);
    s.modality = r.text(3);
    s.description = r.opt_text(4);
    s.patient_name = r.opt_text(5);
    s.study_date = r.opt_text(6);
    s.instance_count = r.i64(7);
    s.total_bytes = r.i64(8);
    s.state = r.text(9);
    s.upload_id = r.opt_text(10);
    s.cloud_job_id = r.opt_text(11);
    s.result_url = r.opt_text(12);
    s.rtstruct_sop_uid = r.opt_text(13);
    s.download_attempts = r.i64(14);
    s.delivery_attempts = r.i64(15);
    s.error_message = r.opt_text(16);
    s.substatus = r.opt_text(17);
    s.source = r.text(18);
    s.source_path = r.opt_text(19);
    s.created_at = r.text(20);
    s.updated_at = r.text(21);
    s.origin = r.text(22);
    s.patient_id = r.opt_text(23);
    s.accession_number = r.opt_text(24);
    s.first_delivery_attempt_at = r.opt_text(25);
    s.last_discovery_check_at = r.opt_text(26);
    s.auto_delivered_at = r.opt_text(27);
    return s;
}

InstanceRecord row_to_instance(const Row& r) {
    InstanceRecord i;
    i.id = r.i64(0);
    i.series_id = r.i64(1);
    i.sop_uid = r.text(2);
    i.file_path = r.text(3);
    i.file_size = r.i64(4);
    i.sha256_4kb = r.opt_text(5);
    i.ingested_at = r.text(6);
    return i;
}

DeliveryLogRecord row_to_delivery_log(const Row& r) {
    DeliveryLogRecord d;
    d.id = r.i64(0);
    d.series_id = r.i64(1);
    d.delivery_type = r.text(2);
    d.destination = r.text(3);
    d.sop_uid = r.opt_text(4);
    d.started_at = r.text(5);
    d.finished_at = r.opt_text(6);
    d.status = r.text(7);
    d.error = r.opt_text(8);
    d.rtstruct_path = r.opt_text(9);
    d.strategy = r.opt_text(10);
    d.state = r.opt_text(11);
    d.attempt_no = r.i64(12);
    d.endpoint = r.opt_text(13);
    d.updated_at = r.opt_text(14);
    return d;
}

// Reads three columns by position with no column constant, so the caller's SELECT must list
// sop_uid, then the series UID, then the cache path; only sop_uid may not be NULL.
DownloadedRtstruct row_to_downloaded_rtstruct(const Row& r) {
    DownloadedRtstruct d;
    d.sop_uid = r.text(0);
    d.rtstruct_series_uid = r.opt_text(1);
    d.cache_path = r.opt_text(2);
    return d;
}

namespace {
// Writes null rather than leaving the key out, so every JSON object of one record type has the
// same set of keys.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
}  // namespace

ordered_json to_json(const SeriesRecord& r) {
    ordered_json j = ordered_json::object();
    j["id"] = r.id;
    j["series_uid"] = r.series_uid;
    j["study_uid"] = r.study_uid;
    j["modality"] = r.modality;
    j["description"] = opt(r.description);
    j["patient_name"] = opt(r.patient_name);
    j["study_date"] = opt(r.study_date);
    j["instance_count"] = r.instance_count;
    j["total_bytes"] = r.total_bytes;
    j["state"] = r.state;
    j["upload_id"] = opt(r.upload_id);
    j["cloud_job_id"] = opt(r.cloud_job_id);
    j["result_url"] = opt(r.result_url);
    j["rtstruct_sop_uid"] = opt(r.rtstruct_sop_uid);
    j["download_attempts"] = r.download_attempts;
    j["delivery_attempts"] = r.delivery_attempts;
    j["error_message"] = opt(r.error_message);
    j["substatus"] = opt(r.substatus);
    j["source"] = r.source;
    j["source_path"] = opt(r.source_path);
    j["created_at"] = r.created_at;
    j["updated_at"] = r.updated_at;
    j["origin"] = r.origin;
    j["patient_id"] = opt(r.patient_id);
    j["accession_number"] = opt(r.accession_number);
    j["first_delivery_attempt_at"] = opt(r.first_delivery_attempt_at);
    j["last_discovery_check_at"] = opt(r.last_discovery_check_at);
    j["auto_delivered_at"] = opt(r.auto_delivered_at);
    return j;
}

ordered_json to_json(const InstanceRecord& r) {
    ordered_json j = ordered_json::object();
    j["id"] = r.id;
    j["series_id"] = r.series_id;
    j["sop_uid"] = r.sop_uid;
    j["file_path"] = r.file_path;
    j["file_size"] = r.file_size;
    j["sha256_4kb"] = opt(r.sha256_4kb);
    j["ingested_at"] = r.ingested_at;
    return j;
}

ordered_json to_json(const DeliveryLogRecord& r) {
    ordered_json j = ordered_json::object();
    j["id"] = r.id;
    j["series_id"] = r.series_id;
    j["delivery_type"] = r.delivery_type;
    j["destination"] = r.destination;
    j["sop_uid"] = opt(r.sop_uid);
    j["started_at"] = r.started_at;
    j["finished_at"] = opt(r.finished_at);
    j["status"] = r.status;
    j["error"] = opt(r.error);
    j["rtstruct_path"] = opt(r.rtstruct_path);
    j["strategy"] = opt(r.strategy);
    j["state"] = opt(r.state);
    j["attempt_no"] = r.attempt_no;
    j["endpoint"] = opt(r.endpoint);
    j["updated_at"] = opt(r.updated_at);
    return j;
}

// Splits the unconfirmed count into those never answered and those cut off by a stop. at_stop is
// clamped first so the subtraction cannot wrap. Example: unconfirmed 3 and at_stop 1 give "2
// destination(s) sent but unconfirmed (no C-STORE-RSP) and 1 (the service stopped ...); not
// retried to avoid duplicates".
std::string unconfirmed_delivery_text(uint64_t unconfirmed, uint64_t at_stop) {
    at_stop = std::min(at_stop, unconfirmed);
    const uint64_t no_answer = unconfirmed - at_stop;
    constexpr const char* kNoAnswer = " (no C-STORE-RSP)";
    constexpr const char* kStopped = " (the service stopped while the C-STORE-RSP was awaited)";
    std::string text;
    if (no_answer > 0) text = std::to_string(no_answer) + " destination(s) sent but unconfirmed" + kNoAnswer;
    if (at_stop > 0) {
        // Reached when no_answer is 0, e.g. unconfirmed 2 and at_stop 5 clamp to 2 stopped and 0
        // unanswered, so the count leads with the stopped phrase.
        if (text.empty()) text = std::to_string(at_stop) + " destination(s) sent but unconfirmed" + kStopped;
        else text += " and " + std::to_string(at_stop) + kStopped;
    }
    return text + "; not retried to avoid duplicates";
}

// Checks run in priority order: interrupted gives no outcome at all, then incomplete gives failed,
// then any unconfirmed gives unconfirmed, else delivered. An incomplete summary therefore reports
// failure even when some destinations are also unconfirmed.
std::optional<SeriesDeliveryOutcome> series_delivery_outcome(const DeliveryRoutesSummary& summary) {
    if (summary.interrupted) return std::nullopt;
    if (!summary.complete) {
        auto outcome = SeriesDeliveryOutcome::failed(summary.failure_text);
        // Carries the summary's blocked flag onto the failed outcome.
        outcome.keep_block = summary.blocked;
        return outcome;
    }
    if (summary.unconfirmed > 0)
        return SeriesDeliveryOutcome::unconfirmed(
            unconfirmed_delivery_text(summary.unconfirmed, summary.unconfirmed_at_stop));
    return SeriesDeliveryOutcome::delivered();
}

ordered_json to_json(const StatusCounts& r) {
    ordered_json j = ordered_json::object();
    j["total"] = r.total;
    ordered_json by = ordered_json::array();
    // by_state is written as an array of [state, count] pairs in its own iteration order, not as a
    // JSON object.
    for (const auto& [state, count] : r.by_state) by.push_back(ordered_json::array({state, count}));
    j["by_state"] = std::move(by);
    j["errors_24h"] = r.errors_24h;
    return j;
}

}  // namespace dravlin::database
