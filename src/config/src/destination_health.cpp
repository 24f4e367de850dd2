/*
 * Turns a destination health record into a JSON object; the timestamps and the last error become
 * JSON null when they are absent.
 */
#include "dravlin/config/destination_health.hpp"

namespace dravlin::config {

util::Json to_json(const DestinationHealth& r) {
    util::Json j = util::Json::object();
    j["name"] = r.name;
    j["ae_title"] = r.ae_title;
    j["host"] = r.host;
    j["port"] = r.port;
    j["reachable"] = r.reachable;
    j["last_checked_at"] = util::json_or_null(r.last_checked_at);
    j["last_ok_at"] = util::json_or_null(r.last_ok_at);
    j["last_error"] = util::json_or_null(r.last_error);
    return j;
}

}  // namespace dravlin::config
