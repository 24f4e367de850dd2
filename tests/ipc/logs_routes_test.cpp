// The log tail's selection rules, the diagnostics archive as zipinfo and unzip read it, and the
// mask that keeps credentials out of both.

#include <gtest/gtest.h>

#include <regex>

#include "../cloud/store_fixture.hpp"
#include "../support/command.hpp"
#include "dravlin/ipc/routes_logs.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/json_writer.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using util::Json;

util::LogEntry entry(int n, std::string level, std::optional<std::string> correlation = std::nullopt) {
    util::LogEntry e;
    e.timestamp = "2026-01-31T08:15:00.000Z";
    e.level = std::move(level);
    e.target = "dravlin_service::test";
    e.message = "m" + std::to_string(n);
    e.correlation_id = std::move(correlation);
    return e;
}

std::string messages(const Json& tail) {
    std::string out;
    for (const auto& e : tail["entries"]) out += (out.empty() ? "" : " ") + e["message"].get<std::string>();
    return out;
}

std::shared_ptr<const ipc::IpcState> with_buffer(IpcFixture& fx, util::SharedLogBuffer buffer) {
    ipc::IpcState s = *fx.state();
    s.log_buffer = std::move(buffer);
    return std::make_shared<const ipc::IpcState>(std::move(s));
}

TEST(IpcLogs, TailSelectionRules) {
    IpcFixture fx;
    auto buffer = util::LogBuffer::with_capacity(util::kLogBufferCapacity);
    // m1..m300: every 50th an ERROR, every 100th carrying "job-7"; m7 and m299 carry "job-7" too.
    for (int i = 1; i <= 300; ++i) {
        std::optional<std::string> cid;
        if (i % 100 == 0 || i == 7 || i == 299) cid = "job-7";
        if (i == 2) cid = "";
        buffer->push(entry(i, i % 50 == 0 ? "ERROR" : "INFO", cid));
    }
    auto state = with_buffer(fx, buffer);
    auto tail = [&](std::string_view query) {
        auto q = ipc::LogTailQuery::decode(query);
        EXPECT_TRUE(q) << query;
        return ipc::handle_logs_tail(*state, *q);
    };
    EXPECT_EQ(tail("")["entries"].size(), 100u);
    EXPECT_EQ(tail("")["entries"][0]["message"], "m201");  // oldest first
    struct Case {
        std::string query;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"lines=3", "m298 m299 m300"},
             {"lines=0", "m300"},
             {"level=error&lines=10", "m300"},  // the level filter only looks at the last 10
             {"level=ERROR&lines=120", "m200 m250 m300"},
             {"level=warning", ""},
             {"level=", ""},
             {"correlation_id=job-7", "m7 m100 m200 m299 m300"},
             {"correlation_id=job-7&lines=2", "m299 m300"},
             {"correlation_id=job-7&level=ERROR&lines=1", "m300"},
             {"correlation_id=", "m2"},
             {"correlation_id=nobody", ""}}) {
        EXPECT_EQ(messages(tail(c.query)), c.want) << c.query;
    }
    EXPECT_EQ(tail("lines=5000")["entries"].size(), 300u);

    // The compact form leaves correlation_id out when there is none; fields are always there.
    EXPECT_EQ(util::write_json_compact(tail("lines=1")),
              R"({"entries":[{"timestamp":"2026-01-31T08:15:00.000Z","level":"ERROR","target":"dravlin_service::test",)"
              R"("message":"m300","correlation_id":"job-7","fields":{}}]})");
    EXPECT_FALSE(tail("correlation_id=&lines=1")["entries"].empty());
    EXPECT_FALSE(tail("lines=3")["entries"][0].contains("correlation_id"));  // m298
    EXPECT_EQ(util::write_json_compact(ipc::handle_logs_tail(*fx.state(), {})), R"({"entries":[]})");

    for (const char* bad : {"lines=-1", "lines=abc", "lines=18446744073709551616", "lines=1&lines=2"})
        EXPECT_FALSE(ipc::LogTailQuery::decode(bad)) << bad;
}

TEST(IpcLogs, TailQueryRefusalsOverHttp) {
    IpcFixture fx;
    ServerRun run_(fx.state(), fx.dir / "ipc.port");
    const uint16_t port = run_.wait_port();
    ASSERT_NE(port, 0);
    auto r = http_request(port, "GET", "/logs/tail?lines=-1", {{"x-ipc-token", kTestToken}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Failed to deserialize query string: invalid digit found in string");
    r = http_request(port, "GET", "/logs/tail?level=info&other=1", {{"x-ipc-token", kTestToken}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"entries":[]})");
}

struct Archive {
    util::TempDir dir{"dravlin-zip"};
    fs::path file = dir / "export.zip";

    explicit Archive(const std::string& bytes) { EXPECT_TRUE(util::write_file(file, bytes)); }
    std::string listing() { return test_support::run_command("zipinfo '" + file.string() + "' 2>&1"); }
    std::string names() { return test_support::run_command("zipinfo -1 '" + file.string() + "' 2>&1"); }
    std::string content(const std::string& name) { return test_support::run_command("unzip -p '" + file.string() + "' " + name); }
};

TEST(IpcLogs, DiagnosticsArchiveEntriesInOrderDeflatedAndDated1980) {
    if (std::system("command -v zipinfo >/dev/null && command -v unzip >/dev/null") != 0)
        GTEST_SKIP() << "zipinfo/unzip not installed";
    IpcFixture fx;
    sql(fx, "INSERT INTO series (series_uid, study_uid, modality, state) VALUES ('A', 'S', 'CT', 'DELIVERED'), "
            "('B', 'S', 'CT', 'UPLOAD_FAILED')");
    auto buffer = util::LogBuffer::with_capacity(util::kLogBufferCapacity);
    for (int i = 1; i <= 3; ++i) buffer->push(entry(i, "INFO", i == 2 ? std::optional<std::string>("c") : std::nullopt));
    auto state = with_buffer(fx, buffer);

    auto reply = ipc::handle_export_diagnostics(*state);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->content_type, "application/zip");
    ASSERT_EQ(reply->headers.size(), 1u);
    EXPECT_EQ(reply->headers[0].first, "Content-Disposition");
    EXPECT_EQ(reply->headers[0].second, R"(attachment; filename="dravlin-diagnostics.zip")");

    Archive zip(reply->body);
    EXPECT_EQ(zip.names(), "config.json\nstats.json\nlogs.json\nservice_info.json\n");
    const std::string listing = zip.listing();
    // Deflated (at any level: N, X, F or S) and dated 1980-01-01 00:00, every one.
    const std::regex deflated_1980(R"(\bdef[NXFS] 80-Jan-01 00:00 )");
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.begin(), listing.end(), deflated_1980), std::sregex_iterator()), 4)
        << listing;

    EXPECT_EQ(zip.content("config.json"), *fx.config->snapshot().to_json_text());
    EXPECT_EQ(zip.content("stats.json"),
              "{\n  \"total\": 2,\n  \"by_state\": [\n    [\n      \"DELIVERED\",\n      1\n    ],\n    [\n"
              "      \"UPLOAD_FAILED\",\n      1\n    ]\n  ],\n  \"errors_24h\": 1\n}");
    auto logs = util::parse_json(zip.content("logs.json"));
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 3u);
    EXPECT_FALSE((*logs)[0].contains("correlation_id"));
    EXPECT_EQ((*logs)[1]["correlation_id"], "c");
    EXPECT_EQ(zip.content("logs.json").back(), ']');  // no final line break

    auto info = util::parse_json(zip.content("service_info.json"));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["version"], "1.7.0");
    EXPECT_TRUE((*info)["uptime_seconds"].is_number_unsigned());
    const std::string at = (*info)["exported_at"].get<std::string>();
    EXPECT_EQ(at.size(), 20u) << at;
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_EQ(at.find('.'), std::string::npos);

    // Without a log buffer there is no logs.json.
    auto without = ipc::handle_export_diagnostics(*fx.state());
    ASSERT_TRUE(without);
    EXPECT_EQ(Archive(without->body).names(), "config.json\nstats.json\nservice_info.json\n");

    // A database failure: 500 with the database's text, no archive.
    sql(fx, "DROP TABLE series");
    auto broken = ipc::handle_export_diagnostics(*state);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().status(), 500);
    EXPECT_EQ(broken.error().message(), "SQLite error: no such table: series");
}

TEST(IpcLogs, CredentialsNeverLeaveThroughTailOrArchive) {
    if (std::system("command -v unzip >/dev/null") != 0) GTEST_SKIP() << "unzip not installed";
    IpcFixture fx;
    cloud::testing::StoreFixture files;
    cloud::AuthOptions o;
    o.store = files.store();
    auto auth = std::make_shared<cloud::AuthManager>(config::AuthConfig{"http://127.0.0.1:9", "r", "c"}, std::move(o));
    const std::string held = "held-access-token-0123456789";
    ASSERT_TRUE(auth->store_token_response(cloud::TokenResponse{held, "held-refresh-token-0123", 3600, std::nullopt}));
    const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";

    auto buffer = util::LogBuffer::with_capacity(util::kLogBufferCapacity);
    auto e = entry(1, "INFO", "corr-" + held);
    e.message = "sent with " + held + " and x-ipc-token " + std::string(kTestToken);
    e.fields = Json{{"refresh_token", "anything"},
                    {"nested", {{"list", {"Authorization: Bearer opaque-credential-42", jwt}}}},
                    {"device_code", nullptr},
                    {"note", "held-refresh-token-0123 in a note"},
                    {"count", 3}};
    buffer->push(e);
    ipc::IpcState s = *fx.state();
    s.log_buffer = buffer;
    s.auth = auth;
    auto state = std::make_shared<const ipc::IpcState>(std::move(s));

    const std::string tail = util::write_json_compact(ipc::handle_logs_tail(*state, {}));
    auto reply = ipc::handle_export_diagnostics(*state);
    ASSERT_TRUE(reply);
    const std::string logs = Archive(reply->body).content("logs.json");
    for (const std::string& text : {tail, logs}) {
        for (const std::string& secret : {held, std::string("held-refresh-token-0123"), std::string(kTestToken), jwt,
                                          std::string("opaque-credential-42"), std::string("anything")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
    }
    // What is not a credential stays readable.
    auto masked = util::parse_json(tail);
    ASSERT_TRUE(masked);
    const Json& f = (*masked)["entries"][0]["fields"];
    EXPECT_EQ(f["count"], 3);
    EXPECT_TRUE(f["device_code"].is_null());
    EXPECT_EQ(f["note"], "[REDACTED] in a note");
    EXPECT_EQ(f["nested"]["list"][0], "Authorization: Bearer [REDACTED]");
    EXPECT_EQ((*masked)["entries"][0]["message"], "sent with [REDACTED] and x-ipc-token [REDACTED]");
}

}  // namespace
}  // namespace dravlin::ipc::testing
