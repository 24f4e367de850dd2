/*
 * Decides whether whole configurations or single sections changed by comparing their JSON
 * encodings, and derives plain lists from the watch-folder and SCU-destination sections. The
 * `encoded` overloads turn a section into JSON and give nullopt when it cannot be encoded.
 * `differ` then compares two such results. Watch-folder entries are the exception: they are
 * compared field by field, by path and two flags, rather than by encoding.
 */
#include "dravlin/config/compare.hpp"

#include "dravlin/config/codec.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::config {

namespace {

// The encoding of a section; nullopt when it cannot be encoded.
template <class T>
std::optional<util::Json> encoded(const T& v) {
    auto r = encode_json(v);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// An absent section encodes as JSON null rather than nullopt, so two absent sections compare
// equal, while absent against present differs.
std::optional<util::Json> encoded(const std::optional<DicomScpConfig>& v) {
    if (!v) return util::Json(nullptr);
    return encoded(*v);
}

// One folder that fails to encode makes the whole list unencodable, rather than leaving that
// folder out of the array.
std::optional<util::Json> encoded(const std::vector<WatchFolder>& v) {
    util::Json arr = util::Json::array();
    for (const auto& f : v) {
        auto e = encoded(f);
        if (!e) return std::nullopt;
        arr.push_back(std::move(*e));
    }
    return arr;
}

bool differ(const std::optional<util::Json>& a, const std::optional<util::Json>& b) {
    // Two failed encodings count as unchanged; exactly one failed encoding counts as changed.
    if (!a || !b) return a.has_value() != b.has_value();
    return !util::json_equal(*a, *b);
}

}  // namespace

// A config that fails to serialize is unequal to every config, itself included.
bool configs_equal(const ServiceConfig& a, const ServiceConfig& b) {
    auto ea = a.serialize();
    if (!ea) return false;
    auto eb = b.serialize();
    if (!eb) return false;
    return util::json_equal(*ea, *eb);
}

bool watch_folder_entries_equal(const std::vector<WatchFolder>& a, const std::vector<WatchFolder>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Order matters: [A, B] against [B, A] differs. Only path, enabled and recursive are
        // compared; any other field of WatchFolder is ignored here.
        if (!util::paths_equal(a[i].path, b[i].path)) return false;
        if (a[i].enabled != b[i].enabled || a[i].recursive != b[i].recursive) return false;
    }
    return true;
}

bool watch_folders_changed(const ServiceConfig& current, const ServiceConfig& next) {
    return !watch_folder_entries_equal(current.inputs.watch_folders, next.inputs.watch_folders);
}

bool dicom_scp_section_changed(const std::optional<DicomScpConfig>& old_value,
                               const std::optional<DicomScpConfig>& new_value) {
    return differ(encoded(old_value), encoded(new_value));
}

bool watch_folders_section_changed(const std::vector<WatchFolder>& old_value,
                                   const std::vector<WatchFolder>& new_value) {
    return differ(encoded(old_value), encoded(new_value));
}

bool sync_section_changed(const SyncConfig& old_value, const SyncConfig& new_value) {
    return differ(encoded(old_value), encoded(new_value));
}

std::vector<fs::path> watch_folder_paths(const std::vector<WatchFolder>& folders) {
    std::vector<fs::path> out;
    out.reserve(folders.size());
    for (const auto& f : folders) out.push_back(f.path);
    return out;
}

// Copies the enabled destinations in their original order; an empty input gives an empty result.
std::vector<DicomScuDestination> enabled_scu_destinations(const std::vector<DicomScuDestination>& destinations) {
    std::vector<DicomScuDestination> out;
    for (const auto& d : destinations)
        if (d.enabled) out.push_back(d);
    return out;
}

}  // namespace dravlin::config
