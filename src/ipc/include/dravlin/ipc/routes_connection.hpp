#pragma once
// The connection tests of the control interface: a C-ECHO to the service's own receiver and to a
// DICOM destination given in the request.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

class Router;

inline constexpr uint16_t SCP_TEST_DEFAULT_PORT = 11116;
inline constexpr std::chrono::milliseconds SCP_TEST_TIMEOUT{2000};
inline constexpr std::string_view kTestDefaultCallingAe = "DRAVLIN_SCU";

// The body of POST /test/dicom-scu: an object by key (host and port required) or an array
// [host, port, ae_title, calling_aet] of two to four elements.
struct TestDicomScuRequest {
    std::string host;
    uint16_t port = 0;
    std::string ae_title;
    std::string calling_aet;

    static util::Result<TestDicomScuRequest, util::JsonError> decode(std::string_view text);
};

// {"ok","message"} whatever the outcome.
util::Json handle_test_scp(const IpcState& state, std::chrono::milliseconds timeout = SCP_TEST_TIMEOUT);
util::Json handle_test_dicom_scu(const TestDicomScuRequest& request);

// Mounting: POST /test/scp, /test/dicom-scu.
void add_connection_test_routes(Router& router);

}  // namespace dravlin::ipc
