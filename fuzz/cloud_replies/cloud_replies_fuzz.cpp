// Every reader of what the cloud and the sign-on server send: the token and token-error replies,
// the device authorization reply, access-token claims (inside a token and as bare JSON), the
// stored token record, the upload reply, both GraphQL job replies, the DICOMweb series list and
// instance metadata; and the times a job carries, through the RFC 3339 reader. Each reader gets
// the whole input. Checked beyond "no crash": claims read from a token agree with the same
// payload read directly, a stored token record writes back to itself, and a job's progress is a
// share between 0 and 1.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/cloud/payloads.hpp"
#include "dravlin/cloud/token_data.hpp"
#include "dravlin/cloud/token_messages.hpp"
#include "dravlin/util/base64.hpp"
#include "dravlin/util/time.hpp"

using namespace dravlin;

namespace {

// Unpadded base64url, as a token carries its payload.
std::string base64url(std::string_view bytes) {
    std::string out = util::base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

void read_time(const std::optional<std::string>& text) {
    if (!text) return;
    if (auto t = util::parse_rfc3339(*text); t && util::parse_rfc3339(util::rfc3339(*t)) != t) __builtin_trap();
}

void look_at(const cloud::PipelineJobGQL& job) {
    const float progress = job.progress();
    if (!(progress >= 0.0f && progress <= 1.0f)) __builtin_trap();
    if (job.failure_reason().has_value() != (job.status == "failed")) __builtin_trap();
    read_time(job.created_at);
    read_time(job.updated_at);
    if (job.steps)
        for (const auto* step : {&job.steps->generate_volume, &job.steps->segment_organs, &job.steps->generate_rtstruct}) {
            read_time(step->started_at);
            read_time(step->finished_at);
        }
}

bool same_claims(const cloud::JwtClaims& a, const cloud::JwtClaims& b) {
    return a.sub == b.sub && a.email == b.email && a.hospital_id == b.hospital_id && a.groups == b.groups &&
           a.exp == b.exp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Sign-on server.
    (void)cloud::parse_token_response(text);
    (void)cloud::parse_token_error_response(text);
    (void)cloud::parse_device_auth_response(text);
    (void)cloud::decode_jwt_claims(text);
    const auto claims = cloud::parse_jwt_claims(text);
    const auto from_token = cloud::decode_jwt_claims("eyJhbGciOiJSUzI1NiJ9." + base64url(text) + ".c2ln");
    if (claims.has_value() != from_token.has_value()) __builtin_trap();
    if (claims && !same_claims(*claims, *from_token)) __builtin_trap();

    // The stored sign-in.
    if (auto token = cloud::parse_token_data(text)) {
        if (auto written = token->to_json()) {
            auto again = cloud::parse_token_data(*written);
            if (!again || again->access_token != token->access_token || again->refresh_token != token->refresh_token ||
                again->expires_at_unix != token->expires_at_unix)
                __builtin_trap();
        }
    }

    // Cloud service.
    (void)cloud::decode_upload_response(text);
    if (auto reply = cloud::decode_pipeline_job_reply(text); reply && reply->data && reply->data->pipelineJob)
        look_at(*reply->data->pipelineJob);
    if (auto reply = cloud::decode_pipeline_jobs_reply(text); reply && reply->data)
        for (const auto& job : reply->data->pipelineJobs) look_at(job);
    (void)cloud::decode_series_list(text);
    (void)cloud::decode_dicomweb_metadata(text);
    return 0;
}
