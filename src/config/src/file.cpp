// The configuration file: default location, loading with the one version migration, checks,
// and saving through a backup copy, a temporary file and a rename.

#include "dravlin/config/file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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

bool is_link(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The system's own bound on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// What the link `link` leads to, for a message about a link that cannot be followed: the target
// named by the last link of its chain (relative targets joined to their link's folder).
fs::path link_end(const fs::path& link) {
    fs::path hop = link;
    fs::path end;
    for (int i = 0; i < kMaxLinkHops; ++i) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(hop.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) == sizeof buf) break;
        const fs::path text(std::string(buf, static_cast<size_t>(n)));
        const auto parent = util::path_parent(hop);
        end = text.is_absolute() || !parent ? text : *parent / text;
        if (!is_link(end)) break;
        hop = end;
    }
    return end;
}

// A number as the service writes one into a name: decimal digits, no sign, no leading zero.
bool plain_decimal(std::string_view s) {
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kTempHead = ".config_tmp_";
constexpr std::string_view kTempTail = ".json";

// Whether `name` is the temporary of a save (".config_tmp_<pid>.json") or of its backup
// ("<backup_stem>.<pid>-<n>.tmp"). Asked only at start, before this process saves anything, so one
// named with this process's id is also a leftover: of an earlier run that had the same id, as the
// service in a container always does.
bool is_interrupted_save_file(std::string_view name, std::string_view backup_stem) {
    if (name.size() > kTempHead.size() + kTempTail.size() && util::starts_with(name, kTempHead) &&
        util::ends_with(name, kTempTail))
        return plain_decimal(
            name.substr(kTempHead.size(), name.size() - kTempHead.size() - kTempTail.size()));
    if (backup_stem.empty() || util::temp_file_stem(name) != backup_stem) return false;
    std::string_view numbers = name.substr(backup_stem.size() + 1);  // "<pid>-<n>.tmp"
    numbers.remove_suffix(std::string_view(".tmp").size());
    const size_t dash = numbers.find('-');
    return plain_decimal(numbers.substr(0, dash)) && plain_decimal(numbers.substr(dash + 1));
}

util::IoError not_regular() {
    return util::IoError::custom("the source path is neither a regular file nor a symlink to a regular file", EINVAL);
}

fs::path config_dir(const fs::path& config_path) {
    auto parent = util::path_parent(config_path);
    if (!parent || parent->empty()) return fs::path(".");
    return *parent;
}

// Removes what interrupted saves of `file`, whose backup is `backup`, left in its folder; how many
// went. Another service's save may run there meanwhile: what a running save holds stays. So does
// `config`, the file the configuration path leads to when it could be looked at, whatever it is
// named: an operator may link the configuration to a file named as a save's temporary.
size_t remove_interrupted_save_files_beside(const fs::path& file, const fs::path& backup,
                                            const std::optional<struct stat>& config) {
    const fs::path dir = config_dir(file);
    const std::string backup_stem = util::path_file_stem(backup).value_or(std::string());
    const auto is_config = [&](const struct stat& opened) {
        return config && opened.st_dev == config->st_dev && opened.st_ino == config->st_ino;
    };
    size_t removed = 0;
    for (const auto& [name, fate] : util::remove_unheld_leftovers(
             dir, [&](const std::string& name) { return is_interrupted_save_file(name, backup_stem); }, is_config)) {
        const std::string path = util::path_text(dir / name);
        switch (fate) {
            case util::LeftoverFate::Removed:
                ++removed;
                util::log::info(kLogTarget, "Removed a temporary file left by an interrupted config save",
                                {{"path", path}});
                break;
            case util::LeftoverFate::Held:
                util::log::info(kLogTarget, "Kept a config save's temporary file: a running save holds it",
                                {{"path", path}});
                break;
            case util::LeftoverFate::Untold:
                util::log::info(kLogTarget,
                                "Kept a config save's temporary file: whether a running save holds it cannot be told",
                                {{"path", path}});
                break;
        }
    }
    return removed;
}

// Copies the content and permission bits of the open file `in` to `dst_name` in the directory
// `dst_dir`, replacing it.
util::Result<void, util::IoError> copy_with_mode(int in, int dst_dir, const char* dst_name) {
    struct stat st;
    if (::fstat(in, &st) != 0) return util::fail(util::IoError::last());
    if (!S_ISREG(st.st_mode)) return util::fail(not_regular());
    const mode_t mode = st.st_mode & 07777;
    int out = ::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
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

// Opens the configuration file `name` in `dir` (AT_FDCWD: a path) for reading, as
// read_config_bytes says.
util::Result<util::UniqueFd, util::IoError> open_config_at(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        return util::fail(util::IoError::from_errno(EISDIR));
    return util::open_regular_file_at(dir, name, kMaxConfigFileBytes, util::FinalLink::Follow);
}

// Whether the open file `fd` holds exactly `text` from where it stands to its end: compared as it
// is read, nothing of it kept.
util::Result<bool, util::IoError> holds_text(int fd, std::string_view text) {
    char buf[65536];
    size_t at = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::IoError::last());
        }
        if (n == 0) return at == text.size();
        const auto got = static_cast<size_t>(n);
        if (got > text.size() - at || std::memcmp(buf, text.data() + at, got) != 0) return false;
        at += got;
    }
}

// The configuration file as a save reads it: what it saw, and the permission bits the backup takes.
struct FileLook {
    ConfigFileSeen seen;
    mode_t mode = 0;
    // The file holds the text the caller already has: `seen.text` was left empty.
    bool same = false;
};

// Reads the file `name` in `dir` (AT_FDCWD: a path) whole through one descriptor, links followed:
// the save replaces whatever the name shows. When the file holds `known`, its text is compared
// and not kept (`same`): a file that did not change is held once. The stamp is kept only when the
// name still shows the file as it was opened once the read is done. None when there is no file.
util::Result<std::optional<FileLook>, util::IoError> look_at(int dir, const std::string& name,
                                                             const std::string* known = nullptr) {
    auto fd = open_config_at(dir, name);
    if (!fd) {
        if (fd.error().code == ENOENT) return std::optional<FileLook>();
        return util::fail(std::move(fd).error());
    }
    struct stat opened;
    if (::fstat(fd->get(), &opened) != 0) return util::fail(util::IoError::last());
    FileLook look;
    look.mode = static_cast<mode_t>(opened.st_mode & 07777);
    if (known && static_cast<uint64_t>(opened.st_size) == known->size()) {
        auto same = holds_text(fd->get(), *known);
        if (!same) return util::fail(std::move(same).error());
        look.same = *same;
        if (!look.same && ::lseek(fd->get(), 0, SEEK_SET) != 0) return util::fail(util::IoError::last());
    }
    if (!look.same) {
        auto text = util::read_all_bounded(fd->get(), name, kMaxConfigFileBytes);
        if (!text) return util::fail(std::move(text).error());
        look.seen.text = std::move(*text);
    }
    struct stat after;
    const util::FileStamp stamp = util::FileStamp::of(opened);
    if (::fstatat(dir, name.c_str(), &after, 0) == 0 && util::FileStamp::of(after) == stamp) look.seen.stamp = stamp;
    return std::optional<FileLook>(std::move(look));
}

void warn_backup_failed(const fs::path& backup, const util::IoError& error) {
    util::log::warn(kLogTarget, "Failed to create config backup",
                    {{"error", error.display()}, {"path", util::path_text(backup)}});
}

// The backup takes `text` and the permission bits `mode`, in place of an older backup: written to
// a temporary of its own and renamed over, so whatever stands at the backup's name is never
// opened, and a write that fails leaves the older backup whole. A failure is said and the save
// goes on; false then.
bool write_backup(const fs::path& backup, std::string_view text, mode_t mode) {
    util::AtomicWrite how;
    how.mode = mode;
    how.exact_mode = true;
    // The configuration's own save flushes the folder after its rename.
    how.flush_dir = false;
    // The folder of a linked file may be shared with other services, whose start-up sweeps pass
    // over what a running save holds.
    how.hold_temp = true;
    auto r = util::write_file_atomic(backup, text, how);
    if (!r) warn_backup_failed(backup, r.error());
    return static_cast<bool>(r);
}

// Looks at the file at most this many times just before the rename: an edit found there is backed
// up, and the file looked at again in case another one landed meanwhile.
constexpr int kLastLooks = 3;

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

void warn_if_system_config_link_dangles(const fs::path& config_path, const fs::path& etc_config) {
    if (util::paths_equal(config_path, etc_config) || !is_link(etc_config) || status_ok(etc_config)) return;
    util::log::warn(kLogTarget, "Config link at the system path leads nowhere; using the config in the home folder",
                    {{"path", util::path_text(etc_config)},
                     {"target", util::path_text(link_end(etc_config))},
                     {"config", util::path_text(config_path)}});
}

util::Result<fs::path, util::IoError> resolve_config_path(const fs::path& config_path) {
    if (!is_link(config_path)) return config_path;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(config_path.c_str(), nullptr), &std::free);
    if (real) return fs::path(real.get());
    const int e = errno;
    const std::string link =
        util::path_text(config_path) + " is a symbolic link to " + util::path_text(link_end(config_path));
    if (e == ENOENT) return util::fail(util::IoError::custom(link + ", which does not exist", ENOENT));
    return util::fail(util::IoError::custom(link + ", which cannot be followed: " + util::os_error_text(e), e));
}

size_t remove_interrupted_save_files(const fs::path& config_path) {
    std::optional<struct stat> config;
    if (struct stat st {}; ::stat(config_path.c_str(), &st) == 0) config = st;
    size_t removed = remove_interrupted_save_files_beside(config_path, config_backup_path(config_path), config);
    // Saves through a link write beside the file it leads to.
    if (auto file = resolve_config_path(config_path); file && !util::paths_equal(*file, config_path))
        removed += remove_interrupted_save_files_beside(*file, save_backup_path(config_path, *file), config);
    return removed;
}

util::Result<std::string, util::IoError> read_config_bytes(const fs::path& path) {
    auto fd = open_config_at(AT_FDCWD, path.native());
    if (!fd) return util::fail(std::move(fd).error());
    return util::read_all_bounded(fd->get(), path.native(), kMaxConfigFileBytes);
}

util::Result<std::string, util::IoError> read_config_text(const fs::path& path) {
    auto text = read_config_bytes(path);
    if (text && !util::is_valid_utf8(*text))
        return util::fail(util::IoError::custom(std::string(util::kInvalidUtf8Stream), EINVAL));
    return text;
}

fs::path config_backup_path(const fs::path& config_path) { return util::path_with_extension(config_path, "json.bak"); }

fs::path save_backup_path(const fs::path& config_path, const fs::path& file) {
    if (util::paths_equal(file, config_path)) return config_backup_path(config_path);
    fs::path backup = file;
    backup += ".bak";
    return backup;
}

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

namespace {

// Saves `text` as the configuration file `path`, which `config_path` is or leads to
// (resolve_config_path): a linked file is saved where it is, the temporary and the backup beside
// it, the rename over it, the link left as the operator made it.
util::Result<void, ConfigError> save_file(const fs::path& config_path, const fs::path& path, std::string_view text,
                                          SaveSight* sight) {
    // What fails in the save of a linked file is said of that file and of its save.
    auto of_file = [&](util::IoError e) {
        return util::fail(ConfigError::from_io(std::move(e)).about(config_path, path, true));
    };
    const fs::path dir = config_dir(path);
    if (auto r = util::create_dir_all(dir, 0777); !r) return of_file(std::move(r).error());

    // The file as the save finds it goes into the backup, read once: what the backup holds is what
    // the caller is told the save replaces.
    SaveSight own;
    SaveSight& seen = sight ? *sight : own;
    seen.file = path;
    const fs::path backup = save_backup_path(config_path, path);
    seen.backup_file = backup;
    if (auto look = look_at(AT_FDCWD, path.native()); !look) {
        warn_backup_failed(backup, look.error());
    } else if (*look) {
        if (write_backup(backup, (*look)->seen.text, (*look)->mode)) seen.backup = SaveSight::Backup::Found;
        seen.found = std::move((*look)->seen);
    }

    // Flushed before the rename and the folder after it: a change the service answered as saved
    // survives a power cut.
    const fs::path tmp = config_temp_path(path);
    util::AtomicWrite how;
    how.mode = 0666;
    how.temp_name = tmp.filename().native();
    how.flush_dir = true;
    // Another service's start-up sweep in a shared folder passes over it while it is written.
    how.hold_temp = true;
    // Last resort: put the new content in place by copying, within the folder the write opened;
    // the save still counts as failed.
    const std::string target_name = path.filename().native();
    how.on_rename_failure = [&](int dir, const std::string& temp_name) {
        util::UniqueFd in(::openat(dir, temp_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.valid()) (void)copy_with_mode(in.get(), dir, target_name.c_str());
    };
    // Writing and flushing the new text takes long enough for an edit to land after the file was
    // read: the file is looked at once more just before the rename, and what the rename is about
    // to replace goes into the backup when it is no longer what the backup holds. Nothing is
    // logged, written or flushed after the last look that finds the file unchanged.
    how.before_rename = [&](int dir) {
        if (seen.before_last_look) seen.before_last_look();
        // The text last given to the backup (which holds it unless that write failed): the file as
        // the save began, then an edit found here.
        const std::string* given = seen.found ? &seen.found->text : nullptr;
        for (int i = 0; i < kLastLooks; ++i) {
            auto look = look_at(dir, target_name, given);
            if (!look) break;
            if (!*look) {
                seen.found_last.reset();  // removed: the rename replaces nothing
                break;
            }
            FileLook& now = **look;
            if (now.same) {
                if (given == (seen.found ? &seen.found->text : nullptr)) {
                    seen.found_last = std::move(now.seen);
                    seen.found_last_as_found = true;
                } else {
                    seen.found_last->stamp = now.seen.stamp;
                }
                if (now.seen.stamp) break;
                continue;  // read while it was being written: once more
            }
            seen.found_last = std::move(now.seen);
            seen.found_last_as_found = false;
            if (write_backup(backup, seen.found_last->text, now.mode)) seen.backup = SaveSight::Backup::FoundLast;
            given = &seen.found_last->text;
        }
    };
    if (auto r = util::write_file_atomic(path, text, how); !r) return of_file(std::move(r).error());
    return {};
}

}  // namespace

util::Result<ServiceConfig, ConfigError> ServiceConfig::load(const fs::path& config_path) {
    // The file read is the file a migration rewrites, even should the link change meanwhile.
    const auto file = resolve_config_path(config_path);
    if (!file) return util::fail(ConfigError::from_io(file.error()));
    const fs::path& path = *file;
    // What is wrong with a linked file is said of that file.
    auto of_file = [&](ConfigError e) { return util::fail(std::move(e).about(config_path, path)); };
    auto text = read_config_text(path);
    if (!text) return of_file(ConfigError::from_io(std::move(text).error()));
    auto value = util::parse_json(*text);
    if (!value) return of_file(ConfigError::from_json(std::move(value).error()));

    // Anything but a non-negative integer "version" of an object counts as version 0.
    uint32_t stored = 0;
    if (value->is_object()) {
        auto it = value->find("version");
        if (it != value->end() && it->is_number_unsigned()) stored = static_cast<uint32_t>(it->get<uint64_t>());
    }
    if (stored > CURRENT_CONFIG_VERSION)
        return of_file(ConfigError::migration("Config version " + std::to_string(stored) +
                                                 " is newer than supported version " +
                                                 std::to_string(CURRENT_CONFIG_VERSION) + ". Please upgrade the service."));
    const bool migrate = stored == 0;
    if (migrate && value->is_object()) (*value)["version"] = static_cast<uint64_t>(CURRENT_CONFIG_VERSION);

    auto config = deserialize(std::move(*value));
    if (!config) return of_file(ConfigError::from_json(std::move(config).error()));
    auto valid = config->validate();
    if (!valid) return of_file(std::move(valid).error());

    if (migrate) {
        util::log::info(kLogTarget, "Config migrated successfully",
                        {{"from_version", stored}, {"to_version", CURRENT_CONFIG_VERSION}});
        auto encoded = config->to_json_text();
        if (!encoded) return util::fail(ConfigError::from_json(std::move(encoded).error()));
        auto saved = save_file(config_path, path, *encoded, nullptr);
        if (!saved) return util::fail(std::move(saved).error());
    }
    return std::move(*config);
}

util::Result<ServiceConfig, ConfigError> ServiceConfig::load_without_migration(const fs::path& config_path) {
    const auto file = resolve_config_path(config_path);
    if (!file) return util::fail(ConfigError::from_io(file.error()));
    auto text = read_config_text(*file);
    if (!text) return util::fail(ConfigError::from_io(std::move(text).error()).about(config_path, *file));
    auto config = from_text_without_migration(*text);
    if (!config) return util::fail(std::move(config).error().about(config_path, *file));
    return config;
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


util::Result<void, ConfigError> ServiceConfig::save_text(const fs::path& config_path, std::string_view text,
                                                         SaveSight* sight) {
    auto file = resolve_config_path(config_path);
    if (!file) return util::fail(ConfigError::from_io(std::move(file).error()));
    return save_file(config_path, *file, text, sight);
}

}  // namespace dravlin::config
