#include "dravlin/util/inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "dravlin/runtime/thread.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::util {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

struct WatchEntry {
    fs::path path;
    bool recursive = false;
    fs::path root;  // the directory given to watch() this entry belongs to
};

FsEvent::Kind kind_of(uint32_t mask) {
    if (mask & IN_CREATE) return FsEvent::Kind::Create;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return FsEvent::Kind::Modify;
    if (mask & IN_ATTRIB) return FsEvent::Kind::Attrib;
    if (mask & IN_DELETE) return FsEvent::Kind::Remove;
    if (mask & IN_MOVED_FROM) return FsEvent::Kind::RenameFrom;
    if (mask & IN_MOVED_TO) return FsEvent::Kind::RenameTo;
    return FsEvent::Kind::Other;
}

// How long the notifier's thread lets events gather after each read (a stop still ends it at once).
constexpr int kMergeWindowMs = 5;

// The same change of a file's data as the event just before it.
bool repeats(const struct inotify_event& before, const struct inotify_event& ev) {
    return ev.mask == IN_MODIFY && before.mask == ev.mask && before.wd == ev.wd && before.len == ev.len &&
           std::memcmp(before.name, ev.name, ev.len) == 0;
}

}  // namespace

struct Notifier::State {
    int ifd = -1;
    int wake_fd = -1;
    std::mutex mu;  // guards the two maps
    std::map<int, WatchEntry> by_wd;
    std::map<std::string, int> by_path;  // normalized path -> wd
    Callback callback;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::once_flag stop_once;

    ~State() {
        if (ifd >= 0) ::close(ifd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    static std::string key(const fs::path& p) { return path_normalized(p).native(); }

    // Caller holds mu.
    Result<int, IoError> add_one(const fs::path& dir, bool recursive, const fs::path& root) {
        int wd = ::inotify_add_watch(ifd, dir.c_str(), kWatchMask | IN_ONLYDIR);
        if (wd < 0) return fail(IoError::last());
        by_wd[wd] = WatchEntry{dir, recursive, root};
        by_path[key(dir)] = wd;
        return wd;
    }

    // Caller holds mu. Sub-directories that vanish or cannot be watched while we walk are
    // skipped: only the root's own failure is an error.
    void add_subtree(const fs::path& dir, const fs::path& root) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code tec;
            if (it->is_directory(tec) && !it->is_symlink(tec)) (void)add_one(it->path(), true, root);
        }
    }

    void run();
    void dispatch(const struct inotify_event* ev);
};

void Notifier::State::dispatch(const struct inotify_event* ev) {
    FsEvent out;
    out.mask = ev->mask;
    out.cookie = ev->cookie;
    out.is_dir = (ev->mask & IN_ISDIR) != 0;
    if (ev->mask & IN_Q_OVERFLOW) {
        out.kind = FsEvent::Kind::Overflow;
        if (callback) callback(FsEventResult(std::move(out)));
        return;
    }
    {
        std::lock_guard lk(mu);
        auto it = by_wd.find(ev->wd);
        // A watch ended by unwatch() was forgotten there: its end is not reported.
        if (it == by_wd.end()) return;
        const WatchEntry& entry = it->second;
        if (ev->mask & IN_IGNORED) {
            // The kernel ended a watch still held: its folder removed, or its file system
            // unmounted (and maybe mounted again at once, with the same device and inode numbers).
            out.kind = FsEvent::Kind::WatchEnded;
            out.paths.push_back(entry.path);
            // The path may be watched anew already, under another descriptor.
            if (auto named = by_path.find(key(entry.path)); named != by_path.end() && named->second == ev->wd)
                by_path.erase(named);
            by_wd.erase(it);
        } else {
            fs::path p = ev->len > 0 ? entry.path / fs::path(ev->name) : entry.path;
            if (entry.recursive && out.is_dir && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
                fs::path root = entry.root;
                if (add_one(p, true, root)) add_subtree(p, root);
            }
            out.paths.push_back(std::move(p));
        }
    }
    if (out.kind != FsEvent::Kind::WatchEnded) out.kind = kind_of(ev->mask);
    if (callback) callback(FsEventResult(std::move(out)));
}

void Notifier::State::run() {
    alignas(struct inotify_event) char buf[16384];
    while (!stopping.load()) {
        struct pollfd fds[2] = {{ifd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (callback) callback(fail(IoError::last()));
            return;
        }
        if (stopping.load() || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t len = ::read(ifd, buf, sizeof buf);
        if (len < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (callback) callback(fail(IoError::last()));
            return;
        }
        const struct inotify_event* previous = nullptr;
        for (char* p = buf; p < buf + len && !stopping.load();) {
            auto* ev = reinterpret_cast<const struct inotify_event*>(p);
            // A change of a file's data announced again with no other event in between tells
            // nothing new: the kernel merges such events while they wait unread, and they are
            // merged the same way once read, so a file written without pause costs one event per
            // read rather than one per write.
            if (!previous || !repeats(*previous, *ev)) dispatch(ev);
            previous = ev;
            p += sizeof(struct inotify_event) + ev->len;
        }
        // Events that come meanwhile wait in the kernel, which merges a change announced again
        // with the one just before it: read at once, each write would cost a wake-up of its own.
        struct pollfd stop_fd = {wake_fd, POLLIN, 0};
        (void)::poll(&stop_fd, 1, kMergeWindowMs);
    }
}

Notifier::Notifier(std::shared_ptr<State> st) : st_(std::move(st)) {}

Result<std::unique_ptr<Notifier>, IoError> Notifier::create(Callback callback) {
    auto st = std::make_shared<State>();
    st->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (st->ifd < 0) return fail(IoError::last());
    st->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (st->wake_fd < 0) return fail(IoError::last());
    st->callback = std::move(callback);
    try {
        st->thread = runtime::start_thread([st] {
            st->run();
            // What the callback holds (typically a queue's sender) goes with the thread, so its
            // receiver sees the notifier has gone.
            st->callback = nullptr;
        });
    } catch (const std::system_error& e) {
        return fail(IoError::from_errno(e.code().value()));
    }
    return std::unique_ptr<Notifier>(new Notifier(std::move(st)));
}

Notifier::~Notifier() { stop(); }

Result<void, IoError> Notifier::watch(const fs::path& dir, bool recursive) {
    std::lock_guard lk(st_->mu);
    auto wd = st_->add_one(dir, recursive, dir);
    if (!wd) return fail(wd.error());
    if (recursive) st_->add_subtree(dir, dir);
    return {};
}

Result<void, IoError> Notifier::unwatch(const fs::path& dir) {
    std::lock_guard lk(st_->mu);
    auto it = st_->by_path.find(State::key(dir));
    if (it == st_->by_path.end()) return fail(IoError::from_errno(EINVAL));
    const std::string root_key = it->first;
    std::vector<int> wds;
    for (const auto& [wd, entry] : st_->by_wd) {
        if (State::key(entry.path) == root_key || (entry.recursive && State::key(entry.root) == root_key))
            wds.push_back(wd);
    }
    for (int wd : wds) {
        ::inotify_rm_watch(st_->ifd, wd);
        st_->by_path.erase(State::key(st_->by_wd[wd].path));
        st_->by_wd.erase(wd);
    }
    return {};
}

void Notifier::stop() {
    std::call_once(st_->stop_once, [this] {
        st_->stopping.store(true);
        uint64_t one = 1;
        ssize_t w = ::write(st_->wake_fd, &one, sizeof one);
        (void)w;
        if (st_->thread.joinable()) {
            if (st_->thread.get_id() == std::this_thread::get_id()) {
                st_->thread.detach();
                return;  // the callback still runs on this thread; it releases itself with the state
            }
            st_->thread.join();
        }
    });
}

}  // namespace dravlin::util
