/*
 * Carries out the file-system steps of a folder delivery, each relative to an already open
 * directory descriptor. open_or_create_dir_nofollow opens "/" and hands every component to
 * open_or_create_subdirs, so each level is reached by openat below the previous descriptor.
 * existing_sop_uid opens one entry of such a directory and parses it through its descriptor to
 * read its SOP Instance UID. place_file moves a temporary file to its final name by rename and,
 * when that fails, copies it with copy_contents. On success and on failure the temporary file is
 * removed; only a Taken result leaves it in place for the caller.
 */
#include "folder_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::delivery::detail {

namespace {

// O_NOFOLLOW makes each openat fail when the entry is a symbolic link rather than entering the
// folder it points to.
constexpr int kDirFlags = util::kDirForAtCalls | O_NOFOLLOW;

util::Unexpected<util::IoError> last_error() { return util::fail(util::IoError::last()); }

}  // namespace

util::Result<std::optional<std::string>, dicom::ParseError> existing_sop_uid(int dir, const std::string& name,
                                                                             const dicom::ReadWait& wait) {
    auto file = util::open_regular_file_at(dir, name, kMaxExaminedFileBytes);
    if (!file) {
        // Nothing there, a link, no regular file or one too large (a verdict of its own, with its
        // text) holds no instance of ours; a look or an open its disk or share failed tells
        // nothing of the file.
        const util::IoError& e = file.error();
        if (!e.text.empty() || util::is_the_files_own_error(e.code)) return std::optional<std::string>();
        return util::fail(dicom::ParseError::unreadable(e));
    }
    // The open file itself, whatever its name leads to by now.
    const fs::path through_fd = fs::path("/proc/self/fd") / std::to_string(file->get());
    auto meta = dicom::parse_dicom_file(through_fd, wait);
    // An error that is not the file's fault is passed up; any other parse failure means the file
    // is not a readable DICOM object, which counts as holding no UID.
    if (!meta && meta.error().not_the_files_fault()) return util::fail(std::move(meta).error());
    if (!meta) return std::optional<std::string>();
    return std::optional<std::string>(meta->sop_instance_uid);
}

IoResult open_or_create_subdirs(int base, const std::vector<std::string>& parts) {
    // The base is duplicated so the caller keeps its own descriptor; with no usable parts the
    // result is just this duplicate of base.
    util::UniqueFd fd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return last_error();
    for (const auto& part : parts) {
        if (part.empty() || part == ".") continue;
        // EEXIST is accepted so folders already there are reused; if that entry is a file or a
        // link, the openat below fails instead.
        if (::mkdirat(fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
        util::UniqueFd next(::openat(fd.get(), part.c_str(), kDirFlags));
        if (!next.valid()) return last_error();
        // From here on every step is relative to the directory just opened.
        fd = std::move(next);
    }
    return fd;
}

IoResult open_or_create_dir_nofollow(const fs::path& real_dir) {
    util::UniqueFd root(::open("/", kDirFlags));
    if (!root.valid()) return last_error();
    return open_or_create_subdirs(root.get(), util::path_components(real_dir).parts);
}

util::Result<void, util::IoError> copy_contents(int from, int to) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            // A read cut short by a signal is retried rather than failing the copy.
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        auto w = util::write_all(to, std::string_view(buf, static_cast<size_t>(n)));
        if (!w) return w;
    }
    // The copy is flushed to disk before place_file removes the temporary file, so the data exists
    // in only one place once it is gone.
    if (::fsync(to) != 0) return last_error();
    return {};
}

std::string numbered_name(std::string_view name, unsigned n) {
    const fs::path p{std::string(name)};
    const std::string suffix = "_" + std::to_string(n);
    auto ext = util::path_extension(p);
    // With no extension the number goes at the end: "report" with n = 3 gives "report_3".
    if (!ext) return std::string(name) + suffix;
    return util::path_file_stem(p).value_or(std::string(name)) + suffix + "." + *ext;
}

RenameFn system_rename() {
    return [](int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
        return ::renameat2(olddir, oldname, newdir, newname, flags);
    };
}

PlaceResult place_file(int dir, const std::string& tmp, const std::string& final_name, bool replace,
                       const RenameFn& rename) {
    int rename_errno = 0;
    if (replace) {
        if (rename(dir, tmp.c_str(), dir, final_name.c_str(), 0) == 0) return {};
        rename_errno = errno;
    } else {
        auto placed = util::place_no_replace_at(dir, tmp, final_name, rename);
        if (placed) return {};
        // The temporary file is kept so the caller can try another name, for example one from
        // numbered_name.
        if (placed.error().code == EEXIST) return {PlaceStatus::Taken, {}, {}};
        rename_errno = placed.error().code;
    }

    // Fallback for file systems that refuse renames (some network shares): a plain copy.
    PlaceResult failed{PlaceStatus::Failed, util::IoError::from_errno(rename_errno), {}};
    util::UniqueFd src(::openat(dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!src.valid() || ::fstat(src.get(), &st) != 0) {
        failed.copy_error = util::IoError::last();
        (void)::unlinkat(dir, tmp.c_str(), 0);
        return failed;
    }
    // Without replace, O_EXCL refuses a name that appeared since the rename was tried, reported
    // below as Taken; with replace, O_TRUNC overwrites. The new file takes the temporary file's
    // permission bits.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    util::UniqueFd dst(::openat(dir, final_name.c_str(), flags, st.st_mode & 07777));
    if (!dst.valid()) {
        if (!replace && errno == EEXIST) return {PlaceStatus::Taken, {}, {}};
        failed.copy_error = util::IoError::last();
        (void)::unlinkat(dir, tmp.c_str(), 0);
        return failed;
    }
    if (auto c = copy_contents(src.get(), dst.get()); !c) {
        failed.copy_error = c.error();
        // A half-copied RTSTRUCT must not stay where a planning system would import it.
        (void)::unlinkat(dir, final_name.c_str(), 0);
        (void)::unlinkat(dir, tmp.c_str(), 0);
        return failed;
    }
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return {};
}

}  // namespace dravlin::delivery::detail
