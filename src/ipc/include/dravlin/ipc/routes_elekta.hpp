#pragma once
// The Elekta Monaco routes of the control interface: the integration's status and alerts, the
// detection of a local Monaco installation and the test of its DICOM endpoint.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/config/model.hpp"
#include "dravlin/database/records.hpp"
#include "dravlin/dicom/elekta/detect.hpp"
#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::ipc {

class Router;

inline constexpr int64_t ELEKTA_BLOCKED_SCAN_LIMIT = 200;
inline constexpr std::string_view kElektaNoEndpointText = "perfil Elekta sem endpoint DICOM configurado";
inline constexpr std::string_view kDetectionHost = "127.0.0.1";

// Where detection looks besides the configured hint. The service uses the defaults: the root
// from the environment variable PUBLIC and Monaco's fixed CMS folder.
struct MonacoSearch {
    std::optional<std::string> public_root;  // nullopt: from the environment
    std::filesystem::path cms_folder = dicom::elekta::kDefaultCmsFolder;
};

// {"code","detail"} objects for the settings that keep the profile or the DICOM destinations from
// working, in a fixed order.
util::Json elekta_alerts(const config::ServiceConfig& config);
// {"series_uid","state","error_message"} for a series whose state begins "DELIVERY_BLOCKED".
std::optional<util::Json> blocked_series_entry(const database::SeriesRecord& series);
util::Json handle_elekta_status(const IpcState& state);
util::Json handle_elekta_detect(const IpcState& state, const MonacoSearch& search = {});
JsonResult handle_elekta_test(const IpcState& state);

// Mounting: GET /integrations/elekta; POST /integrations/elekta/detect, /integrations/elekta/test.
void add_elekta_routes(Router& router);

}  // namespace dravlin::ipc
