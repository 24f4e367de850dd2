/*
 * Decodes JSON replies from the cloud service into payload structs: an upload response, GraphQL
 * replies carrying one pipeline job or a list of jobs, a series list, and DICOMweb instance
 * metadata. Each public decoder hands a lambda to util::read_json_text, and that lambda drives a
 * JsonTextReader. The lambda builds its struct with read_object or read_array and a Seen set. Seen
 * refuses repeated members and checks required ones after the object closes, while unknown members
 * are skipped whole. The two PipelineJobGQL methods work on an already decoded job and derive a
 * progress fraction and a failure text from it.
 */
#include "dravlin/cloud/payloads.hpp"

#include <array>
#include <limits>

#include "dravlin/util/json_fields.hpp"

namespace dravlin::cloud {

namespace {

using util::JsonException;
using util::JsonTextReader;

// Reads an object member by member; `on_member` is called positioned at each value and must
// consume it. Repeated members are refused by the callers through Seen, and required ones are
// checked once the object is closed, so a missing member is reported just past its '}' (where
// util::read_fields reports it at the '}').
template <class F>
void read_object(JsonTextReader& r, std::string_view expecting, F&& on_member) {
    // Only an object is accepted here, so null or any other value fails with the type named by
    // `expecting`. Callers that allow null must test take_null before calling this.
    if (r.peek_value() != '{') throw JsonException(r.peek_invalid_type(expecting));
    // enter is paired with the leave after the closing brace, and eat consumes the '{' that
    // peek_value only looked at.
    r.enter();
    r.eat();
    bool first = true;
    // The same `first` flag goes to every next_key call of this object. The loop ends when
    // next_key gives no key, and the eat below then takes the closing '}'.
    while (auto key = r.next_key(first)) {
        r.object_colon();
        // on_member must read or skip exactly one value, or the reader is left in the middle of a
        // value when the next key is looked for.
        on_member(*key);
    }
    r.eat();
    r.leave();
}

template <class F>
void read_array(JsonTextReader& r, std::string_view expecting, F&& on_element) {
    // Works like read_object: the element callback must consume exactly one value per call. An
    // empty array '[]' never calls it.
    if (r.peek_value() != '[') throw JsonException(r.peek_invalid_type(expecting));
    r.enter();
    r.eat();
    bool first = true;
    while (r.next_element(first)) on_element();
    r.eat();
    r.leave();
}

// The members of one object already read, to refuse a repeated one.
template <size_t N>
class Seen {
public:
    explicit Seen(std::array<std::string_view, N> names) : names_(names) {}
    // True when `key` is one of the names (marking it), false for an unknown member.
    bool take(JsonTextReader& r, std::string_view key) {
        // A linear scan, since N is at most 10 in this file; a name listed twice would only ever
        // match its first slot.
        for (size_t i = 0; i < N; ++i) {
            if (names_[i] != key) continue;
            // A repeated member goes to r.fail before it is marked. For example,
            // {"status":"a","status":"b"} is reported at the second key.
            if (seen_[i]) r.fail(util::duplicate_field_message(key));
            seen_[i] = true;
            return true;
        }
        return false;
    }
    // Only checks `key` when it is one of the names; a name that is not listed passes silently, so
    // callers must spell names exactly as given to the constructor.
    void require(JsonTextReader& r, std::string_view key) const {
        for (size_t i = 0; i < N; ++i)
            if (names_[i] == key && !seen_[i]) r.fail(util::missing_field_message(key));
    }

private:
    // The names are string_views, so the text they point at must outlive the Seen; every caller in
    // this file passes string literals.
    std::array<std::string_view, N> names_;
    // Value-initialised to all false, with index i tracking names_[i].
    std::array<bool, N> seen_{};
};

// The first letter picks the literal and parse_ident checks the rest, so an input like "tru" or
// "trux" fails inside parse_ident rather than here.
bool read_bool(JsonTextReader& r) {
    const char c = r.peek_value();
    if (c == 't') {
        r.eat();
        r.parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        r.eat();
        r.parse_ident("alse");
        return false;
    }
    throw JsonException(r.peek_invalid_type("a boolean"));
}

uint32_t read_u32(JsonTextReader& r) {
    // read_unsigned is given 4294967295 as its bound, so the cast does not narrow an accepted
    // value; "u32" is the type name it uses in its error text.
    return static_cast<uint32_t>(r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32"));
}

PipelineStepStateGQL read_step(JsonTextReader& r) {
    PipelineStepStateGQL step;
    Seen<3> seen({"status", "started_at", "finished_at"});
    read_object(r, "struct PipelineStepStateGQL", [&](const std::string& key) {
        // Once take returns true, the key is one of the three names, so the final else can only be
        // finished_at.
        if (!seen.take(r, key)) return r.skip_value();
        if (key == "status") step.status = r.read_string();
        else if (key == "started_at") step.started_at = util::read_optional_string(r);
        else step.finished_at = util::read_optional_string(r);
    });
    // Only status is required; started_at and finished_at may be absent or null and then stay
    // empty.
    seen.require(r, "status");
    return step;
}

// A required member that must not be null.
PipelineStepsGQL read_steps(JsonTextReader& r) {
    PipelineStepsGQL steps;
    Seen<3> seen({"generate_volume", "segment_organs", "generate_rtstruct"});
    read_object(r, "struct PipelineStepsGQL", [&](const std::string& key) {
        if (!seen.take(r, key)) return r.skip_value();
        if (key == "generate_volume") steps.generate_volume = read_step(r);
        else if (key == "segment_organs") steps.segment_organs = read_step(r);
        else steps.generate_rtstruct = read_step(r);
    });
    // Each of the three steps must be present, and one missing step fails even when the other two
    // arrived.
    for (auto key : {"generate_volume", "segment_organs", "generate_rtstruct"}) seen.require(r, key);
    return steps;
}

PipelineJobGQL read_job(JsonTextReader& r) {
    PipelineJobGQL job;
    // Only job_id and status are required (checked below); the other eight members may be missing
    // and keep their defaults.
    Seen<10> seen({"job_id", "status", "current_step", "created_at", "updated_at", "series_instance_uid",
                   "study_instance_uid", "steps", "failure_code", "failure_message"});
    read_object(r, "struct PipelineJobGQL", [&](const std::string& key) {
        // steps is the only nested member here. A null gives std::nullopt, and a present object
        // goes through read_steps with its three required steps.
        if (!seen.take(r, key)) return r.skip_value();
        if (key == "job_id") job.job_id = r.read_string();
        else if (key == "status") job.status = r.read_string();
        else if (key == "current_step") job.current_step = util::read_optional_string(r);
        else if (key == "created_at") job.created_at = util::read_optional_string(r);
        else if (key == "updated_at") job.updated_at = util::read_optional_string(r);
        else if (key == "series_instance_uid") job.series_instance_uid = util::read_optional_string(r);
        else if (key == "study_instance_uid") job.study_instance_uid = util::read_optional_string(r);
        else if (key == "steps") job.steps = r.take_null() ? std::nullopt : std::optional(read_steps(r));
        else if (key == "failure_code") job.failure_code = util::read_optional_string(r);
        else job.failure_message = util::read_optional_string(r);
    });
    seen.require(r, "job_id");
    seen.require(r, "status");
    return job;
}

template <class T, class ReadData>
GraphQLResponse<T> read_envelope(JsonTextReader& r, ReadData&& read_data) {
    // Neither member is required, so a reply with only errors, or with data: null, leaves
    // reply.data empty.
    GraphQLResponse<T> reply;
    Seen<2> seen({"data", "errors"});
    read_object(r, "struct GraphQLResponse", [&](const std::string& key) {
        if (!seen.take(r, key)) return r.skip_value();
        if (key == "data") {
            // data: null leaves reply.data empty; any other value is decoded by read_data.
            if (!r.take_null()) reply.data = read_data(r);
            return;
        }
        // At this point the key is errors. errors: null leaves reply.errors unset, unlike [] which
        // sets an empty list.
        if (r.take_null()) return;
        std::vector<std::string> messages;
        read_array(r, "a sequence", [&] {
            std::optional<std::string> message;
            // Only message is kept from each error object and its other members are skipped; an
            // object without message is reported at the require below.
            Seen<1> error_seen({"message"});
            read_object(r, "struct GraphQLError", [&](const std::string& k) {
                if (!error_seen.take(r, k)) return r.skip_value();
                message = r.read_string();
            });
            error_seen.require(r, "message");
            messages.push_back(std::move(*message));
        });
        reply.errors = std::move(messages);
    });
    return reply;
}

DicomValue read_dicom_value(JsonTextReader& r) {
    // vr is required. Value is optional, and each of its elements is kept in order as a generic
    // parsed value.
    DicomValue value;
    Seen<2> seen({"vr", "Value"});
    read_object(r, "struct DicomValue", [&](const std::string& key) {
        if (!seen.take(r, key)) return r.skip_value();
        if (key == "vr") value.vr = r.read_string();
        else read_array(r, "a sequence", [&] { value.values.push_back(r.parse_value()); });
    });
    seen.require(r, "vr");
    return value;
}

}  // namespace

util::Result<UploadResponse, util::JsonError> decode_upload_response(std::string_view text) {
    return util::read_json_text<UploadResponse>(text, [](JsonTextReader& r) {
        UploadResponse reply;
        // Only upload_ids is required. The two counts are read as u32, and skipped_unsupported
        // must be a real boolean, not null.
        Seen<6> seen({"upload_ids", "total_instances", "series_count", "errors", "status", "skipped_unsupported"});
        read_object(r, "struct UploadResponse", [&](const std::string& key) {
            if (!seen.take(r, key)) return r.skip_value();
            if (key == "upload_ids") reply.upload_ids = util::read_string_list(r);
            else if (key == "total_instances") reply.total_instances = read_u32(r);
            else if (key == "series_count") reply.series_count = read_u32(r);
            else if (key == "errors") reply.errors = util::read_string_list(r);
            else if (key == "status") reply.status = util::read_optional_string(r);
            else reply.skipped_unsupported = read_bool(r);
        });
        seen.require(r, "upload_ids");
        return reply;
    });
}

// Worked example: a job that is neither completed nor failed, with generate_volume and
// segment_organs completed, gives 2/3 ≈ 0.667. A completed job gives 1.0 whatever its steps say. A
// failed job, or one without steps, gives 0.
float PipelineJobGQL::progress() const {
    if (status == job_status::kCompleted) return 1.0f;
    if (status == job_status::kFailed) return 0.0f;
    if (!steps) return 0.0f;
    int done = 0;
    for (const auto* step : {&steps->generate_volume, &steps->segment_organs, &steps->generate_rtstruct})
        if (step->status == job_status::kCompleted) ++done;
    return static_cast<float>(done) / 3.0f;
}

// Only a failed job has a reason. Code "E7" with message "disk full" gives "[E7] disk full". Code
// "E7" with no message or an empty one gives "[E7] job failed". A message alone gives "disk full".
// Otherwise the result is "Failed at step: " followed by current_step, or "unknown" when it is
// absent.
std::optional<std::string> PipelineJobGQL::failure_reason() const {
    if (status != job_status::kFailed) return std::nullopt;
    if (failure_code) {
        if (failure_message && !failure_message->empty()) return "[" + *failure_code + "] " + *failure_message;
        // A present but empty code with no usable message falls through to the step text.
        if (!failure_code->empty()) return "[" + *failure_code + "] job failed";
    } else if (failure_message && !failure_message->empty()) {
        return *failure_message;
    }
    return "Failed at step: " + current_step.value_or("unknown");
}

util::Result<GraphQLResponse<PipelineJobResponse>, util::JsonError> decode_pipeline_job_reply(std::string_view text) {
    return util::read_json_text<GraphQLResponse<PipelineJobResponse>>(text, [](JsonTextReader& r) {
        // The data object holds pipelineJob, which may be absent or null; either way
        // data.pipelineJob stays empty.
        return read_envelope<PipelineJobResponse>(r, [](JsonTextReader& rd) {
            PipelineJobResponse data;
            Seen<1> seen({"pipelineJob"});
            read_object(rd, "struct PipelineJobResponse", [&](const std::string& key) {
                if (!seen.take(rd, key)) return rd.skip_value();
                if (!rd.take_null()) data.pipelineJob = read_job(rd);
            });
            return data;
        });
    });
}

util::Result<GraphQLResponse<PipelineJobsResponse>, util::JsonError> decode_pipeline_jobs_reply(std::string_view text) {
    return util::read_json_text<GraphQLResponse<PipelineJobsResponse>>(text, [](JsonTextReader& r) {
        return read_envelope<PipelineJobsResponse>(r, [](JsonTextReader& rd) {
            PipelineJobsResponse data;
            // pipelineJobs is required and must be an array, because read_array refuses null. An
            // empty [] gives an empty list.
            Seen<1> seen({"pipelineJobs"});
            read_object(rd, "struct PipelineJobsResponse", [&](const std::string& key) {
                if (!seen.take(rd, key)) return rd.skip_value();
                read_array(rd, "a sequence", [&] { data.pipelineJobs.push_back(read_job(rd)); });
            });
            seen.require(rd, "pipelineJobs");
            return data;
        });
    });
}

util::Result<std::vector<SeriesListEntry>, util::JsonError> decode_series_list(std::string_view text) {
    return util::read_json_text<std::vector<SeriesListEntry>>(text, [](JsonTextReader& r) {
        std::vector<SeriesListEntry> entries;
        // The reply is a bare top-level array. Each entry needs series_instance_uid, while
        // modality may be missing or null.
        read_array(r, "a sequence", [&] {
            SeriesListEntry entry;
            Seen<2> seen({"series_instance_uid", "modality"});
            read_object(r, "struct SeriesListEntry", [&](const std::string& key) {
                if (!seen.take(r, key)) return r.skip_value();
                if (key == "series_instance_uid") entry.series_instance_uid = r.read_string();
                else entry.modality = util::read_optional_string(r);
            });
            seen.require(r, "series_instance_uid");
            entries.push_back(std::move(entry));
        });
        return entries;
    });
}

util::Result<std::vector<DicomWebInstance>, util::JsonError> decode_dicomweb_metadata(std::string_view text) {
    return util::read_json_text<std::vector<DicomWebInstance>>(text, [](JsonTextReader& r) {
        std::vector<DicomWebInstance> instances;
        read_array(r, "a sequence", [&] {
            DicomWebInstance instance;
            // The two tag keys fill the two optional fields, and neither is required. A tag that
            // is null or absent leaves its field empty. A present tag goes through
            // read_dicom_value, so it needs a vr.
            Seen<2> seen({"00080016", "00080018"});
            read_object(r, "struct DicomWebInstance", [&](const std::string& key) {
                if (!seen.take(r, key)) return r.skip_value();
                auto value = r.take_null() ? std::nullopt : std::optional(read_dicom_value(r));
                (key == "00080016" ? instance.sop_class_uid : instance.sop_instance_uid) = std::move(value);
            });
            instances.push_back(std::move(instance));
        });
        return instances;
    });
}

}  // namespace dravlin::cloud
