#pragma once
// Crash-safe commit of one RTSTRUCT into a Monaco patient folder: the object file plus its record
// in RTDIR.dir. Idempotent, serialised per folder by a lock file, journalled per SOP Instance UID,
// every file written through a flushed temporary of a fresh name, the index replaced only when it
// still holds the text that was validated. Others can write in the patient folder: every file
// read there must be a regular file of its own (no link followed, no FIFO or device waited on)
// of bounded size, or the commit is refused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <dcmtk/dcmdata/dcfilefo.h>

#include "dravlin/dicom/elekta/rtdir.hpp"
#include "dravlin/dicom/elekta/rtstruct.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::dicom::elekta {

inline constexpr std::string_view kRtdirFileName = "RTDIR.dir";
inline constexpr std::string_view kRtdirLockFileName = ".dravlin-rtdir.lock";
inline constexpr std::string_view kBackupsDirName = "rtdir-backups";
// The largest RTDIR.dir read: far above any real index (a few hundred bytes per object), so that
// a link or a device planted as the index cannot make the commit read without end.
inline constexpr std::uint64_t kMaxIndexBytes = 64ull << 20;
// Backups kept per patient-folder base name.
inline constexpr std::size_t kBackupsKept = 5;

struct IndexedCommit {
    bool already_present = false;  // an identical object was already indexed; nothing written
    std::filesystem::path object_path;
};

struct IndexedFolderError {
    enum class Kind { Precondition, Conflict, IndexChanged, LockNotAcquired, Rtdir, Io };
    Kind kind = Kind::Precondition;
    std::string text;               // Precondition: the reason; Conflict: the SOP Instance UID
    std::string detail;             // Conflict
    std::filesystem::path folder;   // LockNotAcquired
    RtdirError rtdir;               // Rtdir
    util::IoError io;               // Io

    static IndexedFolderError precondition(std::string t);
    static IndexedFolderError conflict(std::string sop_uid, std::string detail);
    static IndexedFolderError index_changed();
    static IndexedFolderError lock_not_acquired(std::filesystem::path folder);
    static IndexedFolderError from_rtdir(RtdirError e);
    static IndexedFolderError from_io(util::IoError e);

    std::string display() const;
};

template <class T>
using IndexedResult = util::Result<T, IndexedFolderError>;

// Lock waiting: 50 attempts, 100 ms apart, a lock older than 120 s is taken over.
struct RtdirLockOptions {
    int attempts = 50;
    std::chrono::milliseconds retry_wait{100};
    std::chrono::seconds stale_after{120};
    util::WallClock now;  // empty: the system clock
};

struct CommitOptions {
    RtdirLockOptions lock;
    // The canonical path of the patient folder as the caller checked it (inside the folders it
    // may write to). The folder is then opened along exactly this path, one component at a time
    // without following a link, so a link swapped in after the check makes the commit fail
    // instead of writing elsewhere. Without it the folder is opened as named.
    std::optional<std::filesystem::path> checked_real_path;
};

// Owns the lock file inside the open patient folder; releasing it deletes the file there (a
// failure is ignored).
class RtdirLock {
public:
    RtdirLock(util::UniqueFd folder, std::filesystem::path lock_path)
        : folder_(std::move(folder)), path_(std::move(lock_path)) {}
    RtdirLock(RtdirLock&&) noexcept = default;
    RtdirLock& operator=(RtdirLock&&) = delete;
    RtdirLock(const RtdirLock&) = delete;
    RtdirLock& operator=(const RtdirLock&) = delete;
    ~RtdirLock();
    const std::filesystem::path& path() const { return path_; }

private:
    util::UniqueFd folder_;  // invalid once moved from
    std::filesystem::path path_;
};

struct CommitJournal {
    std::string patient_folder;
    std::string sop_instance_uid;
    bool object_written = false;
    bool index_updated = false;
    std::optional<std::string> rtdir_backup;
    std::optional<std::string> detail;

    // Two-space indented JSON object, keys in declaration order, no final line ending.
    std::string to_json() const;
};

// Blocking: file I/O, fsync, lock waits. The patient folder is opened once; every step inside it
// (checks, reads, the lock file, the object and the index with their temporaries) works
// relative to that open directory, so the folder cannot change under the commit. Under the lock
// it first removes the temporaries of its own names that an earlier commit, cut short by a
// kill, left in the folder. `patient_folder` names it in texts, the journal, the backups and
// the result.
IndexedResult<IndexedCommit> commit_rtstruct(const std::filesystem::path& patient_folder, DcmFileFormat& rtstruct,
                                             const RtstructIdentity& identity,
                                             const std::filesystem::path& journal_dir,
                                             const CommitOptions& options = {});

IndexedResult<RtdirLock> acquire_rtdir_lock(const std::filesystem::path& patient_folder,
                                            const RtdirLockOptions& options = {});

IndexedResult<void> write_commit_journal(const std::filesystem::path& journal_dir, const CommitJournal& journal);

std::filesystem::path commit_journal_path(const std::filesystem::path& journal_dir, std::string_view sop_instance_uid);

// Writes journal_dir/rtdir-backups/<base>-NNN.dir and keeps the newest five of that base.
IndexedResult<std::filesystem::path> backup_rtdir(const std::filesystem::path& journal_dir,
                                                  const std::filesystem::path& patient_folder,
                                                  std::string_view validated_text);

// The patient folder's last component keeping letters, digits, "-" and "_"; "sem-nome" when it
// has no last component.
std::string patient_folder_backup_base(const std::filesystem::path& patient_folder);

// Replaces the index only when it still holds validated_text.
IndexedResult<void> commit_rtdir_index(const std::filesystem::path& index_path, std::string_view validated_text,
                                       std::string_view new_text);

}  // namespace dravlin::dicom::elekta
