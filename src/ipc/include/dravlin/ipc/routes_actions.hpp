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
// already) they change nothing more.
//
// The retry handlers set each failed series back in one transaction, where a running pass takes
// it: a received ("ingest") series whose upload or job failed, or that never reached the cloud,
// goes to its re-entry state with its cloud record cleared (Database::clear_cloud_record) and is
// handed to the state's series tracker, which hands it to the upload at its idle timeout; one
// whose job completed and whose delivery failed goes to "READY_TO_DELIVER" for the delivery
// manager; any other series (a discovered result) to its re-entry state alone.
JsonResult handle_retry_failed(const IpcState& state, const runtime::CancellationToken& stop = {});
JsonResult handle_retry_series(const IpcState& state, const std::string& uid,
                               const runtime::CancellationToken& stop = {});
JsonResult handle_purge_spool(const IpcState& state, const runtime::CancellationToken& stop = {});

// Mounting: POST /actions/pause, /actions/resume, /actions/rescan, /actions/retry-failed,
// /actions/retry/{uid}, /actions/purge-spool.
void add_action_routes(Router& router);

}  // namespace dravlin::ipc
