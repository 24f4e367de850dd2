// The outgoing HTTP layer against the fake server on loopback.

#include <gtest/gtest.h>

#include <future>

#include <httplib.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "../test_ports.hpp"
#include "dravlin/cloud/http.hpp"
#include "dravlin/util/files.hpp"
#include "fake_http_server.hpp"
#include "rss_watch.hpp"

namespace http = dravlin::cloud::http;
using dravlin::test_support::FakeHttpServer;
using dravlin::test_support::FakeResponse;
using namespace std::chrono_literals;

namespace {

// Builds a client from the given options and flags a failed create as a test failure before
// handing the client back.
std::shared_ptr<http::Client> make_http_client(http::ClientOptions options = {}) {
    auto client = http::Client::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
}

// Bytes that a naive multipart parser would trip over: CR LF, dashes, NUL, all byte values.
std::string awkward_bytes(size_t n, unsigned seed) {
    // A fixed seed makes every call with the same size and seed give the same bytes, so what the
    // server received can be compared to a second copy.
    std::mt19937 rng(seed);
    // Built from a plain char pointer, the literal ends at its embedded NUL, so only its first six
    // bytes are kept. resize then pads with NUL, leaving positions 6 to 23 zero, and random bytes
    // covering all 256 values fill from index 24 on. A size under 24 only truncates, and the loop
    // does not run.
    std::string out = "\r\n--\r\n\0--boundary\r\n";
    out.resize(n);
    for (size_t i = 24; i < n; ++i) out[i] = static_cast<char>(rng() & 0xff);
    return out;
}

}  // namespace

// Checks the "code reason" texts. Any code without a known phrase, even 299 inside the 2xx range,
// falls back to "<unknown status code>".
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

// Checks that the query string, a non-ASCII JSON body, form fields holding reserved characters and
// the Authorization header all reach the server unchanged.
TEST(HttpClient, JsonAndFormBodiesAndHeadersArriveAsSent) {
    FakeHttpServer fake;
    fake.route("POST", "/json", FakeResponse::json(201, R"({"ok":true})").with_header("X-Reply", "yes"));
    fake.route("POST", "/token", FakeResponse::json(200, "{}"));
    auto client = make_http_client();

    // The query holds an encoded space ("x%20y"), and the server's journal shows it decoded as "x
    // y". The JSON body carries a multibyte character and an escaped newline, which must arrive
    // byte for byte.
    auto json = client->send(http::Request::post_json(fake.url("/json?a=1&b=x%20y"), R"({"query":"é \n"})")
                                 .header("Authorization", "Bearer tok-1"));
    ASSERT_TRUE(json.has_value()) << json.error().display();
    EXPECT_EQ(json->status, 201);
    EXPECT_EQ(json->body, R"({"ok":true})");
    // The reply header was sent as "X-Reply" and is looked up in lower case, so header lookup on
    // the response ignores case.
    EXPECT_EQ(json->header("x-reply"), "yes");

    // The values hold space, '&', '=', '+', '/' and a non-ASCII letter, so the form encoding must
    // escape each of them for the server to parse back the same three pairs.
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
    // The client must not send an Expect header, so the server never has to answer with an interim
    // reply before it reads the body.
    EXPECT_FALSE(journal[0].header("Expect").has_value());

    EXPECT_EQ(journal[1].form, (dravlin::test_support::Pairs{
                                   {"grant_type", "refresh_token"}, {"client_id", "a b&c=d"}, {"refresh_token", "ü+/="}}));
    // The bearer token set on the first request is not carried over to the second, so headers
    // belong to a request and not to the shared client.
    EXPECT_FALSE(journal[1].bearer().has_value());
}

// Sends five parts mixing fields, a streamed file and in-memory bytes. It checks their order,
// names, filenames, content types and exact bytes, and that an empty field still arrives as a
// part.
TEST(HttpClient, MultipartPartsArriveInOrderFromMemoryAndFromFile) {
    dravlin::util::TempDir dir;
    // 3 << 20 is 3 MiB, large enough that the file part has to be read in many pieces, not in a
    // single read.
    const std::string on_disk = awkward_bytes(3 << 20, 1);
    const auto file = dir.path() / "image.dcm";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(file, std::ios::binary) << on_disk;
    // Held by shared pointer so the test keeps its own reference to compare against the 200,000
    // bytes the server receives.
    auto in_memory = std::make_shared<const std::string>(awkward_bytes(200'000, 2));

    FakeHttpServer fake;
    fake.route("POST", "/upload", FakeResponse::json(200, "{}"));
    auto client = make_http_client();
    auto res = client->send(http::Request::post_multipart(
        fake.url("/upload"),
        {http::Part::field("series_uid", "1.2.3"),
         http::Part::from_file("files", "a.dcm", "application/dicom", file),
         http::Part::bytes("files", "b.dcm", "application/dicom", in_memory),
         http::Part::from_file("files", std::nullopt, "", file), http::Part::field("z_last", "")}));
    ASSERT_TRUE(res.has_value()) << res.error().display();
    EXPECT_EQ(res->status, 200);

    // The journal is copied out by value, so the checks below do not depend on the fake server's
    // later state.
    const auto req = fake.journal().at(0);
    ASSERT_EQ(req.parts.size(), 5u);
    EXPECT_EQ(req.parts[0].name, "series_uid");
    EXPECT_EQ(req.parts[0].bytes, "1.2.3");
    EXPECT_FALSE(req.parts[0].filename.has_value());
    EXPECT_EQ(req.parts[1].filename, "a.dcm");
    EXPECT_EQ(req.parts[1].content_type, "application/dicom");
    // Compared with == and not EXPECT_EQ, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(req.parts[1].bytes == on_disk);
    EXPECT_EQ(req.parts[2].filename, "b.dcm");
    EXPECT_TRUE(req.parts[2].bytes == *in_memory);
    // A streamed file part without a filename does not borrow the file's own name.
    EXPECT_FALSE(req.parts[3].filename.has_value());
    EXPECT_EQ(req.parts[3].size, on_disk.size());
    EXPECT_EQ(req.parts[4].name, "z_last");
    // The empty field "z_last" comes last, so a zero-length final part must still be framed and
    // counted.
    EXPECT_EQ(req.parts[4].size, 0u);
}

// The file part names a directory, which cannot be read as a file. The send must fail with the Io
// kind, not as a network error.
TEST(HttpClient, UnreadableFilePartIsAnIoError) {
    dravlin::util::TempDir dir;
    FakeHttpServer fake;
    fake.route("POST", "/upload", FakeResponse::json(200, "{}"));
    auto client = make_http_client();
    // A directory where the file should be.
    auto res = client->send(http::Request::post_multipart(
        fake.url("/upload"), {http::Part::from_file("files", "x.dcm", "application/dicom", dir.path())}));
    // Only the kind is checked here, not whether any bytes reached the server.
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, http::TransportError::Kind::Io) << res.error().display();
}

// Both a 302 on GET and a 307 on POST come back to the caller as they are. The Authorization
// header on the GET would otherwise be carried to the Location.
TEST(HttpClient, RedirectIsReturnedNotFollowed) {
    FakeHttpServer fake;
    fake.route("GET", "/start", FakeResponse::text(302, "").with_header("Location", fake.url("/elsewhere")));
    fake.route("POST", "/start", FakeResponse::text(307, "").with_header("Location", fake.url("/elsewhere")));
    fake.route("GET", "/elsewhere", FakeResponse::text(200, "followed"));
    auto client = make_http_client();
    auto get = client->send(http::Request::get(fake.url("/start")).header("Authorization", "Bearer secret"));
    auto post = client->send(http::Request::post_json(fake.url("/start"), "{}"));
    ASSERT_TRUE(get.has_value() && post.has_value());
    EXPECT_EQ(get->status, 302);
    EXPECT_EQ(post->status, 307);
    // An empty list for /elsewhere proves the client never made the second request.
    EXPECT_TRUE(fake.requests("GET", "/elsewhere").empty());
}

TEST(HttpClient, HeadReadsStatusWithoutBody) {
    FakeHttpServer fake;
    // Only a GET route is registered, and the journal below shows a HEAD was sent. The 404 comes
    // back while the route's body "not here" does not.
    fake.route("GET", "/probe", FakeResponse::text(404, "not here"));
    auto res = make_http_client()->send(http::Request::head(fake.url("/probe")));
    ASSERT_TRUE(res.has_value()) << res.error().display();
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(fake.journal().at(0).method, "HEAD");
}

TEST(HttpClient, TotalTimeoutGivesTimeoutError) {
    FakeHttpServer fake;
    fake.route("GET", "/slow", FakeResponse::text(200, "late").after(5s));
    // Client-wide limits of 5 s to connect and 60 s in total are both longer than the server's 5 s
    // delay would need. Only the request's own 300 ms limit can end the call.
    auto client = make_http_client({.connect_timeout = 5s, .total_timeout = 60s});
    auto req = http::Request::get(fake.url("/slow"));
    // A per-request total_timeout overrides the client's 60 s default for this one send.
    req.total_timeout = 300ms;
    auto res = client->send(req);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is_timeout()) << res.error().display();
    // The error text names the URL it was fetching, here one without a query.
    EXPECT_NE(res.error().display().find(fake.url("/slow")), std::string::npos);
}

// A stop wakes a request that waits on a hung server at once. Its client looks at the stop on its
// own only once an hour, and its limits are beyond the bound below, which only a stop left unheeded
// reaches: nothing but the stop's wake-up ends the request within it. Besides, a client looks at
// its stop at least every second.
TEST(HttpClient, CancelAbortsAHungRequestWithinASecond) {
    // Pins the default look period of one second that the comment above relies on.
    EXPECT_EQ(http::ClientOptions{}.look_period, 1s);
    FakeHttpServer fake;
    fake.route("GET", "/hang", FakeResponse::hung());
    // With a look period of an hour and 90 s limits, neither polling nor a timeout can end the
    // request within the 60 s wait below. Only the stop's wake-up can.
    auto client = make_http_client({.connect_timeout = 90s, .total_timeout = 90s, .look_period = 1h});
    dravlin::runtime::CancellationToken stop;
    auto req = http::Request::get(fake.url("/hang"));
    req.stop = stop;

    // send runs on its own thread so this thread can cancel it. It captures req by reference, and
    // req.stop shares the token cancelled below.
    auto sent = std::async(std::launch::async, [&] { return client->send(req); });
    // Waits until the server has the request, so the stop lands while the client is blocked on the
    // reply and not before it connects.
    ASSERT_TRUE(fake.wait_for_requests(1));
    // Past the one wake-up libcurl gives itself 200 ms after a connect, so that the stop's is the
    // only one to come.
    std::this_thread::sleep_for(300ms);
    stop.cancel();
    // The ready future must come well before 60 s. A stop that went unheeded would leave the
    // request waiting on the 90 s limits or the hour-long look period.
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    auto res = sent.get();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is_interrupted()) << res.error().display();
    // "Callback aborted" is libcurl's text for a transfer that a callback ended, so the stop ends
    // the transfer through a callback.
    EXPECT_NE(res.error().display().find("Callback aborted"), std::string::npos) << res.error().display();

    // A token cancelled beforehand sends nothing.
    auto again = client->send(req);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_interrupted());
    // The count stays at 1 from the first request. The already cancelled token stops the second
    // send before anything goes out.
    EXPECT_EQ(fake.request_count(), 1u);
}

// A reply cut off mid-stream is a Receive error and a refused connection is a connect error. A
// non-HTTP scheme is refused as InvalidUrl before any connection is tried.
TEST(HttpClient, DroppedAndRefusedConnectionsAreTransportErrors) {
    FakeHttpServer fake;
    fake.route("GET", "/drop", FakeResponse::dropped());
    auto dropped = make_http_client()->send(http::Request::get(fake.url("/drop")));
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind, http::TransportError::Kind::Receive) << dropped.error().display();

    // A port picked by free_port with nothing listening on it here, so the connect is refused.
    const uint16_t closed_port = dravlin::test_support::free_port();
    auto refused = make_http_client()->send(http::Request::get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_connect()) << refused.error().display();

    // A file: URL must not be fetched, so the client takes only web schemes.
    auto bad_scheme = make_http_client()->send(http::Request::get("file:///etc/passwd"));
    ASSERT_FALSE(bad_scheme.has_value());
    EXPECT_EQ(bad_scheme.error().kind, http::TransportError::Kind::InvalidUrl);
}

TEST(HttpClient, ErrorTextsLeaveOutQueryAndUserInfo) {
    const uint16_t closed_port = dravlin::test_support::free_port();
    const std::string host = "127.0.0.1:" + std::to_string(closed_port);
    // The URL carries user info, a query and a fragment. Only scheme, host, port and path may
    // appear in the error text.
    auto res = make_http_client()->send(http::Request::get("http://user:pw@" + host + "/p?code=secret#frag"));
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
    // Skipped where the openssl command is missing or fails, so the test does not fail for want of
    // a tool.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";

    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Binds to a free port first and only then listens on its own thread, so the port is known
    // before the request is sent.
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread server([&] { tls.listen_after_bind(); });

    auto res = make_http_client()->send(http::Request::get("https://127.0.0.1:" + std::to_string(port) + "/x"));
    // The server is stopped and joined before the asserts, so a failing assert does not leave the
    // thread running.
    tls.stop();
    server.join();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is_connect()) << res.error().display();
}

// Six threads send fifteen requests each through one client. Every reply's body must name its own
// id, so replies are neither lost nor crossed between threads.
TEST(HttpClient, ConcurrentRequestsShareTheClient) {
    FakeHttpServer fake;
    // The regex capture is echoed back, so each body tells which request it answers.
    fake.route_regex("GET", "/item/([0-9]+)", [](const dravlin::test_support::RecordedRequest& r) {
        return FakeResponse::text(200, "item " + r.captures.at(1));
    });
    auto client = make_http_client();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // The ids t * 100 + i stay distinct because i is below 100, for example 0 to 14
                // and 500 to 514.
                const std::string id = std::to_string(t * 100 + i);
                auto res = client->send(http::Request::get(fake.url("/item/" + id)));
                if (res.has_value() && res->body == "item " + id) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 6 threads × 15 requests = 90, all of them correct.
    EXPECT_EQ(good.load(), 90);
}

// --- reply limits ---------------------------------------------------------------------------------

TEST(HttpClient, EndlessReplyEndsAtTheLimitWithMemoryBounded) {
    FakeHttpServer fake;
    // With no count given the body repeats without end, so only the client's default reply limit
    // can end the transfer.
    fake.route("GET", "/endless",
               FakeResponse::repeated(200, R"({"jobs":[1,2,3]},)", std::nullopt, "application/json"));
    auto client = make_http_client();
    dravlin::runtime::CancellationToken runaway;
    auto req = http::Request::get(fake.url("/endless"));
    req.stop = runaway;
    // Without a limit the body would grow until the 300 s timeout: stop it at 512 MiB instead.
    dravlin::test_support::RssWatch watch(512ULL << 20, [&] { runaway.cancel(); });
    auto res = client->send(req);
    // The watcher is stopped at once, before the checks, so a later check cannot trip the cancel.
    watch.stop();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, http::TransportError::Kind::TooLarge) << res.error().display();
    // 8388608 bytes is 8 MiB, the default limit for a reply held in memory, since the request sets
    // no max_body.
    EXPECT_EQ(res.error().display(),
              "error reading response for url (" + fake.url("/endless") + "): reply larger than 8388608 bytes");
    std::cout << "endless reply: process grew by at most " << watch.peak_growth() / 1024 << " KiB\n";
    // Growth under 64 MiB shows the client stops at its 8 MiB limit and does not buffer past it.
    EXPECT_LT(watch.peak_growth(), 64ULL << 20);
}

// Shows a refusal from the announced length alone, then the boundary of a per-request limit. 1000
// bytes under a limit of 1000 pass, and 1001 fail even on a 500 reply.
TEST(HttpClient, ReplyLimitsAnnouncedLengthsAndTheBoundary) {
    FakeHttpServer fake;
    // Announces 3 GiB: refused on the announcement, before any of it is read.
    fake.route("GET", "/huge", FakeResponse::repeated(200, "x").announce_length(3ULL << 30));
    // The count is in bytes, not repeats: "ab" cut to 1000 bytes, as the body size checked below
    // shows.
    fake.route("GET", "/exact", FakeResponse::repeated(200, "ab", 1000));
    fake.route("GET", "/one-more", FakeResponse::repeated(500, "ab", 1001));
    auto client = make_http_client();

    // The 60 s bound shows the 3 GiB announcement was refused without reading the body.
    const auto started = std::chrono::steady_clock::now();
    auto huge = client->send(http::Request::get(fake.url("/huge")));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind, http::TransportError::Kind::TooLarge);
    EXPECT_NE(huge.error().display().find("reply larger than 8388608 bytes"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

    // Each call sets max_body to 1000, which overrides the 8 MiB default for that request only.
    auto limited = [&](const char* path) {
        auto req = http::Request::get(fake.url(path));
        req.max_body = 1000;
        return client->send(req);
    };
    auto exact = limited("/exact");
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    EXPECT_EQ(exact->body.size(), 1000u);
    EXPECT_EQ(exact->body_size, 1000u);
    // An error reply is held to the limit too.
    auto over = limited("/one-more");
    // The 500 reply of 1001 bytes is refused as TooLarge, not returned as an error status. The
    // limit holds before the status is looked at.
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, http::TransportError::Kind::TooLarge);
    EXPECT_NE(over.error().display().find("reply larger than 1000 bytes"), std::string::npos);
}

// A 200 reply with a body file goes to the file under the file's own limit. Other statuses stay in
// memory and never open the file, and a failing opener ends the request as an I/O error.
TEST(HttpClient, SuccessBodyStreamsIntoItsFileOtherRepliesStayInMemory) {
    dravlin::util::TempDir dir;
    FakeHttpServer fake;
    fake.route("GET", "/big",
               FakeResponse::repeated(200, "0123456789abcdef", 48ULL << 20).announce_length(48ULL << 20));
    fake.route("GET", "/missing", FakeResponse::text(404, "no such instance"));
    fake.route("GET", "/endless", FakeResponse::repeated(200, "x"));
    auto client = make_http_client();

    // Keeps the descriptor the opener hands out, so it outlives the send, and counts how often the
    // opener ran.
    struct Sink {
        dravlin::util::UniqueFd fd;
        int opened = 0;
    };
    auto to_file = [&](const std::string& path, Sink& sink, uint64_t max_bytes) {
        auto req = http::Request::get(fake.url(path));
        // The opener truncates or creates the file with mode 0600 and returns the raw descriptor.
        // A failed open turns errno into the IoError the client must pass on.
        auto open = [&sink, file = dir / "body"]() -> dravlin::util::Result<int, dravlin::util::IoError> {
            ++sink.opened;
            sink.fd = dravlin::util::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!sink.fd.valid()) return dravlin::util::fail(dravlin::util::IoError::last());
            return sink.fd.get();
        };
        // BodyFile pairs the opener with a byte limit that replaces the in-memory limit for a body
        // sent to the file.
        req.body_file = http::BodyFile{open, max_bytes};
        return client->send(req);
    };

    // 48 MiB go to the file: the default memory limit does not apply to them, and the process
    // does not hold them.
    Sink big;
    dravlin::test_support::RssWatch watch;
    // 48 MiB is over the 8 MiB memory limit but under the 64 MiB file limit, so it only succeeds
    // if the file limit is the one applied.
    auto res = to_file("/big", big, 64ULL << 20);
    watch.stop();
    ASSERT_TRUE(res.has_value()) << res.error().display();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body_in_file);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(res->body_size, 48ULL << 20);
    EXPECT_EQ(std::filesystem::file_size(dir / "body"), 48ULL << 20);
    std::cout << "48 MiB reply to a file: process grew by at most " << watch.peak_growth() / 1024 << " KiB\n";
    // Growth under 24 MiB, half the body, shows the body was written out as it came and not
    // gathered in memory.
    EXPECT_LT(watch.peak_growth(), 24ULL << 20);

    // An error reply stays in memory; the file is never opened.
    Sink missing;
    auto not_found = to_file("/missing", missing, 64ULL << 20);
    ASSERT_TRUE(not_found.has_value());
    EXPECT_EQ(not_found->status, 404);
    EXPECT_EQ(not_found->body, "no such instance");
    EXPECT_FALSE(not_found->body_in_file);
    // The opener was never called, so a non-success reply never creates or truncates the file.
    EXPECT_EQ(missing.opened, 0);

    // The file has its own limit.
    Sink endless;
    // The endless reply is cut at the file's own 1 MiB (1048576 bytes), not at the 8 MiB memory
    // default.
    auto cut = to_file("/endless", endless, 1 << 20);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, http::TransportError::Kind::TooLarge);
    EXPECT_NE(cut.error().display().find("reply larger than 1048576 bytes"), std::string::npos);

    // A file that cannot be opened ends the request as an I/O error.
    auto req = http::Request::get(fake.url("/big"));
    // The opener fails at once with ENOSPC, and the client must report that errno as os_error and
    // in the text.
    req.body_file = http::BodyFile{
        []() -> dravlin::util::Result<int, dravlin::util::IoError> {
            return dravlin::util::fail(dravlin::util::IoError::from_errno(ENOSPC));
        },
        64ULL << 20};
    auto unwritable = client->send(req);
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error().kind, http::TransportError::Kind::Io);
    EXPECT_EQ(unwritable.error().os_error, ENOSPC);
    EXPECT_NE(unwritable.error().display().find("No space left on device (os error 28)"), std::string::npos);
}

TEST(HttpQuotedBody, LongBodiesAreCutAndSaySo) {
    // The invalid byte 0xFF is shown as the replacement character U+FFFD, encoded in UTF-8 as EF
    // BF BD.
    EXPECT_EQ(http::quoted_body("short \xff"), "short \xEF\xBF\xBD");
    EXPECT_EQ(http::quoted_body(std::string(4096, 'a')), std::string(4096, 'a'));
    // Bodies up to 4096 bytes are shown whole. Beyond that only the first 4096 are shown, followed
    // by a note with both counts.
    const std::string cut = http::quoted_body(std::string(10000, 'a'));
    EXPECT_EQ(cut, std::string(4096, 'a') + "… [cut: 4096 of 10000 bytes shown]");
    // A character that straddles the cut is left out whole, not shown as a replacement.
    const std::string straddling = http::quoted_body(std::string(4095, 'a') + "é" + std::string(100, 'b'));
    // 4095 'a' plus a two-byte 'é' plus 100 'b' makes 4197 bytes. The 'é' fills bytes 4095 and
    // 4096, so it crosses the 4096 cut and is dropped, leaving 4095 shown.
    EXPECT_EQ(straddling, std::string(4095, 'a') + "… [cut: 4095 of 4197 bytes shown]");
}
