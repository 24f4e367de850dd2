/*
 * Sends GraphQL queries about pipeline jobs to the backend's api/graphql endpoint and turns the
 * replies into job listings and job status. send_graphql posts the query and its variables through
 * the authorized sender and returns the body of a 2xx reply. graphql_query decodes that body with
 * the decoder chosen for its reply type, and turns a parse failure, a non-empty GraphQL error list
 * or missing data into a CloudError. get_pipeline_job asks first with the query that names the
 * failure fields. If the server's error mentions them, it sets legacy_job_query_ and retries with
 * the legacy query, which later polls on the same client then use directly. find_job_for_series
 * looks through one listing of at most 200 jobs.
 */
#include "dravlin/cloud/client.hpp"

#include <algorithm>
#include <array>

#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud {

namespace log = util::log;
namespace fs = std::filesystem;

namespace {

// Declared only: the two specializations below are the sole definitions, so a graphql_query
// instantiated with any other T has no decoder to link against.
template <class T>
util::Result<GraphQLResponse<T>, util::JsonError> decode_graphql(std::string_view text);
template <>
util::Result<GraphQLResponse<PipelineJobResponse>, util::JsonError> decode_graphql(std::string_view text) {
    return decode_pipeline_job_reply(text);
}
template <>
util::Result<GraphQLResponse<PipelineJobsResponse>, util::JsonError> decode_graphql(std::string_view text) {
    return decode_pipeline_jobs_reply(text);
}

// The job query in two forms: the full one, and the one for servers that do not know the failure
// fields yet. Built from the same pieces at compile time, so they can only differ in those fields.
constexpr std::string_view kJobQueryHead = R"(
    query($jobId: String!) {
        pipelineJob(jobId: $jobId) {
            job_id
            status
            current_step
)";
constexpr std::string_view kJobQueryFailureFields = R"(            failure_code
            failure_message
)";
constexpr std::string_view kJobQueryTail = R"(            created_at
            updated_at
            series_instance_uid
            study_instance_uid
            steps {
                generate_volume { status started_at finished_at }
                segment_organs { status started_at finished_at }
                generate_rtstruct { status started_at finished_at }
            }
        }
    }
)";

// Concatenates string_views passed as template reference parameters into one static char array at
// compile time. The fold sums their sizes, and each distinct list of parts gets its own
// instantiation and storage.
template <const std::string_view&... Parts>
struct JoinedText {
    static constexpr auto kChars = [] {
        // Sized exactly to the sum of the parts and with no room for a terminator, so `at` ends at
        // the array's size and kText is not NUL-terminated.
        std::array<char, (Parts.size() + ...)> out{};
        size_t at = 0;
        for (std::string_view part : {Parts...})
            for (char c : part) out[at++] = c;
        return out;
    }();
    static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

}  // namespace

// The full query is head + failure fields + tail, and the legacy one is head + tail, so the legacy
// text is the full text with those two field lines removed.
const std::string_view kPipelineJobQuery = JoinedText<kJobQueryHead, kJobQueryFailureFields, kJobQueryTail>::kText;
const std::string_view kPipelineJobQueryLegacy = JoinedText<kJobQueryHead, kJobQueryTail>::kText;

const std::string_view kPipelineJobsQuery = R"(
            query($limit: Int, $status: String) {
                pipelineJobs(limit: $limit, status: $status) {
                    job_id
                    status
                    series_instance_uid
                    study_instance_uid
                    created_at
                }
            }
        )";

// A plain substring test on the error detail: any detail that mentions either field name counts,
// whatever else the server said about it.
bool is_missing_failure_fields_error(std::string_view text) {
    return text.find("failure_code") != std::string_view::npos || text.find("failure_message") != std::string_view::npos;
}

// --- GraphQL ------------------------------------------------------------------------------------

util::Result<std::string, CloudError> CloudClient::send_graphql(std::string_view query, const util::Json& variables,
                                                                const Stop& stop) {
    // join_url combines the client's base url with the fixed endpoint path, so every query of this
    // client goes to the same endpoint.
    const std::string url = join_url(base_url(), "api/graphql");
    util::Json body = util::Json::object();
    body["query"] = std::string(query);
    body["variables"] = variables;
    // The body is {"query": ..., "variables": ...} written compactly. A transport or authorization
    // error from send_authorized is passed on unchanged.
    auto response = send_authorized(http::Request::post_json(url, util::write_json_compact(body)), stop);
    if (!response) return util::fail(std::move(response).error());
    // A non-2xx status becomes an UnexpectedResponse that carries the status text and the reply
    // body, shortened by quoted_body.
    if (!response->is_success())
        return util::fail(CloudError::unexpected("GraphQL request failed: status " + http::status_text(response->status) +
                                                 ": " + http::quoted_body(response->body)));
    return std::move(response->body);
}

// A reply is accepted only when it parses, carries no GraphQL errors and has data. Its data is
// then moved out as the result.
template <class T>
util::Result<T, CloudError> CloudClient::graphql_query(std::string_view query, const util::Json& variables,
                                                       const Stop& stop) {
    auto body = send_graphql(query, variables, stop);
    if (!body) return util::fail(std::move(body).error());
    auto reply = decode_graphql<T>(*body);
    if (!reply)
        return util::fail(CloudError::unexpected("failed to parse GraphQL response: " +
                                                 http::quoted_body(reply.error().display())));
    // A reply can parse and still carry errors. Their messages are joined with "; ", so ["a", "b"]
    // gives "a; b". An errors array that is present but empty is ignored, and the data is used.
    if (reply->errors && !reply->errors->empty()) {
        std::string joined;
        for (const auto& message : *reply->errors) {
            if (!joined.empty()) joined += "; ";
            joined += message;
        }
        return util::fail(CloudError::unexpected("GraphQL errors: " + http::quoted_body(joined)));
    }
    // Reached when the reply has neither errors nor data, for example {"data": null}.
    if (!reply->data) return util::fail(CloudError::unexpected("GraphQL response has no data"));
    return std::move(*reply->data);
}

// Explicit instantiations, so code in other files can call graphql_query with these two reply
// types while the template body stays here.
template util::Result<PipelineJobResponse, CloudError> CloudClient::graphql_query<PipelineJobResponse>(
    std::string_view, const util::Json&, const Stop&);
template util::Result<PipelineJobsResponse, CloudError> CloudClient::graphql_query<PipelineJobsResponse>(
    std::string_view, const util::Json&, const Stop&);

// The status filter is sent as JSON null when absent. The limit is passed to the server as given.
util::Result<std::vector<PipelineJobSummary>, CloudError> CloudClient::list_pipeline_jobs(
    uint32_t limit, std::optional<std::string> status, const Stop& stop) {
    util::Json variables = util::Json::object();
    variables["limit"] = limit;
    variables["status"] = util::json_or_null(status);
    auto reply = graphql_query<PipelineJobsResponse>(kPipelineJobsQuery, variables, stop);
    if (!reply) return util::fail(std::move(reply).error());
    std::vector<PipelineJobSummary> jobs;
    jobs.reserve(reply->pipelineJobs.size());
    // The reply is local to this call, so its strings are moved into the summaries rather than
    // copied.
    for (auto& job : reply->pipelineJobs) {
        jobs.push_back({std::move(job.job_id), std::move(job.status), std::move(job.series_instance_uid),
                        std::move(job.study_instance_uid), std::move(job.created_at)});
    }
    return jobs;
}

// Wraps job_id as the single $jobId variable. Both forms of the job query declare only that
// variable.
util::Result<PipelineJobResponse, CloudError> CloudClient::query_job(std::string_view query, const std::string& job_id,
                                                                     const Stop& stop) {
    util::Json variables = util::Json::object();
    variables["jobId"] = job_id;
    return graphql_query<PipelineJobResponse>(query, variables, stop);
}

util::Result<PipelineJobStatus, CloudError> CloudClient::get_pipeline_job(const std::string& job_id,
                                                                          const Stop& stop) {
    log::debug(kClientLogTarget, "polling job status via GraphQL", {{"job_id", job_id}});
    // The flag is read once here to choose the query form. After a switch it always selects the
    // legacy text.
    auto reply = legacy_job_query_.load() ? query_job(kPipelineJobQueryLegacy, job_id, stop)
                                          : query_job(kPipelineJobQuery, job_id, stop);
    // The fallback runs at most once per call, and only when the full query was used, the error is
    // an UnexpectedResponse and its detail names a failure field. Any other error, including a
    // transport failure, is returned as is.
    if (!reply && !legacy_job_query_.load() && reply.error().kind() == CloudError::Kind::UnexpectedResponse &&
        is_missing_failure_fields_error(reply.error().detail())) {
        // Set before the retry and not cleared anywhere in this file, so the client keeps using
        // the legacy query from then on.
        legacy_job_query_.store(true);
        log::warn(kClientLogTarget,
                  "backend sem failure_code/failure_message (VQS-91 não deployado) — usando a query legada de pipelineJob");
        reply = query_job(kPipelineJobQueryLegacy, job_id, stop);
    }
    if (!reply) return util::fail(std::move(reply).error());
    // A successful reply whose pipelineJob is null means the server has no such job. It is
    // reported as an UnexpectedResponse naming the id.
    if (!reply->pipelineJob) return util::fail(CloudError::unexpected("Job " + job_id + " not found"));
    const PipelineJobGQL& job = *reply->pipelineJob;
    // failure_reason() and progress() are computed by PipelineJobGQL from the decoded fields. With
    // the legacy query, the failure fields are simply absent from the reply.
    PipelineJobStatus status{job.job_id, job.status, job.failure_reason(), job.current_step, job.progress()};
    log::debug(kClientLogTarget, "poll result", {{"job_id", status.job_id}, {"status", status.status}});
    return status;
}

// Returns the id of the first listed job whose series matches and whose id is not in passed_over,
// or an empty optional if there is none. Only the first 200 jobs the server returns are looked at,
// so a matching job beyond them is not found.
util::Result<std::optional<std::string>, CloudError> CloudClient::find_job_for_series(
    const std::string& series_uid, const std::vector<std::string>& passed_over, const Stop& stop) {
    log::debug(kClientLogTarget, "searching for pipeline job via GraphQL", {{"series_uid", series_uid}});
    auto jobs = list_pipeline_jobs(200, std::nullopt, stop);
    if (!jobs) return util::fail(std::move(jobs).error());
    for (const auto& job : *jobs) {
        // Jobs without a series uid never match. passed_over is searched linearly for each
        // matching job.
        if (job.series_instance_uid && *job.series_instance_uid == series_uid &&
            std::find(passed_over.begin(), passed_over.end(), job.job_id) == passed_over.end()) {
            log::info(kClientLogTarget, "found pipeline job for series", {{"series_uid", series_uid}, {"job_id", job.job_id}});
            return std::optional<std::string>(job.job_id);
        }
    }
    log::debug(kClientLogTarget, "no pipeline job found for series yet", {{"series_uid", series_uid}});
    return std::optional<std::string>();
}

}  // namespace dravlin::cloud
