#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/pipeline/log_targets.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "dravlin/runtime/interval.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/thread.hpp"
#include "dravlin/util/inotify.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

namespace {

constexpr const char* kMissingFolder =
    "Watch folder does not exist yet; will retry periodically until it appears (VQD-212)";
constexpr const char* kUnreachableFolder = "Watch folder could not be reached; will retry periodically until it answers";
constexpr const char* kFailedListing = "Failed to read directory";
constexpr const char* kFolderGone = "Watch folder disappeared while watched; will retry periodically until it is back";

constexpr std::array<std::string_view, 4> kIgnoredNames = {"thumbs.db", ".ds_store", "desktop.ini", ".thumbs"};
constexpr std::array<std::string_view, 6> kIgnoredExtensions = {"tmp", "dir", "part", "lock", "partial", "crdownload"};

using util::path_text;

// Whether a failed call says that what it was asked about is gone (or never was): no such file, a
// component that is not a folder, a link that leads round. Any other failure (an I/O error, a stale
// handle of a share, a refusal) is a fault of the share or of our disk, never the file's: what met
// it is looked at again, never let go.
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// The metadata of `p`, links followed: 0, or why it could not be read.
int stat_error(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0 ? 0 : errno; }

// "Exists" as the watcher means it: its metadata can be read, links followed. 0, or why not.
int folder_error(const fs::path& p) {
    struct stat st {};
    return stat_error(p, st);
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

std::mutex g_notification_hook_mutex;
std::function<void()> g_notification_hook;  // tests only

void notification_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_notification_hook_mutex);
        hook = g_notification_hook;
    }
    if (hook) hook();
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
// that leads out). Unknown when a call failed without saying the path is gone (`err` says why).
enum class Inside { Yes, No, Unknown };
Inside stays_inside(const fs::path& p, const fs::path& root, int& err) {
    auto failed = [&](int e) {
        if (gone(e)) return Inside::No;
        err = e;
        return Inside::Unknown;
    };
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return failed(errno);
    if (!S_ISLNK(st.st_mode)) return Inside::Yes;
    std::error_code ec;
    const fs::path target = fs::canonical(p, ec);
    if (ec) return failed(ec.value());
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) return failed(ec.value());
    return util::path_starts_with(target, resolved_root) ? Inside::Yes : Inside::No;
}

// The files announced by notifications and not yet released, in the order of their last
// notification: a notification moves its file to the back. Notification times only grow, so the
// file at the front is the one quiet longest. Found by the path's bytes: a notification of a file
// already pending costs one look-up.
class PendingFiles {
public:
    using Entry = std::pair<fs::path, PendingFile>;

    // The entry of a pending file, or null.
    PendingFile* find(const fs::path& path) {
        auto known = index_.find(path.native());
        return known == index_.end() ? nullptr : &known->second->second;
    }
    // The pending file changed again at `now`: it goes to the back, quiet from then.
    void touch(const fs::path& path, runtime::TimePoint now) {
        auto known = index_.find(path.native());
        if (known == index_.end()) return;
        known->second->second.last_event = now;
        order_.splice(order_.end(), order_, known->second);
    }
    // A file not pending yet.
    void add(const fs::path& path, PendingFile file) {
        order_.emplace_back(path, std::move(file));
        index_.emplace(path.native(), std::prev(order_.end()));
    }
    bool empty() const { return order_.empty(); }
    size_t size() const { return order_.size(); }
    const Entry& oldest() const { return order_.front(); }
    Entry take_oldest() {
        Entry out = std::move(order_.front());
        index_.erase(out.first.native());
        order_.pop_front();
        return out;
    }

private:
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The files whose look failed for a fault of the share or of our disk, each looked at again at its
// own time (a back-off that grows with its failures). Found by the path's bytes.
class RetryingFiles {
public:
    using Entry = std::pair<fs::path, PendingFile>;

    bool has(const fs::path& path) const { return index_.count(path.native()) > 0; }
    void add(const fs::path& path, PendingFile file, runtime::TimePoint due) {
        auto at = by_due_.emplace(due, Entry{path, std::move(file)});
        index_.emplace(path.native(), at);
    }
    std::optional<PendingFile> take(const fs::path& path) {
        auto known = index_.find(path.native());
        if (known == index_.end()) return std::nullopt;
        PendingFile out = std::move(known->second->second.second);
        by_due_.erase(known->second);
        index_.erase(known);
        return out;
    }
    size_t size() const { return index_.size(); }
    std::optional<runtime::TimePoint> next_due() const {
        if (by_due_.empty()) return std::nullopt;
        return by_due_.begin()->first;
    }
    std::vector<Entry> take_due(runtime::TimePoint now) {
        std::vector<Entry> out;
        while (!by_due_.empty() && by_due_.begin()->first <= now) {
            out.push_back(std::move(by_due_.begin()->second));
            index_.erase(out.back().first.native());
            by_due_.erase(by_due_.begin());
        }
        return out;
    }

private:
    std::multimap<runtime::TimePoint, Entry> by_due_;
    std::unordered_map<std::string, std::multimap<runtime::TimePoint, Entry>::iterator> index_;
};

// A folder whose listing failed, found by a scan or a walk. One that is gone is said and let go;
// any other is listed again after a back-off, its watch folder's series held meanwhile by a look
// inside it since the failure, which, like any look stuck in a folder, stops holding (with a WARN
// naming the folder) once it has failed for the stuck threshold.
struct FailedListing {
    fs::path dir;
    std::string root;  // the watch folder whose scan met it (its path's bytes)
    std::string error;
    bool gone = false;
    runtime::TimePoint landed{};  // what the listing would have found had landed by then
    IngestFlight::Ticket left;    // the holds left for a rescan that the scan carried
    IngestFlight::Look look;
    IngestFlight::Ticket hold;
};

// A file whose look failed, found by a listing or in the pending files, and why.
struct UnreachedFile {
    fs::path path;
    PendingFile entry;
    std::string error;
};

// When the files a scan sends landed (its start), and what every one of them holds besides its
// own ticket: the holds left for a rescan, when the scan is one.
struct Landing {
    runtime::TimePoint at;
    IngestFlight::Ticket left;
};

// The scans of every folder, which a lane reports the end of, folder by folder; the scan of a late
// folder that appeared; a listing that failed, tried again.
enum class ScanKind { Initial, Manual, Overflow, Left, Late, Retry };

// What a lane tells the watcher, once a piece of work it was given is over.
struct LaneReport {
    enum class Kind { Checked, Walked, Scanned, Identified };
    Kind kind = Kind::Checked;
    // Checked: a due file, and whether it was sent, dropped (gone, too small, not a regular file,
    // a link leading out), found changing since it was last looked at, not reached for a fault of
    // the share (`error`), or found to be a folder (one a listing could not look at).
    enum class Verdict { Sent, Dropped, Changing, Unreached, Folder };
    fs::path path;
    PendingFile entry;
    Verdict verdict = Verdict::Dropped;
    std::optional<util::FileStamp> stamp;
    std::string error;
    // Walked: what lies below a new folder.
    std::vector<fs::path> files;
    // Scanned or walked: the listings that failed, and the files that could not be looked at.
    std::vector<FailedListing> listings;
    std::vector<UnreachedFile> unreached;
    // Scanned: one folder of a scan, and the files it sent.
    ScanKind scan = ScanKind::Initial;
    uint64_t found = 0;
    // Identified: what stands at a watched folder's path now (`stat_error` 0), or why it could not
    // be looked at.
    std::optional<FileId> now_there;
    int stat_error = 0;
    // The ingest queue closed under the work.
    bool closed = false;
};

// What every lane shares with the watcher that made it; a lane still in a call the kernel keeps
// holds it after the watcher has gone.
struct LaneContext {
    std::vector<WatchedFolder> folders;
    runtime::Sender<DiscoveredFile> tx;
    runtime::CancellationToken stop;
    IngestFlight flight;
    runtime::Sender<LaneReport> reports;

    const WatchedFolder* find_root(const fs::path& file) const { return covering_folder(file, folders); }
    const WatchedFolder* root_of_entries(const fs::path& dir) const { return find_root(dir / "entry"); }

    runtime::SendResult send(DiscoveredFile file) { return tx.send(std::move(file), stop); }
};

// The worker of one watch folder: whatever the watcher does in that folder's files (the look at a
// file about to be released, a scan, the walk of a new subfolder) is done there, one piece after
// the other, off the watcher's thread, so that a share that hangs in a call holds back its own
// folder and no other. Its thread runs while it has work. Its look holds the series of its folder
// from the landing of each file in its hands, while it answers: stuck without progress past the
// stuck threshold, it holds nothing, and the WARN names the folder.
class FolderLane {
public:
    using Job = std::function<void()>;

    FolderLane(const IngestFlight& flight, const WatchedFolder& folder)
        : st_(std::make_shared<State>()), look_(flight.lane_look(folder.path.native())) {}

    const IngestFlight::Look& look() const { return look_; }

    // Queued behind the work already given; runs on the lane's thread.
    void push(Job job) {
        bool start = false;
        {
            std::lock_guard lock(st_->mu);
            st_->jobs.push_back(std::move(job));
            start = !st_->running;
            st_->running = true;
        }
        if (!start) return;
        try {
            runtime::start_thread([st = st_] { run(*st); }).detach();
        } catch (...) {
            // No thread to be had: the work is done here, as late as it must.
            log::warn(kWatcherLogTarget, "No thread for a watch folder's work; it is done on the watcher's own",
                      {{"error", runtime::exception_text(std::current_exception())}});
            run(*st_);
        }
    }

private:
    struct State {
        std::mutex mu;
        std::deque<Job> jobs;
        bool running = false;
    };

    static void run(State& st) {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(st.mu);
                if (st.jobs.empty()) {
                    st.running = false;
                    return;
                }
                job = std::move(st.jobs.front());
                st.jobs.pop_front();
            }
            job();
        }
    }

    std::shared_ptr<State> st_;
    IngestFlight::Look look_;
};

// The listing of `dir`, met by a scan or a walk of `root` under a look from `landed`, failed with
// `ec`: said at once (but by the retry of that very listing). Unless the folder is gone, what its
// files hold is held from now on by a look of its own inside it, as the scan's look held it until
// then.
FailedListing failed_listing(const LaneContext& ctx, const WatchedFolder& root, const fs::path& dir,
                             const std::error_code& ec, runtime::TimePoint landed, const IngestFlight::Ticket& left,
                             bool said = true) {
    if (said) log::warn(kWatcherLogTarget, kFailedListing, {{"path", path_text(dir)}, {"error", util::os_error_text(ec)}});
    FailedListing f;
    f.dir = dir;
    f.root = root.path.native();
    f.error = util::os_error_text(ec);
    f.gone = gone(ec.value());
    if (f.gone) return f;
    const WatchedFolder* owner = ctx.root_of_entries(dir);
    if (!owner) owner = &root;
    f.landed = landed;
    f.left = left;
    f.look = ctx.flight.lane_look(owner->path.native());
    f.look.at(dir);
    f.hold = f.look.land(landed);
    return f;
}

// The files sent by one scan of a root folder (or of one of its folders), on its lane. What it
// could not list or look at for a fault of the share or of our disk, it keeps for the watcher to
// try again, each holding its folder's series from the time its files landed.
class FolderScan {
public:
    FolderScan(LaneContext& ctx, const WatchedFolder& root, const IngestFlight::Look& look, Landing found,
               runtime::TimePoint caught_up)
        : ctx_(ctx), root_(root), look_(look), found_(std::move(found)), caught_up_(caught_up) {}

    // The files sent; closed() or the stop may have ended it early.
    uint64_t run() { return run_from(root_.path, root_.recursive); }
    // From `dir`, the root or one of its folders, down (into its folders when `recursive`). A retry
    // of a listing that failed says nothing of that listing failing again.
    uint64_t run_from(const fs::path& dir, bool recursive, bool retry = false) {
        if (retry) retried_ = dir;
        struct stat st {};
        int err = 0;
        {
            auto in = look_.inside(root_.path);
            err = stat_error(dir, st);
        }
        if (err != 0) {
            listing_failed(dir, std::error_code(err, std::generic_category()));
            return 0;
        }
        visited_.insert({st.st_dev, st.st_ino});
        return scan_dir(dir, recursive, false);
    }
    bool closed() const { return end_ == runtime::SendResult::Closed; }

    std::vector<FailedListing> failed_listings;
    std::vector<UnreachedFile> unreached;

private:
    bool ended() const { return end_ != runtime::SendResult::Ok; }

    void listing_failed(const fs::path& dir, const std::error_code& ec) {
        const bool retried = retried_ && util::paths_equal(dir, *retried_);
        failed_listings.push_back(failed_listing(ctx_, root_, dir, ec, caught_up_, found_.left, !retried));
    }

    void file_unreached(const fs::path& p, int err) {
        const WatchedFolder* owner = ctx_.find_root(p);
        if (!owner) owner = &root_;
        const std::string source = owner->path.native();
        PendingFile entry{source, found_.at, owner->delete_after_upload};
        entry.landed = caught_up_;
        entry.held = found_.left;
        entry.unread = ctx_.flight.hold_unread(caught_up_, source, p);
        entry.listed = true;
        unreached.push_back(UnreachedFile{p, std::move(entry), util::os_error_text(err)});
    }

    uint64_t scan_dir(const fs::path& dir, bool recursive, bool yielding) {
        std::error_code ec;
        std::optional<fs::directory_iterator> it;
        {
            auto in = look_.inside(root_.path);
            it.emplace(dir, ec);
        }
        if (ec) {
            listing_failed(dir, ec);
            return 0;
        }
        uint64_t count = 0;
        for (bool first = true;; first = false) {
            if (ctx_.stop.is_cancelled()) {
                end_ = runtime::SendResult::Cancelled;
                return count;
            }
            fs::path p;
            struct stat st {};
            bool sendable = false;
            {
                auto in = look_.inside(root_.path);
                if (!first) it->increment(ec);
                // A listing cut short is one that failed: what it did not reach is listed again.
                if (ec) {
                    listing_failed(dir, ec);
                    break;
                }
                if (*it == fs::directory_iterator()) break;
                p = (*it)->path();
                scan_entry_hook(p);
                if (const int err = stat_error(p, st); err != 0) {
                    if (gone(err)) continue;
                    // What the listing said the entry is, without asking the share again.
                    std::error_code type_ec;
                    if ((*it)->is_directory(type_ec)) {
                        if (recursive) listing_failed(p, std::error_code(err, std::generic_category()));
                    } else if (!should_ignore(p)) {
                        file_unreached(p, err);
                    }
                    continue;
                }
                int err = 0;
                if (S_ISDIR(st.st_mode)) {
                    // Folders are scanned whatever their name (dot folders too); each one once, so a
                    // link back up the tree cannot make the scan go round.
                    if (!recursive) continue;
                    const Inside inside = stays_inside(p, root_.path, err);
                    if (inside == Inside::Unknown) listing_failed(p, std::error_code(err, std::generic_category()));
                    if (inside != Inside::Yes) continue;
                    if (!visited_.insert({st.st_dev, st.st_ino}).second) continue;
                } else {
                    if (should_ignore(p) || !S_ISREG(st.st_mode) ||
                        static_cast<uint64_t>(st.st_size) < kMinIngestFileSize)
                        continue;
                    const Inside inside = stays_inside(p, root_.path, err);
                    if (inside == Inside::Unknown) file_unreached(p, err);
                    if (inside != Inside::Yes) continue;
                    sendable = true;
                }
            }
            if (!sendable) {
                count += scan_dir(p, true, yielding || count >= kScanYieldAfter);
                if (ended()) return count;
                continue;
            }
            // Found through this root, but labelled by the folder that takes it, so a file of a
            // nested folder carries that folder's settings however it is found.
            const WatchedFolder* owner = ctx_.find_root(p);
            if (!owner) owner = &root_;
            // Waiting for room in the ingest queue is waiting for the validator, not for the folder.
            const std::string source = owner->path.native();
            IngestFlight::Ticket held = IngestFlight::Ticket::all({ctx_.flight.land(caught_up_, source), found_.left});
            end_ = ctx_.send(DiscoveredFile{p, source, owner->delete_after_upload, found_.at, std::move(held)});
            if (ended()) return count;
            ++count;
            // Large folders must not hold the processor for the whole scan.
            if (yielding || count >= kScanYieldAfter) std::this_thread::yield();
        }
        return count;
    }

    LaneContext& ctx_;
    const WatchedFolder& root_;
    const IngestFlight::Look& look_;
    Landing found_;
    runtime::TimePoint caught_up_;
    std::optional<fs::path> retried_;
    std::set<FileId> visited_;
    runtime::SendResult end_ = runtime::SendResult::Ok;
};

// The work a lane does, as jobs that hold what they use: the watcher may be gone when one ends.
namespace lane_work {

void report(LaneContext& ctx, LaneReport r) { (void)ctx.reports.send(std::move(r)); }

// A due file, looked at just before it is sent: sent when it is a regular file of at least
// kMinIngestFileSize bytes inside its folder, and, for a file found changing before, only once it
// has kept one stamp over a quiet time. A look that fails without saying the file is gone is the
// share's fault: the file goes back to the watcher to be looked at again, holding its folder's
// series (until the stuck threshold) meanwhile.
void check(const std::shared_ptr<LaneContext>& ctx, const IngestFlight::Look& look, fs::path path,
           PendingFile entry) {
    LaneReport r;
    r.kind = LaneReport::Kind::Checked;
    util::log::run_turn(kWatcherLogTarget, kWatcherTaskName, [&] {
        if (ctx->stop.is_cancelled()) return;
        struct stat st {};
        int err = 0;
        Inside inside = Inside::No;
        {
            auto in = look.inside(entry.source);
            err = stat_error(path, st);
            if (err == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kMinIngestFileSize)
                inside = stays_inside(path, entry.source, err);
        }
        if (err != 0 && !gone(err)) {
            r.verdict = LaneReport::Verdict::Unreached;
            r.error = util::os_error_text(err);
            // Its own hold from now, before the lane's goes; one it had already keeps its time.
            if (!entry.unread.holds()) entry.unread = ctx->flight.hold_unread(entry.landed, entry.source, path);
            entry.in_flight = {};
            return;
        }
        if (err == 0 && S_ISDIR(st.st_mode) && entry.listed) {
            r.verdict = LaneReport::Verdict::Folder;
            return;
        }
        if (inside != Inside::Yes) return;
        r.stamp = util::FileStamp::of(st);
        if (entry.recheck && r.stamp != entry.seen) {
            r.verdict = LaneReport::Verdict::Changing;
            return;
        }
        // From the lane's hands back to a hold of its own, which stays whatever the folder does.
        IngestFlight::Ticket held =
            IngestFlight::Ticket::all({ctx->flight.land(entry.landed, entry.source), entry.held});
        entry.in_flight = {};
        entry.held = {};
        entry.unread = {};
        DiscoveredFile file{path, entry.source, entry.delete_after_upload, entry.last_event, std::move(held)};
        // One a listing found is sent as a scan sends what it finds, not after a quiet time.
        file.quiet = !entry.listed;
        if (entry.recheck) file.steady = r.stamp;
        log::debug(kWatcherLogTarget, "File stable, emitting discovery event", {{"path", path_text(path)}});
        const runtime::SendResult sent = ctx->send(std::move(file));
        r.closed = sent == runtime::SendResult::Closed;
        if (sent == runtime::SendResult::Ok) r.verdict = LaneReport::Verdict::Sent;
    });
    r.path = std::move(path);
    r.entry = std::move(entry);
    report(*ctx, std::move(r));
}

// What lies below a new folder whose entries a folder of the list takes, walked under the watch
// folders' look from `caught_up`. A folder it could not list for a fault of the share is listed
// again later, as a scan's is; a file it could not look at is pending like the others, and looked
// at when due.
void walk(const std::shared_ptr<LaneContext>& ctx, const fs::path& dir, runtime::TimePoint caught_up) {
    LaneReport r;
    r.kind = LaneReport::Kind::Walked;
    util::log::run_turn(kWatcherLogTarget, kWatcherTaskName, [&] {
        const WatchedFolder* top = ctx->root_of_entries(dir);
        if (!top) return;
        const IngestFlight::Look look = ctx->flight.look(caught_up);
        auto failed = [&](const fs::path& d, int err) {
            r.listings.push_back(
                failed_listing(*ctx, *top, d, std::error_code(err, std::generic_category()), caught_up, {}));
        };
        std::set<FileId> visited;
        std::vector<fs::path> todo{dir};
        while (!todo.empty() && !ctx->stop.is_cancelled()) {
            fs::path d = std::move(todo.back());
            todo.pop_back();
            auto in = look.inside(top->path);
            const WatchedFolder* root = ctx->root_of_entries(d);
            if (!root) continue;
            int err = 0;
            const Inside inside = stays_inside(d, root->path, err);
            if (inside == Inside::Unknown) failed(d, err);
            if (inside != Inside::Yes) continue;
            struct stat st {};
            if (err = stat_error(d, st); err != 0) {
                if (!gone(err)) failed(d, err);
                continue;
            }
            if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
            std::error_code ec;
            fs::directory_iterator it(d, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const fs::path& p = it->path();
                in.progress();
                struct stat est {};
                if (const int e = stat_error(p, est); e != 0) {
                    if (gone(e)) continue;
                    std::error_code type_ec;
                    if (it->is_directory(type_ec))
                        failed(p, e);
                    else
                        r.files.push_back(p);
                    continue;
                }
                if (S_ISDIR(est.st_mode))
                    todo.push_back(p);
                else
                    r.files.push_back(p);
            }
            if (ec && !gone(ec.value())) failed(d, ec.value());
        }
    });
    report(*ctx, std::move(r));
}

// One folder of a scan of every folder (or of a late folder that appeared): its files are sent at
// once, each holding the flight from `caught_up` and `left`, under the watch folders' look from
// then; a folder missing is logged with `missing` when it is given.
void scan(const std::shared_ptr<LaneContext>& ctx, const WatchedFolder& folder, ScanKind kind,
          runtime::TimePoint caught_up, const IngestFlight::Ticket& left, const char* missing) {
    LaneReport r;
    r.kind = LaneReport::Kind::Scanned;
    r.scan = kind;
    r.path = folder.path;
    util::log::run_turn(kWatcherLogTarget, kWatcherTaskName, [&] {
        if (ctx->stop.is_cancelled()) return;
        const IngestFlight::Look look = ctx->flight.look(caught_up);
        int err = 0;
        {
            auto in = look.inside(folder.path);
            err = folder_error(folder.path);
        }
        if (err != 0 && gone(err)) {
            if (missing) log::warn(kWatcherLogTarget, missing, {{"path", path_text(folder.path)}});
            return;
        }
        // A folder that could not be reached is one whose listing failed (unless it is late, when
        // the watcher leaves it to the late folders' retries).
        const bool reached = err == 0;
        if (kind == ScanKind::Initial && reached)
            log::info(kWatcherLogTarget, "Starting initial scan",
                      {{"path", path_text(folder.path)}, {"recursive", folder.recursive}});
        // What the scan finds landed by its start at the latest; until the last of it is recorded,
        // it holds back the series of its folder whose idle time ran out since the watcher last had
        // everything, and the look holds those of every folder until the scan has them all.
        FolderScan scan(*ctx, folder, look, Landing{ctx->flight.clock()(), left}, caught_up);
        r.found = scan.run();
        r.closed = scan.closed();
        r.listings = std::move(scan.failed_listings);
        r.unreached = std::move(scan.unreached);
        if (ctx->stop.is_cancelled() || r.closed) return;
        if (kind == ScanKind::Initial && reached)
            log::info(kWatcherLogTarget, "Initial scan complete",
                      {{"path", path_text(folder.path)}, {"files_found", r.found}});
        if (kind == ScanKind::Late)
            log::info(kWatcherLogTarget, "Initial scan of late folder complete",
                      {{"path", path_text(folder.path)}, {"files_found", r.found}});
    });
    report(*ctx, std::move(r));
}

// A listing that failed, tried again: `dir` (the root or one of its folders) scanned as a scan of
// `root` from `landed` would have, under the look of the root's lane, without holding the series
// of any other folder.
void retry_listing(const std::shared_ptr<LaneContext>& ctx, const IngestFlight::Look& look,
                   const WatchedFolder& root, const fs::path& dir, runtime::TimePoint landed,
                   const IngestFlight::Ticket& left) {
    LaneReport r;
    r.kind = LaneReport::Kind::Scanned;
    r.scan = ScanKind::Retry;
    r.path = dir;
    util::log::run_turn(kWatcherLogTarget, kWatcherTaskName, [&] {
        if (ctx->stop.is_cancelled()) return;
        FolderScan scan(*ctx, root, look, Landing{ctx->flight.clock()(), left}, landed);
        // A folder below the root is only ever scanned in a recursive one.
        r.found = scan.run_from(dir, util::paths_equal(dir, root.path) ? root.recursive : true, true);
        r.closed = scan.closed();
        r.listings = std::move(scan.failed_listings);
        r.unreached = std::move(scan.unreached);
    });
    report(*ctx, std::move(r));
}

// What stands at a watched folder's path now, under its lane's look, for the watcher to compare
// with the folder its watch was set on.
void identify(const std::shared_ptr<LaneContext>& ctx, const IngestFlight::Look& look, fs::path folder) {
    LaneReport r;
    r.kind = LaneReport::Kind::Identified;
    r.path = std::move(folder);
    util::log::run_turn(kWatcherLogTarget, kWatcherTaskName, [&] {
        auto in = look.inside(r.path);
        struct stat st {};
        r.stat_error = stat_error(r.path, st);
        if (r.stat_error == 0) r.now_there = FileId{st.st_dev, st.st_ino};
    });
    report(*ctx, std::move(r));
}

}  // namespace lane_work

// One running watcher: its folders, pending files and late folders, all owned by the watcher's
// thread, which makes no call into a watch folder's files: its lanes do.
class Watcher {
public:
    enum class Flow { Go, Closed };

    Watcher(const std::vector<WatchedFolder>& folders, runtime::Sender<DiscoveredFile>& tx,
            const runtime::CancellationToken& stop, const WatcherTimings& timings, IngestFlight flight)
        : folders_(folders),
          stop_(stop),
          timings_(timings),
          flight_(std::move(flight)),
          clock_(flight_.clock()),
          rescan_requests_(flight_.rescan_requests()),
          changing_(flight_.changing_files()) {
        caught_up_at_ = clock_();
        // Room for a report of every file in the lanes' hands, of every scan, walk or listing tried
        // again under way, and of each folder's look at its path.
        auto [reports_tx, reports_rx] = runtime::channel<LaneReport>(kPendingCapacity + kMaxChangingFiles +
                                                                     kMaxListingRetries + 5 * folders.size() + 16);
        reports_rx_.emplace(std::move(reports_rx));
        ctx_ = std::make_shared<LaneContext>(LaneContext{folders, tx, stop, flight_, std::move(reports_tx)});
        for (const WatchedFolder& f : folders_) lanes_.try_emplace(f.path.native(), flight_, f);
    }

    void set_notifier(util::Notifier* notifier) { notifier_ = notifier; }

    // Sets the watch of every folder of the list that exists. A folder that is missing, that
    // cannot be reached, or that cannot be watched, joins the late folders.
    void watch_folders_at_start() {
        for (const WatchedFolder& f : folders_) {
            int err = 0;
            {
                auto in = inside(f.path);
                err = folder_error(f.path);
            }
            if (err != 0) {
                if (gone(err))
                    log::warn(kWatcherLogTarget, kMissingFolder, {{"path", path_text(f.path)}});
                else
                    log::warn(kWatcherLogTarget, kUnreachableFolder,
                              {{"path", path_text(f.path)}, {"error", util::os_error_text(err)}});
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

    // The initial scan of every existing folder of the list, each on its lane. Like any scan of
    // every folder, it takes over the holds left for a rescan.
    void scan_at_start() { start_scan_of_all(ScanKind::Initial); }

    // Takes notifications, lane reports, stability sweeps, rescan signals and retry ticks until
    // the stop, the closed discovery queue or the notifier's end ends the watching. Without a
    // notifier, it ends once the initial scan is over.
    enum class End { Stopped, Closed, ScanOver };
    End watch_events(runtime::Receiver<util::FsEvent>* notify_rx,
                     std::optional<runtime::BroadcastReceiver<Rescan>>& rescan_rx) {
        runtime::Interval late_timer(timings_.late_retry, clock_);  // first tick due at once
        while (!stop_.is_cancelled()) {
            if (!notify_rx && !scanning_) return End::ScanOver;
            const bool caught_up = has_every_notification(notify_rx);
            const std::optional<Wake> wake = next_wake(notify_rx, rescan_rx, late_timer);
            // Nothing was waiting when the wait began, and it ends as soon as a notification comes.
            if (caught_up) caught_up_at_ = clock_();
            if (!wake) continue;
            switch (*wake) {
                case Wake::Stop: return End::Stopped;
                case Wake::Notify:
                    if (!take_notifications(*notify_rx, late_timer)) return End::Closed;
                    break;
                case Wake::Report:
                    if (take_reports() == Flow::Closed) {
                        log::info(kWatcherLogTarget, "Discovery channel closed, stopping watcher");
                        return End::Closed;
                    }
                    break;
                case Wake::Sweep: break;
                case Wake::Rescan: take_rescan_signal(rescan_rx); break;
                case Wake::Left:
                    if (rescan_requests_.try_changed() == runtime::WatchResult::Changed)
                        guarded([&] { request_scan_of_all(ScanKind::Left); });
                    break;
                case Wake::Changing:
                    if (changing_.try_changed() == runtime::WatchResult::Changed)
                        guarded([&] { take_changing_files(); });
                    break;
                case Wake::Late: take_retry_tick(late_timer); break;
            }
            // Whatever woke the loop: a file goes as soon as it is due, so neither a file that
            // changes all the time nor a stream of notifications holds back the others; so does a
            // file or a listing to be tried again.
            if (release_due()) guarded([&] { release_stable_files(); });
            if (retry_due()) guarded([&] { start_due_retries(); });
        }
        return End::Stopped;
    }

private:
    enum class Wake { Stop, Notify, Report, Sweep, Rescan, Left, Changing, Late };

    // One event, sweep, rescan or retry that fails unexpectedly must not end the watching.
    template <class Step>
    static void guarded(Step&& step) {
        util::log::run_turn(kWatcherLogTarget, kWatcherTaskName, step);
    }

    // Waits for whichever comes first; none when the wait ended without any.
    std::optional<Wake> next_wake(const runtime::Receiver<util::FsEvent>* notify_rx,
                                  const std::optional<runtime::BroadcastReceiver<Rescan>>& rescan_rx,
                                  const runtime::Interval& late_timer) const {
        std::vector<runtime::WaitSource> sources;
        std::vector<Wake> kinds;
        sources.emplace_back(stop_), kinds.push_back(Wake::Stop);
        // With as many files pending as it keeps, the watcher takes no notification until one has
        // left; the notifier's thread waits meanwhile.
        if (notify_rx && has_room()) sources.emplace_back(*notify_rx), kinds.push_back(Wake::Notify);
        sources.emplace_back(*reports_rx_), kinds.push_back(Wake::Report);
        // The time the file quiet longest is due, and the time the next retry is.
        if (!pending_.empty())
            sources.push_back(runtime::at_time(clock_, pending_.oldest().second.last_event + timings_.quiet)),
                kinds.push_back(Wake::Sweep);
        if (const auto retry = next_retry())
            sources.push_back(runtime::at_time(clock_, *retry)), kinds.push_back(Wake::Sweep);
        if (rescan_rx) sources.emplace_back(*rescan_rx), kinds.push_back(Wake::Rescan);
        if (!rescan_requests_.is_closed()) sources.emplace_back(rescan_requests_), kinds.push_back(Wake::Left);
        if (!changing_.is_closed()) sources.emplace_back(changing_), kinds.push_back(Wake::Changing);
        // Always: each tick also checks that the watched folders are still the ones at their paths.
        sources.emplace_back(late_timer), kinds.push_back(Wake::Late);

        const size_t i = runtime::wait_any(runtime::WaitOrder::Random, std::span<const runtime::WaitSource>(sources));
        if (i >= kinds.size()) return std::nullopt;
        return kinds[i];
    }

    bool has_room() const { return pending_.size() + retrying_.size() + in_lanes_ < kPendingCapacity; }

    // The notifications waiting, as many as the notify queue holds at most, in one turn. False
    // when the notify channel has closed.
    bool take_notifications(runtime::Receiver<util::FsEvent>& notify_rx, runtime::Interval& late_timer) {
        for (size_t taken = 0; taken < kNotifyQueueCapacity && has_room(); ++taken) {
            auto r = notify_rx.try_recv();
            if (r.status == runtime::RecvStatus::Closed) {
                log::debug(kWatcherLogTarget, "Notify channel closed, stopping watcher");
                return false;
            }
            if (r.status != runtime::RecvStatus::Item) return true;
            notification_hook();
            guarded([&] {
                if (r.value->kind == util::FsEvent::Kind::Overflow) {
                    log::warn(kWatcherLogTarget, "Filesystem event queue overflowed; rescanning watch folders");
                    request_scan_of_all(ScanKind::Overflow);
                } else if (take_vanished_folders(*r.value)) {
                    late_timer.reset();
                } else {
                    handle_fs_event(*r.value);
                }
            });
        }
        return true;
    }

    void handle_fs_event(const util::FsEvent& event) {
        using Kind = util::FsEvent::Kind;
        // A move into the folder is taken like a creation: senders often write "x.part" and
        // rename it once complete.
        if (event.kind != Kind::Create && event.kind != Kind::Modify && event.kind != Kind::RenameTo) return;
        const runtime::TimePoint now = clock_();
        for (const fs::path& p : event.paths) {
            if (event.is_dir) {
                // A folder created or moved into a recursive root: the notifier watches it from now
                // on, but what was written into it before that raised no notification here.
                if (event.kind != Kind::Modify) walk_new_folder(p);
                continue;
            }
            pend_file(p, now);
        }
    }

    // A file announced: pending from now. Nothing is asked of the disk here, so a file written
    // without pause costs a look-up per notification; what the file is, is looked at once it is
    // due.
    void pend_file(const fs::path& p, runtime::TimePoint now) {
        back_to_pending(p, now);
        if (pending_.find(p)) {
            pending_.touch(p, now);
            return;
        }
        const WatchedFolder* root = find_root(p);
        if (!root || should_ignore(p)) return;
        const std::string source = root->path.native();
        log::debug(kWatcherLogTarget, "File event detected, starting debounce",
                   {{"path", path_text(p)}, {"source", path_text(root->path)}});
        // The notification came at the earliest when the watcher last had them all.
        PendingFile entry{source, now, root->delete_after_upload, flight_.land(caught_up_at_, source)};
        entry.landed = caught_up_at_;
        pending_.add(p, std::move(entry));
    }

    // Files the validator found changing after, or while, it read them: pending again, and
    // released once they have kept one stamp over a quiet time.
    void take_changing_files() {
        const runtime::TimePoint now = clock_();
        for (IngestFlight::ChangingFile& f : flight_.take_changing_files()) {
            back_to_pending(f.path, now);
            if (PendingFile* known = pending_.find(f.path)) {
                known->recheck = true;
                known->seen.reset();
                known->held = IngestFlight::Ticket::all({known->held, std::move(f.hold)});
                pending_.touch(f.path, now);
                continue;
            }
            const WatchedFolder* root = find_root(f.path);
            if (!root) continue;
            const std::string source = root->path.native();
            PendingFile entry{source, now, root->delete_after_upload, flight_.land(now, source)};
            entry.landed = now;
            entry.recheck = true;
            entry.held = std::move(f.hold);
            pending_.add(f.path, std::move(entry));
        }
    }

    // Between turns: true when no notification waits and the watcher takes them (it wakes for the
    // next one at once); otherwise it holds the flight from the last time it had them all, until it
    // has them all again.
    bool has_every_notification(const runtime::Receiver<util::FsEvent>* notify_rx) {
        if ((!notify_rx || notify_rx->len() == 0) && has_room()) {
            behind_.reset();
            return true;
        }
        fall_behind();
        return false;
    }
    void fall_behind() {
        if (!behind_) behind_ = flight_.look(caught_up_at_);
    }
    // The watcher's own calls into a watch folder (whether it stands, setting its watch) are made
    // inside this: a folder whose share hangs holds the watcher there, and its look then stops
    // holding the series of every folder after the stuck threshold.
    IngestFlight::Look::Inside inside(const fs::path& folder) {
        fall_behind();
        return behind_->inside(folder);
    }

    // A file is due.
    bool release_due() const {
        return !pending_.empty() && clock_() - pending_.oldest().second.last_event >= timings_.quiet;
    }

    // The stability sweep: the files quiet long enough go to their folders' lanes, the one quiet
    // longest first, where each is looked at and sent to the ingest queue, waiting there for room.
    // A lane that waits holds back its own folder's files and no other's.
    void release_stable_files() {
        const runtime::TimePoint now = clock_();
        while (!pending_.empty() && now - pending_.oldest().second.last_event >= timings_.quiet) {
            auto [path, entry] = pending_.take_oldest();
            to_lane(std::move(path), std::move(entry));
        }
    }

    // A due file to its folder's lane, to be looked at and sent.
    void to_lane(fs::path path, PendingFile entry) {
        auto lane = lanes_.find(entry.source);
        if (lane == lanes_.end()) return;
        // In the lane's hands, the file holds its folder's series only while the lane answers (and,
        // one whose look failed before, until the stuck threshold of its first failure).
        entry.in_flight = lane->second.look().land(entry.landed);
        ++in_lanes_;
        lane->second.push(
            [ctx = ctx_, look = lane->second.look(), path = std::move(path), entry = std::move(entry)]() mutable {
                lane_work::check(ctx, look, std::move(path), std::move(entry));
            });
    }

    Flow take_reports() {
        Flow flow = Flow::Go;
        for (;;) {
            auto r = reports_rx_->try_recv();
            if (r.status != runtime::RecvStatus::Item) return flow;
            LaneReport& report = *r.value;
            if (report.closed) flow = Flow::Closed;
            switch (report.kind) {
                case LaneReport::Kind::Checked:
                    --in_lanes_;
                    guarded([&] { checked(report); });
                    break;
                case LaneReport::Kind::Walked: {
                    const runtime::TimePoint now = clock_();
                    for (const fs::path& p : report.files) pend_file(p, now);
                    break;
                }
                case LaneReport::Kind::Scanned:
                    if (report.scan == ScanKind::Retry) guarded([&] { listing_retried(report); });
                    guarded([&] { scan_reported(report); });
                    break;
                case LaneReport::Kind::Identified: guarded([&] { folder_identified(report); }); break;
            }
            guarded([&] { take_failures(report); });
        }
    }

    void checked(LaneReport& report) {
        switch (report.verdict) {
            case LaneReport::Verdict::Changing: pend_again(report); return;
            case LaneReport::Verdict::Unreached:
                file_unreached(UnreachedFile{report.path, std::move(report.entry), report.error});
                return;
            case LaneReport::Verdict::Folder:
                // A folder a listing could not look at: walked as a new one is.
                answered(report.path, report.entry);
                walk_new_folder(report.path);
                return;
            case LaneReport::Verdict::Sent:
            case LaneReport::Verdict::Dropped: answered(report.path, report.entry); return;
        }
    }

    // The listings that failed and the files that could not be looked at, from a scan or a walk.
    void take_failures(LaneReport& report) {
        if (stop_.is_cancelled()) return;
        for (FailedListing& f : report.listings) listing_failed(std::move(f));
        for (UnreachedFile& u : report.unreached) file_unreached(std::move(u));
    }

    // How long a file or a listing that failed `failures` times in a row waits to be tried again:
    // the quiet time, then twice as long each time, up to the late folders' period.
    std::chrono::nanoseconds backoff(uint32_t failures) const {
        const std::chrono::nanoseconds cap = std::max(timings_.quiet, timings_.late_retry);
        std::chrono::nanoseconds wait = timings_.quiet;
        for (uint32_t i = 1; i < failures && wait < cap; ++i) wait *= 2;
        return std::min(wait, cap);
    }

    // A file whose look failed for a fault of the share or of our disk: it stays, looked at again
    // after a back-off, holding its folder's series until it answers or the stuck threshold has
    // passed since its first failure. The first such file of a folder is warned of; the folder's
    // files answering again is said once they all have.
    void file_unreached(UnreachedFile u) {
        if (stop_.is_cancelled()) return;
        const runtime::TimePoint now = clock_();
        PendingFile& entry = u.entry;
        if (retrying_.has(u.path)) return;  // already waiting: the earlier failure keeps its time
        if (PendingFile* known = pending_.find(u.path)) {
            // Announced again meanwhile: looked at once quiet, keeping the hold of its failure.
            if (!known->unread.holds()) known->unread = std::move(entry.unread);
            known->failures = std::max(known->failures, entry.failures + 1);
            note_unreached(u.path, known->source, u.error, entry.failures == 0);
            return;
        }
        // A listing's file that there is no room to keep: its folder is listed again instead.
        if (entry.failures == 0 && !has_room()) {
            listing_failed(refused_file(u));
            return;
        }
        ++entry.failures;
        entry.in_flight = {};
        const runtime::TimePoint due = now + backoff(entry.failures);
        note_unreached(u.path, entry.source, u.error, entry.failures == 1);
        retrying_.add(u.path, std::move(entry), due);
    }

    // The listing of the folder of a file that could not be looked at, and that there is no room
    // to keep, taken as failed: it holds what the file held, from then.
    FailedListing refused_file(UnreachedFile& u) {
        FailedListing f;
        const WatchedFolder* root = find_root(u.path);
        f.dir = u.path.parent_path();
        f.root = root ? root->path.native() : u.entry.source;
        f.error = u.error;
        f.landed = u.entry.landed;
        f.left = u.entry.held;
        f.look = flight_.lane_look(u.entry.source);
        f.look.at(f.dir);
        f.hold = f.look.land(f.landed);
        return f;
    }

    void note_unreached(const fs::path& path, const std::string& source, const std::string& error, bool first) {
        auto say = [&](util::log::Level level, const char* message) {
            log::log(level, kWatcherLogTarget, message,
                       {{"path", path_text(path)}, {"folder", path_text(fs::path(source))}, {"error", error}});
        };
        if (!first) {
            say(util::log::Level::Debug, "A watch-folder file still cannot be looked at; will retry");
            return;
        }
        std::set<fs::path>& failing = unreached_files_[source];
        if (failing.empty())
            say(util::log::Level::Warn,
                "Could not look at a file of a watch folder; it stays pending and is tried again until it answers");
        else
            say(util::log::Level::Debug, "Could not look at a file of a watch folder; will retry");
        failing.insert(path);
    }

    // A file whose look had failed answered (it was sent, or it is gone or not one to send).
    void answered(const fs::path& path, const PendingFile& entry) {
        if (entry.failures == 0) return;
        auto folder = unreached_files_.find(entry.source);
        if (folder == unreached_files_.end() || folder->second.erase(path) == 0 || !folder->second.empty()) return;
        unreached_files_.erase(folder);
        log::info(kWatcherLogTarget, "The files of the watch folder that could not be looked at answer again",
                  {{"folder", path_text(fs::path(entry.source))}});
    }

    // A retrying file announced again, or found changing: pending from now, as any announced file.
    void back_to_pending(const fs::path& path, runtime::TimePoint now) {
        auto back = retrying_.take(path);
        if (!back || pending_.find(path)) return;
        back->last_event = now;
        back->in_flight = flight_.land(caught_up_at_, back->source);
        pending_.add(path, std::move(*back));
    }

    // A listing that failed (the lane said so). One whose folder is gone is let go. Any other is
    // listed again after a back-off until it succeeds, unless its folder is late (the late folders'
    // retries scan it once it answers) or a listing waiting to be tried again covers it.
    void listing_failed(FailedListing f) {
        if (stop_.is_cancelled() || f.gone || is_late(f.dir)) return;
        for (const auto& [dir, retry] : listing_retries_) {
            if (util::path_starts_with(f.dir, dir)) {
                log::debug(kWatcherLogTarget, "Directory already waits to be read again",
                           {{"path", path_text(f.dir)}, {"error", f.error}});
                return;
            }
        }
        // Too many of its folders failing: the watch folder is listed again whole.
        if (listing_retries_.size() >= kMaxListingRetries) f.dir = fs::path(f.root);
        // What lies below it is listed again with it.
        std::erase_if(listing_retries_, [&](const auto& r) { return util::path_starts_with(r.first, f.dir); });
        const fs::path dir = f.dir;
        listing_retries_.emplace(dir, ListingRetry{std::move(f), 1, clock_() + backoff(1)});
        log::debug(kWatcherLogTarget, "Directory to be read again",
                   {{"path", path_text(dir)}, {"retry_in", util::duration_text(backoff(1))}});
    }

    // A listing tried again: done once it succeeds or its folder is gone, else tried again later.
    void listing_retried(LaneReport& report) {
        auto retry = listing_retries_.find(report.path);
        if (retry == listing_retries_.end() || stop_.is_cancelled()) return;
        auto again = std::find_if(report.listings.begin(), report.listings.end(),
                                  [&](const FailedListing& f) { return util::paths_equal(f.dir, report.path); });
        if (again == report.listings.end()) {
            log::info(kWatcherLogTarget, "Directory read again; its files are sent",
                      {{"path", path_text(report.path)}, {"files_found", report.found}});
            listing_retries_.erase(retry);
            return;
        }
        if (again->gone) {
            log::info(kWatcherLogTarget, "Directory that could not be read is gone",
                      {{"path", path_text(report.path)}, {"error", again->error}});
            listing_retries_.erase(retry);
        } else {
            // The hold of its first failure stays, with its time.
            ListingRetry& r = retry->second;
            ++r.failures;
            r.due = clock_() + backoff(r.failures);
            log::debug(kWatcherLogTarget, "Directory still cannot be read; will retry",
                       {{"path", path_text(report.path)}, {"error", again->error}});
        }
        report.listings.erase(again);
    }

    // The earliest time a file or a listing is to be tried again.
    std::optional<runtime::TimePoint> next_retry() const {
        std::optional<runtime::TimePoint> next = retrying_.next_due();
        for (const auto& [dir, retry] : listing_retries_)
            if (retry.due && (!next || *retry.due < *next)) next = retry.due;
        return next;
    }
    bool retry_due() const {
        const auto next = next_retry();
        return next && *next <= clock_();
    }

    // The files and listings whose time has come, each to its folder's lane.
    void start_due_retries() {
        const runtime::TimePoint now = clock_();
        for (auto& [path, entry] : retrying_.take_due(now)) to_lane(std::move(path), std::move(entry));
        for (auto& [dir, retry] : listing_retries_) {
            if (!retry.due || *retry.due > now) continue;
            const std::string& root_path = retry.listing.root;
            const auto root = std::find_if(folders_.begin(), folders_.end(),
                                           [&](const WatchedFolder& f) { return f.path.native() == root_path; });
            auto lane = lanes_.find(retry.listing.root);
            if (root == folders_.end() || lane == lanes_.end()) continue;
            // In the lane's hands until it reports; the failure's hold stays meanwhile.
            retry.due.reset();
            lane->second.push([ctx = ctx_, look = lane->second.look(), root = *root, dir = dir,
                               landed = retry.listing.landed, left = retry.listing.left] {
                lane_work::retry_listing(ctx, look, root, dir, landed, left);
            });
        }
    }

    // A file found changing since it was last looked at: quiet again from now, with the stamp it
    // has now.
    void pend_again(LaneReport& report) {
        back_to_pending(report.path, clock_());
        PendingFile entry = std::move(report.entry);
        entry.in_flight = flight_.land(entry.landed, entry.source);
        entry.seen = report.stamp;
        if (PendingFile* known = pending_.find(report.path)) {
            known->recheck = true;
            known->held = IngestFlight::Ticket::all({known->held, std::move(entry.held)});
            if (!known->unread.holds()) known->unread = std::move(entry.unread);
            known->failures = std::max(known->failures, entry.failures);
            return;
        }
        entry.last_event = clock_();
        pending_.add(report.path, std::move(entry));
    }

    // A scan of every folder: one job per folder on its lane. One asked for while another is under
    // way waits for it; of those, two at most (any more would find nothing the two do not).
    void request_scan_of_all(ScanKind kind) {
        if (!scanning_) {
            start_scan_of_all(kind);
            return;
        }
        if (queued_scans_.size() < 2) {
            queued_scans_.push_back(kind);
        } else if (std::find(queued_scans_.begin(), queued_scans_.end(), kind) == queued_scans_.end()) {
            queued_scans_.back() = kind;
        }
    }

    void start_scan_of_all(ScanKind kind) {
        if (kind == ScanKind::Manual)
            log::info(kWatcherLogTarget, "Rescan manual solicitado — re-varrendo pastas observadas (VQD-228)");
        if (kind == ScanKind::Left)
            log::info(kWatcherLogTarget, "Rescanning watch folders for the files left to be tried again");
        const IngestFlight::Ticket left = flight_.take_rescan_holds();
        const char* missing = kind == ScanKind::Manual ? "Rescan: pasta não existe, ignorando"
                              : kind == ScanKind::Initial ? kMissingFolder
                                                          : nullptr;
        scanning_ = ScanUnderWay{kind, 0, 0};
        for (const WatchedFolder& f : folders_) {
            ++scanning_->outstanding;
            submit_scan(f, kind, left, missing);
        }
        if (scanning_->outstanding == 0) scan_over();
    }

    void submit_scan(const WatchedFolder& f, ScanKind kind, const IngestFlight::Ticket& left, const char* missing) {
        lanes_.at(f.path.native()).push([ctx = ctx_, f, kind, caught_up = caught_up_at_, left, missing] {
            lane_work::scan(ctx, f, kind, caught_up, left, missing);
        });
    }

    void scan_reported(const LaneReport& report) {
        if (report.scan == ScanKind::Late || report.scan == ScanKind::Retry || !scanning_) return;
        scanning_->found += report.found;
        if (--scanning_->outstanding == 0) scan_over();
    }

    void scan_over() {
        const ScanUnderWay done = *scanning_;
        scanning_.reset();
        if (!stop_.is_cancelled()) {
            if (done.kind == ScanKind::Manual)
                log::info(kWatcherLogTarget, "Rescan manual concluído", {{"files_found", done.found}});
            if (done.kind == ScanKind::Overflow)
                log::info(kWatcherLogTarget, "Rescan after lost events complete", {{"files_found", done.found}});
            if (done.kind == ScanKind::Left)
                log::info(kWatcherLogTarget, "Rescan for the files left to be tried again complete",
                          {{"files_found", done.found}});
        }
        if (queued_scans_.empty()) return;
        const ScanKind next = queued_scans_.front();
        queued_scans_.pop_front();
        start_scan_of_all(next);
    }

    // The new folder's files go into the pending map, each with the folder that takes it; its
    // lane walks it.
    void walk_new_folder(const fs::path& dir) {
        const WatchedFolder* root = root_of_entries(dir);
        if (!root) return;
        lanes_.at(root->path.native()).push(
            [ctx = ctx_, dir, caught_up = caught_up_at_] { lane_work::walk(ctx, dir, caught_up); });
    }

    void take_rescan_signal(std::optional<runtime::BroadcastReceiver<Rescan>>& rescan_rx) {
        auto r = rescan_rx->try_recv();
        using K = runtime::BroadcastRecv<Rescan>::Kind;
        // Every sender gone: no rescan can come any more.
        if (r.kind == K::Closed) rescan_rx.reset();
        // A signal, or the notice that signals were missed, is one rescan.
        if (r.kind == K::Value || r.kind == K::Lagged) guarded([&] { request_scan_of_all(ScanKind::Manual); });
    }

    void take_retry_tick(runtime::Interval& late_timer) {
        if (!late_timer.try_tick() || !notifier_) return;
        guarded([&] { take_replaced_folders(); });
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

    // Sets the watch of a folder and notes which folder it is: the one standing at its path just
    // before. Should another take its place meanwhile, the next check finds the difference and
    // watches again; nothing is missed, at worst a folder is scanned once more.
    util::Result<void, util::IoError> watch_folder(util::Notifier& notifier, const WatchedFolder& f) {
        auto in = inside(f.path);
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
    // The look at each folder's path is its lane's (a share that hangs holds back its own folder
    // alone); a folder whose last look has not come back is not given another.
    void take_replaced_folders() {
        for (const WatchedFolder& f : folders_) {
            if (!watched_ids_.count(f.path) || is_late(f.path) || identifying_.count(f.path)) continue;
            auto lane = lanes_.find(f.path.native());
            if (lane == lanes_.end()) continue;
            identifying_.insert(f.path);
            lane->second.push([ctx = ctx_, look = lane->second.look(), path = f.path]() mutable {
                lane_work::identify(ctx, look, std::move(path));
            });
        }
    }

    void folder_identified(const LaneReport& report) {
        identifying_.erase(report.path);
        auto known = watched_ids_.find(report.path);
        if (known == watched_ids_.end() || is_late(report.path)) return;
        // A share that fails to answer says nothing of what stands there: asked again next time.
        const int err = report.stat_error;
        if (err != 0 && !gone(err)) return;
        if (known->second && report.now_there == *known->second) return;
        watched_ids_.erase(known);
        // The old watch follows the folder wherever it went, reporting its files under this path.
        if (notifier_) (void)notifier_->unwatch(report.path);
        log::warn(kWatcherLogTarget, kFolderGone, {{"path", path_text(report.path)}});
        for (const WatchedFolder& f : folders_) {
            if (util::paths_equal(f.path, report.path)) {
                late_.push_back(f);
                break;
            }
        }
        // Watched again at once when its path already holds the new one.
        if (notifier_) watch_late_folders(*notifier_);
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
                    auto in = inside(f.path);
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
            bool there = false;
            {
                auto in = inside(f.path);
                there = folder_error(f.path) == 0 && !still_covered(f.path);
            }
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
            log::info(kWatcherLogTarget, "Watch folder appeared; now watching (VQD-212)",
                      {{"path", path_text(f.path)}});
            submit_scan(f, ScanKind::Late, {}, nullptr);
        }
        late_ = std::move(still_late);
    }

    // The folder of the list that takes the file (the covering rule, shared with deletion).
    const WatchedFolder* find_root(const fs::path& file) const { return covering_folder(file, folders_); }
    // The folder that takes the files directly inside `dir`, if any does.
    const WatchedFolder* root_of_entries(const fs::path& dir) const { return find_root(dir / "entry"); }

    struct ScanUnderWay {
        ScanKind kind;
        size_t outstanding = 0;
        uint64_t found = 0;
    };

    // A listing to be tried again: its first failure (whose look holds the series meanwhile), how
    // many times it failed in a row, and when it is tried next (none while its lane tries it).
    struct ListingRetry {
        FailedListing listing;
        uint32_t failures = 1;
        std::optional<runtime::TimePoint> due;
    };

    const std::vector<WatchedFolder>& folders_;
    const runtime::CancellationToken& stop_;
    WatcherTimings timings_;
    PendingFiles pending_;
    RetryingFiles retrying_;
    size_t in_lanes_ = 0;  // due files in their lanes' hands
    // The files of each folder whose look failed and that have not answered since, by the folder.
    std::map<std::string, std::set<fs::path>> unreached_files_;
    // Listings that failed, by folder, to be tried again; at most about kMaxListingRetries.
    std::map<fs::path, ListingRetry> listing_retries_;
    std::vector<WatchedFolder> late_;
    std::map<fs::path, FileId> covered_;  // late folders whose file system was unmounted
    std::map<fs::path, std::optional<FileId>> watched_ids_;  // the folder each watch was set on
    std::set<fs::path> identifying_;  // watched folders whose lane looks at what stands at their path
    util::Notifier* notifier_ = nullptr;
    IngestFlight flight_;
    // The flight's clock, which times the watcher's quiet periods and retries too.
    runtime::TimeSource clock_;
    // The validator's requests for a scan of every folder, for the files it left.
    runtime::WatchReceiver<uint64_t> rescan_requests_;
    // The validator's files found changing, to be read again once quiet.
    runtime::WatchReceiver<uint64_t> changing_;
    std::optional<ScanUnderWay> scanning_;
    std::deque<ScanKind> queued_scans_;
    // The last time the watcher had taken every notification sent to it (a wait for the next one
    // ended), and, while it has not since (notifications waiting, no room to take them), its look
    // from then: a notification not taken yet may announce a file that landed at any time after
    // it, in any folder.
    runtime::TimePoint caught_up_at_{};
    std::optional<IngestFlight::Look> behind_;
    std::optional<runtime::Receiver<LaneReport>> reports_rx_;
    std::shared_ptr<LaneContext> ctx_;
    // One per folder of the list, by its path's bytes; last, so that nothing they run refers to
    // the watcher (their work holds what it uses).
    std::map<std::string, FolderLane> lanes_;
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

void set_notification_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(g_notification_hook_mutex);
    g_notification_hook = std::move(hook);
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

    watcher.scan_at_start();
    const Watcher::End end = watcher.watch_events(notifier ? &notify_rx : nullptr, rescan_rx);
    if (end == Watcher::End::ScanOver && notifier_error) return util::fail(std::move(*notifier_error));
    return {};
}

}  // namespace dravlin::pipeline
