#pragma once
// The cloud service's replies as the client reads them, and the records the client returns.
// Replies are decoded strictly: a repeated member, a value of another JSON type, a negative or
// too large integer, a missing required member or text after the value refuses the whole reply.
// Members not listed are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

// --- upload ---------------------------------------------------------------------------------------

// The reply to one accepted upload chunk.
struct UploadResponse {
    std::vector<std::string> upload_ids;  // required
    uint32_t total_instances = 0;
    uint32_t series_count = 0;
    std::vector<std::string> errors;
    std::optional<std::string> status;  // null or absent: none
    bool skipped_unsupported = false;
};

// The result of a whole series upload.
struct UploadOutcome {
    std::vector<std::string> upload_ids;  // every chunk's, in chunk order
    uint32_t total_instances = 0;         // wrapping sum
    std::vector<std::string> errors;      // every chunk's, in chunk order
    size_t chunk_count = 0;
    bool skipped = false;  // at least one chunk and every chunk skipped by the service
};

util::Result<UploadResponse, util::JsonError> decode_upload_response(std::string_view text);

// --- GraphQL job queries --------------------------------------------------------------------------

// The cloud's status texts of a job, and of each of its steps, that end it.
namespace job_status {
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
}  // namespace job_status

struct PipelineStepStateGQL {
    std::string status;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
};

struct PipelineStepsGQL {
    PipelineStepStateGQL generate_volume;
    PipelineStepStateGQL segment_organs;
    PipelineStepStateGQL generate_rtstruct;
};

struct PipelineJobGQL {
    std::string job_id;
    std::string status;
    std::optional<std::string> current_step;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> series_instance_uid;
    std::optional<std::string> study_instance_uid;
    std::optional<PipelineStepsGQL> steps;
    std::optional<std::string> failure_code;
    std::optional<std::string> failure_message;

    // 1.0 when completed, 0.0 when failed or without steps, else the share of completed steps.
    float progress() const;
    // The operator-facing reason of a failed job; none unless the status is "failed".
    std::optional<std::string> failure_reason() const;
};

// `data` of the pipelineJob query: no job when the backend has none.
struct PipelineJobResponse {
    std::optional<PipelineJobGQL> pipelineJob;  // NOLINT(readability-identifier-naming): the wire name
};

// `data` of the pipelineJobs query.
struct PipelineJobsResponse {
    std::vector<PipelineJobGQL> pipelineJobs;  // NOLINT(readability-identifier-naming): the wire name
};

// The reply envelope: data and the GraphQL error messages, in order.
template <class T>
struct GraphQLResponse {
    std::optional<T> data;
    std::optional<std::vector<std::string>> errors;
};

util::Result<GraphQLResponse<PipelineJobResponse>, util::JsonError> decode_pipeline_job_reply(std::string_view text);
util::Result<GraphQLResponse<PipelineJobsResponse>, util::JsonError> decode_pipeline_jobs_reply(std::string_view text);

struct PipelineJobSummary {
    std::string job_id;
    std::string status;
    std::optional<std::string> series_instance_uid;
    std::optional<std::string> study_instance_uid;
    std::optional<std::string> created_at;
};

struct PipelineJobStatus {
    std::string job_id;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> substatus;
    float progress = 0.0f;
};

// --- DICOMweb -------------------------------------------------------------------------------------

struct SeriesListEntry {
    std::string series_instance_uid;  // required
    std::optional<std::string> modality;
};

struct DicomValue {
    std::string vr;                  // required
    std::vector<util::Json> values;  // "Value"; absent: empty
};

// One instance of a DICOM JSON metadata reply; only the two attributes the client looks at.
struct DicomWebInstance {
    std::optional<DicomValue> sop_class_uid;     // "00080016"
    std::optional<DicomValue> sop_instance_uid;  // "00080018"
};

// One RTSTRUCT instance found through DICOMweb.
struct DiscoveredRtstruct {
    std::string series_uid;
    std::string sop_uid;
    bool operator==(const DiscoveredRtstruct&) const = default;
};

util::Result<std::vector<SeriesListEntry>, util::JsonError> decode_series_list(std::string_view text);
util::Result<std::vector<DicomWebInstance>, util::JsonError> decode_dicomweb_metadata(std::string_view text);

}  // namespace dravlin::cloud
