#include "dravlin/service/hotreload/config_watcher.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "dravlin/config/compare.hpp"
#include "dravlin/config/error.hpp"
#include "dravlin/config/file.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::service {

namespace log = util::log;
namespace {
constexpr const char* kDivergenceClosed = "Config em disco voltou a ser v\u00e1lida; diverg\u00eancia encerrada (VQD-229)";
constexpr const char* kAwaitingSave = "Config change not saved yet; reading the config file again once its save has ended";
constexpr const char* kChangingWhileRead = "Config file changed while it was read; reading it again once it is quiet";
constexpr const char* kOlderEditKept =
    "Config file edited on disk before a newer change was not applied; the live config differs from the file "
    "until its next save succeeds";
constexpr const char* kOlderEditWrittenAgain =
    "Config file edited on disk before a newer change was written again; applying it in place of that change";

// The file read once, then decoded and checked: the text compared with the service's own saves
// is the one that was decoded.
util::Result<config::ServiceConfig, config::ConfigError> decode(const util::Result<std::string, util::IoError>& text) {
    if (!text) return util::fail(config::ConfigError::from_io(text.error()));
    return config::ServiceConfig::from_text_without_migration(*text);
}

// A folder's identity (links followed); none when it cannot be looked at.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// Whether two paths name one folder (links followed).
bool same_folder(const fs::path& a, const fs::path& b) {
    const auto ia = folder_identity(a);
    return ia && ia == folder_identity(b);
}

// A folder's identity as a watch is set on it: taken before the watch, so that a folder that takes
// its place in between shows as a difference at the next look, never the reverse.
template <class Watch>
util::Result<std::optional<std::pair<dev_t, ino_t>>, util::IoError> watch_noting_identity(const fs::path& dir,
                                                                                         Watch&& watch) {
    auto id = folder_identity(dir);
    if (auto w = watch(); !w) return util::fail(std::move(w).error());
    return id;
}

// The watch of the configuration path's own folder. The kernel ends it when the folder goes
// (removed, or its file system unmounted), and says so: a folder unmounted and mounted again at
// once shows the same device and inode numbers, so only that word tells the watch is gone. The
// numbers tell what the kernel does not: the path leading to another folder meanwhile (its
// parent replaced, a file system mounted over it). Either way the folder is watched again as soon
// as it can be, and the file read again, as it may have changed while nothing watched it.
class OwnFolderWatch {
public:
    OwnFolderWatch(fs::path dir, util::Notifier& notify) : dir_(std::move(dir)), notify_(notify) {}

    util::Result<void, util::IoError> set() {
        auto id = watch_noting_identity(dir_, [&] { return notify_.watch(dir_, false); });
        if (!id) return util::fail(std::move(id).error());
        id_ = *id;
        lost_ = false;
        return {};
    }

    // The kernel ended the watch of `p`.
    void ended(const fs::path& p) {
        if (!util::paths_equal(p, dir_)) return;
        lost_ = true;
        read_again_ = true;
    }

    // Watches the folder again when its watch sees nothing more (a stat each pass). True once the
    // new watch is set, and once when the watch is found lost: the file is then to be read again.
    // The notifications of the file's own end may never come (the folder moved away whole, or its
    // events forgotten with the watch), and a file that went must be said to be missing.
    bool watch_again_if_lost() {
        if (!lost_) {
            if (folder_identity(dir_) == id_) return false;
            (void)notify_.unwatch(dir_);
            lost_ = true;
            read_again_ = true;
        }
        if (!set()) return std::exchange(read_again_, false);
        read_again_ = false;
        log::info(kConfigWatcherTarget, "Config dir watched again; reading the config file again",
                  {{"dir", util::path_text(dir_)}});
        return true;
    }

private:
    const fs::path dir_;
    util::Notifier& notify_;
    std::optional<std::pair<dev_t, ino_t>> id_;  // the folder as it was when watched
    bool lost_ = false;                          // its watch gone, not set again yet
    bool read_again_ = false;                    // found lost, the file not read since
};

}  // namespace

// Where a configuration path that is a link leads, and the watch of that file's folder: an edit
// of the operator's file lands there, not beside the link. Resolved again before every reload, so
// a link changed to lead elsewhere (its change is an event of the path's own folder) takes the
// watch along. Only the folder of the file at the end of the links is watched: a link further
// along the way that changes goes unseen until the path or that file has an event.
class ConfigFileWatcher::LinkedFile {
public:
    LinkedFile(fs::path config_path, fs::path dir, util::Notifier& notify)
        : config_path_(std::move(config_path)), dir_(std::move(dir)), notify_(notify) {}

    // The file a reload reads (the path itself when it is no link), or why the link cannot be
    // followed; the watch follows it first, so an edit made once it is read is seen. While the
    // link leads nowhere the folder watched stays: the file coming back there is seen.
    util::Result<fs::path, util::IoError> follow() {
        auto file = config::resolve_config_path(config_path_);
        if (!file) return file;
        std::optional<fs::path> next;
        if (!util::paths_equal(*file, config_path_)) next = *file;
        const bool same = next && target_ ? util::paths_equal(*next, *target_) : !next && !target_;
        if (same) return file;
        target_ = next;
        named_.reset();
        const std::optional<fs::path> folder = next ? util::path_parent(*next) : std::nullopt;
        if (watched_ && !(folder && util::paths_equal(*folder, *watched_))) {
            (void)notify_.unwatch(*watched_);
            watched_.reset();
        }
        if (!next || !folder) return file;
        const std::string name = util::path_file_name(*next).value_or(std::string());
        if (watched_) {
            named_ = *next;
        } else if (same_folder(*folder, dir_)) {
            // One folder is watched once: its events name the file under the path's own folder.
            named_ = dir_ / name;
        } else if (auto id = watch_noting_identity(*folder, [&] { return notify_.watch(*folder, false); }); !id) {
            log::warn(kConfigWatcherTarget, "Failed to watch the folder of the file the config link leads to",
                      {{"error", id.error().display()}, {"dir", util::path_text(*folder)}});
            return file;
        } else {
            watched_ = *folder;
            watched_id_ = *id;
            named_ = *next;
        }
        log::info(kConfigWatcherTarget, "Config file is a link; watching the file it leads to",
                  {{"path", util::path_text(config_path_)}, {"target", util::path_text(*next)}});
        return file;
    }

    // The kernel ended the watch of `p`: when it is the file's folder, the watch is gone (a folder
    // unmounted and mounted again at once keeps its numbers, so no stat would tell).
    void ended(const fs::path& p) {
        if (!watched_ || !util::paths_equal(p, *watched_)) return;
        watched_.reset();
        target_.reset();
        named_.reset();
        lost_ = true;
        read_again_ = true;
    }

    // Watches the file's folder again once its watch sees nothing more: the kernel ended it (the
    // folder removed, or a share unmounted from under it), or the path leads to another folder
    // (made again, replaced, mounted over; a stat each pass while a folder is watched besides the
    // path's own). True once the new watch is in place, as the file may have changed while nothing
    // watched it, and once when the watch is found lost, as the notification of the file's own end
    // may never come (the folder moved away whole, or its events forgotten with the watch): the
    // file is then to be read again. While the link leads nowhere it is tried again at the next
    // pass.
    bool watch_again_if_lost() {
        if (!lost_) {
            if (!watched_ || folder_identity(*watched_) == watched_id_) return false;
            (void)notify_.unwatch(*watched_);
            watched_.reset();
            target_.reset();
            named_.reset();
            lost_ = true;
            read_again_ = true;
        }
        if (!follow()) return std::exchange(read_again_, false);
        lost_ = false;
        read_again_ = false;
        return true;
    }

    // Whether an event's path names the file the link leads to.
    bool names_target(const fs::path& p) const { return named_ && util::paths_equal(p, *named_); }

private:
    const fs::path config_path_;
    const fs::path dir_;
    util::Notifier& notify_;
    std::optional<fs::path> target_;   // where the link leads, canonical
    std::optional<fs::path> named_;    // that file as the events of its folder name it
    std::optional<fs::path> watched_;  // its folder, when watched besides the path's own
    std::optional<std::pair<dev_t, ino_t>> watched_id_;  // that folder as it was when watched
    bool lost_ = false;                                  // its watch lost, not yet set up again
    bool read_again_ = false;                            // found lost, the file not read since
};

void forward_config_notify_event(runtime::Sender<ConfigNotifyEvent>& events_tx, util::FsEventResult result) {
    if (!result) return;
    (void)events_tx.send(std::move(result).value());
}

ConfigFileWatcher::ConfigFileWatcher(fs::path config_path, config::SharedConfig config, config::ConfigSender config_tx)
    : config_path_(std::move(config_path)), config_(std::move(config)), config_tx_(std::move(config_tx)) {}

ConfigFileWatcher ConfigFileWatcher::with_divergence_state(config::SharedConfigDivergence divergence) && {
    divergence_ = std::move(divergence);
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_timing(ConfigWatcherTiming timing) && {
    timing_ = timing;
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_wall_clock(util::WallClock clock) && {
    wall_clock_ = std::move(clock);
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_own_saves(SharedConfigOwnSaves saves) && {
    own_saves_ = std::move(saves);
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_before_read(std::function<void()> hook) && {
    before_read_ = std::move(hook);
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_clock(runtime::TimeSource clock) && {
    clock_ = std::move(clock);
    return std::move(*this);
}

ConfigFileWatcher ConfigFileWatcher::with_after_event(std::function<void(const ConfigNotifyEvent&)> hook) && {
    after_event_ = std::move(hook);
    return std::move(*this);
}

bool ConfigFileWatcher::reload(const util::Result<fs::path, util::IoError>& file_path) const {
    // An edit read now is applied only while the live configuration stays at this generation: the
    // same compare-and-set that a change made through the control interface goes through. A change
    // sent but not saved yet means the file may hold an edit made before it, which its save is
    // about to replace: the file is read once that save has ended. Changes are counted by the
    // channel they are sent on, and every sender sends under the write lock of the live
    // configuration, so the count read here goes with the generation.
    const auto [caught_up, generation] = config_->read_versioned([&](const config::ServiceConfig&) {
        return !own_saves_ || own_saves_->saves_caught_up_with(config_tx_->version());
    });
    if (!caught_up) {
        log::debug(kConfigWatcherTarget, kAwaitingSave);
        return true;
    }
    if (before_read_) before_read_();
    const ConfigFileRead file = file_path ? read_config_file(*file_path, config::read_config_text)
                                          : ConfigFileRead{util::fail(file_path.error()), std::nullopt};
    const auto& text = file.text;
    // Which file the text came from decides whether it is older than the live configuration.
    if (text && !file.stamp) {
        log::debug(kConfigWatcherTarget, kChangingWhileRead);
        return true;
    }
    auto loaded = decode(text);
    if (!loaded) {
        // What is wrong with a linked file is said of that file.
        const std::string error =
            (file_path ? std::move(loaded).error().about(config_path_, *file_path) : loaded.error()).display();
        log::warn(kConfigWatcherTarget, "Config file on disk is invalid; keeping previous config",
                  {{"error", error}, {"path", util::path_text(config_path_)}});
        if (divergence_) {
            const std::string now = util::rfc3339(wall_clock_ ? wall_clock_() : std::chrono::system_clock::now());
            divergence_->write([&](config::ConfigDivergence& d) {
                d.record_disk_error(error, now);
                return 0;
            });
        }
        return false;
    }
    const config::ServiceConfig& next = loaded.value();
    const bool equal = config_->read([&](const config::ServiceConfig& live) { return config::configs_equal(next, live); });

    // Clears the record, announcing the end of a divergence that was open.
    auto close_divergence = [this] {
        if (!divergence_) return;
        divergence_->write([](config::ConfigDivergence& d) {
            if (d.disk_error) log::info(kConfigWatcherTarget, kDivergenceClosed);
            d.clear();
            return 0;
        });
    };

    if (equal) {
        log::debug(kConfigWatcherTarget, "Config file changed on disk but matches in-memory; ignoring (anti-loop)");
        // The file is back in step with the service (restored from its backup, say): the disk
        // error recorded earlier no longer exists.
        close_divergence();
        return false;
    }
    // A save of the service that a newer change has not replaced on disk yet (its save failed,
    // say) is no edit and must not bring the older value back.
    if (own_saves_ && own_saves_->is_own_save(*text)) {
        log::debug(kConfigWatcherTarget, "Config file on disk is the service's own save; ignoring (anti-loop)");
        close_divergence();
        return false;
    }
    // What the file held when the save of the live configuration found it, that save having failed:
    // an edit no newer than the change, left on disk only because the save never replaced it. A
    // chmod or chown of the file is no write and leaves it so; written again, it is applied, and
    // said to replace the change.
    const LeftEdit left = own_saves_ ? own_saves_->left_by_unsaved_change(*file.stamp, *text) : LeftEdit::None;
    if (left == LeftEdit::InPlace) {
        log::warn(kConfigWatcherTarget, kOlderEditKept, {{"path", util::path_text(config_path_)}});
        close_divergence();
        return false;
    }
    // Sent under the write lock, so that no change can be committed between the check and the send.
    const auto sent = config_->write_if_unchanged(generation, [&](config::ServiceConfig&) {
        log::info(kConfigWatcherTarget, "Config file edited on disk, hot-reloading",
                  {{"path", util::path_text(config_path_)}});
        return config_tx_->send(std::move(loaded).value());
    });
    // A change was committed while the file was read: what was read may be an edit made before it.
    if (!sent) {
        log::debug(kConfigWatcherTarget, kAwaitingSave);
        return true;
    }
    close_divergence();
    if (!*sent) {
        log::warn(kConfigWatcherTarget, "Config channel closed; cannot apply disk edit");
    } else if (left == LeftEdit::WrittenAgain) {
        log::warn(kConfigWatcherTarget, kOlderEditWrittenAgain, {{"path", util::path_text(config_path_)}});
    }
    return false;
}

std::optional<runtime::TaskEnd> ConfigFileWatcher::run(ConfigFileWatcher watcher, runtime::CancellationToken stop) {
    const fs::path& config_path = watcher.config_path_;
    auto dir = util::path_parent(config_path);
    if (!dir) {
        log::warn(kConfigWatcherTarget, "Config path has no parent dir; file watcher disabled",
                  {{"path", util::path_text(config_path)}});
        return std::nullopt;
    }
    {
        struct stat st {};
        if (::stat(dir->c_str(), &st) != 0) {
            log::warn(kConfigWatcherTarget, "Config dir does not exist; file watcher disabled",
                      {{"dir", dir->string()}});
            return std::nullopt;
        }
    }

    auto [events_tx, events_rx] = runtime::channel<ConfigNotifyEvent>(kConfigNotifyQueueCapacity);
    auto notifier = util::Notifier::create(
        [tx = std::move(events_tx)](util::FsEventResult r) mutable { forward_config_notify_event(tx, std::move(r)); });
    if (!notifier) {
        log::error(kConfigWatcherTarget, "Failed to create config file watcher",
                   {{"error", notifier.error().display()}});
        return std::nullopt;
    }
    std::unique_ptr<util::Notifier> notify = std::move(notifier).value();
    OwnFolderWatch own(*dir, *notify);
    if (auto w = own.set(); !w) {
        log::error(kConfigWatcherTarget, "Failed to watch config dir",
                   {{"error", w.error().display()}, {"dir", dir->string()}});
        events_rx.close();  // frees a callback blocked in a send before the thread is stopped
        notify->stop();
        return std::nullopt;
    }
    LinkedFile linked(config_path, *dir, *notify);
    (void)linked.follow();
    // Both watches set again where they went: true when one was, and the file is to be read again.
    auto watch_again = [&] {
        const bool own_again = own.watch_again_if_lost();
        const bool linked_again = linked.watch_again_if_lost();
        return own_again || linked_again;
    };
    log::info(kConfigWatcherTarget, "ConfigFileWatcher started (disk edits hot-reload)",
              {{"path", util::path_text(config_path)}});

    const runtime::TimeSource& clock = watcher.clock_;
    std::optional<runtime::TimePoint> pending;
    runtime::TaskEnd end = runtime::TaskEnd::Stopped;
    for (;;) {
        std::optional<runtime::WaitSource> due;
        if (pending) due = runtime::at_time(clock, *pending + std::chrono::duration_cast<runtime::SteadyClock::duration>(
                                                                   watcher.timing_.quiet));
        auto w = select_config_event_or_cancel(events_rx, stop, watcher.timing_.pass, due);
        if (w.kind == ConfigEventOrCancel::Event && w.event->kind == util::FsEvent::Kind::WatchEnded) {
            // Set again at once: an edit made from now on is seen.
            for (const auto& p : w.event->paths) {
                own.ended(p);
                linked.ended(p);
            }
            log::run_turn(kConfigWatcherTarget, "config-file-watcher", [&] {
                if (watch_again() && !pending) pending = clock();
            });
        } else if (w.kind == ConfigEventOrCancel::Event) {
            for (const auto& p : w.event->paths) {
                if (util::paths_equal(p, config_path) || linked.names_target(p)) {
                    pending = clock();
                    break;
                }
            }
        } else if (w.kind == ConfigEventOrCancel::EventsClosed) {
            log::debug(kConfigWatcherTarget, "Notify channel closed, stopping ConfigFileWatcher");
            end = runtime::TaskEnd::InputClosed;
            break;
        } else if (w.kind == ConfigEventOrCancel::Cancelled) {
            log::info(kConfigWatcherTarget, "ConfigFileWatcher received shutdown signal");
            break;
        } else {
            log::run_turn(kConfigWatcherTarget, "config-file-watcher", [&] {
                if (watch_again() && !pending) pending = clock();
            });
        }
        // Whatever woke the watcher: events of other files in the folder, however many, do not
        // hold back a file that has been quiet long enough.
        if (pending && clock() - *pending >= watcher.timing_.quiet) {
            pending.reset();
            log::run_turn(kConfigWatcherTarget, "config-file-watcher", [&] {
                if (watcher.reload(linked.follow())) pending = clock();
            });
        }
        if (w.kind == ConfigEventOrCancel::Event && watcher.after_event_) watcher.after_event_(*w.event);
    }
    log::info(kConfigWatcherTarget, "ConfigFileWatcher stopped");
    events_rx.close();
    notify->stop();
    return end;
}

}  // namespace dravlin::service
