// POST /test/scp and POST /test/dicom-scu: connectivity checks on the operator's request. Both
// answer 200 with {"ok","message"} whatever the outcome; neither stores anything or logs.

#include <array>
#include <limits>

#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_connection.hpp"
#include "dravlin/util/json_fields.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::ipc {

namespace {

// Answers two connectivity checks with a {"ok","message"} JSON object. One opens and at once
// closes a TCP connection to the service's own DICOM receiver on the loopback address. The other
// sends a C-ECHO to a remote node named in the request. That request is decoded from either a JSON
// object with named members or a JSON array read by position, and both forms fill the same fields
// through read_member. The two type-name strings are handed to the reader, one for each form.
constexpr std::string_view kRequestType = "struct TestDicomScuRequest";
constexpr std::string_view kRequestTypeWithLength = "struct TestDicomScuRequest with 4 elements";

util::Json test_result(bool ok, std::string message) {
    util::Json j = util::Json::object();
    j["ok"] = ok;
    j["message"] = std::move(message);
    return j;
}

// The reader is bounded at 65535, so the narrowing cast never truncates a value it accepts.
uint16_t read_port(util::JsonTextReader& r) {
    return static_cast<uint16_t>(r.read_unsigned(std::numeric_limits<uint16_t>::max(), "u16"));
}

// Member `index` of the request, in the order of the array form: host, port, ae_title, calling_aet.
void read_member(util::JsonTextReader& r, TestDicomScuRequest& out, size_t index) {
    // An index past 3 matches no case and reads nothing.
    switch (index) {
        case 0: out.host = r.read_string(); break;
        case 1: out.port = read_port(r); break;
        case 2: out.ae_title = r.read_string(); break;
        case 3: out.calling_aet = r.read_string(); break;
    }
}

TestDicomScuRequest read_request(util::JsonTextReader& r) {
    TestDicomScuRequest out;
    // host and port are required; the AE titles may be left out, and then keep their
    // default-constructed values.
    static constexpr std::array<util::FieldSpec, 4> kFields{{
        {"host", true},
        {"port", true},
        {"ae_title", false},
        {"calling_aet", false},
    }};
    auto read = [&](size_t index) { read_member(r, out, index); };
    // A leading '[' selects the positional form; the 2 matches the two required members at the
    // head of the array.
    if (r.peek_value() == '[')
        util::read_field_sequence(r, kFields.size(), 2, kRequestTypeWithLength, read);
    else
        util::read_fields(r, kRequestType, kFields, read);
    return out;
}

}  // namespace

util::Result<TestDicomScuRequest, util::JsonError> TestDicomScuRequest::decode(std::string_view text) {
    return util::read_json_text<TestDicomScuRequest>(text, read_request);
}

util::Json handle_test_scp(const IpcState& state, std::chrono::milliseconds timeout) {
    // With no receiver configured, the default test port is probed instead.
    const uint16_t port = state.config->read([](const config::ServiceConfig& c) {
        return c.inputs.dicom_scp ? c.inputs.dicom_scp->port : SCP_TEST_DEFAULT_PORT;
    });
    // Connected: closed at once without sending anything. The receiver's bind address is not
    // consulted: the receiver must answer on the loopback address.
    auto socket = dicom::net::Socket::connect("127.0.0.1", port, timeout);
    if (!socket) return test_result(false, "Port " + std::to_string(port) + " not reachable — service may not be running");
    socket->close();
    return test_result(true, "SCP reachable on port " + std::to_string(port));
}

util::Json handle_test_dicom_scu(const TestDicomScuRequest& request) {
    // Titles made only of whitespace count as empty, so "  " is rejected as the destination and is
    // replaced by the default as the caller.
    const std::string called(util::trim_ws(request.ae_title));
    if (called.empty()) return test_result(false, "Called AE title (destination) is empty");
    std::string calling(util::trim_ws(request.calling_aet));
    if (calling.empty()) calling = kTestDefaultCallingAe;

    // Used only in the messages, e.g. "PACS@host:104".
    const std::string endpoint = called + "@" + request.host + ":" + std::to_string(request.port);
    auto echo = dicom::net::send_c_echo_async(calling, request.host, request.port, called);
    if (!echo)
        return test_result(false, "C-ECHO to " + endpoint + " failed (calling AE " + calling + "): " + echo.error().display());
    return test_result(true, "C-ECHO OK: " + endpoint + " accepted the association (calling AE " + calling + ")");
}

void add_connection_test_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"POST", "/test/scp", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_test_scp(*ctx.state)); }});
    router.add(Route{"POST", "/test/dicom-scu", BodyRule::Json, limit, [](RequestContext& ctx) -> HandlerResult {
                         auto request = TestDicomScuRequest::decode(*ctx.body_text);
                         // A body that fails to decode is rejected before any network work starts.
                         if (!request) return Reply::json_body_rejected(request.error().display());
                         return Reply::json(handle_test_dicom_scu(*request));
                     }});
}

}  // namespace dravlin::ipc
