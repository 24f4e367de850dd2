#pragma once
// The pipeline actions of the control interface: pause, resume, rescan, retry and spool purge.

#include <cstdint>
#include <string>
#include <string_view>

#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::ipc {

class Router;

// The most series read per failed state by retry-failed.
inline constexpr int64_t RETRY_FAILED_LIMIT = 10000;

// DISCOVERED_CACHED for a series of origin exactly "discovered", DISCOVERED for any other.
std::string_view reentry_state(std::string_view origin);

util::Json handle_pause(const IpcState& state);
util::Json handle_resume(const IpcState& state);
JsonResult handle_rescan(const IpcState& state);
// The writing handlers take the request's cancellation: once it is set (the time limit answered
// already) they change nothing more. The retry handlers hand every ingest series they set back
// for upload to the state's series tracker, which hands it to the upload at its idle timeout.
JsonResult handle_retry_failed(const IpcState& state, const runtime::CancellationToken& stop = {});
JsonResult handle_retry_series(const IpcState& state, const std::string& uid,
                               const runtime::CancellationToken& stop = {});
JsonResult handle_purge_spool(const IpcState& state, const runtime::CancellationToken& stop = {});

// Mounting: POST /actions/pause, /actions/resume, /actions/rescan, /actions/retry-failed,
// /actions/retry/{uid}, /actions/purge-spool.
void add_action_routes(Router& router);

}  // namespace dravlin::ipc
