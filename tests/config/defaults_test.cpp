#include <gtest/gtest.h>

#include "dravlin/config/defaults.hpp"
#include "dravlin/config/file.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"

namespace dravlin::config {
namespace {

using namespace dravlin::config::testing;

TEST(LoadOrCreateConfig, EmptyHomeGetsTheCompleteDefaultFileThenLoadsIt) {
    util::TempDir home;
    const fs::path path = config_default_path("/nonexistent-dravlin/config.json", home.path().string());
    util::log::ScopedCapture cap;
    auto first = load_or_create_config(path);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(read(path), read(golden_path("default_config.json")));
    EXPECT_EQ(first->cloud.api_base_url, kDefaultApiBaseUrl);
    EXPECT_EQ(first->auth.keycloak_url, kDefaultKeycloakUrl);
    EXPECT_EQ(first->auth.realm, "dravlin");
    EXPECT_EQ(first->auth.client_id, "dravlin-desktop");
    EXPECT_EQ(first->cloud.upload_endpoint, "/upload");
    EXPECT_FALSE(fs::exists(config_backup_path(path)));

    auto second = load_or_create_config(path);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(*second, *first);
    EXPECT_FALSE(cap->contains("Config migrated successfully"));
    EXPECT_FALSE(fs::exists(config_backup_path(path)));
}

TEST(LoadOrCreateConfig, ThreeKeyFileLoadsLikeTheDefault) {
    util::TempDir tmp;
    const fs::path path = tmp / "config.json";
    ASSERT_TRUE(util::write_file(path, util::write_json_compact(default_config_document())));
    auto loaded = load_or_create_config(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *ServiceConfig::deserialize(default_config_document()));
    EXPECT_EQ(*loaded->to_json_text(), read(golden_path("default_config.json")));
}

// A link at the path is loaded through and never replaced by the default: one whose file is
// missing (a share mounted late) fails the start, naming the link and its target as an unreadable
// file is named, and once the file is back it is loaded, the link as it was.
TEST(LoadOrCreateConfig, ALinkIsNeverReplacedAndOneLeadingNowhereFailsTheStart) {
    util::TempDir tmp;
    const fs::path path = tmp / "config.json";
    const fs::path real = tmp / "share" / "dravlin.json";
    fs::create_symlink(real, path);
    auto r = load_or_create_config(path);
    ASSERT_FALSE(r);
    const std::string why = path.string() + " is a symbolic link to " + real.string() + ", which does not exist";
    EXPECT_EQ(r.error().chain(), "Failed to load config\n\nCaused by:\n    Failed to read config file: " + why + "\n    " + why);
    EXPECT_EQ(fs::read_symlink(path), real);
    EXPECT_FALSE(fs::exists(tmp / "share"));

    ASSERT_TRUE(util::create_dir_all(real.parent_path()));
    ASSERT_TRUE(util::write_file(real, util::write_json_compact(default_config_document())));
    auto loaded = load_or_create_config(path);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(*loaded, *ServiceConfig::deserialize(default_config_document()));
    EXPECT_EQ(fs::read_symlink(path), real);
    EXPECT_EQ(read(real), util::write_json_compact(default_config_document()));
}

TEST(LoadOrCreateConfig, Failures) {
    util::TempDir tmp;
    // A directory at the path exists: loading fails and nothing replaces it.
    fs::create_directory(tmp / "config.json");
    auto r = load_or_create_config(tmp / "config.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "Failed to load config\n\nCaused by:\n    Failed to read config file: Is a directory (os error 21)\n"
              "    Is a directory (os error 21)");

    // An existing file that does not load stays untouched.
    ASSERT_TRUE(util::write_file(tmp / "bad.json", "{\"version\": 2}"));
    r = load_or_create_config(tmp / "bad.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "Failed to load config\n\nCaused by:\n    Migration error: Config version 2 is newer than supported "
              "version 1. Please upgrade the service.");
    EXPECT_EQ(read(tmp / "bad.json"), "{\"version\": 2}");

    // A file where the configuration directory should be.
    ASSERT_TRUE(util::write_file(tmp / "file", "x"));
    r = load_or_create_config(tmp / "file" / "sub" / "config.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Failed to create config directory\n\nCaused by:\n    Not a directory (os error 20)");

    // The temporary file cannot be written: no configuration file is left behind.
    const fs::path path = tmp / "d" / "config.json";
    ASSERT_TRUE(util::create_dir_all(config_temp_path(path)));
    ASSERT_TRUE(util::write_file(config_temp_path(path) / "x", "occupied"));
    r = load_or_create_config(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "Failed to save default config\n\nCaused by:\n    Failed to read config file: Is a directory (os error "
              "21)\n    Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(path));
}

// Unlike the configuration file, the working paths never follow HOME, the working directory or
// what a loaded configuration holds: the same absolute text on every call.
TEST(ServicePaths, FixedLocations) {
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    const fs::path saved_cwd = fs::current_path();
    util::TempDir tmp;
    util::Json doc = default_config_document();
    doc["behavior"] = util::Json::object();
    doc["behavior"]["series_idle_timeout_seconds"] = 7;
    ASSERT_TRUE(util::write_file(tmp / "config.json", util::write_json_compact(doc)));

    for (const char* home : {"/root", "/srv/elsewhere", ""}) {
        SCOPED_TRACE(home);
        ::setenv("HOME", home, 1);
        fs::current_path(tmp.path());
        auto loaded = load_or_create_config(tmp / "config.json");
        ASSERT_TRUE(loaded) << loaded.error().chain();
        EXPECT_EQ(loaded->behavior.series_idle_timeout_seconds, 7u);
        EXPECT_EQ(default_db_path().string(), "/var/lib/quillmere-dravlin/dravlin.db");
        EXPECT_EQ(default_discovered_cache_dir().string(), "/var/lib/quillmere-dravlin/cache/discovered");
        EXPECT_EQ(default_staging_dir().string(), "/var/lib/quillmere-dravlin/staging");
    }
    fs::current_path(saved_cwd);
    if (old_home) {
        ::setenv("HOME", saved_home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace dravlin::config
