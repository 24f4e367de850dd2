#include "dravlin/delivery/error.hpp"
#include "dravlin/delivery/settings.hpp"

#include "dravlin/config/compare.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::delivery {

std::string DeliveryError::display() const {
    switch (kind_) {
        case Kind::Database: return "Database error: " + detail_;
        case Kind::Cloud: return "Cloud error: " + detail_;
        case Kind::Io: return "IO error: " + detail_;
        case Kind::Scu: return "SCU error: " + detail_;
        case Kind::Failed:
        case Kind::Interrupted: return "Delivery failed: " + detail_;
    }
    return detail_;
}

std::vector<AllowedRoot> resolve_allowed_roots(const std::vector<fs::path>& paths) {
    std::vector<AllowedRoot> roots;
    for (const auto& p : paths) {
        std::error_code ec;
        fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
        roots.push_back({p, !ec && real.is_absolute() ? std::optional(util::path_normalized(real)) : std::nullopt});
    }
    return roots;
}

std::vector<fs::path> root_paths(const std::vector<AllowedRoot>& roots) {
    std::vector<fs::path> paths;
    for (const auto& r : roots) paths.push_back(r.path);
    return paths;
}

DeliverySettings DeliverySettings::from_config(const config::OutputsConfig& outputs,
                                               const std::vector<fs::path>& watch_paths,
                                               const std::optional<config::ElektaMonacoConfig>& elekta) {
    DeliverySettings s;
    std::vector<fs::path> roots = watch_paths;
    if (outputs.folder) {
        s.folder_path = outputs.folder->path;
        s.folder_enabled = outputs.folder->enabled;
        s.deliver_to_source_folder = outputs.folder->deliver_to_source_folder;
        if (outputs.folder->naming_template) s.naming_template = *outputs.folder->naming_template;
    } else if (outputs.local_folder) {
        s.folder_path = *outputs.local_folder;
        s.folder_enabled = true;
    }
    if (s.folder_path) roots.push_back(*s.folder_path);
    s.allowed_roots = resolve_allowed_roots(roots);
    s.elekta = elekta;
    s.scu_destinations = config::enabled_scu_destinations(outputs.dicom_scu);
    s.mode = outputs.mode;
    return s;
}

void DeliverySettings::warn_scu_unused() const {
    const bool elekta_ready = elekta && elekta->enabled && elekta->dicom_ready();
    if (mode != config::OutputMode::FolderOnly) return;
    if (scu_destinations.empty() && !elekta_ready) return;
    util::log::warn(kLogTarget,
                    "Destino DICOM configurado mas outputs.mode NAO permite SCU: o destino nunca sera usado. "
                    "Corrija o modo para 'both' ou 'tps_only' (VQD-240)",
                    {{"mode", std::string(config::variant_name(mode))},
                     {"scu_destinations", scu_destinations.size()},
                     {"elekta_profile", elekta_ready}});
}

bool DeliveryFilter::matches(database::DeliveryStrategy route_strategy, std::string_view label) const {
    if (strategy && *strategy != route_strategy) return false;
    if (!destination) return true;
    if (destination->size() != label.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < label.size(); ++i)
        if (fold((*destination)[i]) != fold(label[i])) return false;
    return true;
}

}  // namespace dravlin::delivery
