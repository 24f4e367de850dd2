// The outgoing HTTP layer against the fake server on loopback.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "../test_ports.hpp"
#include "dravlin/cloud/http.hpp"
#include "dravlin/util/files.hpp"
#include "fake_http_server.hpp"

namespace http = dravlin::cloud::http;
using dravlin::test_support::FakeHttpServer;
using dravlin::test_support::FakeResponse;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<http::Client> make_client(http::ClientOptions options = {}) {
    auto client = http::Client::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
}

// Bytes that a naive multipart parser would trip over: CR LF, dashes, NUL, all byte values.
std::string awkward_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out = "\r\n--\r\n\0--boundary\r\n";
    out.resize(n);
    for (size_t i = 24; i < n; ++i) out[i] = static_cast<char>(rng() & 0xff);
    return out;
}

}  // namespace

TEST(HttpStatusText, CanonicalReasonPhrases) {
    struct Case {
        uint16_t status;
        const char* text;
    };
    for (const Case& c : {Case{200, "200 OK"}, Case{400, "400 Bad Request"}, Case{401, "401 Unauthorized"},
                          Case{404, "404 Not Found"}, Case{503, "503 Service Unavailable"},
                          Case{599, "599 <unknown status code>"}, Case{299, "299 <unknown status code>"}}) {
        EXPECT_EQ(http::status_text(c.status), c.text);
    }
}

TEST(HttpClient, JsonAndFormBodiesAndHeadersArriveAsSent) {
    FakeHttpServer fake;
    fake.route("POST", "/json", FakeResponse::json(201, R"({"ok":true})").with_header("X-Reply", "yes"));
    fake.route("POST", "/token", FakeResponse::json(200, "{}"));
    auto client = make_client();

    auto json = client->send(http::Request::post_json(fake.url("/json?a=1&b=x%20y"), R"({"query":"é \n"})")
                                 .header("Authorization", "Bearer tok-1"));
    ASSERT_TRUE(json.has_value()) << json.error().display();
    EXPECT_EQ(json->status, 201);
    EXPECT_EQ(json->body, R"({"ok":true})");
    EXPECT_EQ(json->header("x-reply"), "yes");

    auto form = client->send(http::Request::post_form(
        fake.url("/token"), {{"grant_type", "refresh_token"}, {"client_id", "a b&c=d"}, {"refresh_token", "ü+/="}}));
    ASSERT_TRUE(form.has_value()) << form.error().display();

    const auto journal = fake.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].path, "/json");
    EXPECT_EQ(journal[0].query, (dravlin::test_support::Pairs{{"a", "1"}, {"b", "x y"}}));
    EXPECT_EQ(journal[0].body, R"({"query":"é \n"})");
    EXPECT_EQ(journal[0].header("content-type"), "application/json");
    EXPECT_EQ(journal[0].bearer(), "tok-1");
    EXPECT_FALSE(journal[0].header("Expect").has_value());

    EXPECT_EQ(journal[1].form, (dravlin::test_support::Pairs{
                                   {"grant_type", "refresh_token"}, {"client_id", "a b&c=d"}, {"refresh_token", "ü+/="}}));
    EXPECT_FALSE(journal[1].bearer().has_value());
}

TEST(HttpClient, MultipartPartsArriveInOrderFromMemoryAndFromFile) {
    dravlin::util::TempDir dir;
    const std::string on_disk = awkward_bytes(3 << 20, 1);
    const auto file = dir.path() / "image.dcm";
    std::ofstream(file, std::ios::binary) << on_disk;
    auto in_memory = std::make_shared<const std::string>(awkward_bytes(200'000, 2));

    FakeHttpServer fake;
    fake.route("POST", "/upload", FakeResponse::json(200, "{}"));
    auto client = make_client();
    auto res = client->send(http::Request::post_multipart(
        fake.url("/upload"),
        {http::Part::field("series_uid", "1.2.3"),
         http::Part::from_file("files", "a.dcm", "application/dicom", file),
         http::Part::bytes("files", "b.dcm", "application/dicom", in_memory),
         http::Part::from_file("files", std::nullopt, "", file), http::Part::field("z_last", "")}));
    ASSERT_TRUE(res.has_value()) << res.error().display();
    EXPECT_EQ(res->status, 200);

    const auto req = fake.journal().at(0);
    ASSERT_EQ(req.parts.size(), 5u);
    EXPECT_EQ(req.parts[0].name, "series_uid");
    EXPECT_EQ(req.parts[0].bytes, "1.2.3");
    EXPECT_FALSE(req.parts[0].filename.has_value());
    EXPECT_EQ(req.parts[1].filename, "a.dcm");
    EXPECT_EQ(req.parts[1].content_type, "application/dicom");
    EXPECT_TRUE(req.parts[1].bytes == on_disk);
    EXPECT_EQ(req.parts[2].filename, "b.dcm");
    EXPECT_TRUE(req.parts[2].bytes == *in_memory);
    // A streamed file part without a filename does not borrow the file's own name.
    EXPECT_FALSE(req.parts[3].filename.has_value());
    EXPECT_EQ(req.parts[3].size, on_disk.size());
    EXPECT_EQ(req.parts[4].name, "z_last");
    EXPECT_EQ(req.parts[4].size, 0u);
}

TEST(HttpClient, UnreadableFilePartIsAnIoError) {
    dravlin::util::TempDir dir;
    FakeHttpServer fake;
    fake.route("POST", "/upload", FakeResponse::json(200, "{}"));
    auto client = make_client();
    // A directory where the file should be.
    auto res = client->send(http::Request::post_multipart(
        fake.url("/upload"), {http::Part::from_file("files", "x.dcm", "application/dicom", dir.path())}));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, http::TransportError::Kind::Io) << res.error().display();
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
    FakeHttpServer fake;
    fake.route("GET", "/start", FakeResponse::text(302, "").with_header("Location", fake.url("/elsewhere")));
    fake.route("POST", "/start", FakeResponse::text(307, "").with_header("Location", fake.url("/elsewhere")));
    fake.route("GET", "/elsewhere", FakeResponse::text(200, "followed"));
    auto client = make_client();
    auto get = client->send(http::Request::get(fake.url("/start")).header("Authorization", "Bearer secret"));
    auto post = client->send(http::Request::post_json(fake.url("/start"), "{}"));
    ASSERT_TRUE(get.has_value() && post.has_value());
    EXPECT_EQ(get->status, 302);
    EXPECT_EQ(post->status, 307);
    EXPECT_TRUE(fake.requests("GET", "/elsewhere").empty());
}

TEST(HttpClient, HeadReadsStatusWithoutBody) {
    FakeHttpServer fake;
    fake.route("GET", "/probe", FakeResponse::text(404, "not here"));
    auto res = make_client()->send(http::Request::head(fake.url("/probe")));
    ASSERT_TRUE(res.has_value()) << res.error().display();
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(fake.journal().at(0).method, "HEAD");
}

TEST(HttpClient, TotalTimeoutGivesTimeoutError) {
    FakeHttpServer fake;
    fake.route("GET", "/slow", FakeResponse::text(200, "late").after(5s));
    auto client = make_client({.connect_timeout = 5s, .total_timeout = 60s});
    auto req = http::Request::get(fake.url("/slow"));
    req.total_timeout = 300ms;
    auto res = client->send(req);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is_timeout()) << res.error().display();
    EXPECT_NE(res.error().display().find(fake.url("/slow")), std::string::npos);
}

TEST(HttpClient, CancelAbortsAHungRequestWithinASecond) {
    FakeHttpServer fake;
    fake.route("GET", "/hang", FakeResponse::hung());
    auto client = make_client();
    dravlin::runtime::CancellationToken stop;
    auto req = http::Request::get(fake.url("/hang"));
    req.cancel = stop;

    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        ASSERT_TRUE(fake.wait_for_requests(1));
        cancelled_at = std::chrono::steady_clock::now();
        stop.cancel();
    });
    auto res = client->send(req);
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, http::TransportError::Kind::Aborted) << res.error().display();
    // The transfer checks the token about once a second; the total limit is minutes away.
    EXPECT_LT(returned_at - cancelled_at, 2500ms);

    // A token cancelled beforehand sends nothing.
    auto again = client->send(req);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, http::TransportError::Kind::Aborted);
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpClient, DroppedAndRefusedConnectionsAreTransportErrors) {
    FakeHttpServer fake;
    fake.route("GET", "/drop", FakeResponse::dropped());
    auto dropped = make_client()->send(http::Request::get(fake.url("/drop")));
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind, http::TransportError::Kind::Receive) << dropped.error().display();

    const uint16_t closed_port = dravlin::test_ports::free_port();
    auto refused = make_client()->send(http::Request::get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_connect()) << refused.error().display();

    auto bad_scheme = make_client()->send(http::Request::get("file:///etc/passwd"));
    ASSERT_FALSE(bad_scheme.has_value());
    EXPECT_EQ(bad_scheme.error().kind, http::TransportError::Kind::InvalidUrl);
}

TEST(HttpClient, ErrorTextsLeaveOutQueryAndUserInfo) {
    const uint16_t closed_port = dravlin::test_ports::free_port();
    const std::string host = "127.0.0.1:" + std::to_string(closed_port);
    auto res = make_client()->send(http::Request::get("http://user:pw@" + host + "/p?code=secret#frag"));
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().display().find("(http://" + host + "/p)"), std::string::npos) << res.error().display();
    EXPECT_EQ(res.error().display().find("secret"), std::string::npos);
    EXPECT_EQ(res.error().display().find("pw"), std::string::npos);
}

TEST(HttpClient, SelfSignedServerCertificateIsRefused) {
    dravlin::util::TempDir dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";

    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread server([&] { tls.listen_after_bind(); });

    auto res = make_client()->send(http::Request::get("https://127.0.0.1:" + std::to_string(port) + "/x"));
    tls.stop();
    server.join();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is_connect()) << res.error().display();
}

TEST(HttpClient, ConcurrentRequestsShareTheClient) {
    FakeHttpServer fake;
    fake.route_regex("GET", "/item/([0-9]+)", [](const dravlin::test_support::RecordedRequest& r) {
        return FakeResponse::text(200, "item " + r.captures.at(1));
    });
    auto client = make_client();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const std::string id = std::to_string(t * 100 + i);
                auto res = client->send(http::Request::get(fake.url("/item/" + id)));
                if (res.has_value() && res->body == "item " + id) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 90);
}
