#pragma once
// "config-file-watcher": turns edits of the configuration file on disk into configuration
// changes once the file has been quiet for a while. A file equal to the live configuration is
// ignored (the service's own saves come back this way), and so is a file holding a save of the
// service that a newer live change has not yet replaced on disk; a file that fails to load is
// recorded in the divergence record and the running configuration stays. An edit is sent only
// while no change has been committed since it was read and every change sent has had its save:
// otherwise it may predate that change, and the file is read again after the save. A file still
// as a failed save found it (its metadata changed at most) is no newer than the change that save
// was for: it is not applied, and a warning says the live configuration differs from the file
// until a save succeeds. Written again, it is applied, and a warning says it replaces the change.
// A configuration path that is a link is followed: the folder of the file it leads to is watched
// too, and again wherever the link is changed to lead. A watch the kernel ends (its folder removed,
// or its file system unmounted, maybe mounted again at once with the same numbers) is set again as
// soon as the folder is there, and the file read again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "dravlin/config/shared.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/service/hotreload/own_saves.hpp"
#include "dravlin/util/inotify.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service {

namespace fs = std::filesystem;

inline constexpr const char* kConfigWatcherTarget = "dravlin_service::config_watcher";
inline constexpr size_t kConfigNotifyQueueCapacity = 100;

using ConfigNotifyEvent = util::FsEvent;

struct ConfigWatcherTiming {
    // Each pass of the loop waits at most this long for an event.
    std::chrono::nanoseconds pass = std::chrono::milliseconds(500);
    // The file is read again once it has had no event for this long: looked at when that time
    // comes, and after every event (of any file of the folder) and every pass.
    std::chrono::nanoseconds quiet = std::chrono::seconds(2);
};

// The notifier's callback, on the notifier's thread: an event goes into the queue with a blocking
// send (a closed queue drops it), an error is dropped.
void forward_config_notify_event(runtime::Sender<ConfigNotifyEvent>& events_tx, util::FsEventResult result);

class ConfigFileWatcher {
public:
    ConfigFileWatcher(fs::path config_path, config::SharedConfig config, config::ConfigSender config_tx);

    // Attaches the divergence record (replacing one attached before).
    ConfigFileWatcher with_divergence_state(config::SharedConfigDivergence divergence) &&;
    ConfigFileWatcher with_timing(ConfigWatcherTiming timing) &&;
    // The clock of the divergence record's `since`.
    ConfigFileWatcher with_wall_clock(util::WallClock clock) &&;
    // The record of the service's own saves, shared with the reloader.
    ConfigFileWatcher with_own_saves(SharedConfigOwnSaves saves) &&;
    // Called on the watcher's thread just before it reads the file, after it has taken the live
    // generation that an edit read must still find (tests hold the read there).
    ConfigFileWatcher with_before_read(std::function<void()> hook) &&;
    // The clock of the quiet period; empty: the steady clock. One moved by hand wakes the watcher.
    ConfigFileWatcher with_clock(runtime::TimeSource clock) &&;
    // Called on the watcher's thread with each file-system event it has taken, once it is done
    // with the turn that took it (tests know from there what the watcher has seen).
    ConfigFileWatcher with_after_event(std::function<void(const ConfigNotifyEvent&)> hook) &&;

    // Body of "config-file-watcher": Stopped once `stop` is cancelled, InputClosed when the
    // file-system events end; none when the directory could not be watched at all (logged).
    static std::optional<runtime::TaskEnd> run(ConfigFileWatcher watcher, runtime::CancellationToken stop);

private:
    class LinkedFile;

    // Reads `file` (the configuration path, or the file a link there leads to; an error when the
    // link cannot be followed). True when the file must be read again, once the save of a change
    // committed before or while it was read has ended.
    bool reload(const util::Result<fs::path, util::IoError>& file) const;

    fs::path config_path_;
    config::SharedConfig config_;
    config::ConfigSender config_tx_;
    config::SharedConfigDivergence divergence_;
    ConfigWatcherTiming timing_;
    util::WallClock wall_clock_;
    SharedConfigOwnSaves own_saves_;
    std::function<void()> before_read_;
    runtime::TimeSource clock_;
    std::function<void(const ConfigNotifyEvent&)> after_event_;
};

}  // namespace dravlin::service
