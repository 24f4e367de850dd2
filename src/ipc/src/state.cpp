/*
 * Serializes a destination's health record to JSON, writing an absent last_checked_at, last_ok_at
 * or last_error as null rather than omitting it.
 */
#include "dravlin/ipc/state.hpp"

namespace dravlin::ipc {

util::Json to_json(const DestinationHealth& r) {
    auto opt = [](const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
    util::Json j = util::Json::object();
    j["name"] = r.name;
    j["ae_title"] = r.ae_title;
    j["host"] = r.host;
    j["port"] = r.port;
    j["reachable"] = r.reachable;
    j["last_checked_at"] = opt(r.last_checked_at);
    j["last_ok_at"] = opt(r.last_ok_at);
    j["last_error"] = opt(r.last_error);
    return j;
}

}  // namespace dravlin::ipc
