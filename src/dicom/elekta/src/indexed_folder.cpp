#include "dravlin/dicom/elekta/indexed_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dravlin/dicom/staging.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::dicom::elekta {

namespace fs = std::filesystem;
using util::fail;
using util::IoError;

namespace {

// Journals name patient folders, which carry patient names: our own directories stay private.
// Files in the patient folder keep the default bits, since Monaco has to read them.
constexpr mode_t kJournalDirMode = 0700;

// Every name below is looked up in `dir`: the open patient folder, or AT_FDCWD for a path of our
// own (the journal). Symbolic links at the name are followed; an error while asking is a "no".
bool is_file_at(int dir, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}
bool exists_at(int dir, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir, name.c_str(), &st, 0) == 0;
}

// Every file the commit reads in the patient folder is read through this: others can write
// there, and a link, a FIFO or a device planted at the name must neither lead elsewhere nor hold
// the commit (and the folder's lock) forever.
util::Result<std::string, IoError> read_text_at(int dir, const std::string& name) {
    auto r = util::read_regular_file_at(dir, name, kMaxIndexBytes);
    if (r && !util::is_valid_utf8(*r)) return fail(IoError::custom(std::string(util::kInvalidUtf8Stream), EINVAL));
    return r;
}

// The safe write: through a temporary of its own, flushed, renamed over target. The temporary
// has a fresh name created exclusively, so nothing planted under a temporary name is ever
// opened; a failed step removes it.
util::Result<void, IoError> safe_write(int dir, const std::string& target, std::string_view data) {
    util::AtomicWrite how;
    how.mode = 0666;
    return util::write_file_atomic_at(dir, target, data, how);
}

// The object file's name: the prefix and the SOP Instance UID.
constexpr std::string_view kObjectPrefix = "RTSTRUCT_";

// Whether `name` is one the commit gives the temporary of its object or of its index: a stem of
// "RTSTRUCT_" and UID characters, or the index's own stem.
bool is_commit_temporary(std::string_view name) {
    const auto stem = util::temp_file_stem(name);
    if (!stem) return false;
    static const std::string index_stem =
        util::path_file_stem(fs::path(std::string(kRtdirFileName))).value_or(std::string(kRtdirFileName));
    if (*stem == index_stem) return true;
    if (!util::starts_with(*stem, kObjectPrefix) || stem->size() == kObjectPrefix.size()) return false;
    const std::string_view uid = stem->substr(kObjectPrefix.size());
    return std::all_of(uid.begin(), uid.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// A commit cut short by a kill leaves its temporary behind under a name no later commit uses
// again, in a folder the planning system reads. The next commit, holding the lock, removes
// them: regular files of the commit's own temporary names only, looked at and removed relative
// to the open folder without following a link. A failure leaves the file where it is.
void remove_leftover_temporaries(int dir) {
    // The name first: the folder's many slices are passed over without looking up their kind.
    util::remove_leftovers(
        dir, [](const std::string& name, bool is_dir) { return !is_dir && is_commit_temporary(name); },
        [](const std::string& name) { return is_commit_temporary(name); });
}

// Of the entry itself: a link planted as the lock file ages as a link.
std::optional<util::SystemTime> modification_time(int dir, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The patient folder, opened once. Along the caller's checked canonical path no link is
// followed; a folder named without one is opened as named.
util::Result<util::UniqueFd, IoError> open_patient_folder(const fs::path& patient_folder,
                                                          const std::optional<fs::path>& checked_real_path) {
    if (checked_real_path) return util::open_dir_nofollow(*checked_real_path);
    util::UniqueFd fd(::open(patient_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(IoError::last());
    return fd;
}

// The lock file inside the open folder `dir`; `patient_folder` only names it.
IndexedResult<RtdirLock> acquire_lock_in(int dir, const fs::path& patient_folder, const RtdirLockOptions& options) {
    const std::string name(kRtdirLockFileName);
    for (int attempt = 1; attempt <= options.attempts; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::string pid = fmt::format("{}\n", ::getpid());
            (void)util::write_all(fd, pid);
            ::close(fd);
            // The guard keeps its own handle on the folder, to remove the file from there.
            util::UniqueFd held(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
            if (!held.valid()) {
                IoError err = IoError::last();
                ::unlinkat(dir, name.c_str(), 0);
                return fail(IndexedFolderError::from_io(err));
            }
            return RtdirLock(std::move(held), patient_folder / kRtdirLockFileName);
        }
        if (errno != EEXIST) return fail(IndexedFolderError::from_io(IoError::last()));

        const auto mtime = modification_time(dir, name);
        const auto now = options.now ? options.now() : std::chrono::system_clock::now();
        if (mtime && *mtime <= now && now - *mtime > options.stale_after) {
            // Left by a writer that died: take it over at once.
            ::unlinkat(dir, name.c_str(), 0);
            continue;
        }
        if (attempt < options.attempts) std::this_thread::sleep_for(options.retry_wait);
    }
    return fail(IndexedFolderError::lock_not_acquired(patient_folder));
}

// Replaces `index_name` inside the open folder `dir` only while it holds validated_text.
IndexedResult<void> commit_index_in(int dir, const std::string& index_name, std::string_view validated_text,
                                    std::string_view new_text) {
    auto current = read_text_at(dir, index_name);
    if (!current) return fail(IndexedFolderError::from_io(current.error()));
    if (*current != validated_text) return fail(IndexedFolderError::index_changed());
    if (auto r = safe_write(dir, index_name, new_text); !r) return fail(IndexedFolderError::from_io(r.error()));
    return {};
}

bool is_backup_name(std::string_view name, std::string_view base) {
    if (!util::starts_with(name, base)) return false;
    name.remove_prefix(base.size());
    if (!util::starts_with(name, "-") || !util::ends_with(name, ".dir")) return false;
    std::string_view digits = name.substr(1, name.size() - 5);
    if (digits.size() < 3 || digits.size() > 4) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A UID from outside that names files in the patient folder and lines of its index.
std::optional<IndexedFolderError> check_uid(std::string_view keyword, std::string_view uid) {
    if (util::is_dicom_uid(uid)) return std::nullopt;
    return IndexedFolderError::precondition(
        fmt::format("{} nao e um UID DICOM valido: {}", keyword, util::debug_str(uid)));
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

IndexedFolderError IndexedFolderError::precondition(std::string t) {
    IndexedFolderError e;
    e.kind = Kind::Precondition;
    e.text = std::move(t);
    return e;
}
IndexedFolderError IndexedFolderError::conflict(std::string sop_uid, std::string d) {
    IndexedFolderError e;
    e.kind = Kind::Conflict;
    e.text = std::move(sop_uid);
    e.detail = std::move(d);
    return e;
}
IndexedFolderError IndexedFolderError::index_changed() {
    IndexedFolderError e;
    e.kind = Kind::IndexChanged;
    return e;
}
IndexedFolderError IndexedFolderError::lock_not_acquired(fs::path f) {
    IndexedFolderError e;
    e.kind = Kind::LockNotAcquired;
    e.folder = std::move(f);
    return e;
}
IndexedFolderError IndexedFolderError::from_rtdir(RtdirError r) {
    IndexedFolderError e;
    e.kind = Kind::Rtdir;
    e.rtdir = std::move(r);
    return e;
}
IndexedFolderError IndexedFolderError::from_io(IoError io) {
    IndexedFolderError e;
    e.kind = Kind::Io;
    e.io = std::move(io);
    return e;
}

std::string IndexedFolderError::display() const {
    switch (kind) {
        case Kind::Precondition:
            return fmt::format("pre-condicao nao satisfeita: {}", text);
        case Kind::Conflict:
            return fmt::format("conflito no SOP {}: ja indexado com conteudo diferente ({})", text, detail);
        case Kind::IndexChanged:
            return "o RTDIR.dir mudou entre a validacao e o commit; operacao abortada";
        case Kind::LockNotAcquired:
            return fmt::format("lock da pasta {} nao adquirido", util::path_text(folder));
        case Kind::Rtdir:
            return rtdir.display();
        case Kind::Io:
            return fmt::format("erro de IO: {}", io.display());
    }
    return {};
}

// ---- lock -----------------------------------------------------------------------------------

RtdirLock::~RtdirLock() {
    if (folder_.valid()) ::unlinkat(folder_.get(), std::string(kRtdirLockFileName).c_str(), 0);
}

IndexedResult<RtdirLock> acquire_rtdir_lock(const fs::path& patient_folder, const RtdirLockOptions& options) {
    auto folder = open_patient_folder(patient_folder, std::nullopt);
    if (!folder) return fail(IndexedFolderError::from_io(folder.error()));
    return acquire_lock_in(folder->get(), patient_folder, options);
}

// ---- journal --------------------------------------------------------------------------------

std::string CommitJournal::to_json() const {
    nlohmann::ordered_json j;
    j["patient_folder"] = patient_folder;
    j["sop_instance_uid"] = sop_instance_uid;
    j["object_written"] = object_written;
    j["index_updated"] = index_updated;
    j["rtdir_backup"] = rtdir_backup ? nlohmann::ordered_json(*rtdir_backup) : nlohmann::ordered_json(nullptr);
    j["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path commit_journal_path(const fs::path& journal_dir, std::string_view sop_instance_uid) {
    return journal_dir / fmt::format("rtdir-{}.json", util::sanitize_uid(sop_instance_uid));
}

IndexedResult<void> write_commit_journal(const fs::path& journal_dir, const CommitJournal& journal) {
    const fs::path path = commit_journal_path(journal_dir, journal.sop_instance_uid);
    std::string text;
    try {
        text = journal.to_json();
    } catch (const std::exception& e) {
        return fail(IndexedFolderError::from_io(IoError::custom(e.what())));
    }
    const fs::path parent = path.parent_path();
    util::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(IndexedFolderError::from_io(IoError::last()));
    if (auto r = safe_write(dir.get(), path.filename().native(), text); !r)
        return fail(IndexedFolderError::from_io(r.error()));
    return {};
}

// ---- backups --------------------------------------------------------------------------------

std::string patient_folder_backup_base(const fs::path& patient_folder) {
    auto name = util::path_file_name(patient_folder);
    if (!name) return "sem-nome";
    const std::string text = util::utf8_lossy(*name);
    std::string base;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        auto cp = util::decode_utf8_at(text, i, len);
        if (cp && (util::is_unicode_alphanumeric(*cp) || *cp == '-' || *cp == '_')) base.append(text, i, len);
        i += len;
    }
    return base;
}

IndexedResult<fs::path> backup_rtdir(const fs::path& journal_dir, const fs::path& patient_folder,
                                     std::string_view validated_text) {
    const fs::path dir = journal_dir / kBackupsDirName;
    if (auto r = util::create_dir_all(dir, kJournalDirMode); !r) return fail(IndexedFolderError::from_io(r.error()));
    const std::string base = patient_folder_backup_base(patient_folder);

    // Folders with the same base share the names, and their commits do not exclude each other:
    // a name is taken only by creating it exclusively, so one backup never overwrites another.
    std::optional<std::string> name;
    for (int counter = 0; counter <= 9999 && !name; ++counter) {
        std::string candidate = fmt::format("{}-{:03}.dir", base, counter);
        if (exists_at(AT_FDCWD, (dir / candidate).native())) continue;
        int fd = ::open((dir / candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(IndexedFolderError::from_io(IoError::last()));
        }
        auto w = util::write_all(fd, validated_text);
        if (::close(fd) != 0 && w) w = fail(IoError::last());
        if (!w) return fail(IndexedFolderError::from_io(w.error()));
        name = std::move(candidate);
    }
    if (!name) return fail(IndexedFolderError::from_io(IoError::custom("backups demais")));
    const fs::path written = dir / *name;

    // Counters are reused once old backups are gone, so the name says nothing about age: the
    // newest are the latest modified (the name only breaks ties).
    struct Backup {
        util::SystemTime mtime;
        std::string name;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(IndexedFolderError::from_io(IoError::from_errno(ec.value())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string entry = util::path_text(it->path().filename());
        if (!is_backup_name(entry, base)) continue;
        auto mtime = modification_time(AT_FDCWD, it->path().native());
        if (!mtime) continue;
        backups.push_back({*mtime, std::move(entry)});
    }
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return std::tie(a.mtime, a.name) < std::tie(b.mtime, b.name); });
    std::size_t remaining = backups.size();
    for (const auto& b : backups) {
        if (remaining <= kBackupsKept) break;
        if (b.name == *name) continue;
        ::unlink((dir / b.name).c_str());
        --remaining;
    }
    return written;
}

// ---- index ----------------------------------------------------------------------------------

IndexedResult<void> commit_rtdir_index(const fs::path& index_path, std::string_view validated_text,
                                       std::string_view new_text) {
    const fs::path parent = index_path.parent_path();
    auto folder = open_patient_folder(parent.empty() ? fs::path(".") : parent, std::nullopt);
    if (!folder) return fail(IndexedFolderError::from_io(folder.error()));
    return commit_index_in(folder->get(), index_path.filename().native(), validated_text, new_text);
}

// ---- commit ---------------------------------------------------------------------------------

IndexedResult<IndexedCommit> commit_rtstruct(const fs::path& patient_folder, DcmFileFormat& rtstruct,
                                             const RtstructIdentity& identity, const fs::path& journal_dir,
                                             const CommitOptions& options) {
    using E = IndexedFolderError;
    const fs::path& P = patient_folder;

    // 1. Preconditions.
    if (!identity.sop_instance_uid || util::trim_ws(*identity.sop_instance_uid).empty())
        return fail(E::precondition("RTSTRUCT sem SOPInstanceUID"));
    const std::string& sop_uid = *identity.sop_instance_uid;
    if (identity.referenced_series_uids.size() != 1)
        return fail(E::precondition(fmt::format("esperada exatamente 1 serie de CT referenciada, encontradas {}",
                                                identity.referenced_series_uids.size())));
    const std::string& series_uid = identity.referenced_series_uids.front();
    if (!identity.frame_of_reference_uid || util::trim_ws(*identity.frame_of_reference_uid).empty())
        return fail(E::precondition("RTSTRUCT sem FrameOfReferenceUID"));
    const std::string& frame_uid = *identity.frame_of_reference_uid;

    // These UIDs come from the cloud and become file names and index lines: a "/" or a line
    // break must reach neither.
    if (auto e = check_uid("SOPInstanceUID", sop_uid)) return fail(std::move(*e));
    if (auto e = check_uid("ReferencedSeriesInstanceUID", series_uid)) return fail(std::move(*e));
    if (auto e = check_uid("FrameOfReferenceUID", frame_uid)) return fail(std::move(*e));
    for (const auto& uid : identity.contour_image_sop_uids)
        if (auto e = check_uid("ReferencedSOPInstanceUID", uid)) return fail(std::move(*e));

    // From here on every step works inside this one open directory: a link swapped in for the
    // folder (or for a folder above it on the checked path) cannot redirect a later step.
    auto folder = open_patient_folder(P, options.checked_real_path);
    if (!folder) return fail(E::precondition(fmt::format("pasta do paciente inexistente: {}", util::path_text(P))));
    const int dir = folder->get();
    const std::string index_name(kRtdirFileName);
    if (!is_file_at(dir, index_name))
        return fail(E::precondition(fmt::format("{} ausente em {}", kRtdirFileName, util::path_text(P))));
    if (!is_file_at(dir, fmt::format("CT_{}.dir", series_uid)))
        return fail(E::precondition(fmt::format(
            "CT_{}.dir ausente \u2014 esta pasta nao contem a serie de CT referenciada", series_uid)));
    std::size_t missing_slices = 0;
    for (const auto& uid : identity.contour_image_sop_uids)
        if (!exists_at(dir, fmt::format("CT_{}", uid))) ++missing_slices;
    if (missing_slices > 0)
        return fail(E::precondition(fmt::format("{} corte(s) de CT referenciados nao estao na pasta", missing_slices)));

    // 2. The validated index.
    auto validated = read_text_at(dir, index_name);
    if (!validated) return fail(E::from_io(validated.error()));
    auto doc = RtdirDocument::parse(*validated);
    if (!doc) return fail(E::from_rtdir(doc.error()));

    // 3. The object.
    const std::string object_name = std::string(kObjectPrefix) + sop_uid;
    const fs::path object_path = P / object_name;
    auto bytes = encode_implicit_le_dataset(rtstruct);
    if (!bytes) return fail(E::precondition(fmt::format("serializacao nativa falhou: {}", bytes.error().display())));

    // 4. Idempotency.
    if (doc->contains_sop(sop_uid)) {
        // No more is read than could match: a larger file differs whatever it holds. A file that
        // is missing, or that is no regular file of its own, counts as empty.
        std::uint64_t on_disk = 0;
        auto read = util::read_regular_file_at(dir, object_name, bytes->size());
        if (read) {
            if (*read == *bytes) return IndexedCommit{true, object_path};
            on_disk = read->size();
        } else if (struct stat st{}; read.error().code == EFBIG &&
                                     ::fstatat(dir, object_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            on_disk = static_cast<std::uint64_t>(st.st_size);
        }
        return fail(E::conflict(sop_uid, on_disk == 0 ? std::string("indexado mas o arquivo nao esta na pasta")
                                                      : fmt::format("{} bytes em disco vs {} a gravar", on_disk,
                                                                    bytes->size())));
    }

    // 5. The write sequence, under the folder's lock.
    auto lock = acquire_lock_in(dir, P, options.lock);
    if (!lock) return fail(std::move(lock).error());
    remove_leftover_temporaries(dir);
    if (auto r = util::create_dir_all(journal_dir, kJournalDirMode); !r) return fail(E::from_io(r.error()));

    CommitJournal journal{util::path_text(P), sop_uid, false, false, std::nullopt, std::nullopt};
    if (auto r = write_commit_journal(journal_dir, journal); !r) return fail(std::move(r).error());

    if (auto r = safe_write(dir, object_name, *bytes); !r) return fail(E::from_io(r.error()));
    journal.object_written = true;
    if (auto r = write_commit_journal(journal_dir, journal); !r) return fail(std::move(r).error());

    auto backup = backup_rtdir(journal_dir, P, *validated);
    if (!backup) return fail(std::move(backup).error());
    journal.rtdir_backup = util::path_text(*backup);
    if (auto r = write_commit_journal(journal_dir, journal); !r) return fail(std::move(r).error());

    auto new_text = doc->append_rtstruct(RtdirRtstructEntry{sop_uid, series_uid, frame_uid});
    if (!new_text) return fail(E::from_rtdir(new_text.error()));

    if (auto r = commit_index_in(dir, index_name, *validated, *new_text); !r) {
        journal.detail = fmt::format("commit do indice falhou: {}", r.error().display());
        if (auto w = write_commit_journal(journal_dir, journal); !w) return fail(std::move(w).error());
        return fail(std::move(r).error());
    }
    journal.index_updated = true;
    if (auto r = write_commit_journal(journal_dir, journal); !r) return fail(std::move(r).error());
    return IndexedCommit{false, object_path};
}

}  // namespace dravlin::dicom::elekta
