// POST /test/scp and POST /test/dicom-scu: connectivity checks on the operator's request. Both
// answer 200 with {"ok","message"} whatever the outcome; neither stores anything or logs.

#include <array>
#include <limits>

#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/ipc/control_routes.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::ipc {

namespace {

constexpr std::string_view kRequestType = "struct TestDicomScuRequest";
constexpr std::string_view kRequestTypeWithLength = "struct TestDicomScuRequest with 4 elements";

util::Json test_result(bool ok, std::string message) {
    util::Json j = util::Json::object();
    j["ok"] = ok;
    j["message"] = std::move(message);
    return j;
}

uint16_t read_port(util::JsonTextReader& r) {
    return static_cast<uint16_t>(r.read_unsigned(std::numeric_limits<uint16_t>::max(), "u16"));
}

TestDicomScuRequest read_request(util::JsonTextReader& r) {
    TestDicomScuRequest out;
    const char first = r.peek_value();
    if (first == '[') {
        r.enter();
        r.eat();
        bool first_element = true;
        size_t taken = 0;
        while (taken < 4 && r.next_element(first_element)) {
            switch (taken) {
                case 0: out.host = r.read_string(); break;
                case 1: out.port = read_port(r); break;
                case 2: out.ae_title = r.read_string(); break;
                case 3: out.calling_aet = r.read_string(); break;
            }
            ++taken;
        }
        if (taken < 2) r.fail(util::invalid_length_message(taken, kRequestTypeWithLength));
        r.end_seq();
        r.leave();
        return out;
    }
    if (first != '{') throw util::JsonException(r.peek_invalid_type(kRequestType));
    r.enter();
    r.eat();
    constexpr std::array<std::string_view, 4> kKeys = {"host", "port", "ae_title", "calling_aet"};
    std::array<bool, 4> seen{};
    bool first_key = true;
    while (auto key = r.next_key(first_key)) {
        r.object_colon();
        size_t index = kKeys.size();
        for (size_t i = 0; i < kKeys.size(); ++i)
            if (kKeys[i] == *key) index = i;
        if (index == kKeys.size()) {
            r.skip_value();
            continue;
        }
        if (seen[index]) r.fail(util::duplicate_field_message(kKeys[index]));
        seen[index] = true;
        switch (index) {
            case 0: out.host = r.read_string(); break;
            case 1: out.port = read_port(r); break;
            case 2: out.ae_title = r.read_string(); break;
            case 3: out.calling_aet = r.read_string(); break;
        }
    }
    if (!seen[0]) r.fail(util::missing_field_message("host"));
    if (!seen[1]) r.fail(util::missing_field_message("port"));
    r.eat();
    r.leave();
    return out;
}

}  // namespace

util::Result<TestDicomScuRequest, util::JsonError> TestDicomScuRequest::decode(std::string_view text) {
    try {
        util::JsonTextReader r(text);
        auto out = read_request(r);
        r.end();
        return out;
    } catch (const util::JsonException& e) {
        return util::fail(e.error());
    }
}

util::Json handle_test_scp(const IpcState& state, std::chrono::milliseconds timeout) {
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
    const std::string called(util::trim_ws(request.ae_title));
    if (called.empty()) return test_result(false, "Called AE title (destination) is empty");
    std::string calling(util::trim_ws(request.calling_aet));
    if (calling.empty()) calling = kTestDefaultCallingAe;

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
                         if (!request) return Reply::json_body_rejected(request.error().display());
                         return Reply::json(handle_test_dicom_scu(*request));
                     }});
}

}  // namespace dravlin::ipc
