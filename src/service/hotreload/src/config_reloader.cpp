#include "dravlin/service/hotreload/config_reloader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/config/compare.hpp"
#include "dravlin/config/file.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::service {

namespace log = util::log;
namespace {

// An edit on disk that a save replaced before it was applied, as the file held it.
struct ReplacedEdit {
    std::string text;
    // The backup holds it.
    bool in_backup = false;
    // It decodes as a configuration: a text that does not may be a file caught while it was written.
    bool decodes = false;
};

struct SaveOutcome {
    util::Result<void, config::ConfigError> result;
    // The edits on disk that the save replaced before they were applied: the one it found as it
    // began, and one written while it ran.
    std::vector<ReplacedEdit> replaced_edits = {};
    // When the save did not reach the disk: the file as the save last found it, which it still holds.
    std::optional<ConfigFileState> left = std::nullopt;
    // The backup of the file the save wrote (beside the file a linked path leads to).
    std::filesystem::path backup = {};
};

// Whether `file_text`, found in the file as `next` is saved as `next_text`, is an edit on disk that
// was never applied: neither a save of the service, nor the configuration the file was last
// known to hold, nor `next` itself (an edit that the file watcher sent is saved back in the
// service's layout). A file that does not decode is an edit too. `decodes` is told which it was.
bool is_unapplied_edit(const std::string& file_text, const config::ServiceConfig& next, const std::string& next_text,
                       const ConfigOwnSaves& own_saves, bool& decodes) {
    if (file_text == next_text || own_saves.is_own_save(file_text)) return false;
    auto decoded = config::ServiceConfig::deserialize_text(file_text);
    decodes = static_cast<bool>(decoded);
    if (!decoded) return true;
    return !config::configs_equal(*decoded, next) && !own_saves.is_known_file_content(*decoded);
}

// The file as read, when it was read whole under one stamp.
std::optional<ConfigFileState> whole_file_state(ConfigFileRead read) {
    if (!read.text || !read.stamp) return std::nullopt;
    return ConfigFileState{*read.stamp, std::move(read.text).value()};
}
std::optional<ConfigFileState> whole_file_state(std::optional<config::ConfigFileSeen> seen) {
    if (!seen || !seen->stamp) return std::nullopt;
    return ConfigFileState{*seen->stamp, std::move(seen->text)};
}

// Saves `next`, encoded once so that the text noted as the service's own save is the one
// written. It is noted before it can reach the file, so that the watcher never reads it unnoted.
// The save reads the file once as it begins and once more just before its rename: what it found
// is judged against the record of own saves before the record learns of this save's end.
SaveOutcome save(const std::filesystem::path& path, ConfigOwnSaves* own_saves, const config::ServiceConfig& next,
                 const std::function<void()>& before_last_look) {
    auto text = next.to_json_text();
    if (!text) {
        // Nothing was written: the file as it stands is the one this change was to replace.
        return {util::fail(config::ConfigError::from_json(std::move(text).error())), {},
                own_saves ? whole_file_state(read_config_file(path, config::read_config_bytes)) : std::nullopt};
    }
    if (own_saves) own_saves->record_save_started(*text);
    config::SaveSight sight;
    sight.before_last_look = before_last_look;
    SaveOutcome out{config::ServiceConfig::save_text(path, *text, &sight)};
    if (!own_saves) return out;
    bool found_decodes = false;
    bool late_decodes = false;
    const bool found_edit = sight.found && is_unapplied_edit(sight.found->text, next, *text, *own_saves, found_decodes);
    const std::string* late = sight.written_during_save();
    const bool late_edit = late && is_unapplied_edit(*late, next, *text, *own_saves, late_decodes);
    // A save that failed may still have put its text in place: its last resort is a copy.
    const bool reached_disk = out.result || config::read_config_bytes(path).value_or(std::string()) == *text;
    own_saves->record_save_finished(*text, next, reached_disk);
    if (reached_disk) {
        using Backup = config::SaveSight::Backup;
        out.backup = sight.backup_file;
        if (found_edit)
            out.replaced_edits.push_back({std::move(sight.found->text), sight.backup == Backup::Found, found_decodes});
        if (late_edit)
            out.replaced_edits.push_back(
                {std::move(sight.found_last->text), sight.backup == Backup::FoundLast, late_decodes});
    } else {
        out.left = whole_file_state(sight.take_last_found());
    }
    return out;
}

// Said once for each edit on disk that a save replaced before the edit was applied. The backup
// is named only when it holds the edit (a backup that could not be made was warned of already),
// by its own name (config.json.bak beside config.json, dravlin.json.bak beside a linked
// dravlin.json), and said to hold the whole edit only when its text decodes: a file caught
// between the writes of an editor that writes in place may be cut short.
void log_replaced_edit(const std::filesystem::path& path, const std::filesystem::path& backup,
                       const ReplacedEdit& edit) {
    constexpr const char* kReplaced =
        "Config file edited on disk was replaced by a newer change before it was applied; ";
    const std::string backup_name = util::path_text(util::path_file_name(backup).value_or(std::string()));
    if (edit.in_backup && edit.decodes) {
        log::warn(kConfigReloadTarget, kReplaced + backup_name + " holds the edit",
                  {{"path", util::path_text(path)}, {"backup", util::path_text(backup)}});
    } else if (edit.in_backup) {
        log::warn(kConfigReloadTarget,
                  kReplaced + backup_name + " holds the file as the save last read it, which may be incomplete",
                  {{"path", util::path_text(path)}, {"backup", util::path_text(backup)}});
    } else {
        log::warn(kConfigReloadTarget, kReplaced + std::string("no backup holds the edit"),
                  {{"path", util::path_text(path)}});
    }
}

}  // namespace

ConfigReloader::ConfigReloader(std::filesystem::path config_path, config::SharedConfig config,
                               runtime::WatchReceiver<config::ServiceConfig> config_rx)
    : config_path_(std::move(config_path)), config_(std::move(config)), config_rx_(std::move(config_rx)) {}

ConfigReloader ConfigReloader::with_own_saves(SharedConfigOwnSaves saves) && {
    own_saves_ = std::move(saves);
    return std::move(*this);
}

ConfigReloader ConfigReloader::with_before_last_look(std::function<void()> hook) && {
    before_last_look_ = std::move(hook);
    return std::move(*this);
}

runtime::TaskEnd ConfigReloader::run(ConfigReloader reloader, runtime::CancellationToken stop) {
    const std::string path = util::path_text(reloader.config_path_);
    log::info(kConfigReloadTarget, "ConfigReloader started", {{"path", path}});
    runtime::TaskEnd end = runtime::TaskEnd::Stopped;
    for (;;) {
        auto which = select_config_or_cancel(reloader.config_rx_, stop);
        if (which == ConfigOrCancel::ConfigClosed) {
            log::info(kConfigReloadTarget, "Config watch channel closed, stopping ConfigReloader");
            end = runtime::TaskEnd::InputClosed;
            break;
        }
        if (which == ConfigOrCancel::Cancelled) {
            log::info(kConfigReloadTarget, "ConfigReloader received shutdown signal");
            break;
        }
        // The value of the version the wait marked seen: read again later, a configuration sent
        // in between would be saved twice and the second save would back up the file just
        // written instead of the previous configuration.
        const config::ServiceConfig next = std::move(*which.config);
        // Its change number: the changes sent before it that no pass took are superseded by it.
        const uint64_t change = reloader.config_rx_.seen_version();
        std::optional<ConfigFileState> left;
        const bool turn_ended = log::run_turn(kConfigReloadTarget, "config-reloader", [&] {
            log::info(kConfigReloadTarget, "Config change received via IPC, applying hot-reload");
            bool already_live = false;
            const bool folders_changed = reloader.config_->read([&](const config::ServiceConfig& live) {
                already_live = live == next;
                return config::watch_folders_changed(live, next);
            });
            // Live before saved: the file watcher then finds the saved file equal and sends nothing.
            // A change sent after this one has been taken is newer and, when it came from the control
            // interface, already live (it replaces the live value and sends under one hold of the
            // lock): this older value must not overwrite it. Its own pass comes next.
            if (!already_live) {
                reloader.config_->write([&](config::ServiceConfig& live) {
                    if (!reloader.config_rx_.has_changed()) live = next;
                });
            }
            if (folders_changed) {
                log::info(kConfigReloadTarget,
                          "watch_folders changed \u2014 config-supervisor will restart the watcher (VQD-198)");
            }
            SaveOutcome saved =
                save(reloader.config_path_, reloader.own_saves_.get(), next, reloader.before_last_look_);
            // The line operators and log parsers know for every save that reached the disk; a
            // backup that could not be made was warned of on its own line.
            if (saved.result) {
                log::info(kConfigReloadTarget, "Config saved to disk (backup created)", {{"path", path}});
            } else {
                log::error(kConfigReloadTarget, "Failed to save config to disk",
                           {{"error", saved.result.error().display()}, {"path", path}});
            }
            for (const auto& edit : saved.replaced_edits)
                log_replaced_edit(reloader.config_path_, saved.backup, edit);
            left = std::move(saved.left);
        });
        // A turn cut short may not have saved, or not said what its failed save left on disk: the
        // file as it stands now is no newer than this change.
        if (!turn_ended && reloader.own_saves_)
            log::run_turn(kConfigReloadTarget, "config-reloader", [&] {
                left = whole_file_state(read_config_file(reloader.config_path_, config::read_config_bytes));
            });
        // Once this turn has ended, however it ended, the file has had its turn at every change up to
        // this one: a turn that failed must not leave the file watcher waiting for a save for good.
        if (reloader.own_saves_) reloader.own_saves_->record_save_ended(change, std::move(left));
    }
    log::info(kConfigReloadTarget, "ConfigReloader stopped");
    return end;
}

}  // namespace dravlin::service
