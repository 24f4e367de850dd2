/*
 * Turns the configured outputs into delivery settings, resolves each allowed root once, when the
 * configuration is applied, and supplies error text and route filtering. from_config gathers the
 * watch paths plus any output folder as roots and hands them to resolve_allowed_roots, which keeps
 * each path as written next to its resolved real path, or none. DeliveryFilter::matches narrows a
 * delivery to one strategy and/or one destination label.
 */
#include "dravlin/delivery/error.hpp"
#include "dravlin/delivery/settings.hpp"

#include <sys/stat.h>

#include "dravlin/config/compare.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::delivery {

// Failed and Interrupted share one prefix, so only the detail text tells them apart in this form.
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

namespace {

// Whether the path runs through a link that leads nowhere. The part of a root that does not
// exist yet is kept as written; a dangling link there would be kept as a name, and the root
// would then lead to the link itself rather than to where it points once it leads somewhere
// (a share mounted later).
bool through_dangling_link(const fs::path& absolute) {
    // Walks the path one component at a time, checking each prefix that already exists.
    fs::path prefix;
    for (const auto& part : absolute) {
        prefix /= part;
        struct stat st{};
        // The first prefix that lstat cannot see ends the walk: the rest does not exist yet, so no
        // link lies beyond it.
        if (::lstat(prefix.c_str(), &st) != 0) return false;  // nothing further exists yet
        // lstat sees the link itself and stat follows it; a link whose target stat cannot reach is
        // dangling, e.g. /mnt/share pointing at an unmounted target.
        if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0) return true;
    }
    return false;
}

}  // namespace

std::vector<AllowedRoot> resolve_allowed_roots(const std::vector<fs::path>& paths) {
    std::vector<AllowedRoot> roots;
    for (const auto& p : paths) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(p, ec);
        // weakly_canonical resolves the existing prefix and keeps the rest as written; a failure
        // of fs::absolute skips it and leaves the root unresolved.
        fs::path real = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
        // An unresolved root gets no real path, and canonical_within_roots then allows nothing
        // under it.
        const bool resolved = !ec && real.is_absolute() && !through_dangling_link(absolute);
        // The path as written is kept too, because find_root matches the configured folder by its
        // text.
        roots.push_back({p, resolved ? std::optional(util::path_normalized(real)) : std::nullopt});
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
    // The structured folder section wins over local_folder; local_folder alone turns folder
    // delivery on with the default naming and no delivery to source folders.
    if (outputs.folder) {
        s.folder_path = outputs.folder->path;
        s.folder_enabled = outputs.folder->enabled;
        s.deliver_to_source_folder = outputs.folder->deliver_to_source_folder;
        if (outputs.folder->naming_template) s.naming_template = *outputs.folder->naming_template;
    } else if (outputs.local_folder) {
        s.folder_path = *outputs.local_folder;
        s.folder_enabled = true;
    }
    // The output folder becomes an allowed root beside the watch paths; a path given in both is
    // kept twice.
    if (s.folder_path) roots.push_back(*s.folder_path);
    s.allowed_roots = resolve_allowed_roots(roots);
    s.elekta = elekta;
    s.scu_destinations = config::enabled_scu_destinations(outputs.dicom_scu);
    s.mode = outputs.mode;
    return s;
}

void DeliverySettings::warn_scu_unused() const {
    const bool elekta_ready = elekta && elekta->enabled && elekta->dicom_ready();
    // Warns only in FolderOnly mode, and only when an enabled SCU destination or a ready Elekta
    // profile would go unused.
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
    // With no destination set, every label passes once the strategy matches.
    if (!destination) return true;
    if (destination->size() != label.size()) return false;
    // Folds only ASCII A to Z, so "PACS" matches "pacs" while any other byte must match exactly;
    // the size check above lets the comparison go byte for byte.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < label.size(); ++i)
        if (fold((*destination)[i]) != fold(label[i])) return false;
    return true;
}

}  // namespace dravlin::delivery
