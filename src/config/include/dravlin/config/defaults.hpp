#pragma once
// The built-in default configuration written when no file exists, and the service's fixed
// working locations. The locations are defaults handed to components from one place at
// start-up; components take their paths as arguments.

#include <filesystem>

#include "dravlin/config/model.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::config {

namespace fs = std::filesystem;

// Placeholders that plainly need setting before the service can reach a cloud.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.dravlin.example";
inline constexpr const char* kDefaultKeycloakUrl = "https://auth.dravlin.example";

// {"version":1,"cloud":{...},"auth":{...}}: everything else comes from the decoder's defaults.
util::Json default_config_document();

// Loads the file at `path` (with migration), or, when nothing is there, writes the built-in
// default there and returns it. A link at `path` is loaded through, never replaced: one that
// leads nowhere fails as an unreadable file does, naming the link and its missing target. Errors
// carry the step's context ("Failed to load config", "Failed to parse default config JSON",
// "Failed to create config directory", "Failed to save default config") with the cause below.
util::Res<ServiceConfig> load_or_create_config(const fs::path& path);

fs::path default_db_path();               // /var/lib/quillmere-dravlin/dravlin.db
fs::path default_discovered_cache_dir();  // /var/lib/quillmere-dravlin/cache/discovered
fs::path default_staging_dir();           // /var/lib/quillmere-dravlin/staging
// Private to the service: RTSTRUCTs are downloaded here before they are delivered.
fs::path default_delivery_downloads_dir();  // /var/lib/quillmere-dravlin/delivery-downloads

}  // namespace dravlin::config
