#pragma once
// The latest C-ECHO result per enabled DICOM destination: written by the destination health
// checker, read by the control interface. It lives here, below both, so that neither has to link
// the other.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/runtime/rw_locked.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::config {

// The latest C-ECHO result of one enabled DICOM destination.
struct DestinationHealth {
    std::string name;
    std::string ae_title;
    std::string host;
    uint16_t port = 0;
    bool reachable = false;
    std::optional<std::string> last_checked_at;  // RFC 3339
    std::optional<std::string> last_ok_at;       // RFC 3339
    std::optional<std::string> last_error;
};
using SharedDestinationHealth = std::shared_ptr<runtime::RwLocked<std::vector<DestinationHealth>>>;

// The record's JSON form: every field under its own name, in declared order, absent optional
// fields as null.
util::Json to_json(const DestinationHealth& record);

}  // namespace dravlin::config
