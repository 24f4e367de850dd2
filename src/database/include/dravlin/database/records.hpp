#pragma once
// Rows as typed records, the insert records callers hand in, and the JSON form the control
// interface sends.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravlin/database/sqlite.hpp"

namespace dravlin::database {

// One `series` row (every column but delete_after_upload), fields in column order.
struct SeriesRecord {
    int64_t id = 0;
    std::string series_uid;
    std::string study_uid;
    std::string modality;
    std::optional<std::string> description;
    std::optional<std::string> patient_name;
    std::optional<std::string> study_date;
    int64_t instance_count = 0;
    int64_t total_bytes = 0;
    std::string state;
    std::optional<std::string> upload_id;
    std::optional<std::string> cloud_job_id;
    std::optional<std::string> result_url;
    std::optional<std::string> rtstruct_sop_uid;
    int64_t download_attempts = 0;
    int64_t delivery_attempts = 0;
    std::optional<std::string> error_message;
    std::optional<std::string> substatus;
    std::string source;
    std::optional<std::string> source_path;
    std::string created_at;
    std::string updated_at;
    std::string origin;
    std::optional<std::string> patient_id;
    std::optional<std::string> accession_number;
    std::optional<std::string> first_delivery_attempt_at;
    std::optional<std::string> last_discovery_check_at;
    std::optional<std::string> auto_delivered_at;

    bool operator==(const SeriesRecord&) const = default;
};

struct InstanceRecord {
    int64_t id = 0;
    int64_t series_id = 0;
    std::string sop_uid;
    std::string file_path;
    int64_t file_size = 0;
    std::optional<std::string> sha256_4kb;
    std::string ingested_at;

    bool operator==(const InstanceRecord&) const = default;
};

struct DeliveryLogRecord {
    int64_t id = 0;
    int64_t series_id = 0;
    std::string delivery_type;
    std::string destination;
    std::optional<std::string> sop_uid;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> rtstruct_path;
    std::optional<std::string> strategy;
    std::optional<std::string> state;
    int64_t attempt_no = 0;
    std::optional<std::string> endpoint;
    std::optional<std::string> updated_at;

    bool operator==(const DeliveryLogRecord&) const = default;
};

struct DownloadedRtstruct {
    std::string sop_uid;
    std::optional<std::string> rtstruct_series_uid;
    std::optional<std::string> cache_path;  // absolute path in the local cache of discovered results

    bool operator==(const DownloadedRtstruct&) const = default;
};

struct StatusCounts {
    int64_t total = 0;
    std::vector<std::pair<std::string, int64_t>> by_state;  // ascending state text
    int64_t errors_24h = 0;

    bool operator==(const StatusCounts&) const = default;
};

// A received series to record.
struct NewSeries {
    std::string series_uid;
    std::string study_uid;
    std::string modality;
    std::optional<std::string> description;
    std::optional<std::string> patient_name;
    std::optional<std::string> patient_id;
    std::optional<std::string> study_date;
    std::optional<std::string> source_path;
    bool from_scp = false;  // source "scp" when true, "folder" when false
};

struct NewInstance {
    int64_t series_id = 0;
    std::string sop_uid;
    std::string file_path;
    int64_t file_size = 0;
    std::optional<std::string> sha256_4kb;
    // The watch-folder file the instance was read from, and its stamp as read; none for others.
    std::optional<std::string> read_from{};
    std::optional<std::string> read_stamp{};
};

// An instance row as the validator's duplicate check reads it.
struct RecordedInstance {
    int64_t id = 0;
    int64_t series_id = 0;
    std::string series_uid;
    std::string series_state;
    std::string file_path;
    int64_t file_size = 0;
    std::optional<std::string> read_from;
    std::optional<std::string> read_stamp;
};

struct AutoDeliveryAudit {
    std::optional<int64_t> series_id;
    std::optional<std::string> patient_id;
    std::optional<std::string> patient_name;
    std::string study_uid;
    std::string series_uid;
    std::optional<std::string> destinations;
    std::string result;  // "delivered" or "failed"
    int64_t delivered_sops = 0;
    int64_t attempted_sops = 0;
    std::optional<std::string> error;
};

// How one delivery of a series ended, as its row records it (Database::record_delivery_outcome).
struct SeriesDeliveryOutcome {
    enum class Kind : uint8_t {
        Delivered,             // "DELIVERED", error text cleared
        DeliveredUnconfirmed,  // "DELIVERED_UNCONFIRMED" with `text`
        Failed,                // "DELIVERY_FAILED" with `text`, and one more delivery attempt
    };
    Kind kind = Kind::Delivered;
    std::string text;
    // Failed: a series that a route blocked meanwhile (its state starts with "DELIVERY_BLOCKED")
    // keeps its state and its attempt count, so the operator sees why it stopped.
    bool keep_block = false;
    // Delivered, unconfirmed or not: also stamp `auto_delivered_at` (the automatic delivery of a
    // discovered series went out).
    bool auto_delivered = false;

    static SeriesDeliveryOutcome delivered() { return {}; }
    static SeriesDeliveryOutcome unconfirmed(std::string text) { return {Kind::DeliveredUnconfirmed, std::move(text)}; }
    static SeriesDeliveryOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    bool operator==(const SeriesDeliveryOutcome&) const = default;
};

// What the routes of one delivery of a series came to, summed over its RTSTRUCTs. Every kind of
// delivery (the automatic one of a received series, the discovery sync's, the operator's) sums
// its routes up this way, and series_delivery_outcome reads the series' outcome from it: one
// decision for all of them.
struct DeliveryRoutesSummary {
    // Whether the delivery is complete: no route failed or was refused, and whatever the kind of
    // delivery asks beyond that (a manual one, that every cached RTSTRUCT was delivered).
    bool complete = true;
    std::string failure_text;  // when not complete
    // Sends that went out whole without a confirming answer (never sent again)...
    uint64_t unconfirmed = 0;
    // ...of which the service's own stop ended the wait for the answer.
    uint64_t unconfirmed_at_stop = 0;
    // A route recorded a block during this delivery: the series keeps the blocked state.
    bool blocked = false;
    // The service's stop cut a route short: no verdict on the series.
    bool interrupted = false;
};

// The series' text when some sends are unconfirmed: how many, and why, without blaming the
// destination for a wait our own stop ended.
std::string unconfirmed_delivery_text(uint64_t unconfirmed, uint64_t at_stop);

// None when the delivery was interrupted; otherwise failed (keeping a block this delivery
// recorded), delivered but unconfirmed, or delivered. A warning answer is a delivery: its route
// row carries the warning.
std::optional<SeriesDeliveryOutcome> series_delivery_outcome(const DeliveryRoutesSummary& summary);

// What Database::record_delivery_outcome wrote.
enum class OutcomeRecorded : uint8_t {
    Written,      // the outcome as given
    KeptBlocked,  // nothing: a Failed outcome with keep_block met a blocked series
};

// Column lists in record field order; every query returning these records selects exactly them.
extern const char* const kSeriesColumns;
extern const char* const kInstanceColumns;
extern const char* const kDeliveryLogColumns;

// Row readers: column i into field i, under the strict rules of Row (they throw DbException).
SeriesRecord row_to_series(const Row& r);
InstanceRecord row_to_instance(const Row& r);
DeliveryLogRecord row_to_delivery_log(const Row& r);
DownloadedRtstruct row_to_downloaded_rtstruct(const Row& r);

// JSON forms: keys in field order, absent optional texts as null.
nlohmann::ordered_json to_json(const SeriesRecord& r);
nlohmann::ordered_json to_json(const InstanceRecord& r);
nlohmann::ordered_json to_json(const DeliveryLogRecord& r);
nlohmann::ordered_json to_json(const StatusCounts& r);
// Hooks so that `ordered_json j = record;` works.
inline void to_json(nlohmann::ordered_json& j, const SeriesRecord& r) { j = to_json(r); }
inline void to_json(nlohmann::ordered_json& j, const InstanceRecord& r) { j = to_json(r); }
inline void to_json(nlohmann::ordered_json& j, const DeliveryLogRecord& r) { j = to_json(r); }
inline void to_json(nlohmann::ordered_json& j, const StatusCounts& r) { j = to_json(r); }

}  // namespace dravlin::database
