// Chunked series upload against the fake cloud.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "cloud_test_support.hpp"
#include "eventually.hpp"
#include "fault_share.hpp"
#include "returns_within.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

using namespace dravlin;
using namespace dravlin::cloud;
using namespace std::chrono_literals;
using cloud::testing::config_for;
using cloud::testing::make_client;
using cloud::testing::TestTokens;
using test_support::FakeCloud;
using test_support::FakeResponse;

namespace {

// 1048576 bytes. The chunk byte limit used below, 268435456, is 256 of these.
constexpr uint64_t kMiB = 1024 * 1024;

// Files named img_0000.dcm, ... of the given sizes (sparse beyond the first bytes).
std::vector<std::string> make_files(const util::TempDir& dir, const std::vector<uint64_t>& sizes) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizes.size(); ++i) {
        char name[32];
        // Four zero-padded digits keep the names sorted in index order up to img_9999.dcm.
        std::snprintf(name, sizeof name, "img_%04zu.dcm", i);
        const auto path = dir / name;
        // Only the first min(size, 64) bytes are written as 'x'. truncate then stretches the file
        // to its full size as a hole, so a 32 MiB file costs almost no disk and reads as zeros
        // after those bytes.
        std::ofstream(path, std::ios::binary) << std::string(std::min<uint64_t>(sizes[i], 64), 'x');
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(sizes[i])), 0);
        paths.push_back(path.string());
    }
    return paths;
}

std::vector<std::string> small_files(const util::TempDir& dir, size_t n) {
    // n files of 1 KiB each, all with the same bytes.
    return make_files(dir, std::vector<uint64_t>(n, 1024));
}

// A large file, then a small one, uploaded to a cloud that keeps only the first KiB of each part:
// the large file is on its way long enough for the test to act on the files meanwhile.
struct LargeThenSmall {
    util::TempDir dir;
    FakeCloud cloud;
    std::shared_ptr<CloudClient> client;
    std::vector<std::string> files;
    std::atomic<bool> acted{false};

    LargeThenSmall() {
        // The fake cloud keeps only the first KiB of each part. The 32 MiB file is still sent in
        // full, which keeps it in flight long enough for the test to act.
        cloud.server().set_keep_bytes(1024);
        client = make_client(config_for(cloud));
        files = make_files(dir, {32 * kMiB, 1024});
    }

    // `act` runs once, when the first file's part arrives; `acted` tells whether it did.
    void while_first_is_sent(std::function<void()> act) {
        cloud.server().set_part_hook(
            [this, act = std::move(act)](const test_support::RecordedRequest&, const test_support::RecordedPart& part) {
                // exchange lets act run at most once, even when the hook fires for many parts or
                // from the server's thread. The filename check makes it fire on the large file's
                // part only.
                if (part.filename == "img_0000.dcm" && !acted.exchange(true)) act();
            });
    }
};

// With this scale, the four retry delays take about 6 + 30 + 180 + 720 ms, under one second in
// all.
CloudClientOptions fast_backoff() {
    CloudClientOptions options;
    options.backoff_scale = 1e-4;  // 60 s -> 6 ms ... 7200 s -> 0.72 s
    return options;
}

}  // namespace

// The limits below are 500 files and 256 MiB per chunk. A file that would push a chunk past either
// limit starts a new chunk, and a file over the byte limit by itself still goes alone as a chunk
// of one.
TEST(ChunkFiles, ByCountAndBytes) {
    auto sizes = [](std::vector<uint64_t> mib, uint64_t unit = kMiB) {
        std::vector<std::pair<std::string, uint64_t>> files;
        for (size_t i = 0; i < mib.size(); ++i) files.emplace_back("f" + std::to_string(i), mib[i] * unit);
        return files;
    };
    auto shape = [](const std::vector<std::vector<std::string>>& chunks) {
        std::vector<size_t> out;
        for (const auto& c : chunks) out.push_back(c.size());
        return out;
    };
    struct Case {
        std::vector<std::pair<std::string, uint64_t>> files;
        std::vector<size_t> chunk_sizes;
    };
    // 1200 files give 500, 500 and 200. Files of 200 MiB do not fit in pairs (400 > 256).
    // 100+100+56 is exactly 256 and fits, and so does an added zero-byte file. 100+100+57 = 257
    // spills into a second chunk. UINT64_MAX plus 1 must not wrap around into a fit, and an empty
    // list gives no chunks.
    const Case cases[] = {
        {sizes(std::vector<uint64_t>(1200, 1), 1024), {500, 500, 200}},
        {sizes({200, 200, 200}), {1, 1, 1}},
        {sizes({100, 100, 56}), {3}},
        {sizes({100, 100, 56, 0}), {4}},
        {sizes({100, 100, 57}), {2, 1}},
        {{{"a", 1024}, {"big", 300 * kMiB}, {"b", 1024}}, {1, 1, 1}},
        {{{"a", UINT64_MAX}, {"b", 1}}, {1, 1}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(chunk_files_for_upload(c.files, 500, 268435456)), c.chunk_sizes);

    util::TempDir dir;
    auto paths = make_files(dir, {10, 0});
    // A missing path is kept in the list with size 0 rather than dropped, so the result has one
    // entry per path, in order.
    paths.push_back((dir / "missing").string());
    const auto with_sizes = files_with_sizes(paths);
    ASSERT_EQ(with_sizes.size(), 3u);
    EXPECT_EQ(with_sizes[0].second, 10u);
    EXPECT_EQ(with_sizes[2].second, 0u);
}

TEST(UploadSeries, TwelveHundredFilesGoInThreeChunksWithPartsInOrder) {
    util::log::ScopedCapture logs;
    util::TempDir dir;
    FakeCloud cloud;
    auto client = make_client(config_for(cloud));
    const auto files = small_files(dir, 1200);

    // 1200 files with the 500-file limit make three chunks, and the fake cloud numbers its upload
    // ids in the order the chunks arrive.
    auto outcome = client->upload_series("1.2.3.4", files);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->chunk_count, 3u);
    EXPECT_EQ(outcome->upload_ids, (std::vector<std::string>{"upload-1", "upload-2", "upload-3"}));
    EXPECT_EQ(outcome->total_instances, 1200u);
    EXPECT_FALSE(outcome->skipped);

    const auto chunks = cloud.uploads();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].filenames.size(), 500u);
    EXPECT_EQ(chunks[1].filenames.size(), 500u);
    EXPECT_EQ(chunks[2].filenames.size(), 200u);
    EXPECT_EQ(chunks[0].filenames.front(), "img_0000.dcm");
    EXPECT_EQ(chunks[1].filenames.front(), "img_0500.dcm");
    EXPECT_EQ(chunks[2].filenames.back(), "img_1199.dcm");
    for (const auto& c : chunks) {
        EXPECT_EQ(c.series_uid, "1.2.3.4");
        EXPECT_EQ(c.token, FakeCloud::kDefaultToken);
    }
    const auto first = cloud.server().journal().front();
    // The second part of the first request carries a file: its size is the full 1024 bytes and it
    // starts with the 64 'x' bytes that make_files wrote.
    EXPECT_EQ(first.parts[1].size, 1024u);
    EXPECT_EQ(first.parts[1].bytes.substr(0, 64), std::string(64, 'x'));

    // One "uploading chunk" entry is logged per chunk. The last entry sums up the whole series,
    // with the ids listed in chunk order.
    EXPECT_EQ(logs->count("uploading chunk"), 3u);
    const auto done = logs->entries().back();
    EXPECT_EQ(done.message, "series upload completed");
    EXPECT_EQ(done.field("upload_ids"), R"(["upload-1", "upload-2", "upload-3"])");
    EXPECT_EQ(done.field("total_instances"), "1200");
    EXPECT_EQ(done.field("error_count"), "0");
}

TEST(UploadSeries, ByteLimitCutsAtExactly256MiB) {
    util::TempDir dir;
    FakeCloud cloud;
    // The server keeps none of the part bytes; only the sizes matter here.
    cloud.server().set_keep_bytes(0);
    auto client = make_client(config_for(cloud));
    // 100 + 100 + 56 MiB fill one chunk exactly; one more byte starts a second.
    const auto files = make_files(dir, {100 * kMiB, 100 * kMiB, 56 * kMiB, 1});
    auto outcome = client->upload_series("1.2.3.5", files);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->chunk_count, 2u);
    const auto chunks = cloud.uploads();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].sizes, (std::vector<uint64_t>{100 * kMiB, 100 * kMiB, 56 * kMiB}));
    EXPECT_EQ(chunks[1].sizes, (std::vector<uint64_t>{1}));
}

TEST(UploadSeries, FirstUnauthorizedOfEachChunkRefreshesTheTokenOnce) {
    util::log::ScopedCapture logs;
    util::TempDir dir;
    FakeCloud cloud;
    auto tokens = std::make_shared<TestTokens>();
    tokens->current = "stale-token";  // the cloud answers 401 to it
    cloud.accept_token(tokens->refreshed);
    // The fake cloud answers 401 to the stale token and accepts only the refreshed one.
    auto client = make_client(config_for(cloud), tokens);
    // Chunk 1: 401 for the stale token, refresh, accepted. Chunk 2: a 401 of its own, its own refresh.
    cloud.server().script("POST", FakeCloud::kUploadPath,
                          {FakeResponse::route_default(), FakeResponse::route_default(), FakeResponse::json(401, "{}")});

    auto outcome = client->upload_series("1.2.3.6", small_files(dir, 501));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->chunk_count, 2u);
    EXPECT_EQ(tokens->refreshes.load(), 2);
    const auto sent = cloud.server().requests("POST", FakeCloud::kUploadPath);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].bearer(), "stale-token");
    EXPECT_EQ(sent[1].bearer(), "cloud-token-2");
    EXPECT_EQ(logs->count("401 received, force-refreshing token and retrying"), 2u);
    // A 401 is handled by a refresh, not by the backoff path, so nothing waits.
    EXPECT_EQ(logs->count("retryable error, backing off"), 0u);
    // The successful upload leaves the breaker at zero.
    EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
}

TEST(UploadSeries, SecondUnauthorizedOrFailedRefreshEndsTheUpload) {
    util::TempDir dir;
    const auto files = small_files(dir, 2);
    {
        FakeCloud cloud;
        auto tokens = std::make_shared<TestTokens>();
        auto client = make_client(config_for(cloud), tokens);
        // A 401 even after the refresh ends the upload with only one refresh. The error shows the
        // second reply's body, and the breaker counts it once.
        cloud.server().script("POST", FakeCloud::kUploadPath,
                              {FakeResponse::json(401, R"({"detail":"a"})"), FakeResponse::json(401, R"({"detail":"b"})")});
        auto outcome = client->upload_series("1.2.3.7", files);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), CloudError::Kind::ClientError);
        EXPECT_EQ(outcome.error().display(), R"(Client error: status 401 — {"detail":"b"})");
        EXPECT_EQ(tokens->refreshes.load(), 1);
        EXPECT_EQ(client->breaker().consecutive_failures(), 1u);
    }
    {
        util::log::ScopedCapture logs;
        FakeCloud cloud;
        auto tokens = std::make_shared<TestTokens>();
        // With no refreshed token to hand out, the refresh grant fails with 400. The error is an
        // authentication error, the breaker counts nothing, and the single 401 is the only request
        // sent.
        tokens->refreshed.clear();  // the refresh grant fails
        auto client = make_client(config_for(cloud), tokens);
        cloud.server().script("POST", FakeCloud::kUploadPath, {FakeResponse::json(401, "{}")});
        auto outcome = client->upload_series("1.2.3.8", files);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().display(), "Authentication error: Token refresh failed: status 400 Bad Request: ");
        EXPECT_EQ(logs->entries().back().message, "token force-refresh failed");
        EXPECT_EQ(logs->entries().back().field("error"), "Token refresh failed: status 400 Bad Request: ");
        EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
        EXPECT_EQ(cloud.server().request_count(), 1u);
    }
}

TEST(UploadSeries, ServerErrorsBackOffFourTimesThenGiveUp) {
    util::log::ScopedCapture logs;
    util::TempDir dir;
    FakeCloud cloud;
    auto client = make_client(config_for(cloud), std::make_shared<TestTokens>(), fast_backoff());
    // Five 503 answers: the first try plus four retries, each of which also fails.
    cloud.server().script("POST", FakeCloud::kUploadPath, std::vector<FakeResponse>(5, FakeResponse::text(503, "busy")));

    auto outcome = client->upload_series("1.2.3.9", small_files(dir, 3));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "Server error after retries: status 503");
    EXPECT_EQ(cloud.server().request_count(), 5u);
    EXPECT_EQ(client->breaker().consecutive_failures(), 1u);

    std::vector<std::string> backoffs;
    for (const auto& e : logs->entries()) {
        if (e.message != "retryable error, backing off") continue;
        EXPECT_EQ(e.level, util::log::Level::Warn);
        EXPECT_EQ(e.field("attempt"), std::to_string(backoffs.size() + 1));
        EXPECT_EQ(e.field("error"), "Server error after retries: status 503");
        backoffs.push_back(*e.field("backoff_secs"));
    }
    // Logged delays are the unscaled ones (60, 300, 1800 and 7200 s), even though fast_backoff
    // shortens the real waits. Their attempt fields run from 1 to 4.
    EXPECT_EQ(backoffs, (std::vector<std::string>{"60", "300", "1800", "7200"}));
    EXPECT_EQ(logs->count("server error on upload"), 5u);
    const auto last = logs->entries().back();
    EXPECT_EQ(last.message, "all retries exhausted");
    EXPECT_EQ(last.level, util::log::Level::Error);
    // The final error entry counts all five attempts, and the breaker counts the whole upload
    // once.
    EXPECT_EQ(last.field("attempts"), "5");
}

TEST(UploadSeries, TransientFailureThenSuccessAndOtherErrorsWithoutRetry) {
    util::TempDir dir;
    const auto files = small_files(dir, 2);
    struct Case {
        FakeResponse first;
        bool succeeds;
        size_t requests;
        const char* error;
    };
    // Only the 502 is retried, so it succeeds on a second request. A 404, a 302, 200 bodies that
    // fail to parse, and a dropped connection each end after one request with an error that is not
    // transient.
    const Case cases[] = {
        {FakeResponse::text(502, "gateway"), true, 2, ""},
        {FakeResponse::text(404, "no such endpoint"), false, 1, "Client error: status 404 — no such endpoint"},
        {FakeResponse::text(302, ""), false, 1, "Client error: status 302 — "},
        {FakeResponse::json(200, R"({"total_instances": 2})"), false, 1,
         "Unexpected response: failed to parse upload response: missing field `upload_ids` at line 1 column 22"},
        {FakeResponse::json(200, R"({"upload_ids": ["a"], "total_instances": -1})"), false, 1, nullptr},
        {FakeResponse::json(200, R"({"upload_ids": [], "upload_ids": []})"), false, 1, nullptr},
        {FakeResponse::dropped(), false, 1, nullptr},
    };
    for (const auto& c : cases) {
        FakeCloud cloud;
        auto client = make_client(config_for(cloud), std::make_shared<TestTokens>(), fast_backoff());
        cloud.server().script("POST", FakeCloud::kUploadPath, {c.first});
        auto outcome = client->upload_series("1.2.3.10", files);
        EXPECT_EQ(outcome.has_value(), c.succeeds) << c.first.status << " " << c.first.body;
        EXPECT_EQ(cloud.server().request_count(), c.requests) << c.first.status << " " << c.first.body;
        if (outcome.has_value()) continue;
        // Cases whose error is nullptr or empty skip the text check. The failing ones with nullptr
        // check only that the error is not transient and that the breaker counted it.
        if (c.error && *c.error) {
            EXPECT_EQ(outcome.error().display(), c.error);
        }
        EXPECT_FALSE(outcome.error().is_transient()) << outcome.error().display();
        EXPECT_EQ(client->breaker().consecutive_failures(), 1u);
    }
}

TEST(UploadSeries, ErrorRatioAboveHalfFailsTheUpload) {
    struct Case {
        size_t files;
        size_t failing;
        bool succeeds;
    };
    // 3 failing files of 6 is exactly half and still succeeds, listing the errors. 4 of 7 is over
    // half and fails.
    for (const Case& c : {Case{6, 3, true}, Case{7, 4, false}}) {
        util::TempDir dir;
        FakeCloud cloud;
        auto client = make_client(config_for(cloud));
        const auto files = small_files(dir, c.files);
        for (size_t i = 0; i < c.failing; ++i)
            cloud.fail_file(std::filesystem::path(files[i]).filename().string(), "unsupported transfer syntax");
        auto outcome = client->upload_series("1.2.3.11", files);
        ASSERT_EQ(outcome.has_value(), c.succeeds) << c.failing << "/" << c.files;
        if (c.succeeds) {
            EXPECT_EQ(outcome->errors.size(), c.failing);
            EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
        } else {
            EXPECT_EQ(outcome.error().display(), "Upload partially failed: 4/7 files had errors");
            EXPECT_EQ(outcome.error().errors_count(), 4u);
            EXPECT_EQ(outcome.error().total_count(), 7u);
            EXPECT_EQ(client->breaker().consecutive_failures(), 1u);
        }
    }
}

TEST(UploadSeries, SkippedOnlyWhenEveryChunkIsSkipped) {
    util::TempDir dir;
    // 501 files make two chunks, so each case scripts one answer per chunk.
    const auto files = small_files(dir, 501);
    auto reply = [](const char* extra) {
        return FakeResponse::json(200, std::string(R"({"upload_ids": ["u"], "total_instances": 0)") + extra + "}");
    };
    struct Case {
        FakeResponse first, second;
        bool skipped;
    };
    // Either a true skipped_unsupported or a status of exactly "skipped" marks a chunk as skipped,
    // and the series counts as skipped only when both chunks are. A null status and "Skipped" with
    // a capital letter do not count.
    const Case cases[] = {
        {reply(R"(, "skipped_unsupported": true)"), reply(R"(, "status": "skipped")"), true},
        {reply(R"(, "skipped_unsupported": true)"), reply(R"(, "status": "accepted")"), false},
        {reply(R"(, "status": null)"), reply(R"(, "skipped_unsupported": true)"), false},
        {reply(R"(, "status": "Skipped")"), reply(R"(, "status": "skipped")"), false},
    };
    for (const auto& c : cases) {
        util::log::ScopedCapture logs;
        FakeCloud cloud;
        auto client = make_client(config_for(cloud));
        cloud.server().script("POST", FakeCloud::kUploadPath, {c.first, c.second});
        auto outcome = client->upload_series("1.2.3.12", files);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
        EXPECT_EQ(outcome->skipped, c.skipped) << c.first.body << " / " << c.second.body;
        EXPECT_EQ(logs->contains("series upload skipped — every instance was a non-segmentable modality (VQD-219)"),
                  c.skipped);
        EXPECT_EQ(logs->contains("series upload completed"), !c.skipped);
    }
}

TEST(UploadSeries, EmptyListAndOpenBreaker) {
    util::log::ScopedCapture logs;
    FakeCloud cloud;
    auto client = make_client(config_for(cloud));
    // After three recorded failures, an empty file list still succeeds with no chunks and resets
    // the count to zero.
    for (int i = 0; i < 3; ++i) client->breaker().record_failure();
    auto empty = client->upload_series("1.2.3.13", {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->chunk_count, 0u);
    EXPECT_FALSE(empty->skipped);
    EXPECT_TRUE(empty->upload_ids.empty());
    EXPECT_EQ(client->breaker().consecutive_failures(), 0u);  // an empty upload counts as a success
    EXPECT_TRUE(logs->contains("series upload completed"));

    // The count starts from zero again here, so these five failures alone are what make the next
    // upload be refused. It is refused before it logs a start, reads the nonexistent file or sends
    // anything.
    for (int i = 0; i < 5; ++i) client->breaker().record_failure();
    logs->clear();
    auto refused = client->upload_series("1.2.3.13", {"/nonexistent/file.dcm"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CloudError::Kind::CircuitBreakerOpen);
    EXPECT_FALSE(logs->contains("starting series upload"));
    EXPECT_EQ(cloud.server().request_count(), 0u);
}

// Every file of a series of several chunks is read before the first chunk goes: the cloud holds
// nothing of a series that fails on a file of a later chunk.
TEST(UploadSeries, AnUnreadableFileInALaterChunkIsFoundBeforeAnyChunkGoes) {
    util::TempDir dir;
    FakeCloud cloud;
    auto client = make_client(config_for(cloud));
    auto files = small_files(dir, 500);
    // A directory where the 501st file should be.
    const auto bad = dir / "img_0500.dcm";
    // A directory takes the 501st file's place, and a 502nd file from another directory follows
    // it, so the bad path sits in the second chunk.
    std::filesystem::create_directory(bad);
    files.push_back(bad.string());
    util::TempDir more;
    files.push_back(small_files(more, 1).back());

    auto outcome = client->upload_series("1.2.3.14", files);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(),
              "Upload failed: failed to read " + bad.string() + ": Is a directory (os error 21)");
    // No chunk was taken: the read failure was found while every file was read, before the first
    // chunk went.
    EXPECT_EQ(outcome.error().chunks_taken(), 0u);
    EXPECT_TRUE(cloud.uploads().empty());
    EXPECT_EQ(cloud.server().request_count(), 0u);
    // A directory in a file's place counts against the breaker once.
    EXPECT_EQ(client->breaker().consecutive_failures(), 1u);
}

// A file its share fails to give (EIO, ESTALE) is neither the cloud's fault nor the file's: the
// breaker counts nothing and the error says a later read may take it. A file gone, or a directory
// in its place, is the file's own: as any refused upload, the breaker counts it.
TEST(UploadSeries, AFileItsShareFailsToGiveIsNoFaultOfTheCloudsNorOfTheFiles) {
    using test_support::FaultShare;
    struct Case {
        const char* what;
        std::optional<FaultShare::Op> op;  // the share fails this for the file
        FaultShare::Mode mode = FaultShare::Mode::Eio;
        std::function<void(const std::filesystem::path&)> spoil;  // done to the file behind the share
        std::string os_error;
        bool may_succeed_later;
    };
    const std::vector<Case> cases = {
        {"its reads fail with EIO", FaultShare::Op::Read, FaultShare::Mode::Eio, {}, "Input/output error (os error 5)",
         true},
        {"its stats fail with ESTALE", FaultShare::Op::Stat, FaultShare::Mode::Estale, {},
         "Stale file handle (os error 116)", true},
        {"it is gone", std::nullopt, FaultShare::Mode::Eio, [](const auto& f) { std::filesystem::remove(f); },
         "No such file or directory (os error 2)", false},
        {"a directory stands in its place", std::nullopt, FaultShare::Mode::Eio,
         [](const auto& f) {
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         "Is a directory (os error 21)", false},
    };
    util::TempDir dir;
    // Files are written into backing and read through mount. with_fault_share returns a reason
    // when the share cannot be set up, and the test is then skipped.
    const auto backing = dir / "backing", mount = dir / "share";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mount);
    auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Each case gets its own folder, so one case's spoiled or faulted file cannot affect
            // the next.
            const std::string folder = "s" + std::to_string(++n);
            std::filesystem::create_directories(backing / folder);
            for (const char* name : {"a.dcm", "b.dcm"}) std::ofstream(backing / folder / name) << "DICOM bytes";
            const std::string bad = (mount / folder / "b.dcm").string();
            // Spoiling is done on the backing file, behind the share, so the upload meets it only
            // when it reads through the mount.
            if (c.spoil) c.spoil(backing / folder / "b.dcm");
            std::optional<FaultShare::RuleId> rule;
            // The fault rule matches this case's b.dcm only. a.dcm reads normally, which shows
            // that the error names the one bad path.
            if (c.op) rule = share.add({folder + "/b.dcm", *c.op, c.mode});

            FakeCloud cloud;
            auto client = make_client(config_for(cloud));
            auto outcome = client->upload_series("1.2.3.30", {(mount / folder / "a.dcm").string(), bad});
            // The rule is removed before any ASSERT can leave the lambda, so a failed case does
            // not leave the share faulty for the cases after it.
            if (rule) share.remove(*rule);
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().display(), "Upload failed: failed to read " + bad + ": " + c.os_error);
            EXPECT_EQ(outcome.error().read_may_succeed_later(), c.may_succeed_later);
            EXPECT_EQ(outcome.error().unreadable_path(), bad);
            // Share faults (EIO, ESTALE) may succeed on a later read and leave the breaker at
            // zero, while a gone file or a directory counts once.
            EXPECT_EQ(client->breaker().consecutive_failures(), c.may_succeed_later ? 0u : 1u);
            EXPECT_TRUE(cloud.uploads().empty());
        }
    });
    if (why) GTEST_SKIP() << *why;
}

// Once the cloud took a chunk of the series, a file of a later chunk that its share fails to give
// is read again in place, so that the series still goes up once and whole; a share that keeps
// failing ends the upload saying how much of it the cloud holds, which was sent once.
TEST(UploadSeries, OnceAChunkIsTakenALaterChunksUnreadableFileIsReadAgainInPlace) {
    using test_support::FaultShare;
    struct Case {
        const char* what;
        // A count of 0 here means every read fails.
        uint64_t fails;  // reads of the file the share fails; 0: all of them
    } cases[] = {{"the share fails once", 1}, {"the share keeps failing", 0}};
    util::TempDir dir;
    const auto backing = dir / "backing", mount = dir / "share";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mount);
    std::ofstream(backing / "late.dcm") << "DICOM bytes";
    util::TempDir local;
    auto files = small_files(local, 500);  // the first chunk
    // 500 local files fill the first chunk, so the file on the share is the second chunk's only
    // file.
    files.push_back((mount / "late.dcm").string());
    const char* kAgain = "file not read after the cloud took part of the series; chunk tried again";
    auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            util::log::ScopedCapture logs;
            FakeCloud cloud;
            auto client = make_client(config_for(cloud), std::make_shared<TestTokens>(), fast_backoff());
            // The share turns bad once the whole series was read and the first chunk is on its way.
            std::atomic<bool> turned{false};
            std::atomic<FaultShare::RuleId> rule{0};
            // The hook fires when the first part arrives, after the whole series was read once.
            // Only then does it add a rule that fails reads of late.dcm.
            cloud.server().set_part_hook([&](const test_support::RecordedRequest&, const test_support::RecordedPart&) {
                // The rule id is atomic because the hook runs on the server's thread while the
                // test reads the id afterwards.
                if (!turned.exchange(true)) rule = share.add({"late.dcm", FaultShare::Op::Read, FaultShare::Mode::Eio,
                                                              std::chrono::milliseconds(0), c.fails});
            });
            auto outcome = client->upload_series("1.2.3.31", files);
            ASSERT_TRUE(turned.load());
            share.remove(rule.load());
            // A file that the share fails to give does not count against the breaker in either
            // case.
            EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
            const auto uploads = cloud.uploads();
            ASSERT_FALSE(uploads.empty());
            EXPECT_EQ(uploads[0].filenames.size(), 500u);  // the first chunk, taken once
            if (c.fails == 1) {
                ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
                ASSERT_EQ(uploads.size(), 2u);
                EXPECT_EQ(uploads[1].filenames, std::vector<std::string>{"late.dcm"});
                // One failed read is retried once, and the second chunk then goes with just
                // late.dcm.
                EXPECT_EQ(logs->count(kAgain), 1u);
                continue;
            }
            ASSERT_FALSE(outcome.has_value());
            EXPECT_TRUE(outcome.error().read_may_succeed_later());
            EXPECT_EQ(outcome.error().chunks_taken(), 1u);
            EXPECT_EQ(uploads.size(), 1u);
            // A share that keeps failing gives one retry log per entry of kReadRetryBackoff. The
            // error then reports the one chunk the cloud already holds and that a later read may
            // succeed.
            EXPECT_EQ(logs->count(kAgain), CloudClient::kReadRetryBackoff.size());
        }
    });
    if (why) GTEST_SKIP() << *why;
}

TEST(UploadSeries, AuthFailureBeforeSendingFeedsTheBreaker) {
    util::TempDir dir;
    FakeCloud cloud;
    auto tokens = std::make_shared<TestTokens>();
    // The token cannot be got and there is no refresh token, so the upload fails before sending
    // anything.
    tokens->get_fails = true;
    auto client = make_client(config_for(cloud), tokens);
    auto outcome = client->upload_series("1.2.3.15", small_files(dir, 1));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "Authentication error: Token expired and no refresh token available");
    EXPECT_EQ(cloud.server().request_count(), 0u);
    // An authentication failure before sending counts once against the breaker, unlike the failed
    // force-refresh above, which counted nothing.
    EXPECT_EQ(client->breaker().consecutive_failures(), 1u);
}

TEST(UploadSeries, AnUploadUrlThatGetsNoTokenAsksForNone) {
    // Two "@" leave the host open, so the URL is no configured origin and gets no token: none is
    // asked for either, and not being signed in is then no reason to fail.
    util::TempDir dir;
    FakeCloud cloud;
    auto tokens = std::make_shared<TestTokens>();
    tokens->get_fails = true;  // nobody has signed in yet
    auto config = config_for(cloud);
    config.upload_endpoint = "http://user@elsewhere@" + cloud.server().url(FakeCloud::kUploadPath).substr(7);
    auto client = make_client(config, tokens);
    auto outcome = client->upload_series("1.2.3.18", small_files(dir, 1));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), CloudError::Kind::Http) << outcome.error().display();
    // No token was asked for, so the missing sign-in is not what failed: the error is an HTTP
    // error and no request reaches the cloud.
    EXPECT_EQ(tokens->gets.load(), 0);
    EXPECT_EQ(cloud.server().request_count(), 0u);
}

TEST(UploadSeries, StopDuringBackoffEndsAtOnceWithoutFeedingTheBreaker) {
    util::log::ScopedCapture logs;
    util::TempDir dir;
    FakeCloud cloud;
    auto client = make_client(config_for(cloud));  // real backoff: 60 s
    cloud.server().script("POST", FakeCloud::kUploadPath, {FakeResponse::text(503, "busy")});
    runtime::CancellationToken stop;
    // Stopped once the backoff has begun: a stop while the 503 is still on its way ends the
    // upload with that 503 instead.
    std::thread stopper([&] {
        // The stopper waits for the backoff log, so the cancel lands during the 60 s wait rather
        // than while the request is in flight.
        EXPECT_TRUE(test_support::eventually([&] { return logs->contains("retryable error, backing off"); }));
        stop.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = client->upload_series("1.2.3.16", small_files(dir, 1), stop);
    stopper.join();
    ASSERT_FALSE(outcome.has_value());
    // A stop during the wait ends the upload well before the 60 s backoff would. The error is
    // marked interrupted, the breaker counts nothing, and only the one 503 request was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(outcome.error().is_interrupted());
    EXPECT_EQ(outcome.error().display(), "HTTP error: upload cancelled");
    EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
    EXPECT_EQ(cloud.server().request_count(), 1u);
}

TEST(UploadSeries, FileChangedAfterItsReadThroughIsNotSent) {
    // While the first, large file is on its way, the test changes one of the files: the upload
    // must not send bytes other than those it read through.
    struct Case {
        const char* what;
        bool change_first;  // the file being sent, else the one after it
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"grown", false, [](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(100, 'y'); }},
        {"rewritten at the same size", false,
         [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::in) << std::string(1024, 'z'); }},
        {"rewritten at the same size with its modification time put back", false,
         [](const std::string& p) {
             struct stat before {};
             ASSERT_EQ(::stat(p.c_str(), &before), 0);
             std::ofstream(p, std::ios::binary | std::ios::in) << std::string(1024, 'w');
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
        {"replaced by another file", false,
         [](const std::string& p) {
             std::ofstream(p + ".new", std::ios::binary) << std::string(1024, 'x');
             std::filesystem::rename(p + ".new", p);
         }},
        {"given an extended attribute, its bytes the same", false,
         [](const std::string& p) { ASSERT_EQ(::setxattr(p.c_str(), "user.scanner.seen", "1", 1, 0), 0); }},
        {"grown while it is sent", true,
         [](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(100, 'y'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LargeThenSmall up;
        // Most cases change the small file that waits behind the large one. The last case changes
        // the large file while it is being sent.
        const std::string& changed = c.change_first ? up.files[0] : up.files[1];
        up.while_first_is_sent([&] {
            // Past the file system's timestamp granularity, as a later write would be.
            std::this_thread::sleep_for(20ms);
            c.change(changed);
        });

        auto outcome = up.client->upload_series("1.2.3.17", up.files);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(up.acted.load());
        EXPECT_EQ(outcome.error().kind(), CloudError::Kind::FileChanged);
        EXPECT_EQ(outcome.error().display(), "Upload failed: " + changed + " changed after it was read; not sent");
        // Nothing is recorded for the chunk, not even the large file whose bytes had already
        // started to go.
        EXPECT_TRUE(up.cloud.uploads().empty());
        // Our file, not the cloud: the breaker counts nothing.
        EXPECT_EQ(up.client->breaker().consecutive_failures(), 0u);
    }
}

// A file of a watch folder swapped for a FIFO after it was recorded holds no upload (and with it an
// upload slot and the service's stop) in an open that waits for a writer: found before the upload
// reads it, the upload fails; found while the file before it is on its way, it is a file changed
// after it was read, and nothing is sent.
TEST(UploadSeries, AFileSwappedForAFifoHoldsNoUploadUp) {
    struct Case {
        const char* when;
        bool while_sending;
    } cases[] = {{"before the upload reads it", false}, {"while the file before it is sent", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        LargeThenSmall up;
        const std::string& second = up.files[1];
        // The FIFO is made beside the file and renamed over it, so the path turns into a FIFO in
        // one step.
        auto swap = [&] {
            const std::string fifo = second + ".fifo";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            ASSERT_EQ(::rename(fifo.c_str(), second.c_str()), 0);
        };
        if (c.while_sending) {
            up.while_first_is_sent(swap);
        } else {
            swap();
        }

        // Filled inside the lambda, so the result can be checked after returns_within reports
        // whether the call came back in time.
        std::optional<util::Result<UploadOutcome, CloudError>> outcome;
        // The bound ends a hang only: the large file on its way takes a busy machine far longer
        // than returns_within's default.
        EXPECT_TRUE(test_support::returns_within(
            [&] { outcome.emplace(up.client->upload_series("1.2.3.19", up.files)); }, second,
            std::chrono::seconds(600)));
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
        if (c.while_sending) {
            EXPECT_TRUE(up.acted.load());
            EXPECT_EQ(outcome->error().kind(), CloudError::Kind::FileChanged);
        } else {
            // Found before it is read, the FIFO is refused as not a regular file instead of being
            // opened and waited on.
            EXPECT_EQ(outcome->error().display(), "Upload failed: failed to read " + second + ": not a regular file");
        }
        // In both cases nothing reaches the cloud, including the large file that was already on
        // its way.
        EXPECT_TRUE(up.cloud.uploads().empty());
    }
}
