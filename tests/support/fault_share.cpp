// The share's server: libfuse's low-level interface on one thread, passing every request through
// to the backing folder, and a second thread that answers the requests a slow rule delays. A held
// request is a closure kept here; whoever releases it (the test's thread) answers it.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "fault_share.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace dravlin::test_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A folder's entries as they were when it was opened, read out by offset.
struct Listing {
    // One name as readdir hands it to the kernel, with its type bits and inode number.
    struct Entry {
        std::string name;
        // Only S_IFDIR, S_IFLNK or S_IFREG, as op_opendir sets it: sockets, fifos and unknown
        // types are all listed as regular files.
        mode_t type;
        ino_t ino;  // never 0: a reader skips an entry without a number
    };
    // Kept in the backing folder's readdir order. Entry i is handed out with offset i+1, so a
    // readdir at offset off resumes at entries[off].
    std::vector<Entry> entries;
};

// How long the kernel may keep a name it looked up: the share's names never change under it, and
// a request it need not send (the lookup of a known name) is one that could not hold a folder's
// lock while hung. Attributes are never kept: every stat reaches the share.
constexpr double kEntryTimeoutSecs = 3600;

// Whether `path` is `where` itself or lies inside it, comparing whole components: under("a/b",
// "a/b") and under("a/b", "a/b/c") are true, under("a/b", "a/bc") is false. An empty `where` is
// the root and covers every path.
bool under(const std::string& where, const std::string& path) {
    if (where.empty()) return true;
    if (path.size() < where.size() || path.compare(0, where.size(), where) != 0) return false;
    return path.size() == where.size() || path[where.size()] == '/';
}

// Whether a rule on `rule` acts on a request of `request`: a rule on a file's reading acts on its
// opening and its reads both.
bool acts_on(FaultShare::Op rule, FaultShare::Op request) {
    using Op = FaultShare::Op;
    // No other rule kind widens: a rule on Open or Data acts only on requests of that same kind.
    return rule == request || (rule == Op::Read && (request == Op::Open || request == Op::Data));
}

// Share paths are relative with no leading slash and the root is "", so joined("", "x") gives "x"
// and joined("a", "x") gives "a/x".
std::string joined(const std::string& parent, const char* name) {
    return parent.empty() ? std::string(name) : parent + "/" + name;
}

}  // namespace

// All the state the FUSE callbacks, the timer thread and the test's thread share. The session's
// userdata points here, so it must outlive the loop thread.
class FaultShare::Impl {
public:
    fs::path backing;
    fs::path mount_point;
    // Created in mount and destroyed in close, but only after the loop thread has ended.
    fuse_session* session = nullptr;
    // Empty when mountinfo showed no line for the mount point, and then abort_connection does
    // nothing.
    std::string connection;  // its number under /sys/fs/fuse/connections

    // The inode numbers the kernel knows, by path relative to the root (1 is the root, "").
    std::mutex table_mu;
    // The listings open now, each freed when the kernel releases its folder, or at the close: a
    // release the kernel still had to send when the connection went never comes.
    std::mutex listings_mu;
    // Keyed by the same raw pointer that is handed to the kernel as the folder's fh, so releasedir
    // can find and free the listing from that handle alone.
    std::map<Listing*, std::unique_ptr<Listing>> listings;
    // Indexed by inode number. Slots 0 and 1 both hold "", slot 1 being the root. A cleared slot
    // other than the root marks a number that no path reaches any more.
    std::vector<std::string> paths{"", ""};
    // The reverse of paths. Numbers are handed out in increasing order and never reused.
    std::map<std::string, fuse_ino_t> ids{{"", FUSE_ROOT_ID}};

    // A rule and the number of requests it has acted on.
    struct RuleState {
        Rule rule;
        // Among Hang, failing and Slow rules only the one chosen counts a request. Every matching
        // Count rule counts it.
        uint64_t hits = 0;
    };
    // A hung request's reply, tagged with the rule that hung it so that remove can release just
    // that rule's requests.
    struct Held {
        RuleId rule;
        std::function<void()> answer;
    };
    // Guards writers, rules, paused, held, delayed, stopping, loop_done and closed. No answer runs
    // while it is held: each caller unlocks before replying to the kernel.
    mutable std::mutex mu;
    // Compared with the pid that libfuse reports for each request.
    std::set<pid_t> writers;  // threads of this process spared the faults
    // Wakes the timer when a delayed answer is added or when it must stop.
    std::condition_variable timer_cv;
    // Signalled once fuse_session_loop has returned.
    std::condition_variable loop_cv;
    std::map<RuleId, RuleState> rules;
    RuleId next_rule = 1;
    // While set, Hang rules are skipped and not counted, so a request falls through to the failing
    // and Slow rules or is answered at once.
    bool paused = false;
    std::list<Held> held;
    // A multimap, so two answers due at the same instant are both kept. The earliest is always at
    // begin().
    std::multimap<Clock::time_point, std::function<void()>> delayed;
    // Ends run_timer's loop. Answers still delayed at that point are left for close's second
    // clear.
    bool stopping = false;
    bool loop_done = false;
    // Makes close run its work only once.
    bool closed = false;
    // Atomic because set_faults_own_requests writes it without mu.
    std::atomic<bool> faults_own{false};
    std::thread loop;
    std::thread timer;

    // Maps a share path to the backing folder; "" maps to the backing folder itself.
    fs::path real(const std::string& rel) const { return rel.empty() ? backing : backing / rel; }

    // Returns the known number, or hands out paths.size() as the next one. With only the root
    // known, the first new path gets 2.
    fuse_ino_t id_of(const std::string& path) {
        std::lock_guard lk(table_mu);
        auto [it, added] = ids.emplace(path, paths.size());
        if (added) paths.push_back(path);
        return it->second;
    }
    // nullopt for a number never handed out, or for one whose path a rename dropped. The root's ""
    // stays valid.
    std::optional<std::string> path_of(fuse_ino_t ino) {
        std::lock_guard lk(table_mu);
        if (ino >= paths.size() || (ino != FUSE_ROOT_ID && paths[ino].empty())) return std::nullopt;
        return paths[ino];
    }

    // The test process's own requests (its writers) meet no fault; once its own requests meet
    // them, only those of the threads marked as writers. Under mu.
    bool spared(fuse_req_t req) const {
        // A request with no context or no positive pid is never spared.
        const fuse_ctx* ctx = fuse_req_ctx(req);
        if (ctx == nullptr || ctx->pid <= 0) return false;
        if (faults_own.load()) return writers.count(ctx->pid) > 0;
        struct stat st {};
        // With faults_own off, the test is in this process exactly when its thread id is listed
        // under /proc/self/task.
        return ::lstat(("/proc/self/task/" + std::to_string(ctx->pid)).c_str(), &st) == 0;
    }

    // Answers the request now, fails it, holds it, or answers it later, as the rules say.
    void act(fuse_req_t req, Op op, const std::string& path, bool may_hang, std::function<void()> answer) {
        // Set only when a failing rule is chosen. The error reply is sent after mu is released.
        int error = 0;
        {
            std::unique_lock lk(mu);
            if (spared(req)) {
                lk.unlock();
                answer();
                return;
            }
            // A hang first, then a failure, then the longest delay.
            std::optional<RuleId> hang;
            // Pointers into the map stay valid here: map nodes never move, and nothing is erased
            // while mu is held.
            RuleState* fail = nullptr;
            RuleState* slow = nullptr;
            // Rules are visited in id order, so among matching Hang or failing rules the oldest
            // wins. Among Slow rules the longest delay wins, with ties going to the oldest.
            for (auto& [id, r] : rules) {
                if (!acts_on(r.rule.op, op) || !under(r.rule.where, path)) continue;
                switch (r.rule.mode) {
                    case Mode::Hang:
                        // may_hang is false for readdir. A hang not taken, whether paused or not
                        // allowed, is not counted.
                        if (may_hang && !paused && !hang) hang = id;
                        break;
                    case Mode::Eio:
                    case Mode::Estale:
                    case Mode::Fail:
                        // A times of 0 means no limit. With times 3 the rule fails the first three
                        // requests it matches. After that, later requests go on to the next
                        // failing rule, a delay, or the plain answer.
                        if (fail == nullptr && (r.rule.times == 0 || r.hits < r.rule.times)) fail = &r;
                        break;
                    case Mode::Slow:
                        if (slow == nullptr || r.rule.delay > slow->rule.delay) slow = &r;
                        break;
                    // Count rules never change the answer. Each matching one counts, whatever else
                    // is chosen.
                    case Mode::Count: ++r.hits; break;
                }
            }
            // The reply waits in held until remove, clear, pause_hangs or close takes it.
            // Meanwhile the FUSE thread returns at once and keeps serving other requests.
            if (hang) {
                ++rules.at(*hang).hits;
                held.push_back(Held{*hang, std::move(answer)});
                return;
            }
            if (fail != nullptr) {
                ++fail->hits;
                // Eio and Estale fix their own error number; Fail uses the one the rule carries.
                error = fail->rule.mode == Mode::Eio ? EIO : fail->rule.mode == Mode::Estale ? ESTALE : fail->rule.error;
            } else if (slow != nullptr) {
                ++slow->hits;
                // A delay only applies when no failure was chosen. The timer thread answers at now
                // plus the longest matching delay.
                delayed.emplace(Clock::now() + slow->rule.delay, std::move(answer));
                timer_cv.notify_all();
                return;
            }
        }
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        answer();
    }

    // The timer thread's loop. It answers each delayed reply once it is due, earliest first, and
    // otherwise sleeps until the next due time or a notification. Each pass re-checks from the
    // top, so spurious wakeups and newly added earlier entries are handled alike.
    void run_timer() {
        std::unique_lock lk(mu);
        while (!stopping) {
            if (delayed.empty()) {
                timer_cv.wait(lk);
                continue;
            }
            const auto due = delayed.begin()->first;
            if (Clock::now() < due) {
                timer_cv.wait_until(lk, due);
                continue;
            }
            // The answer is moved out and erased before unlocking, so a concurrent clear cannot
            // take it too. It runs unlocked, so act can add more answers meanwhile.
            auto answer = std::move(delayed.begin()->second);
            delayed.erase(delayed.begin());
            lk.unlock();
            answer();
            lk.lock();
        }
    }

    // Everything held, and with `delayed_too` everything delayed, taken out to be answered.
    std::vector<std::function<void()>> take_held(std::optional<RuleId> of_rule, bool delayed_too) {
        std::vector<std::function<void()>> out;
        for (auto it = held.begin(); it != held.end();) {
            if (of_rule && it->rule != *of_rule) {
                ++it;
                continue;
            }
            out.push_back(std::move(it->answer));
            it = held.erase(it);
        }
        if (delayed_too) {
            // Due times are ignored here: every delayed answer is sent now.
            for (auto& [due, answer] : delayed) out.push_back(std::move(answer));
            delayed.clear();
        }
        return out;
    }
    // Runs each reply on the caller's thread, in the order taken.
    static void answer_all(std::vector<std::function<void()>> answers) {
        for (auto& a : answers) a();
    }

    // The userdata is the Impl that mount passed to fuse_session_new.
    static Impl* of(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

    // Stats the backing path without following a final link, then puts the share's inode number in
    // place of the backing one. An attribute timeout of 0 makes the kernel ask again on every
    // stat.
    static void reply_attr_of(fuse_req_t req, Impl* self, const std::string& path, fuse_ino_t ino) {
        struct stat st {};
        if (::lstat(self->real(path).c_str(), &st) != 0) {
            fuse_reply_err(req, errno);
            return;
        }
        st.st_ino = ino;
        fuse_reply_attr(req, &st, 0.0);
    }

    // The path is entered in the table only after lstat succeeds, so a missing name never gets a
    // number. Generation stays 1 because numbers are never reused.
    static bool entry_of(Impl* self, const std::string& path, fuse_entry_param* e, int* err) {
        std::memset(e, 0, sizeof *e);
        if (::lstat(self->real(path).c_str(), &e->attr) != 0) {
            *err = errno;
            return false;
        }
        e->ino = self->id_of(path);
        e->generation = 1;
        e->attr.st_ino = e->ino;
        e->attr_timeout = 0.0;
        e->entry_timeout = kEntryTimeoutSecs;
        return true;
    }

    // --- the operations -----------------------------------------------------------------------
    static void op_init(void*, fuse_conn_info* conn) {
        // Plain listings: a listing with attributes would make the kernel take names and attributes
        // from it, bypassing the rules on stats.
        conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE);
    }

    // Not passed through act, so no rule acts on lookups. The long entry timeout means a known
    // name is seldom looked up again.
    static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        Impl* self = of(req);
        auto dir = self->path_of(parent);
        if (!dir) return (void)fuse_reply_err(req, ENOENT);
        fuse_entry_param e;
        int err = 0;
        if (!entry_of(self, joined(*dir, name), &e, &err)) return (void)fuse_reply_err(req, err);
        fuse_reply_entry(req, &e);
    }

    // The closure copies the path, so a held or delayed answer still stats the path that was asked
    // for.
    static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        Impl* self = of(req);
        auto path = self->path_of(ino);
        if (!path) return (void)fuse_reply_err(req, ENOENT);
        self->act(req, Op::Stat, *path, true, [req, self, p = *path, ino] { reply_attr_of(req, self, p, ino); });
    }

    // Passes straight through, with no rules. Steps run in the order size, mode, times; the first
    // that fails stops the rest and its errno is replied. With an open handle, the size is cut
    // through that fd.
    static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
        Impl* self = of(req);
        auto path = self->path_of(ino);
        if (!path) return (void)fuse_reply_err(req, ENOENT);
        const fs::path real = self->real(*path);
        int rc = 0;
        if (to_set & FUSE_SET_ATTR_SIZE)
            rc = fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), attr->st_size)
                               : ::truncate(real.c_str(), attr->st_size);
        if (rc == 0 && (to_set & FUSE_SET_ATTR_MODE)) rc = ::chmod(real.c_str(), attr->st_mode);
        if (rc == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
            // UTIME_OMIT leaves a time as it is, so setting only the mtime keeps the atime.
            // AT_SYMLINK_NOFOLLOW acts on a link itself.
            timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
            const timespec now{0, UTIME_NOW};
            if (to_set & FUSE_SET_ATTR_ATIME) times[0] = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
            if (to_set & FUSE_SET_ATTR_MTIME) times[1] = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
            rc = ::utimensat(AT_FDCWD, real.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        if (rc != 0) return (void)fuse_reply_err(req, errno);
        reply_attr_of(req, self, *path, ino);
    }

    // List rules act here. The folder's entries are read once, when the answer runs, into a
    // snapshot that later readdirs serve. fi is copied into the closure because a held answer runs
    // after this callback has returned.
    static void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Impl* self = of(req);
        auto path = self->path_of(ino);
        if (!path) return (void)fuse_reply_err(req, ENOENT);
        self->act(req, Op::List, *path, true, [req, self, p = *path, info = *fi]() mutable {
            DIR* d = ::opendir(self->real(p).c_str());
            if (d == nullptr) return (void)fuse_reply_err(req, errno);
            auto listing = std::make_unique<Listing>();
            while (dirent* e = ::readdir(d)) {
                const mode_t type = e->d_type == DT_DIR ? S_IFDIR : e->d_type == DT_LNK ? S_IFLNK : S_IFREG;
                // A zero d_ino becomes 1, keeping the Entry rule that no listed number is 0.
                listing->entries.push_back(Listing::Entry{e->d_name, type, e->d_ino != 0 ? e->d_ino : 1});
            }
            ::closedir(d);
            Listing* kept = listing.get();
            // The listing's address is the handle the kernel hands back in readdir and releasedir.
            info.fh = reinterpret_cast<uint64_t>(kept);
            {
                std::lock_guard lk(self->listings_mu);
                self->listings.emplace(kept, std::move(listing));
            }
            // The listing is stored before replying, so a readdir that follows the reply finds it.
            // If the reply fails, the kernel never holds the handle, so the listing is freed here.
            if (fuse_reply_open(req, &info) != 0) {
                std::lock_guard lk(self->listings_mu);
                self->listings.erase(kept);
            }
        });
    }

    // off is the index to resume at. For example, with 5 entries and a buffer that fits 2, off 0
    // sends entries 0 and 1 with offsets 1 and 2, and the kernel next asks at offset 2.
    static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        Impl* self = of(req);
        auto path = self->path_of(ino);
        if (!path) return (void)fuse_reply_err(req, ENOENT);
        auto* listing = reinterpret_cast<Listing*>(fi->fh);
        // Never held: the kernel reads a listing with the folder's lock taken.
        self->act(req, Op::List, *path, false, [req, listing, size, off] {
            std::vector<char> buf(size);
            size_t used = 0;
            for (size_t i = static_cast<size_t>(off); i < listing->entries.size(); ++i) {
                const auto& entry = listing->entries[i];
                struct stat st {};
                st.st_mode = entry.type;
                st.st_ino = entry.ino;
                const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entry.name.c_str(), &st,
                                                   static_cast<off_t>(i + 1));
                // fuse_add_direntry returns the size an entry needs even when it does not fit, so
                // a size beyond what is left ends the batch.
                if (n > size - used) break;
                used += n;
            }
            // used is 0 once off is past the last entry, which tells the kernel the listing is
            // over.
            fuse_reply_buf(req, buf.data(), used);
        });
    }

    // Not passed through act. It frees the snapshot made by op_opendir.
    static void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        Impl* self = of(req);
        {
            std::lock_guard lk(self->listings_mu);
            self->listings.erase(reinterpret_cast<Listing*>(fi->fh));
        }
        fuse_reply_err(req, 0);
    }

    // Open rules act here, and Read rules too through acts_on. The flags lose O_CREAT, O_EXCL and
    // O_NOCTTY, and the backing fd becomes the kernel's handle.
    static void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Impl* self = of(req);
        auto path = self->path_of(ino);
        if (!path) return (void)fuse_reply_err(req, ENOENT);
        self->act(req, Op::Open, *path, true, [req, self, p = *path, info = *fi]() mutable {
            const int fd = ::open(self->real(p).c_str(), (info.flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC);
            if (fd < 0) return (void)fuse_reply_err(req, errno);
            info.fh = static_cast<uint64_t>(fd);
            // Every read reaches the share: none is answered from the kernel's cache.
            info.direct_io = 1;
            info.keep_cache = 0;
            // If the reply fails the kernel never holds the handle, so the fd is closed here.
            if (fuse_reply_open(req, &info) != 0) ::close(fd);
        });
    }

    // Data rules and Read rules act here. The fd is taken from the handle when the request
    // arrives, not when the answer runs.
    static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        Impl* self = of(req);
        auto path = self->path_of(ino);
        if (!path) return (void)fuse_reply_err(req, ENOENT);
        const int fd = static_cast<int>(fi->fh);
        self->act(req, Op::Data, *path, true, [req, fd, size, off] {
            std::vector<char> buf(size);
            const ssize_t n = ::pread(fd, buf.data(), size, off);
            if (n < 0) return (void)fuse_reply_err(req, errno);
            // Near the end of the file fewer bytes are sent; at or past the end, none.
            fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
        });
    }

    // No rules act on writes: each goes straight to the backing fd at the given offset.
    static void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
        const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
        if (n < 0) return (void)fuse_reply_err(req, errno);
        fuse_reply_write(req, static_cast<size_t>(n));
    }

    // No rules act here. The caller's flags plus O_CREAT open the file, then the new path is
    // entered. If lstat fails, the fd is closed before the error is replied.
    static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
        Impl* self = of(req);
        auto dir = self->path_of(parent);
        if (!dir) return (void)fuse_reply_err(req, ENOENT);
        const std::string path = joined(*dir, name);
        const int fd = ::open(self->real(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
        if (fd < 0) return (void)fuse_reply_err(req, errno);
        fuse_entry_param e;
        int err = 0;
        if (!entry_of(self, path, &e, &err)) {
            ::close(fd);
            return (void)fuse_reply_err(req, err);
        }
        fi->fh = static_cast<uint64_t>(fd);
        fi->direct_io = 1;
        fi->keep_cache = 0;
        if (fuse_reply_create(req, &e, fi) != 0) ::close(fd);
    }

    static void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
        Impl* self = of(req);
        auto dir = self->path_of(parent);
        if (!dir) return (void)fuse_reply_err(req, ENOENT);
        // The path is removed in the backing folder only; the table is not touched.
        fuse_reply_err(req, ::unlink(self->real(joined(*dir, name)).c_str()) == 0 ? 0 : errno);
    }

    static void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
        Impl* self = of(req);
        auto dir = self->path_of(parent);
        if (!dir) return (void)fuse_reply_err(req, ENOENT);
        const std::string path = joined(*dir, name);
        if (::mkdir(self->real(path).c_str(), mode) != 0) return (void)fuse_reply_err(req, errno);
        fuse_entry_param e;
        int err = 0;
        if (!entry_of(self, path, &e, &err)) return (void)fuse_reply_err(req, err);
        fuse_reply_entry(req, &e);
    }

    static void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
        Impl* self = of(req);
        auto dir = self->path_of(parent);
        if (!dir) return (void)fuse_reply_err(req, ENOENT);
        fuse_reply_err(req, ::rmdir(self->real(joined(*dir, name)).c_str()) == 0 ? 0 : errno);
    }

    // The inode numbers follow their names: what stood under `from` stands under `to`, and what
    // stood at `to` before is no longer known by any path.
    void renamed(const std::string& from, const std::string& to) {
        // Two passes. The first drops everything at or under `to`; the second moves everything
        // under `from`. The moved entries are collected and reinserted afterwards, so the second
        // loop never meets its own inserts. For example, renaming "a" to "b" keeps number 5 of
        // "a/x" as "b/x", while an old "b/y" loses its number.
        std::lock_guard lk(table_mu);
        for (auto it = ids.begin(); it != ids.end();) {
            if (under(to, it->first)) {
                paths[it->second].clear();
                it = ids.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<std::pair<std::string, fuse_ino_t>> moved;
        for (auto it = ids.begin(); it != ids.end();) {
            if (under(from, it->first)) {
                // The remainder keeps its slash: "a/x" with from "a" leaves "/x", giving "b/x".
                moved.emplace_back(to + it->first.substr(from.size()), it->second);
                it = ids.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [path, ino] : moved) {
            paths[ino] = path;
            ids.emplace(std::move(path), ino);
        }
    }

    // The flags go unchanged to renameat2. The table follows only a rename that succeeded.
    static void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                          const char* new_name, unsigned int flags) {
        Impl* self = of(req);
        auto dir = self->path_of(parent);
        auto new_dir = self->path_of(new_parent);
        if (!dir || !new_dir) return (void)fuse_reply_err(req, ENOENT);
        const std::string from = joined(*dir, name), to = joined(*new_dir, new_name);
        if (::renameat2(AT_FDCWD, self->real(from).c_str(), AT_FDCWD, self->real(to).c_str(), flags) != 0)
            return (void)fuse_reply_err(req, errno);
        self->renamed(from, to);
        fuse_reply_err(req, 0);
    }

    // Nothing is buffered here, since writes go straight to the backing fd, so there is nothing to
    // flush.
    static void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

    // Closes the backing fd that op_open or op_create stored as the handle.
    static void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        ::close(static_cast<int>(fi->fh));
        fuse_reply_err(req, 0);
    }

    static void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
        fuse_reply_err(req, ::fsync(static_cast<int>(fi->fh)) == 0 ? 0 : errno);
    }

    // Succeeds without syncing anything.
    static void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

    // Reports the file system that holds the backing folder.
    static void op_statfs(fuse_req_t req, fuse_ino_t) {
        struct statvfs st {};
        if (::statvfs(of(req)->backing.c_str(), &st) != 0) return (void)fuse_reply_err(req, errno);
        fuse_reply_statfs(req, &st);
    }

    // Built once, into the static table in mount. Operations left unset here get libfuse's reply
    // for an unimplemented operation.
    static fuse_lowlevel_ops operations() {
        fuse_lowlevel_ops ops{};
        ops.init = op_init;
        ops.lookup = op_lookup;
        ops.getattr = op_getattr;
        ops.setattr = op_setattr;
        ops.opendir = op_opendir;
        ops.readdir = op_readdir;
        ops.releasedir = op_releasedir;
        ops.open = op_open;
        ops.read = op_read;
        ops.write = op_write;
        ops.create = op_create;
        ops.unlink = op_unlink;
        ops.mkdir = op_mkdir;
        ops.rmdir = op_rmdir;
        ops.rename = op_rename;
        ops.flush = op_flush;
        ops.release = op_release;
        ops.fsync = op_fsync;
        ops.fsyncdir = op_fsyncdir;
        ops.statfs = op_statfs;
        return ops;
    }

    // The number the kernel gives the mount's connection: the minor of its device, from this
    // thread's own view of the mounts (the share is never asked: its server may not run yet).
    std::string connection_of_mount() const {
        // Each line begins with the mount id, parent id, major:minor, root and mount point. A
        // device of "0:53" gives "53". Read through thread-self because the mount exists in this
        // thread's namespace.
        std::ifstream info("/proc/thread-self/mountinfo");
        std::string line;
        while (std::getline(info, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (point != mount_point.string()) continue;
            const auto colon = device.find(':');
            if (colon != std::string::npos) return device.substr(colon + 1);
        }
        return {};
    }

    // Ends the connection from the kernel's side: every request of it fails, the server's read ends.
    bool abort_connection() const {
        // Without a known connection there is nothing to abort.
        if (connection.empty()) return false;
        const char* dir = "/sys/fs/fuse/connections";
        const std::string abort = std::string(dir) + "/" + connection + "/abort";
        // If the abort file cannot be written, the control file system is mounted there first. A
        // failed mount is ignored, and the write below then fails.
        if (::access(abort.c_str(), W_OK) != 0) (void)::mount("fusectl", dir, "fusectl", 0, nullptr);
        std::ofstream f(abort);
        f << "1";
        // True only when the "1" reached the file.
        return static_cast<bool>(f.flush());
    }

    // True once the loop thread has set loop_done; false when the bound runs out first.
    bool wait_loop_done(std::chrono::seconds bound) {
        std::unique_lock lk(mu);
        return loop_cv.wait_for(lk, bound, [&] { return loop_done; });
    }
};

FaultShare::FaultShare(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// close does nothing when run a second time, or after it has released impl_.
FaultShare::~FaultShare() { close(); }

// Steps run in order: session, mount, connection lookup, then the two threads, which the later
// steps rely on. Each failure returns nullptr and sets *why when why is given.
std::unique_ptr<FaultShare> FaultShare::mount(const fs::path& backing, const fs::path& mount_point, std::string* why) {
    auto impl = std::make_unique<Impl>();
    impl->backing = backing;
    impl->mount_point = mount_point;
    // Static, so the table fuse_session_new is given stays valid for the whole process.
    static const fuse_lowlevel_ops ops = Impl::operations();
    // Other users' processes (the service, in a user namespace of its own) read it too.
    std::vector<std::string> words = {"dravlin-fault-share", "-o", "allow_other,fsname=dravlin-fault-share"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    impl->session = fuse_session_new(&args, &ops, sizeof ops, impl.get());
    fuse_opt_free_args(&args);
    if (impl->session == nullptr) {
        if (why) *why = "fuse_session_new failed";
        return nullptr;
    }
    if (fuse_session_mount(impl->session, mount_point.c_str()) != 0) {
        fuse_session_destroy(impl->session);
        if (why) *why = "cannot mount a FUSE file system at " + mount_point.string() + " (needs root and /dev/fuse)";
        return nullptr;
    }
    // Looked up before the loop starts, straight from this thread's mount table.
    impl->connection = impl->connection_of_mount();
    Impl* self = impl.get();
    // fuse_session_loop returns when the connection ends. The thread then marks loop_done for
    // close to wait on.
    impl->loop = std::thread([self] {
        (void)fuse_session_loop(self->session);
        std::lock_guard lk(self->mu);
        self->loop_done = true;
        self->loop_cv.notify_all();
    });
    impl->timer = std::thread([self] { self->run_timer(); });
    return std::unique_ptr<FaultShare>(new FaultShare(std::move(impl)));
}

const fs::path& FaultShare::mount_point() const { return impl_->mount_point; }

void FaultShare::set_faults_own_requests(bool on) { impl_->faults_own.store(on); }

// Records the calling thread's id. spared consults writers only while faults_own is set.
void FaultShare::mark_writer() {
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::lock_guard lk(impl_->mu);
    impl_->writers.insert(tid);
}

// Runs on a fresh thread, so unshare gives only that thread a mount namespace of its own. Making
// "/" recursively private keeps the share's mount from reaching other namespaces. Returns nullopt
// once body has run, or else the reason it could not run.
std::optional<std::string> with_fault_share(const fs::path& backing, const fs::path& mount_point,
                                            const std::function<void(FaultShare&)>& body) {
    std::optional<std::string> why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("no private mount namespace (needs root): ") + std::strerror(errno);
            return;
        }
        std::string reason;
        auto share = FaultShare::mount(backing, mount_point, &reason);
        if (!share) {
            why = reason;
            return;
        }
        // From here the body's own requests meet the rules, except those of threads that call
        // mark_writer.
        share->set_faults_own_requests(true);
        body(*share);
        share->close();
    });
    // why is written only on that thread and read only after join.
    t.join();
    return why;
}

// Ids start at 1 and are never reused. The rule acts only on requests that arrive after it is
// added.
FaultShare::RuleId FaultShare::add(Rule rule) {
    std::lock_guard lk(impl_->mu);
    const RuleId id = impl_->next_rule++;
    impl_->rules.emplace(id, Impl::RuleState{std::move(rule), 0});
    return id;
}

// Also answers the requests this rule was holding. Requests it delayed keep their due time.
void FaultShare::remove(RuleId id) {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lk(impl_->mu);
        impl_->rules.erase(id);
        answers = impl_->take_held(id, false);
    }
    Impl::answer_all(std::move(answers));
}

// Drops every rule and answers every held and delayed request at once.
void FaultShare::clear() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lk(impl_->mu);
        impl_->rules.clear();
        answers = impl_->take_held(std::nullopt, true);
    }
    Impl::answer_all(std::move(answers));
}

// Answers every held request, and lets new requests pass Hang rules until resume_hangs. Hit counts
// are kept.
void FaultShare::pause_hangs() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lk(impl_->mu);
        impl_->paused = true;
        answers = impl_->take_held(std::nullopt, false);
    }
    Impl::answer_all(std::move(answers));
}

// Requests already answered stay answered; only new ones can hang again.
void FaultShare::resume_hangs() {
    std::lock_guard lk(impl_->mu);
    impl_->paused = false;
}

size_t FaultShare::held() const {
    std::lock_guard lk(impl_->mu);
    return impl_->held.size();
}

// 0 for an id never added or one already removed.
uint64_t FaultShare::hits(RuleId id) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->rules.find(id);
    return it == impl_->rules.end() ? 0 : it->second.hits;
}

// Order matters: answer everything waiting, stop the timer, answer what it left, unmount lazily,
// wait for the loop to end, then free the session.
void FaultShare::close() {
    if (!impl_) return;
    Impl& s = *impl_;
    {
        std::lock_guard lk(s.mu);
        if (s.closed) return;
        s.closed = true;
    }
    // Answers every held and delayed request, so no request waits on a rule while the mount goes.
    clear();
    {
        std::lock_guard lk(s.mu);
        // The timer stops at its next check; any delayed answers it has not sent are left for the
        // second clear.
        s.stopping = true;
        s.timer_cv.notify_all();
    }
    // Once the timer is joined, no delayed answer can be in progress while the second clear runs.
    s.timer.join();
    // Whatever the timer had not answered yet.
    clear();
    // Lazily: the mount leaves at once, the connection once nothing holds it any more, which ends
    // the server's read. Should something outside keep it, the connection is aborted.
    (void)::umount2(s.mount_point.c_str(), MNT_DETACH);
    // Each wait is bounded to 20 seconds: once after the detached unmount, once more after the
    // abort.
    if (!s.wait_loop_done(std::chrono::seconds(20))) {
        (void)s.abort_connection();
        if (!s.wait_loop_done(std::chrono::seconds(20))) {
            // The kernel keeps the server reading: leave it, rather than free what it uses.
            s.loop.detach();
            (void)impl_.release();
            return;
        }
    }
    // The loop has returned, so joining cannot block for long.
    s.loop.join();
    // Closes the device (the mount is gone already: nothing is unmounted twice).
    fuse_session_unmount(s.session);
    fuse_session_destroy(s.session);
    // Cleared so that no pointer to the destroyed session remains.
    s.session = nullptr;
}

}  // namespace dravlin::test_support
