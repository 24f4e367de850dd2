// Connection tests: the receiver's port on the loopback address, and a C-ECHO to a destination
// described in the request, against storescp and closed ports.

#include <gtest/gtest.h>

#include "../dicom/scu/scu_support.hpp"
#include "dravlin/ipc/routes_connection.hpp"
#include "dravlin/ipc/server.hpp"
#include "dravlin/util/json_writer.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using util::Json;

// Each case either decodes to the expected fields or fails with exactly the given message. The
// decoder takes a JSON object, where unknown keys are ignored and both titles are optional. It
// also takes a positional array, which is accepted here with two or four elements.
TEST(IpcConnectionTests, DicomScuRequestDecoding) {
    struct Case {
        const char* body;
        std::string error;  // empty: decodes to host/port/ae/calling below
        // These defaults match the short success rows, so those rows give only a body and an empty
        // error; their missing titles are expected to decode as empty strings.
        std::string host = "pacs";
        uint16_t port = 104;
        std::string ae = "";
        std::string calling = "";
    };
    // The cases cover key order, an extra key, a port above the u16 range (70000 > 65535), a
    // repeated key, a wrong value type and a bare string body.
    for (const auto& c : std::vector<Case>{
             {R"({"host":"pacs","port":104,"ae_title":"AE","calling_aet":"ME","extra":[1]})", "", "pacs", 104, "AE", "ME"},
             {R"({"port":104,"host":"pacs"})", ""},
             {R"(["pacs",104])", ""},
             {R"(["pacs",104,"AE","ME"])", "", "pacs", 104, "AE", "ME"},
             {R"(["pacs"])", "invalid length 1, expected struct TestDicomScuRequest with 4 elements"},
             {R"(["pacs",104,"AE","ME","x"])", "trailing characters"},
             {R"({"host":"pacs"})", "missing field `port`"},
             {R"({"host":"pacs","port":70000})", "invalid value: integer `70000`, expected u16"},
             {R"({"host":"pacs","port":104,"host":"other"})", "duplicate field `host`"},
             {R"({"host":1,"port":104})", "invalid type: integer `1`, expected a string"},
             {R"("pacs")", "invalid type: string \"pacs\", expected struct TestDicomScuRequest"}}) {
        auto r = ipc::TestDicomScuRequest::decode(c.body);
        if (c.error.empty()) {
            // gtest builds the streamed message only when the assertion fails, so r.error() is
            // read only after a failed decode.
            ASSERT_TRUE(r) << c.body << ": " << r.error().display();
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
            EXPECT_EQ(r->ae_title, c.ae);
            EXPECT_EQ(r->calling_aet, c.calling);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().message, c.error) << c.body;
        }
    }
}

// The SCP check reads the configuration on each call: the same state gives different answers as
// the configuration and the listener change between calls.
TEST(IpcConnectionTests, ScpPortFromTheConfiguration) {
    IpcFixture fx;
    auto state = fx.state();
    // No receiver section: the default port is tried and named.
    EXPECT_NE(ipc::handle_test_scp(*state)["message"].get<std::string>().find(" 11116"), std::string::npos);

    // A listener on the configured port, even with the receiver disabled.
    auto listener = ipc::bind_loopback(0);
    ASSERT_TRUE(listener);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the system choose a free port; getsockname reads the chosen port
    // back, and ntohs converts it from network byte order.
    ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin_port);
    // The receiver section is built from defaults with only its port set, so the answer depends
    // only on whether something listens on that port.
    fx.config->write([&](config::ServiceConfig& c) {
        c.inputs.dicom_scp = config::DicomScpConfig{};
        c.inputs.dicom_scp->port = port;
    });
    EXPECT_EQ(util::write_json_compact(ipc::handle_test_scp(*state)),
              R"({"ok":true,"message":"SCP reachable on port )" + std::to_string(port) + "\"}");

    // Closing the listener frees the port, so the same check now fails and its message names that
    // port.
    listener->reset();
    EXPECT_EQ(util::write_json_compact(ipc::handle_test_scp(*state)),
              R"({"ok":false,"message":"Port )" + std::to_string(port) + R"( not reachable — service may not be running"})");
}

// storescp is the receiving end of the echo; without it on PATH the test is skipped rather than
// failed.
TEST(IpcConnectionTests, EchoToADestinationFromTheBody) {
    if (std::system("command -v storescp >/dev/null 2>&1") != 0) GTEST_SKIP() << "storescp is not installed";
    // Without a called title nothing is sent, whatever the host.
    for (const char* ae : {"", "   "}) {
        // An empty or whitespace-only called title is refused before the host is used, so even an
        // unresolvable host gives this message.
        EXPECT_EQ(util::write_json_compact(ipc::handle_test_dicom_scu({"no.such.host.invalid", 1, ae, ""})),
                  R"({"ok":false,"message":"Called AE title (destination) is empty"})");
    }

    util::TempDir dir("dravlin-echo");
    fs::create_directories(dir / "in");
    dicom::net::testing::StoreScp scp(dir / "in");
    ASSERT_TRUE(scp.ready());
    const std::string port = std::to_string(scp.port());
    // Both titles are trimmed: "  STORESCP " is sent as STORESCP, and a calling title of only
    // whitespace falls back to DRAVLIN_SCU.
    EXPECT_EQ(util::write_json_compact(ipc::handle_test_dicom_scu({"127.0.0.1", scp.port(), "  STORESCP ", " \t"})),
              R"({"ok":true,"message":"C-ECHO OK: STORESCP@127.0.0.1:)" + port +
                  R"x( accepted the association (calling AE DRAVLIN_SCU)"})x");
    // A calling title that is not blank is trimmed and replaces the default.
    EXPECT_EQ(ipc::handle_test_dicom_scu({"127.0.0.1", scp.port(), "STORESCP", " ME "})["message"],
              "C-ECHO OK: STORESCP@127.0.0.1:" + port + " accepted the association (calling AE ME)");

    scp.stop();
    Json failed = ipc::handle_test_dicom_scu({"127.0.0.1", scp.port(), "STORESCP", ""});
    EXPECT_EQ(failed["ok"], false);
    // Only the start of the message is fixed; the connection error text that follows the prefix
    // varies.
    const std::string prefix = "C-ECHO to STORESCP@127.0.0.1:" + port + " failed (calling AE DRAVLIN_SCU): Failed to connect to ";
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(failed["message"].get<std::string>().rfind(prefix, 0), 0u) << failed;
}

// Over HTTP, body problems map to distinct statuses: 422 for JSON that parses but does not fit the
// request type, 415 for a non-JSON content type, and 400 for malformed JSON. A body that fits,
// even with an extra key, reaches the handler and gets 200 with the handler's own ok:false answer.
TEST(IpcConnectionTests, BodiesThatDoNotFitAreRefusedOverHttp) {
    IpcFixture fx;
    ServerRun run(fx.state(), fx.dir / "ipc.port");
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    const Headers json = {{"x-ipc-token", kTestToken}, {"Content-Type", "application/json"}};
    struct Case {
        Headers headers;
        std::string body;
        int status;
        std::string start;
    };
    for (const auto& c : std::vector<Case>{
             {json, R"({"host":"h"})", 422, "Failed to deserialize the JSON body into the target type: missing field `port`"},
             {json, R"({"host":"h","port":70000})", 422, "Failed to deserialize the JSON body into the target type: "},
             {{{"x-ipc-token", kTestToken}, {"Content-Type", "text/plain"}}, R"({"host":"h","port":1})", 415, "Expected"},
             {json, R"({"host":)", 400, "Failed to parse the request body as JSON: "},
             {json, R"({"host":"h","port":1,"x":true})", 200, R"({"ok":false,"message":"Called AE title)"}}) {
        // Only the start of each body is compared, because several of these messages carry further
        // text after it.
        auto r = http_request(port, "POST", "/test/dicom-scu", c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body.rfind(c.start, 0), 0u) << c.body << " -> " << r.body;
    }
    // /test/scp is posted with no body and no Content-Type and still answers 200.
    auto scp = http_request(port, "POST", "/test/scp", {{"x-ipc-token", kTestToken}});
    EXPECT_EQ(scp.status, 200);
}

}  // namespace
}  // namespace dravlin::ipc::testing
