#include "dravlin/util/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::util {

FileStamp FileStamp::of(const struct ::stat& st) {
    FileStamp stamp;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    stamp.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
    stamp.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
    return stamp;
}

Result<void, IoError> create_dir_all(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int e = errno;
    struct stat st;
    if (e == EEXIST) {
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(IoError::from_errno(e));
    }
    if (e != ENOENT) return fail(IoError::from_errno(e));
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return fail(IoError::from_errno(e));
    auto r = create_dir_all(parent, mode);
    if (!r) return r;
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(IoError::from_errno(e));
}

namespace {

// Reads the open file `fd` from where it stands to its end.
Result<std::string, IoError> read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::last());
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Result<std::string, IoError> read_file(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(IoError::last());
    return read_all(fd.get());
}

Result<std::string, IoError> read_text_file(const fs::path& p) {
    auto r = read_file(p);
    if (!r) return r;
    if (!is_valid_utf8(*r)) return fail(IoError::custom(std::string(kInvalidUtf8Stream), EINVAL));
    return r;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void, IoError> write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::last());
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

Result<void, IoError> write_file(const fs::path& p, std::string_view data, mode_t mode) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(IoError::last());
    auto r = write_all(fd, data);
    if (::close(fd) != 0 && r) return fail(IoError::last());
    return r;
}

Result<void, IoError> write_private_file_atomic(const fs::path& target, std::string_view data) {
    AtomicWrite how;
    how.mode = 0600;
    how.exact_mode = true;
    how.temp_name = path_file_name(target).value_or(std::string()) + ".tmp";
    how.flush_dir = true;
    return write_file_atomic(target, data, how);
}

Result<void, IoError> fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(IoError::last());
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail(IoError::from_errno(e));
    return {};
}

Result<void, IoError> fsync_dir_at(int dir) {
    // A descriptor opened for *at calls alone cannot be flushed: the folder itself is opened for
    // reading, which a folder that may be written but not listed refuses.
    UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) return fail(IoError::last());
    if (::fsync(readable.get()) != 0) return fail(IoError::last());
    return {};
}

TempDir::TempDir(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed: " + os_error_text(errno));
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Result<UniqueFd, IoError> open_dir_nofollow(const fs::path& real_dir) {
    constexpr int kDirFlags = kDirForAtCalls | O_NOFOLLOW;
    UniqueFd fd(::open("/", kDirFlags));
    if (!fd.valid()) return fail(IoError::last());
    for (const auto& part : path_components(real_dir).parts) {
        UniqueFd next(::openat(fd.get(), part.c_str(), kDirFlags));
        if (!next.valid()) return fail(IoError::last());
        fd = std::move(next);
    }
    return fd;
}

namespace {

// Open flags for a file of the patient or output folders that is only read.
constexpr int kReadNoFollow = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kReadFollow = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

std::string_view file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return "a directory";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "not a regular file";
    }
}

IoError not_regular(const std::string& name, mode_t mode) {
    return IoError::custom(utf8_lossy(name) + " is " + std::string(file_kind(mode)) + ", not a regular file", EINVAL);
}

IoError too_large(const std::string& name, std::uint64_t max_bytes) {
    return IoError::custom(utf8_lossy(name) + " is larger than " + std::to_string(max_bytes) + " bytes", EFBIG);
}

std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

Result<UniqueFd, IoError> open_regular_file_at(int dir, const std::string& name, std::uint64_t max_bytes,
                                               FinalLink link) {
    const bool follow = link == FinalLink::Follow;
    struct stat st{};
    // Looked at first, so that a device or a FIFO is not even opened.
    if (::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail(IoError::last());
    if (!S_ISREG(st.st_mode)) return fail(not_regular(name, st.st_mode));
    UniqueFd fd(::openat(dir, name.c_str(), follow ? kReadFollow : kReadNoFollow));
    if (!fd.valid()) {
        if (errno == ELOOP && !follow) return fail(not_regular(name, S_IFLNK));
        return fail(IoError::last());
    }
    // What was opened is what counts: the name may have been swapped since it was looked at.
    if (::fstat(fd.get(), &st) != 0) return fail(IoError::last());
    if (!S_ISREG(st.st_mode)) return fail(not_regular(name, st.st_mode));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(too_large(name, max_bytes));
    return fd;
}

Result<std::string, IoError> read_all_bounded(int fd, const std::string& name, std::uint64_t max_bytes) {
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::last());
        }
        if (n == 0) return out;
        if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return fail(too_large(name, max_bytes));
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<std::string, IoError> read_regular_file_at(int dir, const std::string& name, std::uint64_t max_bytes,
                                                  FinalLink link) {
    auto fd = open_regular_file_at(dir, name, max_bytes, link);
    if (!fd) return fail(fd.error());
    return read_all_bounded(fd->get(), name, max_bytes);
}

Result<TempFileAt, IoError> create_temp_file_at(int dir, std::string_view final_name, mode_t mode) {
    const std::string stem =
        path_file_stem(fs::path(std::string(final_name))).value_or(std::string(final_name));
    for (int tries = 0; tries < 100; ++tries) {
        std::string name =
            stem + "." + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TempFileAt{std::move(name), UniqueFd(fd)};
        if (errno != EEXIST) return fail(IoError::last());
    }
    return fail(IoError::from_errno(EEXIST));
}

std::optional<std::string_view> temp_file_stem(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    auto digits_before = [&name](char separator) -> bool {
        const size_t at = name.rfind(separator);
        if (at == std::string_view::npos || at + 1 == name.size()) return false;
        for (char c : name.substr(at + 1))
            if (c < '0' || c > '9') return false;
        name = name.substr(0, at);
        return true;
    };
    if (!digits_before('-') || !digits_before('.') || name.empty()) return std::nullopt;
    return name;
}

namespace {

enum class Hold { Taken, Busy, Refused };

// Takes the exclusive lock of the open file `fd` without waiting.
Hold try_hold(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Hold::Taken;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? Hold::Busy : Hold::Refused;
    }
}

// A sweep of a shared folder removes a leftover only while it holds its lock; a temporary made in
// between is made again this many times.
constexpr int kTempHoldTries = 5;

}  // namespace

Result<void, IoError> write_file_atomic_at(int dir, const std::string& target, std::string_view data,
                                           const AtomicWrite& how) {
    // An exact mode is given once the file is ours; until then nobody else may open it.
    const mode_t create_mode = how.exact_mode ? 0600 : how.mode;
    auto make_temp = [&]() -> Result<TempFileAt, IoError> {
        if (how.temp_name.empty()) return create_temp_file_at(dir, target, create_mode);
        // A predictable name: whatever stands there is removed, never written through.
        TempFileAt made;
        made.name = how.temp_name;
        if (::unlinkat(dir, made.name.c_str(), 0) != 0 && errno != ENOENT) return fail(IoError::last());
        made.fd.reset(
            ::openat(dir, made.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
        if (!made.fd.valid()) return fail(IoError::last());
        return made;
    };
    TempFileAt tmp;
    // A second descriptor of the held temporary: its lock lasts until the rename, past the close
    // whose error the write checks.
    UniqueFd hold;
    for (int tries = 1;; ++tries) {
        auto made = make_temp();
        if (!made) return fail(made.error());
        tmp = std::move(*made);
        if (!how.hold_temp) break;
        const Hold held = try_hold(tmp.fd.get());
        if (held == Hold::Refused) break;
        // Busy: a sweep took the lock first and removes the file; taken after a sweep removed it:
        // no name shows it any more. Either way it is made again.
        struct stat st {};
        if (held == Hold::Taken && ::fstat(tmp.fd.get(), &st) == 0 && st.st_nlink > 0) {
            hold.reset(::dup(tmp.fd.get()));
            if (!hold.valid()) {
                const IoError e = IoError::last();
                tmp.fd.reset();
                ::unlinkat(dir, tmp.name.c_str(), 0);
                return fail(e);
            }
            break;
        }
        if (tries == kTempHoldTries) return fail(IoError::from_errno(EBUSY));
    }
    Result<void, IoError> r;
    if (how.group && ::fchown(tmp.fd.get(), static_cast<uid_t>(-1), *how.group) != 0) r = fail(IoError::last());
    if (r && how.exact_mode && ::fchmod(tmp.fd.get(), how.mode) != 0) r = fail(IoError::last());
    if (r) r = write_all(tmp.fd.get(), data);
    if (r && ::fsync(tmp.fd.get()) != 0) r = fail(IoError::last());
    if (::close(tmp.fd.release()) != 0 && r) r = fail(IoError::last());
    if (r && how.before_rename) how.before_rename(dir);
    if (r && ::renameat(dir, tmp.name.c_str(), dir, target.c_str()) != 0) {
        r = fail(IoError::last());
        if (how.on_rename_failure) how.on_rename_failure(dir, tmp.name);
    }
    if (!r) {
        ::unlinkat(dir, tmp.name.c_str(), 0);
        return r;
    }
    if (how.flush_dir) (void)fsync_dir_at(dir);
    return {};
}

Result<void, IoError> place_no_replace_at(int dir, const std::string& from, const std::string& to,
                                          const RenameAtFn& rename) {
    const int renamed = rename ? rename(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE)
                               : ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE);
    if (renamed == 0) return {};
    const int e = errno;
    // ENOTSUP is EOPNOTSUPP on Linux.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return fail(IoError::from_errno(e));
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return fail(IoError::last());
    // The file has its name; an old name that stays is a second link to it, nothing more.
    (void)::unlinkat(dir, from.c_str(), 0);
    return {};
}

Result<void, IoError> write_file_atomic(const fs::path& target, std::string_view data, const AtomicWrite& how) {
    const auto name = path_file_name(target);
    if (!name) return fail(IoError::from_errno(EISDIR));
    const auto parent = path_parent(target);
    UniqueFd dir(::open(parent && !parent->empty() ? parent->c_str() : ".", kDirForAtCalls));
    if (!dir.valid()) return fail(IoError::last());
    return write_file_atomic_at(dir.get(), *name, data, how);
}

Result<void, IoError> remove_file_beneath(const fs::path& root, const fs::path& file) {
    const PathComponents base = path_components(root);
    const PathComponents full = path_components(file);
    if (!path_starts_with(file, root) || full.parts.size() <= base.parts.size())
        return fail(IoError::custom("not inside " + path_text(root), EINVAL));
    const auto first_below = full.parts.begin() + static_cast<std::ptrdiff_t>(base.parts.size());
    std::vector<std::string> below(first_below, full.parts.end());
    for (const auto& part : below)
        if (part == "..") return fail(IoError::custom("path leaves " + path_text(root), EINVAL));

    UniqueFd dir(::open(root.c_str(), kDirForAtCalls));
    if (!dir.valid()) return fail(IoError::last());
    for (size_t i = 0; i + 1 < below.size(); ++i) {
        UniqueFd next(::openat(dir.get(), below[i].c_str(), kDirForAtCalls | O_NOFOLLOW));
        if (!next.valid()) return fail(IoError::last());
        dir = std::move(next);
    }
    if (::unlinkat(dir.get(), below.back().c_str(), 0) != 0) return fail(IoError::last());
    return {};
}

namespace {

struct DirEntry {
    std::string name;
    std::optional<mode_t> kind;  // of the entry itself (a link is a link); none when it cannot be told
};

// The entries of the open directory `dir` but "." and ".." (and but those whose name `wanted`
// refuses, when given), read through a descriptor of their own so that the caller's keeps its
// position; none when it cannot be read. The kind comes from the listing where the file system
// tells it there, else it is looked up, for the wanted names only.
std::optional<std::vector<DirEntry>> list_entries(int dir, const LeftoverNameTest& wanted = {}) {
    UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return std::nullopt;
    DIR* d = ::fdopendir(listing.get());
    if (!d) return std::nullopt;
    (void)listing.release();  // the stream owns it now
    std::vector<DirEntry> out;
    while (const dirent* e = ::readdir(d)) {
        DirEntry entry{e->d_name, std::nullopt};
        if (entry.name == "." || entry.name == "..") continue;
        if (wanted && !wanted(entry.name)) continue;
        struct stat st{};
        if (e->d_type != DT_UNKNOWN) entry.kind = DTTOIF(e->d_type);
        else if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = st.st_mode & S_IFMT;
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

// Removes the directory `name` in `dir` with everything below it, opening each directory on the
// way without following a link; a link below is removed itself. True when all of it went.
bool remove_tree_at(int dir, const std::string& name) {
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return false;
    const auto entries = list_entries(sub.get());
    bool all = entries.has_value();
    for (const auto& e : entries.value_or(std::vector<DirEntry>{})) {
        bool gone = false;
        if (e.kind == S_IFDIR) gone = remove_tree_at(sub.get(), e.name);
        else if (e.kind) gone = ::unlinkat(sub.get(), e.name.c_str(), 0) == 0;
        all = all && gone;
    }
    sub.reset();
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && all;
}

}  // namespace

size_t remove_leftovers(int dir, const LeftoverTest& is_leftover, const LeftoverNameTest& may_be_leftover,
                        std::vector<std::string>* removed_names) {
    const auto entries = list_entries(dir, may_be_leftover);
    if (!entries) return 0;
    size_t removed = 0;
    for (const auto& e : *entries) {
        if (e.kind != S_IFDIR && e.kind != S_IFREG) continue;
        const bool is_dir = e.kind == S_IFDIR;
        if (!is_leftover(e.name, is_dir)) continue;
        if (!(is_dir ? remove_tree_at(dir, e.name) : ::unlinkat(dir, e.name.c_str(), 0) == 0)) continue;
        ++removed;
        if (removed_names) removed_names->push_back(e.name);
    }
    return removed;
}

size_t remove_leftovers(const fs::path& dir, const LeftoverTest& is_leftover, const LeftoverNameTest& may_be_leftover,
                        std::vector<std::string>* removed_names) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    return remove_leftovers(fd.get(), is_leftover, may_be_leftover, removed_names);
}

std::vector<std::pair<std::string, LeftoverFate>> remove_unheld_leftovers(const fs::path& dir,
                                                                           const LeftoverNameTest& is_leftover,
                                                                           const LeftoverSpare& spare) {
    std::vector<std::pair<std::string, LeftoverFate>> fates;
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return fates;
    const auto entries = list_entries(d.get(), is_leftover);
    for (const auto& e : entries.value_or(std::vector<DirEntry>{})) {
        if (e.kind != S_IFREG) continue;
        // Any open mode takes a lock: a file that may not be read may still be written.
        constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        UniqueFd fd(::openat(d.get(), e.name.c_str(), O_RDONLY | kOpen));
        if (!fd.valid() && errno == EACCES) fd.reset(::openat(d.get(), e.name.c_str(), O_WRONLY | kOpen));
        struct stat opened {}, named {};
        if (!fd.valid()) {
            // Gone meanwhile: nothing to tell.
            if (errno != ENOENT) fates.emplace_back(e.name, LeftoverFate::Untold);
            continue;
        }
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        if (spare && spare(opened)) continue;
        const Hold held = try_hold(fd.get());
        if (held != Hold::Taken) {
            fates.emplace_back(e.name, held == Hold::Busy ? LeftoverFate::Held : LeftoverFate::Untold);
            continue;
        }
        // The lock is of the file opened; the name may show another by now.
        if (::fstatat(d.get(), e.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino)
            continue;
        if (::unlinkat(d.get(), e.name.c_str(), 0) == 0) fates.emplace_back(e.name, LeftoverFate::Removed);
    }
    return fates;
}

}  // namespace dravlin::util
