/*
 * A fake of the cloud service, served by a test HTTP server. Routes set up in the constructor, and
 * by add_result, handle uploads, GraphQL job queries, DICOMweb browsing and result downloads. Each
 * handler first checks the bearer token against the accepted set, then checks the request's shape
 * strictly and answers 400, 404 or 406 with a short reason when it differs. Tests seed state
 * (tokens, jobs, series, instances, per-file errors, an upload gate) and read back what was
 * recorded (uploads, query texts). All of it sits behind mu_ because the test thread and the
 * request handlers share it.
 */
#include "fake_cloud.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace dravlin::test_support {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kRtstructClass = "1.2.840.10008.5.1.4.1.1.481.3";

std::string indent(int n, const std::string& text) { return std::string(static_cast<size_t>(n), ' ') + text + "\n"; }

// The query text is compared character for character in on_graphql, so a client must send exactly
// these lines and indents. The failure fields are the only difference between the full and legacy
// forms.
std::string job_query(bool with_failure_fields) {
    std::string q = "\n";
    q += indent(4, "query($jobId: String!) {");
    q += indent(8, "pipelineJob(jobId: $jobId) {");
    std::vector<std::string> fields = {"job_id", "status", "current_step"};
    if (with_failure_fields) fields.insert(fields.end(), {"failure_code", "failure_message"});
    fields.insert(fields.end(), {"created_at", "updated_at", "series_instance_uid", "study_instance_uid", "steps {"});
    for (const auto& f : fields) q += indent(12, f);
    for (const char* step : {"generate_volume", "segment_organs", "generate_rtstruct"})
        q += indent(16, std::string(step) + " { status started_at finished_at }");
    q += indent(12, "}");
    q += indent(8, "}");
    q += indent(4, "}");
    return q;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json job_json(const FakeJob& job, bool with_failure_fields) {
    Json j = Json::object();
    j["job_id"] = job.job_id;
    j["status"] = job.status;
    j["current_step"] = optional_text(job.current_step);
    if (with_failure_fields) {
        j["failure_code"] = optional_text(job.failure_code);
        j["failure_message"] = optional_text(job.failure_message);
    }
    j["created_at"] = optional_text(job.created_at);
    j["updated_at"] = optional_text(job.updated_at);
    j["series_instance_uid"] = optional_text(job.series_instance_uid);
    j["study_instance_uid"] = optional_text(job.study_instance_uid);
    // Statuses are taken by position: 0 is generate_volume, 1 is segment_organs and 2 is
    // generate_rtstruct. Start and finish times are always null. A job without step_statuses
    // reports `steps` as null.
    if (job.step_statuses) {
        Json steps = Json::object();
        const char* names[] = {"generate_volume", "segment_organs", "generate_rtstruct"};
        for (size_t i = 0; i < 3; ++i)
            steps[names[i]] = {{"status", (*job.step_statuses)[i]}, {"started_at", nullptr}, {"finished_at", nullptr}};
        j["steps"] = steps;
    } else {
        j["steps"] = nullptr;
    }
    return j;
}

FakeResponse bad_request(const std::string& why) { return FakeResponse::text(400, "bad request: " + why); }

FakeResponse graphql_error(int status, const std::string& message) {
    return FakeResponse::json(status, Json{{"errors", Json::array({Json{{"message", message}}})}}.dump());
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Explicit VR little endian element with a 2-byte length.
void put_element(std::string& out, uint16_t group, uint16_t element, const char* vr, std::string value) {
    // Odd lengths are padded to even: "1.2" becomes "1.2" plus a NUL for UI, and other VRs get a
    // trailing space.
    if (value.size() % 2) value += (std::string(vr) == "UI" ? '\0' : ' ');
    auto put16 = [&](uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    put16(group);
    put16(element);
    out += vr;
    // Group, element and length are all written low byte first, and the length is limited to 16
    // bits.
    put16(static_cast<uint16_t>(value.size()));
    out += value;
}

}  // namespace

FakeCloud::FakeCloud() {
    // The regex's first capture is everything after the DICOMweb root, and on_dicomweb splits it
    // into path segments.
    server_.route("POST", kUploadPath, [this](const RecordedRequest& r) { return on_upload(r); });
    server_.route("POST", kGraphqlPath, [this](const RecordedRequest& r) { return on_graphql(r); });
    server_.route_regex("GET", std::string("^") + kDicomwebRoot + "/(.*)$",
                        [this](const RecordedRequest& r) { return on_dicomweb(r); });
}

// Stopping the server in the destructor body, before any member is destroyed, keeps handlers that
// capture `this` from running against freed state.
FakeCloud::~FakeCloud() { server_.stop(); }

void FakeCloud::accept_token(const std::string& token) {
    std::lock_guard lk(mu_);
    tokens_.insert(token);
}

void FakeCloud::reject_token(const std::string& token) {
    std::lock_guard lk(mu_);
    tokens_.erase(token);
}

std::vector<UploadedChunk> FakeCloud::uploads() const {
    std::lock_guard lk(mu_);
    return uploads_;
}

void FakeCloud::fail_file(const std::string& filename, const std::string& error) {
    std::lock_guard lk(mu_);
    file_errors_[filename] = error;
}

void FakeCloud::set_skip_uploads(bool skipped) {
    std::lock_guard lk(mu_);
    skip_uploads_ = skipped;
}

void FakeCloud::set_upload_gate(UploadGate gate) {
    std::lock_guard lk(mu_);
    upload_gate_ = std::move(gate);
}

void FakeCloud::add_job(FakeJob job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
}

void FakeCloud::set_job(FakeJob job) {
    std::lock_guard lk(mu_);
    for (auto& j : jobs_) {
        if (j.job_id == job.job_id) {
            j = std::move(job);
            return;
        }
    }
    // A job id that is not already present is appended, so set_job also adds new jobs. add_job, by
    // contrast, can create duplicate ids.
    jobs_.push_back(std::move(job));
}

void FakeCloud::set_legacy_backend(bool legacy) {
    std::lock_guard lk(mu_);
    legacy_ = legacy;
}

std::vector<std::string> FakeCloud::graphql_queries() const {
    std::lock_guard lk(mu_);
    return queries_;
}

void FakeCloud::add_series(const std::string& study_uid, const std::string& series_uid,
                           std::optional<std::string> modality) {
    std::lock_guard lk(mu_);
    studies_[study_uid].push_back(Series{series_uid, std::move(modality), {}});
}

void FakeCloud::add_instance(const std::string& study_uid, const std::string& series_uid, const std::string& sop_uid,
                             const std::string& sop_class_uid, std::string bytes) {
    std::lock_guard lk(mu_);
    // If the series is unknown for that study, nothing is added. The study entry is still created,
    // though, so the study then serves an empty series list.
    for (auto& series : studies_[study_uid]) {
        if (series.series_uid != series_uid) continue;
        series.instances.push_back({sop_uid, sop_class_uid, std::move(bytes)});
        return;
    }
}

void FakeCloud::add_result(const std::string& path, std::string bytes) {
    {
        std::lock_guard lk(mu_);
        results_[path] = std::move(bytes);
    }
    // Each call registers its own route for the path, and that route reads the latest bytes stored
    // under the path.
    server_.route("GET", path, [this, path](const RecordedRequest& req) {
        if (auto denied = check_token(req)) return *denied;
        std::lock_guard lk(mu_);
        // The result route checks the token like every other route, so an unaccepted token gets
        // 401 here as well.
        return FakeResponse::bytes(200, results_.at(path));
    });
}

std::string FakeCloud::full_job_query() { return job_query(true); }
std::string FakeCloud::legacy_job_query() { return job_query(false); }

std::string FakeCloud::jobs_query() {
    std::string q = "\n";
    // The indents (12, 16 and 20 spaces, plus a trailing 8) are part of the exact text that
    // on_graphql compares against.
    q += indent(12, "query($limit: Int, $status: String) {");
    q += indent(16, "pipelineJobs(limit: $limit, status: $status) {");
    for (const char* f : {"job_id", "status", "series_instance_uid", "study_instance_uid", "created_at"}) q += indent(20, f);
    q += indent(16, "}");
    q += indent(12, "}");
    q += std::string(8, ' ');
    return q;
}

std::string FakeCloud::part10_bytes(const std::string& sop_uid) {
    std::string meta;
    std::string version("\0\1", 2);
    // (0002,0001) OB: 2 reserved bytes and a 4-byte length.
    meta += std::string("\2\0\1\0OB\0\0\2\0\0\0", 12) + version;
    put_element(meta, 0x0002, 0x0002, "UI", kRtstructClass);
    put_element(meta, 0x0002, 0x0003, "UI", sop_uid);
    put_element(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    // The layout is a 128-byte zero preamble, "DICM", the group length element, the meta elements,
    // then three data set elements.
    std::string out(128, '\0');
    out += "DICM";
    std::string group_length;
    // The group length can only be filled in once the meta bytes are complete, which is why it is
    // prepended here. It is written as a 4-byte little-endian value.
    const auto n = static_cast<uint32_t>(meta.size());
    put_element(group_length, 0x0002, 0x0000, "UL", std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                                                               static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)});
    out += group_length + meta;
    put_element(out, 0x0008, 0x0016, "UI", kRtstructClass);
    put_element(out, 0x0008, 0x0018, "UI", sop_uid);
    put_element(out, 0x0008, 0x0060, "CS", "RTSTRUCT");
    return out;
}

std::optional<FakeResponse> FakeCloud::check_token(const RecordedRequest& req, std::string* token) const {
    // The bearer header is read before the lock is taken. Only the token set needs mu_.
    const auto bearer = req.bearer();
    std::lock_guard lk(mu_);
    if (!bearer || !tokens_.count(*bearer))
        return FakeResponse::json(401, R"({"detail":"invalid or missing bearer token"})");
    if (token) *token = *bearer;
    return std::nullopt;
}

FakeResponse FakeCloud::on_upload(const RecordedRequest& req) {
    std::string token;
    if (auto denied = check_token(req, &token)) return *denied;
    if (!req.complete) return bad_request("upload body broke off before its end");
    if (!starts_with(req.header("Content-Type").value_or(""), "multipart/form-data"))
        return bad_request("upload is not multipart/form-data");
    // The series_uid must be the first part and must not be a file. Every later part must be a
    // file named "file", with a filename and type application/dicom.
    if (req.parts.empty() || req.parts[0].name != "series_uid" || req.parts[0].filename)
        return bad_request("the first part must be the series_uid field");
    if (req.parts.size() < 2) return bad_request("no file parts");
    UploadedChunk chunk;
    chunk.series_uid = req.parts[0].bytes;
    chunk.token = token;
    for (size_t i = 1; i < req.parts.size(); ++i) {
        const auto& part = req.parts[i];
        if (part.name != "file") return bad_request("part " + std::to_string(i) + " is not named file");
        if (!part.filename) return bad_request("part " + std::to_string(i) + " has no filename");
        if (part.content_type != "application/dicom")
            return bad_request("part " + std::to_string(i) + " is " + part.content_type);
        chunk.filenames.push_back(*part.filename);
        chunk.sizes.push_back(part.size);
    }
    UploadGate gate;
    {
        std::lock_guard lk(mu_);
        // The gate is copied under the lock and called without it, so a gate that blocks does not
        // hold mu_.
        gate = upload_gate_;
    }
    std::optional<FakeResponse> timing;
    if (gate) {
        if (auto answer = gate(chunk)) {
            // A gate answer that is not marked from_route replaces the reply, and the upload is
            // not recorded. A from_route answer only lends its delay and hang to the normal reply.
            if (!answer->from_route) return *answer;
            timing = std::move(answer);
        }
    }
    std::lock_guard lk(mu_);
    // Ids count recorded uploads, including those with file errors: the third recorded chunk gets
    // "upload-3".
    chunk.upload_id = "upload-" + std::to_string(uploads_.size() + 1);
    Json errors = Json::array();
    for (const auto& name : chunk.filenames)
        if (auto e = file_errors_.find(name); e != file_errors_.end()) errors.push_back(name + ": " + e->second);
    Json reply = Json::object();
    reply["upload_ids"] = Json::array({chunk.upload_id});
    // Each file with an error set through fail_file is reported and not counted: 3 files with 1
    // failing give total_instances 2.
    reply["total_instances"] = chunk.filenames.size() - errors.size();
    reply["series_count"] = 1;
    reply["errors"] = errors;
    reply["status"] = skip_uploads_ ? "skipped" : "accepted";
    reply["skipped_unsupported"] = skip_uploads_;
    uploads_.push_back(std::move(chunk));
    FakeResponse answer = FakeResponse::json(200, reply.dump());
    if (timing) {
        answer.delay = timing->delay;
        answer.hang = timing->hang;
    }
    return answer;
}

FakeResponse FakeCloud::on_graphql(const RecordedRequest& req) {
    if (auto denied = check_token(req)) return *denied;
    if (req.header("Content-Type") != "application/json") return bad_request("GraphQL body is not application/json");
    // Parsing without exceptions turns bad JSON into a discarded value, which the shape check
    // below then rejects with 400.
    Json body = Json::parse(req.body, nullptr, false);
    // ordered_json keeps key order, so "query" must be the first of exactly two keys.
    if (!body.is_object() || body.size() != 2 || body.begin().key() != "query" || !body["query"].is_string() ||
        !body.contains("variables") || !body["variables"].is_object())
        return bad_request("GraphQL body must be {\"query\": text, \"variables\": object}");
    const std::string query = body["query"];
    const Json& vars = body["variables"];
    std::lock_guard lk(mu_);
    // Every well-formed body is recorded before its text is matched, so unknown queries appear in
    // graphql_queries too.
    queries_.push_back(query);

    const bool full = query == job_query(true);
    if (full || query == job_query(false)) {
        // In legacy mode the full query fails with a 400 GraphQL error naming failure_code, and
        // only the legacy query works.
        if (full && legacy_) return graphql_error(400, "Cannot query field \"failure_code\" on type \"PipelineJob\".");
        if (vars.size() != 1 || !vars.contains("jobId") || !vars["jobId"].is_string())
            return bad_request("pipelineJob needs exactly {\"jobId\": text}");
        Json job = nullptr;
        for (const auto& j : jobs_)
            if (j.job_id == vars["jobId"].get<std::string>()) job = job_json(j, full);
        return FakeResponse::json(200, Json{{"data", Json{{"pipelineJob", job}}}}.dump());
    }
    if (query == jobs_query()) {
        // The variables must have "limit" first, as an unsigned number. A null status means no
        // status filter.
        if (vars.size() != 2 || vars.begin().key() != "limit" || !vars["limit"].is_number_unsigned() ||
            !vars.contains("status") || !(vars["status"].is_string() || vars["status"].is_null()))
            return bad_request("pipelineJobs needs {\"limit\": number, \"status\": text or null}");
        const auto limit = vars["limit"].get<uint64_t>();
        Json list = Json::array();
        for (const auto& j : jobs_) {
            // The limit is checked before the filter, so a limit of 0 gives an empty list. Jobs
            // come back in insertion order.
            if (list.size() >= limit) break;
            if (vars["status"].is_string() && j.status != vars["status"].get<std::string>()) continue;
            Json summary = Json::object();
            summary["job_id"] = j.job_id;
            summary["status"] = j.status;
            summary["series_instance_uid"] = optional_text(j.series_instance_uid);
            summary["study_instance_uid"] = optional_text(j.study_instance_uid);
            summary["created_at"] = optional_text(j.created_at);
            list.push_back(summary);
        }
        return FakeResponse::json(200, Json{{"data", Json{{"pipelineJobs", list}}}}.dump());
    }
    return graphql_error(400, "unknown query text");
}

FakeResponse FakeCloud::on_dicomweb(const RecordedRequest& req) {
    if (auto denied = check_token(req)) return *denied;
    // studies/{study}/series[/{series}/metadata | /{series}/instances/{sop}]
    std::vector<std::string> segments;
    // "studies/S/series/X/metadata" splits into five segments. A trailing slash adds an empty last
    // segment, which matches nothing.
    std::string rest = req.captures.at(1);
    size_t start = 0;
    for (;;) {
        const auto slash = rest.find('/', start);
        segments.push_back(rest.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (segments.size() < 3 || segments[0] != "studies" || segments[2] != "series")
        return FakeResponse::text(404, "no such DICOMweb resource");
    const std::string accept = req.header("Accept").value_or("");
    std::lock_guard lk(mu_);
    const auto study = studies_.find(segments[1]);
    const std::vector<Series> none;
    // An unknown study is treated as one with no series: its series list is an empty array with
    // status 200, while an unknown series gives 404.
    const auto& series_list = study == studies_.end() ? none : study->second;

    if (segments.size() == 3) {
        // Each resource needs its exact Accept value, and any other value, including a missing
        // header, gets 406.
        if (accept != "application/json") return FakeResponse::text(406, "series list is served as application/json");
        Json list = Json::array();
        for (const auto& s : series_list) {
            Json entry = Json::object();
            entry["series_instance_uid"] = s.series_uid;
            entry["study_instance_uid"] = segments[1];
            entry["modality"] = optional_text(s.modality);
            list.push_back(entry);
        }
        return FakeResponse::json(200, list.dump());
    }
    const auto series = std::find_if(series_list.begin(), series_list.end(),
                                     [&](const Series& s) { return s.series_uid == segments[3]; });
    if (series == series_list.end()) return FakeResponse::text(404, "no such series");
    if (segments.size() == 5 && segments[4] == "metadata") {
        if (accept != "application/dicom+json") return FakeResponse::text(406, "metadata is application/dicom+json");
        Json list = Json::array();
        for (const auto& inst : series->instances) {
            Json item = Json::object();
            item["00080016"] = {{"vr", "UI"}, {"Value", Json::array({inst.sop_class_uid})}};
            item["00080018"] = {{"vr", "UI"}, {"Value", Json::array({inst.sop_uid})}};
            item["0020000E"] = {{"vr", "UI"}, {"Value", Json::array({series->series_uid})}};
            list.push_back(item);
        }
        FakeResponse r = FakeResponse::json(200, list.dump());
        r.content_type = "application/dicom+json";
        return r;
    }
    if (segments.size() == 6 && segments[4] == "instances") {
        if (accept != "application/dicom") return FakeResponse::text(406, "instances are application/dicom");
        for (const auto& inst : series->instances)
            if (inst.sop_uid == segments[5]) return FakeResponse::bytes(200, inst.bytes, "application/dicom");
        return FakeResponse::text(404, "no such instance");
    }
    // A known series with no further path segment, or with an unrecognised one, ends here as 404.
    return FakeResponse::text(404, "no such DICOMweb resource");
}

}  // namespace dravlin::test_support
