// DICOMweb RTSTRUCT discovery and the two downloads against the fake cloud.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "cloud_test_support.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "rss_watch.hpp"

using namespace dravlin;
using namespace dravlin::cloud;
using cloud::testing::config_for;
using cloud::testing::make_client;
using test_support::FakeCloud;
using test_support::FakeHttpServer;
using test_support::FakeResponse;

namespace {

constexpr const char* kRtClass = "1.2.840.10008.5.1.4.1.1.481.3";
constexpr const char* kStudy = "1.2.840.1";

// Builds the study-series search path under the fake's DICOMweb root. Metadata and instance paths
// append to it, so scripted replies and journal checks use the same paths the client requests.
std::string series_path(const std::string& study = kStudy) {
    return std::string(FakeCloud::kDicomwebRoot) + "/studies/" + study + "/series";
}

// Reads the whole file in binary mode so DICOM bytes are compared unchanged. A file that cannot be
// opened reads as an empty string.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Modality matching ignores case here: "rtstruct" and "RTStruct" both count as RTSTRUCT series,
// while the series with no modality and the CT series are skipped. Series .4 has no instances, so
// its metadata yields nothing and only logs a warning. Series .1 holds one instance of another
// class, which is dropped.
TEST(FindRtstructs, SelectsRtstructSeriesAndRtstructInstances) {
    util::log::ScopedCapture logs;
    FakeCloud cloud;
    cloud.add_series(kStudy, "1.2.840.1.1", "rtstruct");
    cloud.add_series(kStudy, "1.2.840.1.2", std::nullopt);
    cloud.add_series(kStudy, "1.2.840.1.3", "CT");
    cloud.add_series(kStudy, "1.2.840.1.4", "RTStruct");
    cloud.add_instance(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", kRtClass, "");
    cloud.add_instance(kStudy, "1.2.840.1.1", "1.2.840.1.1.2", "1.2.840.10008.5.1.4.1.1.2", "");
    cloud.add_instance(kStudy, "1.2.840.1.1", "1.2.840.1.1.3", kRtClass, "");
    auto client = make_client(config_for(cloud));

    // Instances come back in metadata order, paired with their series UID.
    auto found = client->find_rtstructs_for_study(kStudy);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(*found, (std::vector<DiscoveredRtstruct>{{"1.2.840.1.1", "1.2.840.1.1.1"}, {"1.2.840.1.1", "1.2.840.1.1.3"}}));

    const auto journal = cloud.server().journal();
    ASSERT_EQ(journal.size(), 3u);  // the list, then one metadata request per RTSTRUCT series
    EXPECT_EQ(journal[0].path, series_path());
    EXPECT_EQ(journal[1].path, series_path() + "/1.2.840.1.1/metadata");
    EXPECT_EQ(journal[2].path, series_path() + "/1.2.840.1.4/metadata");
    // Every request, the list and both metadata queries, carries the default bearer token.
    for (const auto& r : journal) EXPECT_EQ(r.bearer(), FakeCloud::kDefaultToken);
    EXPECT_TRUE(logs->contains("RTSTRUCT series found but no SOP instance in its metadata"));
    EXPECT_EQ(logs->entries().back().message, "RTSTRUCT(s) discovered via study series search");
    // The count field counts discovered instances (two from series .1), not series.
    EXPECT_EQ(logs->entries().back().field("count"), "2");
}

// Only the study's one RTSTRUCT series is queried. Its metadata is replaced below with seven
// hand-built instances that exercise how the class and instance UID fields are read.
TEST(FindRtstructs, MetadataInstanceRules) {
    FakeCloud cloud;
    cloud.add_series(kStudy, "1.2.840.1.1", "RTSTRUCT");
    auto client = make_client(config_for(cloud));
    // The RT class wrapped in JSON quotes, so it can be spliced into a Value array.
    const std::string rt = std::string("\"") + kRtClass + "\"";
    auto instance = [](const std::string& cls, const std::string& sop) {
        // Builds one instance object from raw JSON for the class field (00080016) and the instance
        // field (00080018). The extra bulk-data field shows that unrelated tags are tolerated.
        return R"({"00080016":)" + cls + R"(,"00080018":)" + sop + R"(,"7FE00010":{"vr":"OB","BulkDataURI":"x"}})";
    };
    const std::string body = "[" +
                             instance(R"({"vr":"UI","Value":[)" + rt + R"(,"1.2.3"]})", R"({"vr":"UI","Value":["9.1"]})") +
                             "," + instance(R"({"vr":"UI","Value":[")" + std::string(kRtClass) + R"( "]})",
                                            R"({"vr":"UI","Value":["9.2"]})") +
                             "," + instance(R"({"vr":"UI","Value":[1]})", R"({"vr":"UI","Value":["9.3"]})") +
                             "," + instance(R"({"vr":"UI"})", R"({"vr":"UI","Value":["9.4"]})") +
                             "," + instance(R"(null)", R"({"vr":"UI","Value":["9.5"]})") +
                             "," + instance(R"({"vr":"UI","Value":[)" + rt + "]}", R"({"vr":"UI","Value":["",""]})") +
                             "," + instance(R"({"vr":"UI","Value":[)" + rt + "]}", R"({"vr":"UI","Value":[7]})") + "]";
    // The scripted reply overrides the metadata the fake would build from add_instance.
    cloud.server().script("GET", series_path() + "/1.2.840.1.1/metadata", {FakeResponse::json(200, body)});
    auto found = client->find_rtstructs_for_study(kStudy);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    // Of the seven entries, two are kept. A Value list holding the RT class next to another value
    // is accepted (9.1). A class with a trailing space, a numeric value, a missing Value and a
    // null field are skipped without error. An empty instance UID is kept as "" (from ["",""]),
    // while a numeric one (7) drops the entry.
    EXPECT_EQ(*found, (std::vector<DiscoveredRtstruct>{{"1.2.840.1.1", "9.1"}, {"1.2.840.1.1", ""}}));
}

// Each case answers one request with a bad reply. Every case must fail the whole search as
// UnexpectedResponse, with a detail starting with the expected text. The cases cover a missing
// series field, empty or non-array JSON, a 500 on the second series' metadata, a 1 MiB body cut to
// 4096 bytes, a null Value, a missing vr, duplicate keys, and a series UID with path characters.
TEST(FindRtstructs, Failures) {
    struct Case {
        std::string path;  // the request answered by `reply`
        FakeResponse reply;
        std::string error;  // prefix of the error's detail
    };
    const std::string meta2 = series_path() + "/1.2.840.1.2/metadata";
    const Case cases[] = {
        {series_path(), FakeResponse::text(404, "unknown study"), "study series search failed: status 404 Not Found: unknown study"},
        {series_path(), FakeResponse::json(200, R"([{"series_instance_uid":"1.2"},{"modality":"RTSTRUCT"}])"),
         "failed to parse study series list: missing field `series_instance_uid`"},
        {series_path(), FakeResponse::json(200, ""), "failed to parse study series list: "},
        {series_path(), FakeResponse::json(200, R"({"series_instance_uid":"1.2"})"), "failed to parse study series list: "},
        {meta2, FakeResponse::text(500, "oops"), "DICOMweb metadata query failed: status 500 Internal Server Error: oops"},
        {series_path(), FakeResponse::text(404, std::string(1 << 20, 'n')),
         "study series search failed: status 404 Not Found: " + std::string(4096, 'n') +
             "… [cut: 4096 of 1048576 bytes shown]"},
        {meta2, FakeResponse::json(200, R"([{"00080016":{"vr":"UI","Value":null}}])"), "failed to parse DICOMweb metadata: "},
        {meta2, FakeResponse::json(200, R"([{"00080016":{"Value":[]}}])"), "failed to parse DICOMweb metadata: missing field `vr`"},
        {meta2, FakeResponse::json(200, R"([{"00080016":null,"00080016":null}])"), "failed to parse DICOMweb metadata: duplicate field"},
        {series_path(), FakeResponse::json(200, R"([{"series_instance_uid":"1.2/../9","modality":"RTSTRUCT"}])"),
         R"(refusing to put "1.2/../9" into a URL: not a DICOM UID)"},
    };
    // A fresh fake per case, with two RTSTRUCT series, so the metadata of series .2 is requested
    // after .1 succeeds. A failure there still fails the whole call.
    for (const auto& c : cases) {
        FakeCloud cloud;
        cloud.add_series(kStudy, "1.2.840.1.1", "RTSTRUCT");
        cloud.add_series(kStudy, "1.2.840.1.2", "RTSTRUCT");
        cloud.add_instance(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", kRtClass, "");
        // Replaces only the reply at c.path. The other requests keep the fake's normal answers.
        cloud.server().script("GET", c.path, {c.reply});
        auto client = make_client(config_for(cloud));
        auto found = client->find_rtstructs_for_study(kStudy);
        ASSERT_FALSE(found.has_value()) << c.reply.body;
        EXPECT_EQ(found.error().kind(), CloudError::Kind::UnexpectedResponse);
        // rfind(prefix, 0) == 0 is a prefix test.
        EXPECT_EQ(found.error().detail().rfind(c.error, 0), 0u) << found.error().detail().substr(0, 200);
        // Quoted bodies are capped at 4096 bytes plus a cut note, so even the 1 MiB case stays
        // under 4200.
        EXPECT_LT(found.error().detail().size(), 4200u);
    }
}

// A study with only a CT series succeeds with an empty list after just the series search. No
// metadata request is made, and the success log is not written.
TEST(FindRtstructs, NoRtstructSeriesAndRefusedStudyUid) {
    util::log::ScopedCapture logs;
    FakeCloud cloud;
    cloud.add_series(kStudy, "1.2.840.1.3", "CT");
    auto client = make_client(config_for(cloud));
    auto found = client->find_rtstructs_for_study(kStudy);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(cloud.server().request_count(), 1u);
    EXPECT_TRUE(logs->contains("no RTSTRUCT series found in study series list"));
    EXPECT_FALSE(logs->contains("RTSTRUCT(s) discovered via study series search"));

    // UIDs with '/', '?', '#', "..", or an empty UID are refused before any request. The server's
    // count stays at 1 afterwards.
    for (const char* uid : {"1.2/../3", "1.2?x=1", "1.2#f", "..", ""}) {
        auto refused = client->find_rtstructs_for_study(uid);
        ASSERT_FALSE(refused.has_value()) << uid;
        EXPECT_NE(refused.error().detail().find("not a DICOM UID"), std::string::npos);
    }
    EXPECT_EQ(cloud.server().request_count(), 1u);
}

// Covers the success paths and each failure path of an instance download. Throughout, the
// destination is either fully written or left as it was, and no .tmp file survives.
TEST(DownloadRtstruct, WritesThroughATemporaryNameAndLeavesNothingOnFailure) {
    util::TempDir dir;
    FakeCloud cloud;
    cloud.add_series(kStudy, "1.2.840.1.1", "RTSTRUCT");
    const std::string bytes = FakeCloud::part10_bytes("1.2.840.1.1.1");
    cloud.add_instance(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", kRtClass, bytes);
    auto client = make_client(config_for(cloud));

    // A directory that does not exist yet.
    const auto dest = dir / "new/deeper/rt.dcm";
    // Missing parent directories ("new/deeper") are created for a successful download.
    auto got = client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", dest);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, dest);
    EXPECT_EQ(read(dest), bytes);
    // The instance is requested with Accept: application/dicom.
    EXPECT_EQ(cloud.server().journal().back().header("Accept"), "application/dicom");

    // An existing file is replaced.
    std::ofstream(dir / "old.dcm") << "previous";
    ASSERT_TRUE(client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", dir / "old.dcm").has_value());
    EXPECT_EQ(read(dir / "old.dcm"), bytes);

    // 404: dest untouched, nothing else left in the directory.
    auto missing = client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.9", dir / "old.dcm");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Unexpected response: DICOMweb instance download failed with status 404 Not Found");
    // A failed download keeps the earlier contents of an existing destination.
    EXPECT_EQ(read(dir / "old.dcm"), bytes);
    auto absent = client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.9", dir / "none/rt.dcm");
    ASSERT_FALSE(absent.has_value());
    // A failed download into a missing directory does not leave that directory behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));

    // A reply cut off mid-body: no partial file at dest.
    cloud.server().script("GET", series_path() + "/1.2.840.1.1/instances/1.2.840.1.1.1",
                          {FakeResponse::bytes(200, bytes, "application/dicom").cut(100)});
    auto cut = client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", dir / "cut.dcm");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), CloudError::Kind::Http);
    EXPECT_FALSE(std::filesystem::exists(dir / "cut.dcm"));

    // Writing where a directory stands is an IO error.
    std::filesystem::create_directory(dir / "taken.dcm");
    // A directory standing at the destination path makes the final write fail as an Io error.
    auto blocked = client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", dir / "taken.dcm");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), CloudError::Kind::Io);

    // Empty 2xx body: an empty file.
    cloud.server().script("GET", series_path() + "/1.2.840.1.1/instances/1.2.840.1.1.1",
                          {FakeResponse::bytes(200, "")});
    ASSERT_TRUE(client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", dir / "empty.dcm").has_value());
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.dcm"), 0u);

    // Scans the whole temp directory, including created subdirectories, for leftover temporary
    // files from any case above.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(DownloadRtstruct, RefusesUidsThatAreNotDicomUids) {
    util::TempDir dir;
    FakeCloud cloud;
    auto client = make_client(config_for(cloud));
    // Each array puts a bad value in a different position: study, series, then instance (with '#'
    // and empty). Each one must be refused.
    for (auto uids : {std::array<const char*, 3>{"1.2/../x", "1.2", "1.3"}, std::array<const char*, 3>{"1.2", "1.2?a", "1.3"},
                      std::array<const char*, 3>{"1.2", "1.2", "1.3#"}, std::array<const char*, 3>{"1.2", "1.2", ""}}) {
        auto refused = client->download_rtstruct(uids[0], uids[1], uids[2], dir / "rt.dcm");
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().detail().find("not a DICOM UID"), std::string::npos);
    }
    // Validation happens before any HTTP request, so the fake sees none.
    EXPECT_EQ(cloud.server().request_count(), 0u);
}

// A result link may be relative to the cloud, absolute on the cloud's origin, or on a foreign
// origin. The bearer token is sent only to the cloud's own origin.
TEST(DownloadResult, RelativeAndAbsoluteUrlsAndTheTokenStaysHome) {
    util::log::ScopedCapture logs;
    util::TempDir dir;
    FakeCloud cloud;
    FakeHttpServer storage;  // another origin
    cloud.add_result("/results/job-1/rt.dcm", "relative-bytes");
    auto client = make_client(config_for(cloud));

    // The relative path has no leading slash, yet it resolves to "/results/job-1/rt.dcm" on the
    // cloud's base URL.
    auto relative = client->download_result("results/job-1/rt.dcm", dir / "a.dcm");
    ASSERT_TRUE(relative.has_value()) << relative.error().display();
    EXPECT_EQ(read(dir / "a.dcm"), "relative-bytes");
    auto absolute = client->download_result(cloud.server().url("/results/job-1/rt.dcm"), dir / "b.dcm");
    ASSERT_TRUE(absolute.has_value());
    EXPECT_EQ(cloud.server().journal().back().bearer(), FakeCloud::kDefaultToken);

    // A link to another origin is fetched without the token; its signed query is not logged.
    storage.route("GET", "/bucket/rt.dcm", FakeResponse::bytes(200, "foreign-bytes"));
    // The query string is still sent, so a signed link keeps working without the token.
    auto foreign = client->download_result(storage.url("/bucket/rt.dcm?signature=s3cr3t"), dir / "c.dcm");
    ASSERT_TRUE(foreign.has_value()) << foreign.error().display();
    EXPECT_EQ(read(dir / "c.dcm"), "foreign-bytes");
    ASSERT_EQ(storage.request_count(), 1u);
    EXPECT_FALSE(storage.journal()[0].header("Authorization").has_value());
    EXPECT_EQ(storage.journal()[0].query_param("signature"), "s3cr3t");
    // Checks the string value of every field of every captured log entry for the signature.
    for (const auto& e : logs->entries())
        for (const auto& f : e.fields) EXPECT_EQ(f.value.s.find("s3cr3t"), std::string::npos) << e.message;

    auto missing = client->download_result("results/none", dir / "d.dcm");
    ASSERT_FALSE(missing.has_value());
    // 404 from the result download is worded without the DICOMweb prefix, and no file is created.
    EXPECT_EQ(missing.error().display(), "Unexpected response: download failed with status 404 Not Found");
    EXPECT_FALSE(std::filesystem::exists(dir / "d.dcm"));
}

// A 48 MiB body (48 << 20 = 50331648 bytes) with a declared length must be streamed. Resident
// memory may grow by less than 24 MiB, half the body, so buffering it whole fails the test.
TEST(DownloadRtstruct, StreamsToDiskWithoutHoldingTheBody) {
    util::TempDir dir;
    FakeCloud cloud;
    cloud.add_series(kStudy, "1.2.840.1.1", "RTSTRUCT");
    cloud.add_instance(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", kRtClass, "");
    constexpr uint64_t kSize = 48ULL << 20;
    cloud.server().script("GET", series_path() + "/1.2.840.1.1/instances/1.2.840.1.1.1",
                          {FakeResponse::repeated(200, "contour", kSize, "application/dicom").announce_length(kSize)});
    auto client = make_client(config_for(cloud));

    // The watch samples only around the download call, so client setup does not count toward the
    // peak.
    test_support::RssWatch watch;
    auto got = client->download_rtstruct(kStudy, "1.2.840.1.1", "1.2.840.1.1.1", dir / "rt.dcm");
    watch.stop();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(std::filesystem::file_size(dir / "rt.dcm"), kSize);
    // Prints the measured peak growth in KiB for reference. Only the bound below is asserted.
    std::cout << "48 MiB RTSTRUCT download: process grew by at most " << watch.peak_growth() / 1024 << " KiB\n";
    EXPECT_LT(watch.peak_growth(), 24ULL << 20);
}

// A foreign host that never ends its body is stopped at max_download_bytes (4 << 20 = 4194304, the
// number shown in the message).
TEST(DownloadResult, ForeignHostSendingWithoutEndIsCutAtTheLimit) {
    util::TempDir dir;
    FakeCloud cloud;
    FakeHttpServer storage;  // a host outside the cloud
    storage.route("GET", "/bucket/rt.dcm", FakeResponse::repeated(200, "DICM"));
    CloudClientOptions options;
    options.max_download_bytes = 4ULL << 20;
    // make_client takes tokens and options in that order, so test tokens are supplied just to pass
    // the lowered limit.
    auto client = make_client(config_for(cloud), std::make_shared<cloud::testing::TestTokens>(), options);

    auto got = client->download_result(storage.url("/bucket/rt.dcm"), dir / "new/rt.dcm");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CloudError::Kind::Http);
    EXPECT_EQ(got.error().display(), "HTTP error: error reading response for url (" + storage.url("/bucket/rt.dcm") +
                                         "): reply larger than 4194304 bytes");
    // Hitting the size limit is not marked transient, so it would not be retried.
    EXPECT_FALSE(got.error().is_transient());
    // Nothing is left behind: no file, no temporary, not even the directory made for it.
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}
