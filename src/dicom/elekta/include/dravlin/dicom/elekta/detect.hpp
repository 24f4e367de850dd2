#pragma once
// Proposes a Monaco import folder and the Monaco DICOM endpoint. Reads the file system only and
// never fails: whatever cannot be read counts as not found.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dravlin::dicom::elekta {

// Windows defaults of a Monaco installation. On Linux they are single relative names; a site
// points detection at its mounted share through PUBLIC.
inline constexpr const char* kDefaultPublicRoot = "C:\\Users\\Public";
inline constexpr const char* kDefaultCmsFolder = "C:\\CMS";
// Entries of a candidate import folder looked at before it is given up.
inline constexpr std::size_t kImportFolderScanLimit = 500;

struct MergecomEndpoint {
    std::optional<std::string> ae_title;
    std::optional<std::uint16_t> port;
    bool operator==(const MergecomEndpoint&) const = default;
};

// The value of PUBLIC when set and valid UTF-8.
std::optional<std::string> public_root_from_env();

// The hint when it is an import folder, else the first import folder under the root
// (public_root, or the default when absent).
std::optional<std::filesystem::path> find_monaco_import_folder(const std::optional<std::string>& hint,
                                                               const std::optional<std::string>& public_root);
// Same, with the root taken from the environment variable PUBLIC.
std::optional<std::filesystem::path> find_monaco_import_folder(const std::optional<std::string>& hint);

bool is_monaco_import_folder(const std::filesystem::path& folder);

// The start folder and up to three ancestors, then cms_folder.
std::optional<std::filesystem::path> find_mergecom_app(const std::optional<std::filesystem::path>& start,
                                                       const std::filesystem::path& cms_folder = kDefaultCmsFolder);

MergecomEndpoint read_mergecom_app(const std::filesystem::path& file);

// Optional "+", decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port_u16(std::string_view s);

}  // namespace dravlin::dicom::elekta
