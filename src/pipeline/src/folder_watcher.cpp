#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/pipeline/log_targets.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "dravlin/runtime/interval.hpp"
#include "dravlin/util/inotify.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

namespace {

constexpr const char* kMissingFolder =
    "Watch folder does not exist yet; will retry periodically until it appears (VQD-212)";
constexpr const char* kFolderGone = "Watch folder disappeared while watched; will retry periodically until it is back";

constexpr std::array<std::string_view, 4> kIgnoredNames = {"thumbs.db", ".ds_store", "desktop.ini", ".thumbs"};
constexpr std::array<std::string_view, 6> kIgnoredExtensions = {"tmp", "dir", "part", "lock", "partial", "crdownload"};

using util::path_text;

// "Exists" as the watcher means it: its metadata can be read, links followed.
bool folder_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

using FileId = std::pair<dev_t, ino_t>;

std::mutex g_scan_entry_hook_mutex;
std::function<void(const fs::path&)> g_scan_entry_hook;  // tests only

void scan_entry_hook(const fs::path& entry) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(g_scan_entry_hook_mutex);
        hook = g_scan_entry_hook;
    }
    if (hook) hook(entry);
}

// The (device, inode) of what stands at the path, links followed; none when nothing does.
std::optional<FileId> folder_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// What stands at `folder` once the file system watched there (`watched`) has been unmounted, when
// it is the folder that file system was mounted on: a folder of the file system beneath, on its
// parent's device. A file system mounted there again before the unmount was taken (even one with
// the very numbers of the old, as a tmpfs or a loop device mounted again at once have) is the
// folder back, not a folder to wait behind.
std::optional<FileId> bare_mount_point(const fs::path& folder, const std::optional<FileId>& watched) {
    const auto id = folder_id(folder);
    const auto parent = util::path_parent(folder);
    if (!id || id == watched || !parent) return std::nullopt;
    const auto parent_id = folder_id(*parent);
    if (!parent_id || parent_id->first != id->first) return std::nullopt;
    return id;
}

// A symbolic link is followed only when it leads inside the watched root: a link planted in a
// watch folder must not make the service upload (and maybe delete) files kept elsewhere. Paths
// that are not links are inside by construction (scans and watches never descend through a link
// that leads out).
bool stays_inside(const fs::path& p, const fs::path& root) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    std::error_code ec;
    const fs::path target = fs::canonical(p, ec);
    if (ec) return false;
    const fs::path resolved_root = fs::canonical(root, ec);
    return !ec && util::path_starts_with(target, resolved_root);
}

// The files announced by notifications and not yet released, in the order of their last
// notification: a notification moves its file to the back. Notification times only grow, so the
// file at the front is the one quiet longest.
class PendingFiles {
public:
    using Entry = std::pair<fs::path, PendingFile>;

    void note(const fs::path& path, PendingFile file) {
        if (auto known = index_.find(path); known != index_.end()) {
            order_.splice(order_.end(), order_, known->second);
            known->second->second = std::move(file);
            return;
        }
        order_.emplace_back(path, std::move(file));
        index_.emplace(path, std::prev(order_.end()));
    }
    bool empty() const { return order_.empty(); }
    size_t size() const { return order_.size(); }
    const Entry& oldest() const { return order_.front(); }
    void drop_oldest() {
        index_.erase(order_.front().first);
        order_.pop_front();
    }

private:
    std::list<Entry> order_;
    std::map<fs::path, std::list<Entry>::iterator> index_;
};

// When the files a scan sends landed (its start), and what every one of them holds besides its
// own ticket: the holds left for a rescan, when the scan is one.
struct Landing {
    runtime::TimePoint at;
    IngestFlight::Ticket left;
};

// One running watcher: its folders, pending files and late folders, all owned by the watcher's
// thread.
class Watcher {
public:
    enum class Flow { Go, Closed, Stopped };

    Watcher(const std::vector<WatchedFolder>& folders, runtime::Sender<DiscoveredFile>& tx,
            const runtime::CancellationToken& stop, const WatcherTimings& timings, IngestFlight flight)
        : folders_(folders),
          tx_(tx),
          stop_(stop),
          timings_(timings),
          flight_(std::move(flight)),
          clock_(flight_.clock()),
          rescan_requests_(flight_.rescan_requests()),
          caught_up_at_(clock_()) {}

    void set_notifier(util::Notifier* notifier) { notifier_ = notifier; }

    // Scans a root folder; a closed queue or a stop ends it early (see halted()). Every file sent
    // also holds `left` (the holds left for a rescan).
    uint64_t scan_directory(const fs::path& dir, bool recursive, const WatchedFolder& root,
                            const IngestFlight::Ticket& left = {}) {
        halted_ = Flow::Go;
        // What the scan finds landed by its start at the latest; until the last of it is recorded,
        // it holds back the series of its folder whose idle time ran out since the watcher last had
        // everything, and the watcher's look holds those of every folder until it has them all.
        inside(root.path);
        const Landing found{clock_(), left};
        std::set<FileId> visited;
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
        const uint64_t sent = scan_dir(dir, recursive, root, found, visited, false);
        outside();
        return sent;
    }
    Flow halted() const { return halted_; }

    // Scans every existing folder of the list; missing ones are logged with `missing_message`
    // when it is given. Returns the files sent. The files it finds take over the holds left for a
    // rescan (IngestFlight::leave_for_rescan).
    uint64_t scan_all(const char* missing_message) {
        const IngestFlight::Ticket left = flight_.take_rescan_holds();
        uint64_t found = 0;
        for (const WatchedFolder& f : folders_) {
            inside(f.path);
            const bool exists = folder_exists(f.path);
            outside();
            if (!exists) {
                if (missing_message) log::warn(kWatcherLogTarget, missing_message, {{"path", path_text(f.path)}});
                continue;
            }
            found += scan_directory(f.path, f.recursive, f, left);
            if (halted_ == Flow::Stopped) break;
        }
        return found;
    }

    void handle_fs_event(const util::FsEvent& event) {
        using Kind = util::FsEvent::Kind;
        // A move into the folder is taken like a creation: senders often write "x.part" and
        // rename it once complete.
        if (event.kind != Kind::Create && event.kind != Kind::Modify && event.kind != Kind::RenameTo) return;
        for (const fs::path& p : event.paths) {
            if (event.is_dir) {
                // A folder created or moved into a recursive root: the notifier watches it from now
                // on, but what was written into it before that raised no notification here.
                if (event.kind != Kind::Modify) pend_directory(p);
                continue;
            }
            pend_file(p);
        }
    }

    // The stability sweep: the files quiet long enough go, the one quiet longest first, as long as
    // the ingest queue takes them at once. When it is full, the rest wait for room in the same
    // order (waiting_for_room_), and the watcher goes on taking notifications meanwhile.
    Flow release_stable_files() {
        waiting_for_room_ = false;
        const runtime::TimePoint now = clock_();
        while (!pending_.empty() && now - pending_.oldest().second.last_event >= timings_.quiet) {
            const auto& [path, entry] = pending_.oldest();
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                static_cast<uint64_t>(st.st_size) < kMinIngestFileSize || !stays_inside(path, entry.source)) {
                pending_.drop_oldest();
                continue;
            }
            switch (tx_.try_send(
                DiscoveredFile{path, entry.source, entry.delete_after_upload, entry.last_event, entry.in_flight})) {
                case runtime::SendResult::Ok:
                    log::debug(kWatcherLogTarget, "File stable, emitting discovery event", {{"path", path_text(path)}});
                    pending_.drop_oldest();
                    break;
                case runtime::SendResult::Full:
                    waiting_for_room_ = true;
                    return Flow::Go;
                default:
                    log::info(kWatcherLogTarget, "Discovery channel closed, stopping watcher");
                    return Flow::Closed;
            }
        }
        return Flow::Go;
    }

    void rescan_watch_folders() {
        log::info(kWatcherLogTarget, "Rescan manual solicitado — re-varrendo pastas observadas (VQD-228)");
        const uint64_t found = scan_all("Rescan: pasta não existe, ignorando");
        log::info(kWatcherLogTarget, "Rescan manual concluído", {{"files_found", found}});
    }

    // The kernel dropped notifications: whatever they announced is found by scanning again.
    void rescan_after_overflow() {
        log::warn(kWatcherLogTarget, "Filesystem event queue overflowed; rescanning watch folders");
        const uint64_t found = scan_all(nullptr);
        log::info(kWatcherLogTarget, "Rescan after lost events complete", {{"files_found", found}});
    }

    // The validator left files it had no room to keep: scanning again finds them.
    void rescan_for_left_files() {
        log::info(kWatcherLogTarget, "Rescanning watch folders for the files left to be tried again");
        const uint64_t found = scan_all(nullptr);
        log::info(kWatcherLogTarget, "Rescan for the files left to be tried again complete", {{"files_found", found}});
    }

    // Sets the watch of a folder and notes which folder it is: the one standing at its path just
    // before. Should another take its place meanwhile, the next check finds the difference and
    // watches again; nothing is missed, at worst a folder is scanned once more.
    util::Result<void, util::IoError> watch_folder(util::Notifier& notifier, const WatchedFolder& f) {
        const std::optional<FileId> id = folder_id(f.path);
        auto w = notifier.watch(f.path, f.recursive);
        // Unknown (the folder went in between) counts as a difference at the next check.
        if (w) watched_ids_[f.path] = id;
        return w;
    }

    // The checks of each retry tick: a watched folder that is no longer the one standing at its
    // path (its parent renamed and the path made again, a folder removed on the server side of a
    // network share) raises no notification through its old watch. Such a folder joins the late
    // folders, like one whose own removal was notified.
    void take_replaced_folders() {
        for (const WatchedFolder& f : folders_) {
            auto known = watched_ids_.find(f.path);
            if (known == watched_ids_.end() || is_late(f.path)) continue;
            inside(f.path);
            const std::optional<FileId> now_there = folder_id(f.path);
            outside();
            if (known->second && now_there == *known->second) continue;
            watched_ids_.erase(known);
            // The old watch follows the folder wherever it went, reporting its files under this path.
            if (notifier_) (void)notifier_->unwatch(f.path);
            log::warn(kWatcherLogTarget, kFolderGone, {{"path", path_text(f.path)}});
            late_.push_back(f);
        }
    }

    // A watched folder that went away (removed, renamed, its file system unmounted) is never seen
    // through its old watch again: it joins the late folders and comes back like one. True when
    // it is the first late folder, so that the retries start one period from now.
    bool take_vanished_folders(const util::FsEvent& event) {
        if (event.kind != util::FsEvent::Kind::Other || !(event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
            return false;
        bool first = false;
        for (const fs::path& p : event.paths) {
            for (const WatchedFolder& f : folders_) {
                if (!util::paths_equal(p, f.path) || is_late(f.path)) continue;
                // The watch of a renamed folder would go on reporting its files under this path.
                if (notifier_) (void)notifier_->unwatch(f.path);
                std::optional<FileId> watched;
                if (auto known = watched_ids_.find(f.path); known != watched_ids_.end()) {
                    watched = known->second;
                    watched_ids_.erase(known);
                }
                // Once a file system is unmounted, the path shows the folder it was mounted on:
                // the folder is back only when something else stands there.
                if (event.mask & IN_UNMOUNT) {
                    if (auto bare = bare_mount_point(f.path, watched)) covered_[f.path] = *bare;
                }
                log::warn(kWatcherLogTarget, kFolderGone, {{"path", path_text(f.path)}});
                first = first || late_.empty();
                late_.push_back(f);
            }
        }
        return first;
    }

    void watch_late_folders(util::Notifier& notifier) {
        std::vector<WatchedFolder> still_late;
        for (WatchedFolder& f : std::exchange(late_, {})) {
            if (stop_.is_cancelled()) {
                still_late.push_back(std::move(f));
                continue;
            }
            inside(f.path);
            const bool there = folder_exists(f.path) && !still_covered(f.path);
            outside();
            if (!there) {
                still_late.push_back(std::move(f));
                continue;
            }
            if (auto w = watch_folder(notifier, f); !w) {
                log::warn(kWatcherLogTarget, "Failed to watch folder that appeared; will retry",
                          {{"path", path_text(f.path)}, {"error", w.error().display()}});
                still_late.push_back(std::move(f));
                continue;
            }
            covered_.erase(f.path);
            log::info(kWatcherLogTarget, "Watch folder appeared; now watching (VQD-212)", {{"path", path_text(f.path)}});
            const uint64_t found = scan_directory(f.path, f.recursive, f);
            log::info(kWatcherLogTarget, "Initial scan of late folder complete",
                      {{"path", path_text(f.path)}, {"files_found", found}});
        }
        late_ = std::move(still_late);
    }

    // Sets the watch of every folder of the list that exists. A folder that is missing, or that
    // cannot be watched, joins the late folders.
    void watch_folders_at_start() {
        for (const WatchedFolder& f : folders_) {
            if (!folder_exists(f.path)) {
                log::warn(kWatcherLogTarget, kMissingFolder, {{"path", path_text(f.path)}});
                late_.push_back(f);
                continue;
            }
            if (!notifier_) continue;
            // One folder that cannot be watched must not stop the others: it is retried with the
            // late folders.
            if (auto w = watch_folder(*notifier_, f); !w) {
                log::warn(kWatcherLogTarget, "Failed to watch folder; will retry periodically",
                          {{"path", path_text(f.path)}, {"error", w.error().display()}});
                late_.push_back(f);
                continue;
            }
            log::info(kWatcherLogTarget, "Watching for filesystem events", {{"path", path_text(f.path)}});
        }
    }

    // The initial scan of every existing folder of the list; false when the stop ended it. Like
    // any scan of every folder, it takes over the holds left for a rescan.
    bool scan_at_start() {
        const IngestFlight::Ticket left = flight_.take_rescan_holds();
        for (const WatchedFolder& f : folders_) {
            if (stop_.is_cancelled()) return false;
            inside(f.path);
            const bool exists = folder_exists(f.path);
            outside();
            if (!exists) {
                log::warn(kWatcherLogTarget, kMissingFolder, {{"path", path_text(f.path)}});
                continue;
            }
            log::info(kWatcherLogTarget, "Starting initial scan", {{"path", path_text(f.path)}, {"recursive", f.recursive}});
            const uint64_t found = scan_directory(f.path, f.recursive, f, left);
            if (halted() == Flow::Stopped) return false;
            log::info(kWatcherLogTarget, "Initial scan complete", {{"path", path_text(f.path)}, {"files_found", found}});
        }
        return true;
    }

    // Takes notifications, stability sweeps, rescan signals and retry ticks until the stop, the
    // closed discovery queue or the notifier's end ends the watching.
    void watch_events(runtime::Receiver<util::FsEvent>& notify_rx,
                      std::optional<runtime::BroadcastReceiver<Rescan>>& rescan_rx) {
        runtime::Interval late_timer(timings_.late_retry, clock_);  // first tick due at once
        while (!stop_.is_cancelled()) {
            const bool caught_up = has_every_notification(notify_rx);
            const std::optional<Wake> wake = next_wake(notify_rx, rescan_rx, late_timer);
            // Nothing was waiting when the wait began, and it ends as soon as a notification comes.
            if (caught_up) caught_up_at_ = clock_();
            if (!wake) continue;
            switch (*wake) {
                case Wake::Stop: return;
                case Wake::Notify:
                    if (!take_notification(notify_rx, late_timer)) return;
                    break;
                case Wake::Sweep:
                case Wake::Room: break;
                case Wake::Rescan: take_rescan_signal(rescan_rx); break;
                case Wake::Left:
                    if (rescan_requests_.try_changed() == runtime::WatchResult::Changed)
                        guarded([&] { rescan_for_left_files(); });
                    break;
                case Wake::Late: take_retry_tick(late_timer); break;
            }
            // Whatever woke the loop: a file goes as soon as it is due, so neither a file that
            // changes all the time nor a stream of notifications holds back the others.
            if ((*wake == Wake::Room || release_due()) && !sweep()) return;
        }
    }

private:
    enum class Wake { Stop, Notify, Sweep, Room, Rescan, Left, Late };

    // One event, sweep, rescan or retry that fails unexpectedly must not end the watching.
    template <class Step>
    static void guarded(Step&& step) {
        util::log::run_turn(kWatcherLogTarget, kWatcherTaskName, step);
    }

    // Waits for whichever comes first; none when the wait ended without any.
    std::optional<Wake> next_wake(const runtime::Receiver<util::FsEvent>& notify_rx,
                                  const std::optional<runtime::BroadcastReceiver<Rescan>>& rescan_rx,
                                  const runtime::Interval& late_timer) const {
        std::vector<runtime::WaitSource> sources;
        std::vector<Wake> kinds;
        sources.emplace_back(stop_), kinds.push_back(Wake::Stop);
        // With as many files pending as it keeps, the watcher takes no notification until one has
        // left; the notifier's thread waits meanwhile.
        if (pending_.size() < kPendingCapacity) sources.emplace_back(notify_rx), kinds.push_back(Wake::Notify);
        // Room in the ingest queue for the files waiting for it, or the time the file quiet longest
        // is due.
        if (waiting_for_room_)
            sources.emplace_back(tx_), kinds.push_back(Wake::Room);
        else if (!pending_.empty())
            sources.push_back(runtime::at_time(clock_, pending_.oldest().second.last_event + timings_.quiet)),
                kinds.push_back(Wake::Sweep);
        if (rescan_rx) sources.emplace_back(*rescan_rx), kinds.push_back(Wake::Rescan);
        if (!rescan_requests_.is_closed()) sources.emplace_back(rescan_requests_), kinds.push_back(Wake::Left);
        // Always: each tick also checks that the watched folders are still the ones at their paths.
        sources.emplace_back(late_timer), kinds.push_back(Wake::Late);

        const size_t i = runtime::wait_any(runtime::WaitOrder::Random, std::span<const runtime::WaitSource>(sources));
        if (i >= kinds.size()) return std::nullopt;
        return kinds[i];
    }

    // False when the notify channel has closed.
    bool take_notification(runtime::Receiver<util::FsEvent>& notify_rx, runtime::Interval& late_timer) {
        auto r = notify_rx.try_recv();
        if (r.status == runtime::RecvStatus::Closed) {
            log::debug(kWatcherLogTarget, "Notify channel closed, stopping watcher");
            return false;
        }
        if (r.status != runtime::RecvStatus::Item) return true;
        guarded([&] {
            if (r.value->kind == util::FsEvent::Kind::Overflow)
                rescan_after_overflow();
            else if (take_vanished_folders(*r.value))
                late_timer.reset();
            else
                handle_fs_event(*r.value);
        });
        return true;
    }

    // Between turns: true when no notification waits and the watcher takes them (it wakes for the
    // next one at once); otherwise it holds the flight from the last time it had them all, until it
    // has them all again.
    bool has_every_notification(const runtime::Receiver<util::FsEvent>& notify_rx) {
        if (notify_rx.len() == 0 && pending_.size() < kPendingCapacity) {
            behind_.reset();
            return true;
        }
        fall_behind();
        return false;
    }
    void fall_behind() {
        if (!behind_) behind_ = flight_.look(caught_up_at_);
    }
    // Inside a folder from now, until outside(): a folder whose share hangs holds the watcher
    // there, and its look then stops holding the series of every folder after the stuck threshold.
    void inside(const fs::path& folder) {
        fall_behind();
        behind_->at(folder);
    }
    void outside() {
        if (behind_) behind_->idle();
    }

    // A file is due and the ingest queue was not found full since the last sweep.
    bool release_due() const {
        return !waiting_for_room_ && !pending_.empty() &&
               clock_() - pending_.oldest().second.last_event >= timings_.quiet;
    }

    // False when a closed queue ended the sweep.
    bool sweep() {
        Flow flow = Flow::Go;
        guarded([&] { flow = release_stable_files(); });
        return flow == Flow::Go;
    }

    void take_rescan_signal(std::optional<runtime::BroadcastReceiver<Rescan>>& rescan_rx) {
        auto r = rescan_rx->try_recv();
        using K = runtime::BroadcastRecv<Rescan>::Kind;
        // Every sender gone: no rescan can come any more.
        if (r.kind == K::Closed) rescan_rx.reset();
        // A signal, or the notice that signals were missed, is one rescan.
        if (r.kind == K::Value || r.kind == K::Lagged) guarded([&] { rescan_watch_folders(); });
    }

    void take_retry_tick(runtime::Interval& late_timer) {
        if (!late_timer.try_tick() || !notifier_) return;
        guarded([&] { take_replaced_folders(); });
        // A folder found replaced is watched again at once when its path already holds the new one.
        guarded([&] { watch_late_folders(*notifier_); });
    }

    bool is_late(const fs::path& folder) const {
        return std::any_of(late_.begin(), late_.end(),
                           [&](const WatchedFolder& f) { return util::paths_equal(f.path, folder); });
    }
    // The path still shows the folder an unmounted file system was mounted on.
    bool still_covered(const fs::path& folder) const {
        auto it = covered_.find(folder);
        if (it == covered_.end()) return false;
        struct stat st {};
        return ::stat(folder.c_str(), &st) == 0 && FileId{st.st_dev, st.st_ino} == it->second;
    }

    Flow send(DiscoveredFile file) {
        switch (tx_.send(std::move(file), stop_)) {
            case runtime::SendResult::Ok: return Flow::Go;
            case runtime::SendResult::Closed: return Flow::Closed;
            default: return Flow::Stopped;
        }
    }

    // The folder of the list that takes the file (the covering rule, shared with deletion).
    const WatchedFolder* find_root(const fs::path& file) const { return covering_folder(file, folders_); }
    // The folder that takes the files directly inside `dir`, if any does.
    const WatchedFolder* root_of_entries(const fs::path& dir) const { return find_root(dir / "entry"); }

    void pend_file(const fs::path& p) {
        const WatchedFolder* root = find_root(p);
        if (!root) return;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (should_ignore(p)) return;
        if (!stays_inside(p, root->path)) return;
        const std::string source = root->path.native();
        // Its quiet time counts from before the line: one who has seen the line knows it counts.
        const runtime::TimePoint noted = clock_();
        log::debug(kWatcherLogTarget, "File event detected, starting debounce",
                   {{"path", path_text(p)}, {"source", path_text(root->path)}});
        // The notification came at the earliest when the watcher last had them all.
        pending_.note(p, PendingFile{source, noted, root->delete_after_upload, flight_.land(caught_up_at_, source)});
    }

    // Every file below a new folder whose entries a folder of the list takes goes into the pending
    // map, each with the folder that takes it.
    void pend_directory(const fs::path& dir) {
        auto walkable = [this](const fs::path& d) {
            const WatchedFolder* root = root_of_entries(d);
            return root && stays_inside(d, root->path);
        };
        if (!walkable(dir)) return;
        // The walk of a large folder takes notifications no sooner than a scan does.
        inside(root_of_entries(dir)->path);
        std::set<FileId> visited;
        std::vector<fs::path> todo{dir};
        while (!todo.empty()) {
            fs::path d = std::move(todo.back());
            todo.pop_back();
            struct stat st {};
            if (::stat(d.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) continue;
            std::error_code ec;
            fs::directory_iterator it(d, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const fs::path& p = it->path();
                struct stat est {};
                if (::stat(p.c_str(), &est) != 0) continue;
                if (S_ISDIR(est.st_mode)) {
                    if (walkable(p)) todo.push_back(p);
                } else {
                    pend_file(p);
                }
                behind_->progress();
            }
        }
        outside();
    }

    uint64_t scan_dir(const fs::path& dir, bool recursive, const WatchedFolder& root, const Landing& found,
                      std::set<FileId>& visited, bool yielding) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            log::warn(kWatcherLogTarget, "Failed to read directory",
                      {{"path", path_text(dir)}, {"error", util::os_error_text(ec)}});
            return 0;
        }
        uint64_t count = 0;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            behind_->progress();
            if (stop_.is_cancelled()) {
                halted_ = Flow::Stopped;
                return count;
            }
            const fs::path& p = it->path();
            scan_entry_hook(p);
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // Folders are scanned whatever their name (dot folders too); each one once, so a
                // link back up the tree cannot make the scan go round.
                if (!recursive || !stays_inside(p, root.path)) continue;
                if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
                count += scan_dir(p, true, root, found, visited, yielding || count >= kScanYieldAfter);
                if (halted_ != Flow::Go) return count;
                continue;
            }
            if (should_ignore(p)) continue;
            if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kMinIngestFileSize) continue;
            if (!stays_inside(p, root.path)) continue;
            // Found through this root, but labelled by the folder that takes it, so a file of a
            // nested folder carries that folder's settings however it is found.
            const WatchedFolder* owner = find_root(p);
            if (!owner) owner = &root;
            // Waiting for room in the ingest queue is waiting for the validator, not for the folder.
            outside();
            const std::string source = owner->path.native();
            const Flow f = send(DiscoveredFile{p, source, owner->delete_after_upload, found.at,
                                               IngestFlight::Ticket::all({flight_.land(caught_up_at_, source), found.left})});
            behind_->progress();
            if (f != Flow::Go) {
                halted_ = f;
                return count;
            }
            ++count;
            // Large folders must not hold the processor for the whole scan.
            if (yielding || count >= kScanYieldAfter) std::this_thread::yield();
        }
        return count;
    }

    const std::vector<WatchedFolder>& folders_;
    runtime::Sender<DiscoveredFile>& tx_;
    const runtime::CancellationToken& stop_;
    WatcherTimings timings_;
    PendingFiles pending_;
    bool waiting_for_room_ = false;  // the last sweep found the ingest queue full
    std::vector<WatchedFolder> late_;
    std::map<fs::path, FileId> covered_;  // late folders whose file system was unmounted
    std::map<fs::path, std::optional<FileId>> watched_ids_;  // the folder each watch was set on
    util::Notifier* notifier_ = nullptr;
    Flow halted_ = Flow::Go;
    IngestFlight flight_;
    // The flight's clock, which times the watcher's quiet periods and retries too.
    runtime::TimeSource clock_;
    // The validator's requests for a scan of every folder, for the files it left.
    runtime::WatchReceiver<uint64_t> rescan_requests_;
    // The last time the watcher had taken every notification sent to it (a wait for the next one
    // ended), and, while it has not since (a scan or a walk under way, notifications waiting, no
    // room to take them), its look from then: a notification not taken yet may announce a file
    // that landed at any time after it, in any folder.
    runtime::TimePoint caught_up_at_;
    std::optional<IngestFlight::Look> behind_;
};

// Runs on the notifier's thread: each event goes into the notify queue, waiting while it is
// full; errors are dropped, and so is everything once the watcher has gone.
void forward_notify_event(runtime::Sender<util::FsEvent>& tx, util::FsEventResult event) {
    if (!event) return;
    (void)tx.send(std::move(*event));
}

// The notifier that puts its events into the notify queue; none when it cannot be made, and
// `error` says why.
std::unique_ptr<util::Notifier> create_notifier(runtime::Sender<util::FsEvent> tx, std::optional<WatcherError>& error) {
    auto created = util::Notifier::create(
        [tx = std::move(tx)](util::FsEventResult event) mutable { forward_notify_event(tx, std::move(event)); });
    if (created) return std::move(created).value();
    error = WatcherError{WatcherError::Kind::Notify, created.error().display()};
    return nullptr;
}

// Ends the notifier when the run ends, however it ends: the queue first, so that a callback
// waiting for room is released, then the thread.
struct NotifierStop {
    runtime::Receiver<util::FsEvent>& rx;
    std::unique_ptr<util::Notifier>& notifier;
    ~NotifierStop() {
        rx.close();
        if (notifier) notifier->stop();
    }
};

}  // namespace

std::optional<size_t> covering_depth(const fs::path& file, const fs::path& folder, bool recursive) {
    if (folder.empty() || !util::path_starts_with(file, folder)) return std::nullopt;
    const size_t depth = util::path_components(file).parts.size();
    const size_t base = util::path_components(folder).parts.size();
    const bool covered = recursive ? depth > base : depth == base + 1;
    if (!covered) return std::nullopt;
    return base;
}

std::vector<WatchedFolder> enabled_watch_folders(const std::vector<config::WatchFolder>& folders) {
    std::vector<WatchedFolder> out;
    for (const auto& f : folders) {
        if (f.enabled) out.push_back(WatchedFolder{f.path, f.recursive, f.delete_after_upload});
    }
    return out;
}

bool should_ignore(const fs::path& file) {
    auto in = [](const auto& list, std::string_view v) {
        for (std::string_view x : list)
            if (x == v) return true;
        return false;
    };
    if (auto name = util::path_file_name(file); name && util::is_valid_utf8(*name)) {
        const std::string lower = util::to_lower_unicode(*name);
        if (in(kIgnoredNames, lower) || util::starts_with(lower, ".")) return true;
    }
    if (auto ext = util::path_extension(file); ext && util::is_valid_utf8(*ext)) {
        if (in(kIgnoredExtensions, util::to_lower_unicode(*ext))) return true;
    }
    return false;
}

std::string WatcherError::display() const { return "Notify error: " + detail; }

void set_scan_entry_hook_for_tests(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(g_scan_entry_hook_mutex);
    g_scan_entry_hook = std::move(hook);
}

util::Result<void, WatcherError> watcher_run(const std::vector<WatchedFolder>& folders,
                                             runtime::Sender<DiscoveredFile> ingest_tx,
                                             std::optional<runtime::BroadcastReceiver<Rescan>> rescan_rx,
                                             const runtime::CancellationToken& stop, IngestFlight flight) {
    return watcher_run(folders, std::move(ingest_tx), std::move(rescan_rx), stop, WatcherTimings{},
                       std::move(flight));
}

util::Result<void, WatcherError> watcher_run(const std::vector<WatchedFolder>& folders,
                                             runtime::Sender<DiscoveredFile> ingest_tx,
                                             std::optional<runtime::BroadcastReceiver<Rescan>> rescan_rx,
                                             const runtime::CancellationToken& stop, const WatcherTimings& timings,
                                             IngestFlight flight) {
    if (folders.empty()) {
        log::info(kWatcherLogTarget, "No watch folders configured");
        // No scan will find what was left for one.
        (void)flight.take_rescan_holds();
        return {};
    }
    Watcher watcher(folders, ingest_tx, stop, timings, std::move(flight));

    // Notifier and watches come before the initial scan, so a file created in between raises a
    // notification (a file both scanned and notified is absorbed by the validator's duplicate
    // check).
    auto [notify_tx, notify_rx] = runtime::channel<util::FsEvent>(kNotifyQueueCapacity);
    std::optional<WatcherError> notifier_error;
    std::unique_ptr<util::Notifier> notifier = create_notifier(std::move(notify_tx), notifier_error);
    NotifierStop stop_notifier{notify_rx, notifier};
    watcher.set_notifier(notifier.get());
    watcher.watch_folders_at_start();

    if (!watcher.scan_at_start()) return {};
    if (notifier_error) return util::fail(std::move(*notifier_error));
    watcher.watch_events(notify_rx, rescan_rx);
    return {};
}

}  // namespace dravlin::pipeline
