#pragma once
// Where the configuration file lives and the names of the files saved beside it. Loading and
// saving are the members of ServiceConfig (model.hpp).

#include <filesystem>
#include <optional>
#include <string>

namespace dravlin::config {

namespace fs = std::filesystem;

inline constexpr const char* kEtcConfigPath = "/etc/quillmere-dravlin/config.json";

// "/etc/quillmere-dravlin/config.json" when a status query of it succeeds (links followed),
// else $HOME/.config/quillmere-dravlin/config.json ("/root" when HOME is unset or not UTF-8).
fs::path config_default_path();
// The same rule with the system path and the HOME value given (nullopt: unset).
fs::path config_default_path(const fs::path& etc_config, const std::optional<std::string>& home);

// config.json -> config.json.bak; a name without extension gets ".json.bak" appended.
fs::path config_backup_path(const fs::path& config_path);
// ".config_tmp_<pid>.json" in the configuration's directory.
fs::path config_temp_path(const fs::path& config_path);

}  // namespace dravlin::config
