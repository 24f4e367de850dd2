#pragma once
// Where the configuration file lives and the names of the files saved beside it. Loading and
// saving are the members of ServiceConfig (model.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dravlin/util/files.hpp"

namespace dravlin::config {

namespace fs = std::filesystem;

inline constexpr const char* kEtcConfigPath = "/etc/quillmere-dravlin/config.json";

// "/etc/quillmere-dravlin/config.json" when a status query of it succeeds (links followed),
// else $HOME/.config/quillmere-dravlin/config.json ("/root" when HOME is unset or not UTF-8).
fs::path config_default_path();
// The same rule with the system path and the HOME value given (nullopt: unset).
fs::path config_default_path(const fs::path& etc_config, const std::optional<std::string>& home);
// The path is chosen before anything can be logged: once logging runs, this warns when a link at
// the system path that leads nowhere was passed over for `config_path`.
void warn_if_system_config_link_dangles(const fs::path& config_path, const fs::path& etc_config = kEtcConfigPath);

// The file a load or a save of `config_path` works on: the path itself, or, when it is a symbolic
// link, the file the link leads to (every link on the way followed; a canonical path), so that a
// save writes beside that file and replaces it, leaving the operator's link as it is. Resolved
// once per load and per save. A link that leads nowhere fails ("<path> is a symbolic link to
// <target>, which does not exist", code ENOENT); so does one that cannot be followed (a loop, a
// folder on the way that may not be searched), with the system's text.
util::Result<fs::path, util::IoError> resolve_config_path(const fs::path& config_path);

// Removes what saves cut short by a kill left beside the configuration file, in its folder and,
// when the path is a link, in the folder of the file it leads to: regular files named as a
// save's temporary (".config_tmp_<pid>.json") or as its backup's ("<backup stem>.<pid>-<n>.tmp",
// config.json.<pid>-<n>.tmp for config.json, site.conf.<pid>-<n>.tmp beside a linked site.conf),
// whatever the process id in the name. Other services may save in the folder of a linked file
// too: a file that a running save holds (its lock) is passed over, and so is one whose lock
// cannot be tested (a file system without locks). Nothing else is touched: no link, folder or
// other name, nor the file the configuration path leads to, whatever its name. Each file removed or passed over is logged (INFO). Run at start-up, before any save
// of this process can be under way. Returns how many went.
size_t remove_interrupted_save_files(const fs::path& config_path);

// config.json -> config.json.bak; a name without extension gets ".json.bak" appended.
fs::path config_backup_path(const fs::path& config_path);
// The backup a save of `config_path` makes beside `file`, the file it works on
// (resolve_config_path): config_backup_path of the path itself, and beside the file a link leads
// to, that file's whole name with ".bak" (dravlin.json.bak, site.conf.bak), so that a linked file
// not named ".json" takes no other file's backup name.
fs::path save_backup_path(const fs::path& config_path, const fs::path& file);
// ".config_tmp_<pid>.json" in the configuration's directory.
fs::path config_temp_path(const fs::path& config_path);

// A configuration is a few kilobytes: a larger file is refused, never read whole.
inline constexpr std::uint64_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// Every read of the configuration file goes through these: one descriptor, opened without ever
// waiting (a FIFO or a device at the name is refused by its type, "<path> is a FIFO, not a
// regular file"), links followed (an operator may link the file elsewhere), at most
// kMaxConfigFileBytes ("<path> is larger than 16777216 bytes"). A directory fails as reading one
// does ("Is a directory (os error 21)"), a missing file with the system's text.
util::Result<std::string, util::IoError> read_config_bytes(const fs::path& path);
// The same, the text required to be UTF-8 ("stream did not contain valid UTF-8").
util::Result<std::string, util::IoError> read_config_text(const fs::path& path);

// The configuration file as a save read it: its text, and the stamp it kept throughout the read
// (none when it changed meanwhile).
struct ConfigFileSeen {
    std::string text;
    std::optional<util::FileStamp> stamp;
};

// What a save (ServiceConfig::save_text) saw of the file it replaced. The save reads the file once
// as it begins, for the backup; when the new text has been written and flushed it looks again,
// just before the rename, and an edit written in between goes into the backup in place of what it
// read first. Nothing slow stands between that last look and the rename; an edit that lands in the
// few system calls between them is still replaced unseen: no rename compares before it replaces.
struct SaveSight {
    // Called just before the last look (tests land an edit there).
    std::function<void()> before_last_look;
    // The file the save wrote (resolve_config_path), and its backup (save_backup_path). Empty
    // when the path could not be resolved.
    fs::path file;
    fs::path backup_file;
    // The file when the save began; none when there was no file or it could not be read.
    std::optional<ConfigFileSeen> found;
    // The file at the last look, when the save came that far and could read it. A file found
    // with the text of `found` is not held twice: its text stays empty here and
    // `found_last_as_found` is set (found_last_text() gives the text either way).
    std::optional<ConfigFileSeen> found_last;
    bool found_last_as_found = false;
    // Which of the two texts this save wrote whole into the backup, the last it could write; the
    // backup is replaced by a rename, so it holds that text (or, after a failure, what it held).
    enum class Backup { None, Found, FoundLast };
    Backup backup = Backup::None;

    const std::string& found_last_text() const { return found_last_as_found ? found->text : found_last->text; }
    // The text of an edit written while the save ran, which the backup holds in place of `found`
    // (when the backup could be written).
    const std::string* written_during_save() const {
        if (!found_last || found_last_as_found || (found && found->text == found_last->text)) return nullptr;
        return &found_last->text;
    }
    // The file as the save last found it (at its last look, else as it began), moved out.
    std::optional<ConfigFileSeen> take_last_found() {
        if (!found_last) return std::move(found);
        if (found_last_as_found && found) found_last->text = std::move(found->text);
        return std::move(found_last);
    }
};

}  // namespace dravlin::config
