#pragma once
// Comparisons with which the hot-apply tasks decide what changed. Four of them compare the
// JSON encodings (member order ignored), so they see every field; watch_folders_changed
// compares paths by components and ignores delete_after_upload.

#include <filesystem>
#include <optional>
#include <vector>

#include "dravlin/config/model.hpp"

namespace dravlin::config {

// Equal encodings; false when either cannot be encoded.
bool configs_equal(const ServiceConfig& a, const ServiceConfig& b);

// The (path, enabled, recursive) of each folder, in list order, equal position by position.
bool watch_folder_entries_equal(const std::vector<WatchFolder>& a, const std::vector<WatchFolder>& b);
bool watch_folders_changed(const ServiceConfig& current, const ServiceConfig& next);

// True when the encodings differ (an absent section encodes as null; a side that cannot be
// encoded differs from every side that can).
bool dicom_scp_section_changed(const std::optional<DicomScpConfig>& old_value,
                               const std::optional<DicomScpConfig>& new_value);
bool watch_folders_section_changed(const std::vector<WatchFolder>& old_value,
                                   const std::vector<WatchFolder>& new_value);
bool sync_section_changed(const SyncConfig& old_value, const SyncConfig& new_value);

// Every folder's path, enabled or not, in list order.
std::vector<std::filesystem::path> watch_folder_paths(const std::vector<WatchFolder>& folders);
// The enabled destinations, whole, in list order.
std::vector<DicomScuDestination> enabled_scu_destinations(const std::vector<DicomScuDestination>& destinations);

}  // namespace dravlin::config
