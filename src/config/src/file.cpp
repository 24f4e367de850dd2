// The configuration file: default location, loading with the one version migration, checks,
// and saving through a backup copy, a temporary file and a rename.

#include "dravlin/config/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/config/model.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::config {

namespace {

constexpr std::string_view kLogTarget = "dravlin_core::config";

bool status_ok(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

fs::path config_dir(const fs::path& config_path) {
    auto parent = util::path_parent(config_path);
    if (!parent || parent->empty()) return fs::path(".");
    return *parent;
}

// Copies the content and permission bits of the open file `in` to `dst_name` in the directory
// `dst_dir` (AT_FDCWD: as a path), replacing it. With nofollow, a symbolic link standing there is
// refused instead of followed.
util::Result<void, util::IoError> copy_with_mode(int in, int dst_dir, const char* dst_name, bool nofollow) {
    struct stat st;
    if (::fstat(in, &st) != 0) return util::fail(util::IoError::last());
    if (!S_ISREG(st.st_mode))
        return util::fail(util::IoError::custom("the source path is neither a regular file nor a symlink to a regular file",
                                                EINVAL));
    const mode_t mode = st.st_mode & 07777;
    int out = ::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0), mode);
    if (out < 0) return util::fail(util::IoError::last());
    util::Result<void, util::IoError> r;
    if (::fchmod(out, mode) != 0) r = util::fail(util::IoError::last());
    char buf[65536];
    while (r) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            r = util::fail(util::IoError::last());
            break;
        }
        if (n == 0) break;
        r = util::write_all(out, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (::close(out) != 0 && r) r = util::fail(util::IoError::last());
    return r;
}

// The same from the file at `src` to the path `dst`.
util::Result<void, util::IoError> copy_with_mode(const fs::path& src, const fs::path& dst, bool nofollow) {
    util::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return util::fail(util::IoError::last());
    return copy_with_mode(in.get(), AT_FDCWD, dst.c_str(), nofollow);
}

}  // namespace

fs::path config_default_path(const fs::path& etc_config, const std::optional<std::string>& home) {
    if (status_ok(etc_config)) return etc_config;
    std::string dir = home && util::is_valid_utf8(*home) ? *home : std::string("/root");
    return fs::path(dir) / ".config" / "quillmere-dravlin" / "config.json";
}

fs::path config_default_path() {
    const char* home = std::getenv("HOME");
    return config_default_path(kEtcConfigPath, home ? std::optional<std::string>(home) : std::nullopt);
}

fs::path config_backup_path(const fs::path& config_path) { return util::path_with_extension(config_path, "json.bak"); }

fs::path config_temp_path(const fs::path& config_path) {
    return config_dir(config_path) / (".config_tmp_" + std::to_string(::getpid()) + ".json");
}

util::Result<void, ConfigError> ServiceConfig::validate() const {
    if (version != CURRENT_CONFIG_VERSION)
        return util::fail(ConfigError::validation("Unsupported config version: " + std::to_string(version) +
                                                  ". Expected " + std::to_string(CURRENT_CONFIG_VERSION) + "."));
    if (cloud.api_base_url.empty()) return util::fail(ConfigError::validation("cloud.api_base_url is required"));
    return {};
}

util::Result<ServiceConfig, ConfigError> ServiceConfig::load(const fs::path& path) {
    auto text = util::read_text_file(path);
    if (!text) return util::fail(ConfigError::from_io(std::move(text).error()));
    auto value = util::parse_json(*text);
    if (!value) return util::fail(ConfigError::from_json(std::move(value).error()));

    // Anything but a non-negative integer "version" of an object counts as version 0.
    uint32_t stored = 0;
    if (value->is_object()) {
        auto it = value->find("version");
        if (it != value->end() && it->is_number_unsigned()) stored = static_cast<uint32_t>(it->get<uint64_t>());
    }
    if (stored > CURRENT_CONFIG_VERSION)
        return util::fail(ConfigError::migration("Config version " + std::to_string(stored) +
                                                 " is newer than supported version " +
                                                 std::to_string(CURRENT_CONFIG_VERSION) + ". Please upgrade the service."));
    const bool migrate = stored == 0;
    if (migrate && value->is_object()) (*value)["version"] = static_cast<uint64_t>(CURRENT_CONFIG_VERSION);

    auto config = deserialize(std::move(*value));
    if (!config) return util::fail(ConfigError::from_json(std::move(config).error()));
    auto valid = config->validate();
    if (!valid) return util::fail(std::move(valid).error());

    if (migrate) {
        util::log::info(kLogTarget, "Config migrated successfully",
                        {{"from_version", stored}, {"to_version", CURRENT_CONFIG_VERSION}});
        auto saved = config->save(path);
        if (!saved) return util::fail(std::move(saved).error());
    }
    return std::move(*config);
}

util::Result<ServiceConfig, ConfigError> ServiceConfig::load_without_migration(const fs::path& path) {
    auto text = util::read_text_file(path);
    if (!text) return util::fail(ConfigError::from_io(std::move(text).error()));
    return from_text_without_migration(*text);
}

util::Result<ServiceConfig, ConfigError> ServiceConfig::from_text_without_migration(std::string_view text) {
    auto config = deserialize_text(text);
    if (!config) return util::fail(ConfigError::from_json(std::move(config).error()));
    auto valid = config->validate();
    if (!valid) return util::fail(std::move(valid).error());
    return std::move(*config);
}

util::Result<void, ConfigError> ServiceConfig::save(const fs::path& path) const {
    auto text = to_json_text();
    if (!text) return util::fail(ConfigError::from_json(std::move(text).error()));
    return save_text(path, *text);
}

util::Result<void, ConfigError> ServiceConfig::save_text(const fs::path& path, std::string_view text) {
    const fs::path dir = config_dir(path);
    if (auto r = util::create_dir_all(dir, 0777); !r) return util::fail(ConfigError::from_io(std::move(r).error()));

    if (status_ok(path)) {
        const fs::path backup = config_backup_path(path);
        // The backup's name is predictable too: a link standing there is not followed.
        if (auto r = copy_with_mode(path, backup, true); !r)
            util::log::warn(kLogTarget, "Failed to create config backup",
                            {{"error", r.error().display()}, {"path", util::path_text(backup)}});
    }

    // Flushed before the rename and the folder after it: a change the service answered as saved
    // survives a power cut.
    const fs::path tmp = config_temp_path(path);
    util::AtomicWrite how;
    how.mode = 0666;
    how.temp_name = tmp.filename().native();
    how.flush_dir = true;
    // Last resort: put the new content in place by copying, within the folder the write opened;
    // the save still counts as failed.
    const std::string target_name = path.filename().native();
    how.on_rename_failure = [&](int dir, const std::string& temp_name) {
        util::UniqueFd in(::openat(dir, temp_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.valid()) (void)copy_with_mode(in.get(), dir, target_name.c_str(), false);
    };
    if (auto r = util::write_file_atomic(path, text, how); !r)
        return util::fail(ConfigError::from_io(std::move(r).error()));
    return {};
}

}  // namespace dravlin::config
