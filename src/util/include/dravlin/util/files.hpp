#pragma once
// File operations with the service's error texts. Files that must never be seen half-written go
// through a temporary name in the same directory and a rename.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "dravlin/util/error.hpp"

namespace dravlin::util {

namespace fs = std::filesystem;

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Which file, at which size, modification and change time: what a file read earlier must still be
// when it is read again (an upload's file part, a file staged after its parse). Taken from stat or
// fstat. The change time is the one a writer cannot set back: a same-size rewrite whose
// modification time is put back (or falls within one tick of it) still moves it.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;
    bool operator==(const FileStamp&) const = default;

    static FileStamp of(const struct ::stat& st);
};

// Writes all of data, retrying interrupted and short writes.
Result<void, IoError> write_all(int fd, std::string_view data);

// mkdir -p; each created directory gets `mode` (before the umask). An existing directory is fine;
// an existing non-directory is ENOTDIR/EEXIST.
Result<void, IoError> create_dir_all(const fs::path& dir, mode_t mode = 0777);
Result<std::string, IoError> read_file(const fs::path& p);
// Reads the file and requires valid UTF-8 ("stream did not contain valid UTF-8" otherwise).
Result<std::string, IoError> read_text_file(const fs::path& p);
// For secrets: write_file_atomic with "<target>.tmp" as the temporary, mode 0600 whatever the
// umask, and the directory flushed. Callers serialise writers of one target.
Result<void, IoError> write_private_file_atomic(const fs::path& target, std::string_view data);
// Plain write (create or truncate), no rename.
Result<void, IoError> write_file(const fs::path& p, std::string_view data, mode_t mode = 0644);
Result<void, IoError> fsync_dir(const fs::path& dir);

// How a directory that is only worked in through *at calls is opened: O_PATH asks for no read
// permission, so a folder the service may write but not list (mode 0300, a share that squashes
// root) can still be written, and a folder on the way needs only to be passed through. Such a
// descriptor cannot list the folder nor flush it (fsync_dir_at opens it for that).
inline constexpr int kDirForAtCalls = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Flushes the open directory `dir`, which may be one opened for *at calls only: the folder is
// opened again for reading, so one that may not be read is not flushed (the error says why).
Result<void, IoError> fsync_dir_at(int dir);

// Opens an absolute directory one component at a time from "/" with O_NOFOLLOW|O_DIRECTORY, so
// no link anywhere on the way is followed: the path must already be canonical (a link in it
// fails with ENOTDIR). Writes into folders that were checked by their canonical path start from
// this descriptor and use only *at calls, so a link swapped in after the check cannot send them
// elsewhere. Opened for *at calls only (kDirForAtCalls).
Result<UniqueFd, IoError> open_dir_nofollow(const fs::path& real_dir);

// Whether open_regular_file_at follows a symbolic link that `name` itself is.
enum class FinalLink {
    Refuse,  // folders others can write: a planted link is never followed
    Follow,  // a file an operator may link elsewhere (the configuration file)
};

// Opens `name` inside the open directory `dir` for reading, only when it is a regular file of at
// most `max_bytes`. Nothing planted there is followed or waited on: a symbolic link is refused
// (O_NOFOLLOW) unless `link` says Follow, and a FIFO or a device is refused by its type before it
// is opened and, should one be swapped in meanwhile, opened O_NONBLOCK so the open cannot hang. A
// refusal reads "<name> is a FIFO, not a regular file" (or a directory, a symbolic link, a
// character device, ...; code EINVAL) or "<name> is larger than N bytes" (code EFBIG).
Result<UniqueFd, IoError> open_regular_file_at(int dir, const std::string& name, std::uint64_t max_bytes,
                                               FinalLink link = FinalLink::Refuse);
// The whole content of such a file; one that grows past `max_bytes` while it is read is refused.
Result<std::string, IoError> read_regular_file_at(int dir, const std::string& name, std::uint64_t max_bytes,
                                                  FinalLink link = FinalLink::Refuse);
// Reads the open file `fd` from where it stands to its end, refusing more than `max_bytes` in all
// ("<name> is larger than N bytes", code EFBIG). Room for the size the file has now is taken at
// once, so a file read whole is held once, not grown into.
Result<std::string, IoError> read_all_bounded(int fd, const std::string& name, std::uint64_t max_bytes);

// A new, empty file created in `dir` for a later rename over `final_name`, under a name of its
// own ("<stem of final_name>.<pid>-<n>.tmp"), exclusively and never through a link
// (O_CREAT|O_EXCL|O_NOFOLLOW): whatever another writer planted under a temporary name is
// never opened, and two writers never share a temporary.
struct TempFileAt {
    std::string name;
    UniqueFd fd;
};
Result<TempFileAt, IoError> create_temp_file_at(int dir, std::string_view final_name, mode_t mode);
// The stem of a name shaped as create_temp_file_at makes them ("<stem>.<digits>-<digits>.tmp",
// the stem not empty); none for any other name. For removing what a kill left behind.
std::optional<std::string_view> temp_file_stem(std::string_view name);

// How a file is written whole by write_file_atomic_at.
struct AtomicWrite {
    // Permission bits of the new file, reduced by the umask unless `exact_mode`.
    mode_t mode = 0644;
    // The temporary is created owner-only and given exactly `mode` before any content is written.
    bool exact_mode = false;
    // The group of the new file, given before its mode and its content.
    std::optional<gid_t> group{};
    // Empty: a temporary of create_temp_file_at, unique to this write. Otherwise this fixed name in
    // the target's directory, for writers that are one at a time per target: whatever stands there
    // (a leftover of a crash, a planted link) is removed first and the temporary created afresh.
    std::string temp_name{};
    // Flushes the directory after the rename (fsync_dir_at), so that the rename too survives a
    // power cut. A flush that fails, or a folder that may not be read and so cannot be flushed, is
    // no failure of the write: the new content is in place.
    bool flush_dir = false;
    // Called when the temporary is written, flushed and closed, just before the rename: the last
    // moment at which the writer can look at what the rename is about to replace.
    std::function<void(int dir)> before_rename{};
    // Called when the rename fails, with the temporary still in place; it is removed afterwards and
    // the write fails with the rename's error.
    std::function<void(int dir, const std::string& temp_name)> on_rename_failure{};
    // For a folder other processes write in too: the temporary is held under an exclusive lock
    // (flock) from its making until its rename, so that their sweeps of leftovers
    // (remove_unheld_leftovers) pass over it. A temporary such a sweep removed before the lock was
    // taken is made again. A file system that refuses locks takes the write unheld.
    bool hold_temp = false;
};

// Writes data to a temporary in `dir` (created exclusively, never through a link), flushes it to
// disk and renames it over `target` in `dir`. A failed step removes the temporary; the target is
// then untouched.
Result<void, IoError> write_file_atomic_at(int dir, const std::string& target, std::string_view data,
                                           const AtomicWrite& how);
// The same for a path: relative to its parent directory (the current one for a bare name), opened
// as named for *at calls only (kDirForAtCalls).
Result<void, IoError> write_file_atomic(const fs::path& target, std::string_view data, const AtomicWrite& how);

// The rename step of place_no_replace_at, replaceable in tests to play a file system that refuses a
// kind of rename. Same contract as renameat2(2); empty: renameat2 itself.
using RenameAtFn = std::function<int(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags)>;

// Gives the file `from` in `dir` the name `to` in `dir` only when nothing has that name, without
// ever replacing what does: renameat2 with RENAME_NOREPLACE, and where the file system refuses that
// flag (EINVAL, ENOSYS, EOPNOTSUPP), a hard link to the new name (which never replaces either) and
// the old name unlinked. Fails with EEXIST when the name is taken, `from` then left as it was;
// otherwise with the error of the step that failed (the link's, where it came to that). `dir` may be
// AT_FDCWD with paths as names.
Result<void, IoError> place_no_replace_at(int dir, const std::string& from, const std::string& to,
                                          const RenameAtFn& rename = {});

// Removes `file`, which must lie below `root` (compared by components; no ".." below the root),
// without following a symbolic link anywhere below the root: each folder on the way is opened
// with O_NOFOLLOW, so a linked folder fails ("Not a directory (os error 20)") instead of
// leading elsewhere, and a link as the last component is removed itself. A directory
// is never removed. The root is opened as given.
Result<void, IoError> remove_file_beneath(const fs::path& root, const fs::path& file);

// Removes the entries directly in the open directory `dir` that `is_leftover` picks, given the
// entry's name and whether it is a directory: a directory with everything below it (a link there
// removed itself, never followed), a regular file itself. A symbolic link or an entry of another
// kind directly in `dir` is neither asked about nor removed. When `may_be_leftover` is given, an
// entry whose name it refuses is passed over before anything else, its kind never looked up (in
// a large directory on a file system whose listing does not tell the kind, that saves a lookup
// for each entry that cannot be a leftover). For what a run cut short by a kill left behind;
// nothing may be writing those entries meanwhile. Returns how many entries went (none when the
// directory cannot be read); their names are added to `removed` when it is given.
using LeftoverTest = std::function<bool(const std::string& name, bool is_dir)>;
using LeftoverNameTest = std::function<bool(const std::string& name)>;
size_t remove_leftovers(int dir, const LeftoverTest& is_leftover, const LeftoverNameTest& may_be_leftover = {},
                        std::vector<std::string>* removed = nullptr);
// The same for a directory named by its path (opened as named).
size_t remove_leftovers(const fs::path& dir, const LeftoverTest& is_leftover,
                        const LeftoverNameTest& may_be_leftover = {}, std::vector<std::string>* removed = nullptr);

// The same for a folder that writers of other processes share, whose running writes hold their
// temporaries (AtomicWrite::hold_temp): a regular file directly in `dir` that `is_leftover` picks by
// its name is removed only once its lock is taken, so that no running write holds it, and only
// while its name still shows the file locked. One that is held is passed over, and so is one whose
// lock cannot be tested (a file system that refuses locks, a file that may not be opened): a
// leftover that stays costs its bytes, a temporary removed under a running write costs that write.
// Symbolic links and entries of other kinds are never asked about. A file `spare` picks by what is
// opened (the file a caller still uses, which a name alone cannot tell) stays and is not reported.
// Nothing when the directory cannot be read.
enum class LeftoverFate { Removed, Held, Untold };
using LeftoverSpare = std::function<bool(const struct ::stat& opened)>;
std::vector<std::pair<std::string, LeftoverFate>> remove_unheld_leftovers(const fs::path& dir,
                                                                           const LeftoverNameTest& is_leftover,
                                                                           const LeftoverSpare& spare = {});

// A directory removed with everything below it when the object goes; for tests and scratch work.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "dravlin");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

}  // namespace dravlin::util
