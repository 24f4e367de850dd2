#pragma once
// The output settings a delivery works with, rebuilt from the configuration at start-up and on
// every configuration change, and the route filter of one RTSTRUCT delivery.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/config/model.hpp"
#include "dravlin/database/vocab.hpp"

namespace dravlin::delivery {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "dravlin_service::delivery";

inline constexpr std::string_view kDefaultNamingTemplate = "RS_{patient_name}_{study_date}_{series_uid}.dcm";

// A folder deliveries may write into, and where it led when the configuration was applied: its
// canonical form, the components that did not exist yet kept as written. Roots are resolved
// there, once; a delivery checks against `real` and writes along it, never resolving the root
// again, so a root later replaced by a link leads nowhere new.
struct AllowedRoot {
    fs::path path;                 // as configured
    // None: it could not be resolved (an error, or a link in it that led nowhere), and allows
    // nothing; the folder is not written until the configuration is applied again.
    std::optional<fs::path> real;

    bool operator==(const AllowedRoot&) const = default;
};

// The roots resolved now, in order.
std::vector<AllowedRoot> resolve_allowed_roots(const std::vector<fs::path>& paths);
// The configured paths of the roots, in order.
std::vector<fs::path> root_paths(const std::vector<AllowedRoot>& roots);

// A plain value: every reader works on its own copy.
struct DeliverySettings {
    std::vector<config::DicomScuDestination> scu_destinations;  // enabled entries only, in order
    std::string naming_template = std::string(kDefaultNamingTemplate);
    // Every watch-folder path (enabled or not), then the output folder when there is one.
    std::vector<AllowedRoot> allowed_roots;
    std::optional<fs::path> folder_path;
    std::optional<config::ElektaMonacoConfig> elekta;
    bool folder_enabled = false;
    bool deliver_to_source_folder = false;
    config::OutputMode mode = config::OutputMode::Both;

    // With a `folder` section, `local_folder` is ignored entirely (also when the folder is
    // disabled); `local_folder` alone is an enabled folder with the default template. The allowed
    // roots are resolved here, the one look at the file system.
    static DeliverySettings from_config(const config::OutputsConfig& outputs, const std::vector<fs::path>& watch_paths,
                                        const std::optional<config::ElektaMonacoConfig>& elekta);

    // Logs the warning of a "folder_only" mode that leaves a configured DICOM destination (or a
    // ready Elekta DICOM endpoint) unused.
    void warn_scu_unused() const;
};

// Which routes one RTSTRUCT delivery may take. The empty filter takes every route and skips
// what the delivery log already shows delivered.
struct DeliveryFilter {
    std::optional<std::string> destination;  // a route label, compared ignoring ASCII case
    std::optional<database::DeliveryStrategy> strategy;
    bool force = false;  // deliver again even where the log shows the SOP delivered

    bool matches(database::DeliveryStrategy route_strategy, std::string_view label) const;
};

}  // namespace dravlin::delivery
