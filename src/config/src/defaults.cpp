/*
 * Loads the service configuration from a path, or, when nothing exists at that name, builds one
 * from a small default document and saves it there. Also supplies fixed default locations for the
 * database, caches, staging and downloads.
 */
#include "dravlin/config/defaults.hpp"

#include <sys/stat.h>

#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::config {

// Sets only version, cloud and auth; every other section is left to what
// ServiceConfig::deserialize fills in.
util::Json default_config_document() {
    util::Json cloud = util::Json::object();
    cloud["api_base_url"] = kDefaultApiBaseUrl;
    cloud["upload_endpoint"] = "/upload";
    util::Json auth = util::Json::object();
    auth["keycloak_url"] = kDefaultKeycloakUrl;
    auth["realm"] = "dravlin";
    auth["client_id"] = "dravlin-desktop";
    util::Json doc = util::Json::object();
    doc["version"] = static_cast<uint64_t>(CURRENT_CONFIG_VERSION);
    doc["cloud"] = std::move(cloud);
    doc["auth"] = std::move(auth);
    return doc;
}

util::Res<ServiceConfig> load_or_create_config(const fs::path& path) {
    // Anything at the name is loaded, a link included: a link whose file is missing (a share not
    // mounted yet) fails the start and is never replaced by a default.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        auto loaded = ServiceConfig::load(path);
        if (!loaded) return util::fail(loaded.error().with_context("Failed to load config"));
        return std::move(*loaded);
    }

    // Decoded before anything is created on disk.
    auto config = ServiceConfig::deserialize(default_config_document());
    // This can only fail when the built-in document does not decode; when it does, nothing has
    // been written to disk yet.
    if (!config) return util::fail(util::Error(config.error().display()).context("Failed to parse default config JSON"));

    // A bare file name has an empty parent, so the current directory is used and no folder is
    // created.
    if (auto parent = util::path_parent(path); parent && !parent->empty()) {
        if (auto r = util::create_dir_all(*parent, 0777); !r)
            return util::fail(util::Error(r.error().display()).context("Failed to create config directory"));
    }
    // When the save fails, the decoded default is discarded and the caller gets only the error.
    if (auto saved = config->save(path); !saved)
        return util::fail(saved.error().with_context("Failed to save default config"));
    return std::move(*config);
}

// These paths are fixed and do not depend on where the config file lives.
fs::path default_db_path() { return "/var/lib/quillmere-dravlin/dravlin.db"; }
fs::path default_discovered_cache_dir() { return "/var/lib/quillmere-dravlin/cache/discovered"; }
fs::path default_staging_dir() { return "/var/lib/quillmere-dravlin/staging"; }
fs::path default_delivery_downloads_dir() { return "/var/lib/quillmere-dravlin/delivery-downloads"; }

}  // namespace dravlin::config
