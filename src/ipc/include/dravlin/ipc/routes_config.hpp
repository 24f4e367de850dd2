#pragma once
// The configuration routes of the control interface: the live configuration as JSON, and its
// update by a merge patch.

#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::ipc {

class Router;

// Objects merge key by key at any depth (new keys appended, null sets a key to null); anything
// else in the patch, or a target that is not an object, replaces the target whole.
void merge_json(util::Json& target, const util::Json& patch);
JsonResult handle_get_config(const IpcState& state);
// Merges the patch into the encoded live configuration, decodes and validates the result, then
// replaces the live configuration and sends it to the reloader and the supervisor. With a claim,
// the replacement happens only if the claim is won from the route's time limit.
JsonResult handle_update_config(const IpcState& state, const util::Json& patch, AnswerClaim* claim = nullptr);

// Mounting: GET and POST /config.
void add_config_routes(Router& router);

}  // namespace dravlin::ipc
