// GET and POST /config: the merge of a patch into the encoded live configuration, its decoding
// and validation, the replacement and the change sent to the reloader and the supervisor.

#include <gtest/gtest.h>

#include "dravlin/ipc/routes_config.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/json_writer.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using util::Json;

Json parse(std::string_view text) {
    auto j = util::parse_json(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
}

config::ServiceConfig base_config() {
    config::ServiceConfig c;
    c.cloud.api_base_url = "https://api.example.test";
    c.cloud.upload_endpoint = "/upload";
    c.auth = {"https://sso.example.test", "dravlin", "desktop"};
    c.outputs.dicom_scu.push_back({"PACS", "PACS_AE", "10.0.0.5", 104, std::nullopt, true});
    return c;
}

struct ConfigFixture {
    IpcFixture fx;
    std::pair<runtime::WatchSender<config::ServiceConfig>, runtime::WatchReceiver<config::ServiceConfig>> channel =
        runtime::watch_channel(base_config());
    std::shared_ptr<const ipc::IpcState> state;

    explicit ConfigFixture(bool with_receiver = true) {
        fx.config->replace(base_config());
        ipc::IpcState s = *fx.state();
        s.config_tx = std::make_shared<runtime::WatchSender<config::ServiceConfig>>(std::move(channel.first));
        if (!with_receiver) { auto drop = std::move(channel.second); }
        state = std::make_shared<const ipc::IpcState>(std::move(s));
    }
    config::ServiceConfig live() const { return fx.config->snapshot(); }
    util::Result<Json, ipc::ApiError> post(std::string_view patch) {
        return ipc::handle_update_config(*state, parse(patch));
    }
};

TEST(IpcConfig, MergeJsonRules) {
    struct Case {
        const char* target;
        const char* patch;
        const char* merged;
    };
    for (const auto& c : std::vector<Case>{
             // Objects merge at any depth; keys the patch does not name stay.
             {R"({"a":{"b":1,"c":2},"d":3})", R"({"a":{"c":5}})", R"({"a":{"b":1,"c":5},"d":3})"},
             // New keys are appended after the existing ones, in the patch's order.
             {R"({"z":1})", R"({"b":2,"a":{"x":1}})", R"({"z":1,"b":2,"a":{"x":1}})"},
             // Null sets the key to null, never deletes it.
             {R"({"a":1,"b":2})", R"({"a":null})", R"({"a":null,"b":2})"},
             // Arrays are replaced whole.
             {R"({"l":[1,2,3]})", R"({"l":[4]})", R"({"l":[4]})"},
             // An object patch onto a scalar, and a scalar patch onto an object, replace.
             {R"({"a":1})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
             {R"({"a":{"b":1}})", R"(7)", R"(7)"},
             {R"([1])", R"({"a":1})", R"({"a":1})"},
             {R"({"a":1})", R"({})", R"({"a":1})"}}) {
        Json target = parse(c.target);
        ipc::merge_json(target, parse(c.patch));
        EXPECT_EQ(util::write_json_compact(target), c.merged) << c.target << " + " << c.patch;
    }

    // The same rules for objects large enough to be looked up by hash: existing keys change in
    // place, new ones follow in the patch's order.
    Json target = Json::object();
    Json patch = Json::object();
    for (int i = 0; i < 30; ++i) target["t" + std::to_string(i)] = i;
    for (int i = 29; i >= 0; i -= 3) patch["t" + std::to_string(i)] = -i;
    for (int i = 0; i < 30; ++i) patch["n" + std::to_string(i)] = i;
    Json want = target;
    for (auto it = patch.begin(); it != patch.end(); ++it) want[it.key()] = it.value();
    ipc::merge_json(target, patch);
    EXPECT_EQ(util::write_json_compact(target), util::write_json_compact(want));
}

TEST(IpcConfig, GetReturnsTheEncodingAndPostingItBackChangesNothing) {
    ConfigFixture cf;
    Json document = ok_json(ipc::handle_get_config(*cf.state));
    EXPECT_EQ(document, *cf.live().serialize());
    EXPECT_TRUE(document["outputs"]["folder"].is_null());  // absent optionals are written, as null

    EXPECT_EQ(util::write_json_compact(ok_json(ipc::handle_update_config(*cf.state, document))), R"({"ok":true})");
    EXPECT_EQ(cf.live(), base_config());
    // Even an unchanged configuration is sent: the reloader saves it again.
    auto sent = cf.channel.second.try_changed_value();
    ASSERT_TRUE(sent && sent->value);
    EXPECT_EQ(*sent->value, base_config());

    ok_json(cf.post("{}"));
    EXPECT_TRUE(cf.channel.second.try_changed_value());
}

TEST(IpcConfig, PatchesChangeOnlyWhatTheyName) {
    ConfigFixture cf;
    ok_json(cf.post(R"({"behavior":{"series_idle_timeout_seconds":15},"outputs":{"mode":"folder_only"}})"));
    auto live = cf.live();
    EXPECT_EQ(live.behavior.series_idle_timeout_seconds, 15u);
    EXPECT_EQ(live.behavior.max_files_per_chunk, 500u);
    EXPECT_EQ(live.outputs.mode, config::OutputMode::FolderOnly);
    EXPECT_EQ(live.outputs.dicom_scu.size(), 1u);
    auto sent = cf.channel.second.try_changed_value();
    ASSERT_TRUE(sent && sent->value);
    EXPECT_EQ(*sent->value, live);

    // A receiver section created from an object with only its title takes the defaults; a later
    // patch of the title changes only the title.
    ok_json(cf.post(R"({"inputs":{"dicom_scp":{"ae_title":"DRAVLIN"}}})"));
    ASSERT_TRUE(cf.live().inputs.dicom_scp);
    config::DicomScpConfig want;
    want.ae_title = "DRAVLIN";
    EXPECT_EQ(*cf.live().inputs.dicom_scp, want);
    ok_json(cf.post(R"({"inputs":{"dicom_scp":{"port":4242}}})"));
    ok_json(cf.post(R"({"inputs":{"dicom_scp":{"ae_title":"OTHER"}}})"));
    EXPECT_EQ(cf.live().inputs.dicom_scp->port, 4242);
    EXPECT_EQ(cf.live().inputs.dicom_scp->ae_title, "OTHER");

    // Null removes an optional section; an empty list removes every destination; a misspelt key
    // is dropped and leaves everything as it was.
    ok_json(cf.post(R"({"inputs":{"dicom_scp":null},"outputs":{"dicom_scu":[],"mdoe":"tps_only"}})"));
    EXPECT_FALSE(cf.live().inputs.dicom_scp);
    EXPECT_TRUE(cf.live().outputs.dicom_scu.empty());
    EXPECT_EQ(cf.live().outputs.mode, config::OutputMode::FolderOnly);
    EXPECT_FALSE(ok_json(ipc::handle_get_config(*cf.state))["outputs"].contains("mdoe"));

    // A base URL of blanks passes: it is not trimmed.
    ok_json(cf.post(R"({"cloud":{"api_base_url":"  "}})"));
    EXPECT_EQ(cf.live().cloud.api_base_url, "  ");
}

TEST(IpcConfig, RefusedPatchesChangeNothingAndSendNothing) {
    ConfigFixture cf;
    (void)cf.channel.second.try_changed_value();
    struct Case {
        const char* patch;
        std::string error_start;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"cloud":null})", "Invalid config: invalid type: null, expected struct CloudConfig"},
             {R"({"version":2})", "Invalid config: Unsupported config version: 2. Expected 1."},
             {R"({"cloud":{"api_base_url":""}})", "Invalid config: cloud.api_base_url is required"},
             {R"({"outputs":{"mode":"Both"}})", "Invalid config: unknown variant `Both`"},
             {R"({"inputs":{"dicom_scp":{"port":70000}}})", "Invalid config: "},
             {R"({"behavior":{"poll_interval_secs":-1}})", "Invalid config: "},
             {R"({"outputs":{"folder":{"enabled":true}}})", "Invalid config: missing field `path`"},
             {"null", "Invalid config: "},
             {R"("text")", "Invalid config: "},
             {"true", "Invalid config: "}}) {
        auto r = cf.post(c.patch);
        ASSERT_FALSE(r) << c.patch;
        EXPECT_EQ(r.error().status(), 400) << c.patch;
        EXPECT_EQ(r.error().message().rfind(c.error_start, 0), 0u) << c.patch << " -> " << r.error().message();
        EXPECT_EQ(cf.live(), base_config()) << c.patch;
    }
    EXPECT_FALSE(cf.channel.second.try_changed_value());
}

TEST(IpcConfig, WithoutAReceiverTheLiveConfigurationStillChanges) {
    ConfigFixture cf(false);
    ok_json(cf.post(R"({"sync":{"enabled":true}})"));
    EXPECT_TRUE(cf.live().sync.enabled);
}

TEST(IpcConfig, APatchWhoseTimeLimitAnsweredFirstChangesNothing) {
    ConfigFixture cf;
    (void)cf.channel.second.try_changed_value();
    ipc::AnswerClaim claim;
    ASSERT_TRUE(claim.for_time_limit());
    EXPECT_FALSE(ipc::handle_update_config(*cf.state, parse(R"({"sync":{"enabled":true}})"), &claim));
    EXPECT_EQ(cf.live(), base_config());
    EXPECT_FALSE(cf.channel.second.try_changed_value());
}

// A body of many distinct keys (each dropped by the decoding) costs time in proportion to its
// size, so a real change sent with them is applied and answered with its result. The time limit is
// one only a hang reaches (or a search through the members for each key, whose cost grows with the
// square of their number), so that a busy machine never turns the answer into a 408.
TEST(IpcConfig, APatchOfManyKeysIsAppliedAndAnsweredWithItsResult) {
    ConfigFixture cf;
    ipc::ServerOptions options;
    options.router.request_timeout = std::chrono::minutes(5);
    ServerRun run(cf.state, cf.fx.dir / "ipc.port", options);
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    std::string body = R"({"sync":{"backfill_limit":77})";
    for (int i = 0; i < 150000; ++i) body += ",\"k" + std::to_string(i) + "\":0";
    body += "}";
    ASSERT_LT(body.size(), ipc::kBodyLimit);
    HttpConnection c(port);
    ASSERT_TRUE(c.send(build_request("POST", "/config", {{"x-ipc-token", kTestToken}, {"Content-Type", "application/json"}}, body)));
    auto r = c.read_response(std::chrono::minutes(6));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(cf.live().sync.backfill_limit, 77u);
    EXPECT_FALSE(ok_json(ipc::handle_get_config(*cf.state)).contains("k0"));
}

TEST(IpcConfig, HttpBodiesAndConcurrentPatches) {
    ConfigFixture cf;
    ServerRun run(cf.state, cf.fx.dir / "ipc.port");
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    const Headers json = {{"x-ipc-token", kTestToken}, {"Content-Type", "application/json"}};

    // A repeated key: the last value wins.
    auto r = http_request(port, "POST", "/config", json, R"({"sync":{"backfill_limit":7,"backfill_limit":9}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(cf.live().sync.backfill_limit, 9u);

    r = http_request(port, "POST", "/config", {{"x-ipc-token", kTestToken}}, R"({"sync":{"enabled":true}})");
    EXPECT_EQ(r.status, 415);
    r = http_request(port, "POST", "/config", json, R"({"version":3})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Invalid config: Unsupported config version: 3. Expected 1."})");
    EXPECT_FALSE(cf.live().sync.enabled);

    auto got = http_request(port, "GET", "/config", {{"x-ipc-token", kTestToken}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(parse(got.body), *cf.live().serialize());

    // Patches of different keys sent at once all take effect.
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&, i] {
            std::string body = i % 2 ? R"({"delivery":{"backoff_initial_secs":)" + std::to_string(100 + i) + "}}"
                                     : R"({"sync":{"poll_interval_secs":)" + std::to_string(100 + i) + "}}";
            EXPECT_EQ(http_request(port, "POST", "/config", json, body).status, 200);
        });
    }
    for (auto& t : senders) t.join();
    auto live = cf.live();
    EXPECT_GE(live.sync.poll_interval_secs, 100u);
    EXPECT_GE(live.delivery.backoff_initial_secs, 100u);
    auto sent = cf.channel.second.try_changed_value();
    ASSERT_TRUE(sent && sent->value);
    EXPECT_EQ(*sent->value, live);  // the channel's latest value holds every patch
}

}  // namespace
}  // namespace dravlin::ipc::testing
