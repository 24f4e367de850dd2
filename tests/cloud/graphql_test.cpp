// GraphQL job queries against the fake cloud, and the job derivations.

#include <gtest/gtest.h>

#include <thread>

#include "cloud_test_support.hpp"
#include "dravlin/util/log.hpp"

using namespace dravlin;
using namespace dravlin::cloud;
using cloud::testing::config_for;
using cloud::testing::make_client;
using test_support::FakeCloud;
using test_support::FakeJob;
using test_support::FakeResponse;

namespace {

// Every GraphQL query is a POST to this one path, and tests script replies against it.
const char* kJobPath = FakeCloud::kGraphqlPath;

// Builds a fake job with only id, status and optional series set. The other fields keep FakeJob's
// defaults.
FakeJob job(std::string id, std::string status, std::optional<std::string> series = std::nullopt) {
    FakeJob j;
    j.job_id = std::move(id);
    j.status = std::move(status);
    j.series_instance_uid = std::move(series);
    return j;
}

}  // namespace

// The fixed lengths catch any edit to the query texts, even one that the fake's copies also pick
// up.
TEST(GraphqlQueries, TextsAreSentByteForByte) {
    EXPECT_EQ(kPipelineJobQuery.size(), 541u);
    EXPECT_EQ(kPipelineJobQueryLegacy.size(), 488u);
    EXPECT_EQ(kPipelineJobsQuery.size(), 318u);
    // The fake builds its own copies line by line; the client's must match them exactly.
    EXPECT_EQ(kPipelineJobQuery, FakeCloud::full_job_query());
    EXPECT_EQ(kPipelineJobQueryLegacy, FakeCloud::legacy_job_query());
    EXPECT_EQ(kPipelineJobsQuery, FakeCloud::jobs_query());
}

// job-1 has one completed step out of three, so progress is 1/3, and its substatus comes from
// current_step. The failed job-2 reports "[E1] bad input" and progress 0.
TEST(GraphqlQueries, JobStatusFromTheFullQuery) {
    FakeCloud cloud;
    FakeJob running = job("job-1", "running", "1.2.3");
    running.current_step = "segment_organs";
    running.step_statuses = std::array<std::string, 3>{"completed", "running", "pending"};
    cloud.add_job(running);
    FakeJob failed = job("job-2", "failed");
    failed.failure_code = "E1";
    failed.failure_message = "bad input";
    cloud.add_job(failed);
    auto client = make_client(config_for(cloud));

    auto status = client->get_pipeline_job("job-1");
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->status, "running");
    EXPECT_EQ(status->substatus, "segment_organs");
    EXPECT_FLOAT_EQ(status->progress, 1.0f / 3.0f);
    EXPECT_FALSE(status->error.has_value());

    auto failure = client->get_pipeline_job("job-2");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error, "[E1] bad input");
    EXPECT_EQ(failure->progress, 0.0f);

    const auto sent = cloud.server().requests("POST", kJobPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].bearer(), FakeCloud::kDefaultToken);
    const auto body = util::Json::parse(sent[0].body);
    // The JSON body's first key is "query", followed by variables naming the job.
    EXPECT_EQ(body.begin().key(), "query");
    EXPECT_EQ(body["variables"], util::Json::parse(R"({"jobId":"job-1"})"));

    auto missing = client->get_pipeline_job("job-9");
    ASSERT_FALSE(missing.has_value());
    // A reply without the job is UnexpectedResponse naming the job id.
    EXPECT_EQ(missing.error().display(), "Unexpected response: Job job-9 not found");
}

// The legacy fake rejects the full query. The client retries once with the legacy text and keeps
// using it, so two calls send three queries: full, legacy, legacy.
TEST(GraphqlQueries, LegacyBackendSwitchesOnceAndForGood) {
    util::log::ScopedCapture logs;
    FakeCloud cloud;
    cloud.set_legacy_backend(true);
    FakeJob failed = job("job-1", "failed");
    failed.current_step = "generate_rtstruct";
    failed.failure_code = "E7";  // an old backend cannot report it
    cloud.add_job(failed);
    auto client = make_client(config_for(cloud));

    auto first = client->get_pipeline_job("job-1");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // A legacy backend cannot report failure_code, so the reason falls back to the step name.
    EXPECT_EQ(first->error, "Failed at step: generate_rtstruct");
    EXPECT_TRUE(client->legacy_job_query());
    auto second = client->get_pipeline_job("job-1");
    ASSERT_TRUE(second.has_value());

    const auto queries = cloud.graphql_queries();
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[0], FakeCloud::full_job_query());
    EXPECT_EQ(queries[1], FakeCloud::legacy_job_query());
    EXPECT_EQ(queries[2], FakeCloud::legacy_job_query());
    // The switch is logged once, when it happens, not on each later legacy query.
    EXPECT_EQ(logs->count("backend sem failure_code/failure_message (VQS-91 não deployado) — usando a query legada de "
                          "pipelineJob"),
              1u);
}

// One scripted reply per case in a fresh client. An empty errors list beside data succeeds.
// Missing or null data, or any error message, fails with a fixed detail. Malformed JSON, a missing
// or wrongly typed status, duplicate keys, an error entry without message, an incomplete steps
// object and trailing text fail to parse. None of these switch to the legacy query.
TEST(GraphqlQueries, ReplyErrorsAndFailures) {
    enum class Expect { Success, Error, ParseFailure };
    struct Case {
        FakeResponse reply;
        Expect expect;
        const char* error = "";
    };
    const std::string valid_job = R"({"job_id":"j","status":"completed"})";
    const Case cases[] = {
        {FakeResponse::json(200, R"({"data":{"pipelineJob":)" + valid_job + R"(},"errors":[]})"), Expect::Success},
        {FakeResponse::json(200, R"({"data":null})"), Expect::Error, "GraphQL response has no data"},
        {FakeResponse::json(200, R"({"errors":null})"), Expect::Error, "GraphQL response has no data"},
        {FakeResponse::json(200, R"({"data":{"pipelineJob":)" + valid_job + R"(},"errors":[{"message":"A"}]})"),
         Expect::Error, "GraphQL errors: A"},
        {FakeResponse::json(200, R"({"errors":[{"message":"A"},{"message":"B","path":["x"]}]})"), Expect::Error,
         "GraphQL errors: A; B"},
        {FakeResponse::json(500, "boom"), Expect::Error, "GraphQL request failed: status 500 Internal Server Error: boom"},
        {FakeResponse::json(599, ""), Expect::Error, "GraphQL request failed: status 599 <unknown status code>: "},
        {FakeResponse::json(200, "not json"), Expect::ParseFailure},
        {FakeResponse::json(200, R"({"data":{"pipelineJob":{"job_id":"j"}}})"), Expect::ParseFailure},
        {FakeResponse::json(200, R"({"data":{"pipelineJob":{"job_id":"j","status":"x","job_id":"k"}}})"),
         Expect::ParseFailure},
        {FakeResponse::json(200, R"({"errors":[{"msg":"A"}]})"), Expect::ParseFailure},
        {FakeResponse::json(200, R"({"data":{"pipelineJob":{"job_id":"j","status":"x","steps":{"generate_volume":{"status":"completed"}}}}})"),
         Expect::ParseFailure},
        {FakeResponse::json(200, R"({"data":{"pipelineJob":{"job_id":"j","status":1}}})"), Expect::ParseFailure},
        {FakeResponse::json(200, R"({"data":{}} x)"), Expect::ParseFailure},
    };
    for (const auto& c : cases) {
        FakeCloud cloud;
        auto client = make_client(config_for(cloud));
        cloud.server().script("POST", kJobPath, {c.reply});
        auto status = client->get_pipeline_job("j");
        EXPECT_EQ(status.has_value(), c.expect == Expect::Success) << c.reply.body;
        if (status.has_value()) continue;
        EXPECT_EQ(status.error().kind(), CloudError::Kind::UnexpectedResponse);
        if (c.expect == Expect::Error) {
            EXPECT_EQ(status.error().detail(), c.error);
        } else {
            EXPECT_EQ(status.error().detail().rfind("failed to parse GraphQL response: ", 0), 0u) << status.error().display();
        }
        // Only failures naming the failure fields switch queries, and none of these replies does.
        EXPECT_FALSE(client->legacy_job_query());
    }
}

TEST(GraphqlQueries, EndlessAndLongReplies) {
    FakeCloud cloud;
    auto client = make_client(config_for(cloud));
    // A reply without end is cut at the limit: an error that is not retried.
    cloud.server().script("POST", kJobPath,
                          {FakeResponse::repeated(200, R"({"data":)", std::nullopt, "application/json")});
    auto endless = client->get_pipeline_job("j");
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error().kind(), CloudError::Kind::Http);
    EXPECT_EQ(endless.error().display(), "HTTP error: error reading response for url (" + cloud.base_url() +
                                             "/api/graphql): reply larger than 8388608 bytes");
    EXPECT_FALSE(endless.error().is_transient());

    // Long bodies and texts of a reply are quoted in part.
    const std::string cut_note = "… [cut: 4096 of 1048576 bytes shown]";
    cloud.server().script("POST", kJobPath, {FakeResponse::text(500, std::string(1 << 20, 'e'))});
    auto failed = client->get_pipeline_job("j");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().detail(),
              "GraphQL request failed: status 500 Internal Server Error: " + std::string(4096, 'e') + cut_note);
    const std::string long_message = std::string(1 << 20, 'm');
    // A long GraphQL error message is cut the same way as a long HTTP body.
    cloud.server().script("POST", kJobPath,
                          {FakeResponse::json(200, R"({"errors":[{"message":")" + long_message + R"("}]})")});
    auto errors = client->get_pipeline_job("j");
    ASSERT_FALSE(errors.has_value());
    EXPECT_EQ(errors.error().detail(), "GraphQL errors: " + std::string(4096, 'm') + cut_note);
}

TEST(GraphqlQueries, AStopEndsAHungQueryAsAStopShownAsTheAbortedRequest) {
    FakeCloud cloud;
    auto client = make_client(config_for(cloud));
    cloud.server().script("POST", kJobPath, {FakeResponse::hung()});
    runtime::CancellationToken stop;
    // The stopper waits until the server has received the query, then cancels, so the stop lands
    // mid-request rather than before it starts.
    std::thread stopper([&] {
        EXPECT_TRUE(cloud.server().wait_for_requests(1));
        stop.cancel();
    });
    auto got = client->get_pipeline_job("j", stop);
    // Joined before the assertions, so the thread is finished and its EXPECT has run.
    stopper.join();
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().display();
    EXPECT_TRUE(got.error().is_interrupted()) << text;
    EXPECT_EQ(text.rfind("HTTP error: request aborted for url (" + cloud.base_url() + "/api/graphql): ", 0), 0u) << text;
    // A stop is reported as interrupted, not transient, and leaves the full query selected.
    EXPECT_FALSE(got.error().is_transient());
    EXPECT_FALSE(client->legacy_job_query());
}

TEST(GraphqlQueries, HttpFailureNamingAFailureFieldAlsoSwitches) {
    FakeCloud cloud;
    cloud.add_job(job("j", "completed"));
    auto client = make_client(config_for(cloud));
    // The scripted 400 answers only the first request. Because its text names failure_message, the
    // client switches, and the fake answers the legacy retry normally.
    cloud.server().script("POST", kJobPath, {FakeResponse::text(400, "Unknown argument failure_message")});
    auto status = client->get_pipeline_job("j");
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_TRUE(client->legacy_job_query());
    // A legacy query that fails too is returned as it is.
    FakeCloud other;
    auto client2 = make_client(config_for(other));
    other.server().script("POST", kJobPath,
                          {FakeResponse::text(400, "failure_code?"), FakeResponse::text(502, "down")});
    auto failed = client2->get_pipeline_job("j");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Unexpected response: GraphQL request failed: status 502 Bad Gateway: down");
    EXPECT_EQ(other.server().request_count(), 2u);
}

TEST(GraphqlQueries, JobListAndSeriesSearch) {
    util::log::ScopedCapture logs;
    FakeCloud cloud;
    cloud.add_job(job("j0", "completed"));
    cloud.add_job(job("j1", "processing", "1.2.3"));
    cloud.add_job(job("j2", "completed", "1.2.3"));
    cloud.add_job(job("j3", "completed", "1.2.4"));
    auto client = make_client(config_for(cloud));

    // The first job of the series in list order wins: j1 (processing) before j2 (completed).
    // Status is not considered.
    auto found = client->find_job_for_series("1.2.3");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, "j1");
    EXPECT_EQ(logs->entries().back().message, "found pipeline job for series");
    auto none = client->find_job_for_series("9.9");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(logs->contains("no pipeline job found for series yet"));
    auto completed = client->list_pipeline_jobs(2, "completed");
    ASSERT_TRUE(completed.has_value());
    ASSERT_EQ(completed->size(), 2u);
    EXPECT_EQ((*completed)[0].job_id, "j0");
    EXPECT_FALSE((*completed)[0].series_instance_uid.has_value());
    EXPECT_EQ((*completed)[1].series_instance_uid, "1.2.3");

    const auto sent = cloud.server().requests("POST", kJobPath);
    ASSERT_EQ(sent.size(), 3u);
    // Series searches send limit 200 and a null status. sent[2] is the explicit list call made
    // after the two searches.
    EXPECT_EQ(util::Json::parse(sent[0].body)["variables"].dump(), R"({"limit":200,"status":null})");
    EXPECT_EQ(util::Json::parse(sent[2].body)["variables"].dump(), R"({"limit":2,"status":"completed"})");
    // Jobs of earlier uploads are passed over: the next one of the series, or none.
    for (const auto& [passed_over, want] : std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>>{
             {{"j1"}, "j2"}, {{"j2", "j1"}, std::nullopt}, {{"j3"}, "j1"}}) {
        auto next = client->find_job_for_series("1.2.3", passed_over);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next, want);
    }


    // Two scripted replies for the two calls below: a job without status, then a null jobs list.
    // Both must fail to parse.
    cloud.server().script("POST", kJobPath,
                          {FakeResponse::json(200, R"({"data":{"pipelineJobs":[{"job_id":"x"}]}})"),
                           FakeResponse::json(200, R"({"data":{"pipelineJobs":null}})")});
    for (int i = 0; i < 2; ++i) {
        auto bad = client->list_pipeline_jobs(5, std::nullopt);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().detail().rfind("failed to parse GraphQL response: ", 0), 0u) << bad.error().display();
    }
}

// When the token cannot be obtained, the call fails as Auth before anything is sent.
TEST(GraphqlQueries, AuthFailureSendsNothing) {
    FakeCloud cloud;
    auto tokens = std::make_shared<cloud::testing::TestTokens>();
    tokens->get_fails = true;
    auto client = make_client(config_for(cloud), tokens);
    auto status = client->get_pipeline_job("j");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), CloudError::Kind::Auth);
    EXPECT_EQ(cloud.server().request_count(), 0u);
}

// A job that is completed without steps counts as 1 and any other job without steps as 0. A failed
// job is 0 whatever its steps. Otherwise progress is completed steps over three, e.g. one of three
// gives 0.33333334f. Step statuses must equal "completed" exactly: "COMPLETED" and "completed " do
// not count.
TEST(PipelineJob, Progress) {
    auto with_steps = [](std::string status, std::array<const char*, 3> steps) {
        PipelineJobGQL j;
        j.status = std::move(status);
        j.steps = PipelineStepsGQL{{steps[0], {}, {}}, {steps[1], {}, {}}, {steps[2], {}, {}}};
        return j;
    };
    PipelineJobGQL completed_without_steps;
    completed_without_steps.status = "completed";
    PipelineJobGQL running_without_steps;
    running_without_steps.status = "running";
    struct Case {
        PipelineJobGQL job;
        float progress;
    };
    const Case cases[] = {
        {completed_without_steps, 1.0f},
        {running_without_steps, 0.0f},
        {with_steps("failed", {"completed", "completed", "completed"}), 0.0f},
        {with_steps("running", {"completed", "running", "pending"}), 0.33333334f},
        {with_steps("processing", {"completed", "completed", "pending"}), 2.0f / 3.0f},
        {with_steps("running", {"COMPLETED", "completed ", "pending"}), 0.0f},
        {with_steps("Completed", {"completed", "completed", "completed"}), 1.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(c.job.progress(), c.progress) << c.job.status;
}

// The reason exists only for status "failed". A code and message give "[code] message". An empty
// message becomes "job failed". A missing code drops the brackets, but an empty code keeps "[]".
// With neither text, the step is named, or "unknown" when there is none.
TEST(PipelineJob, FailureReason) {
    auto failed = [](std::optional<std::string> code, std::optional<std::string> message,
                     std::optional<std::string> step, std::string status = "failed") {
        PipelineJobGQL j;
        j.status = std::move(status);
        j.failure_code = std::move(code);
        j.failure_message = std::move(message);
        j.current_step = std::move(step);
        return j;
    };
    struct Case {
        PipelineJobGQL job;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {failed("E1", "bad input", "x"), "[E1] bad input"},
        {failed("E1", "", "x"), "[E1] job failed"},
        {failed(std::nullopt, "bad input", "x"), "bad input"},
        {failed("", "bad input", "x"), "[] bad input"},
        {failed("", "", "segment_organs"), "Failed at step: segment_organs"},
        {failed(std::nullopt, std::nullopt, "segment_organs"), "Failed at step: segment_organs"},
        {failed(std::nullopt, std::nullopt, std::nullopt), "Failed at step: unknown"},
        {failed("E1", "bad input", "x", "processing"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.job.failure_reason(), c.reason);
    EXPECT_TRUE(is_missing_failure_fields_error("Cannot query field \"failure_code\""));
    EXPECT_TRUE(is_missing_failure_fields_error("x failure_message y"));
    // Field names are matched as case-sensitive substrings, so the upper-case form does not
    // trigger a switch.
    EXPECT_FALSE(is_missing_failure_fields_error("FAILURE_CODE"));
}
