// The folder route: one RTSTRUCT copied into a folder under the naming template's name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "delivery_log.hpp"
#include "folder_write.hpp"

namespace dravlin::delivery {

namespace {

// Names tried before giving up on finding a free numbered name.
constexpr unsigned kMaxNumberedNames = 1000;

std::string refused_name_text(std::string_view name) {
    return "naming template resolveu para um caminho fora da pasta de destino: " + util::debug_str(name);
}

// Where the rendered name puts the file: the folders below the target as rendered, the folder
// they make, and the file's own name.
struct OutputName {
    std::vector<std::string> subdirs;
    fs::path dir;
    std::string file_name;
};

// Name: the rendered template, only its last component for a source folder. A name that would
// leave the target, or that names a folder rather than a file, is refused.
util::Result<OutputName, DeliveryError> output_name(const ResolvedFolder& target, std::string_view naming_template,
                                                    const database::SeriesRecord& series) {
    std::string name = render_naming_template(naming_template, series);
    if (target.flatten) name = flatten_name(name);
    if (!is_safe_relative_path(name)) return util::fail(DeliveryError::failed(refused_name_text(name)));
    OutputName out;
    out.subdirs = util::split(name, '/');
    out.file_name = out.subdirs.back();
    out.subdirs.pop_back();
    // A name that ends in a separator or "." names the folder itself, not a file inside it.
    if (out.file_name.empty() || out.file_name == ".")
        return util::fail(DeliveryError::failed(refused_name_text(name)));
    out.dir = target.path;
    for (const auto& part : out.subdirs)
        if (!part.empty() && part != ".") out.dir /= part;
    return out;
}

// The directory the file goes into, open, and the path it was opened along.
struct OutputDir {
    util::UniqueFd fd;
    fs::path real;
};

// Directories: the target is opened once along where it was checked to lead, one component at a
// time without following links (the default folder and the name's subfolders are created on the
// way), and everything below it relative to it. A target that no longer leads there is refused.
util::Result<OutputDir, DeliveryError> open_output_dir(const ResolvedFolder& target, const OutputName& name) {
    auto dir_failed = [&](const util::IoError& e) {
        return util::fail(DeliveryError::failed("Failed to create output directory " + util::path_text(name.dir) + ": " +
                                                e.display()));
    };
    auto checked = target.checked_base();
    if (!checked) return util::fail(DeliveryError::failed(checked.error()));
    std::error_code ec;
    const fs::path absolute = fs::absolute(target.path, ec);
    if (ec) return dir_failed(util::IoError::from_errno(ec.value()));
    const fs::path now = fs::weakly_canonical(absolute, ec);
    if (ec) return dir_failed(util::IoError::from_errno(ec.value()));
    if (!now.is_absolute()) return dir_failed(util::IoError::from_errno(ENOENT));
    // A folder that is no allowed root (nothing to compare with) goes where it leads now.
    const fs::path real_base = checked->value_or(now);
    if (!util::paths_equal(now, real_base)) {
        // A default folder was resolved when the configuration was applied, a source folder when
        // this delivery chose it.
        const char* when = target.strategy == database::DeliveryStrategy::SourceFolder
                               ? "when it was checked for this delivery"
                               : "when the configuration was applied";
        return util::fail(DeliveryError::failed("Output folder " + util::path_text(target.path) +
                                                " now leads to " + util::path_text(now) +
                                                ", not to " + util::path_text(real_base) + " where it led " +
                                                when + "; refusing to write elsewhere"));
    }
    // A source folder was checked to exist and is never made again; the default folder is.
    auto base_fd = target.strategy == database::DeliveryStrategy::SourceFolder
                       ? util::open_dir_nofollow(real_base)
                       : detail::open_or_create_dir_nofollow(real_base);
    if (!base_fd) return dir_failed(base_fd.error());
    auto dir_fd = detail::open_or_create_subdirs(base_fd->get(), name.subdirs);
    if (!dir_fd) return dir_failed(dir_fd.error());
    fs::path real = real_base;
    for (const auto& part : name.subdirs)
        if (!part.empty() && part != ".") real /= part;
    return OutputDir{std::move(*dir_fd), std::move(real)};
}

// The path the row records for the placed file: the target's own path when it leads to that very
// file, as a reader of the row would follow it; otherwise the path the file was written along.
std::string recorded_path(int dir, const OutputName& name, const fs::path& real_dir, const std::string& placed) {
    const fs::path shown = name.dir / placed;
    struct stat written{}, seen{};
    if (::fstatat(dir, placed.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0 && ::stat(shown.c_str(), &seen) == 0 &&
        seen.st_dev == written.st_dev && seen.st_ino == written.st_ino)
        return shown.string();
    return (real_dir / placed).string();
}

// Copy: into a temporary file of our own in `dir`, created fresh so that no other delivery writes
// the same temporary name, with the permission bits of `file`. Answers the temporary file's name;
// a failed copy leaves none behind.
util::Result<std::string, util::IoError> copy_to_temp(int dir, const fs::path& file, std::string_view file_name) {
    std::optional<util::TempFileAt> tmp;
    auto copied = [&]() -> util::Result<void, util::IoError> {
        util::UniqueFd src(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (!src.valid() || ::fstat(src.get(), &st) != 0) return util::fail(util::IoError::last());
        // Owner-only until it has the bits of `file`.
        auto t = util::create_temp_file_at(dir, file_name, 0600);
        if (!t) return util::fail(t.error());
        tmp = std::move(*t);
        if (::fchmod(tmp->fd.get(), st.st_mode & 07777) != 0) return util::fail(util::IoError::last());
        return detail::copy_contents(src.get(), tmp->fd.get());
    }();
    if (!copied) {
        if (tmp) (void)::unlinkat(dir, tmp->name.c_str(), 0);
        return util::fail(copied.error());
    }
    return std::move(tmp->name);
}

// Where the temporary file went: the name it now has, or why it could not go anywhere.
struct Placement {
    std::string name;
    detail::PlaceResult result;
    // A file at a name looked at could not be read to tell whose it is, for no fault of its own:
    // nothing was placed (the temporary file is gone).
    std::optional<dicom::ParseError> not_read;
};

// Place it. The normal name is replaced only when it holds this same RTSTRUCT (an earlier
// attempt); a different RTSTRUCT there keeps its file and this one gets a numbered name. When it
// fails, the temporary file is gone.
Placement place_delivered(int dir, const std::string& tmp_name, const std::string& file_name,
                          const std::optional<std::string>& own_sop, const dicom::ReadWait& wait) {
    Placement out{{}, {detail::PlaceStatus::Taken, {}, {}}, std::nullopt};
    for (unsigned n = 1, tries = 0; n <= kMaxNumberedNames && tries < 2 * kMaxNumberedNames; ++tries) {
        out.name = n == 1 ? file_name : detail::numbered_name(file_name, n);
        struct stat st{};
        bool replace = false;
        if (::fstatat(dir, out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            std::optional<std::string> held;
            if (S_ISREG(st.st_mode) && own_sop) {
                // Unread, it may be this RTSTRUCT: a numbered copy beside it would deliver it twice.
                auto sop = detail::existing_sop_uid(dir, out.name, wait);
                if (!sop) {
                    (void)::unlinkat(dir, tmp_name.c_str(), 0);
                    out.not_read = std::move(sop).error();
                    return out;
                }
                held = std::move(*sop);
            }
            if (!S_ISREG(st.st_mode) || !own_sop || held != own_sop) {
                ++n;
                continue;
            }
            replace = true;
        }
        out.result = detail::place_file(dir, tmp_name, out.name, replace);
        if (out.result.status != detail::PlaceStatus::Taken) break;
        // Taken between the look and the rename: look at the same name again.
    }
    if (out.result.status == detail::PlaceStatus::Taken) {
        (void)::unlinkat(dir, tmp_name.c_str(), 0);
        out.result = {detail::PlaceStatus::Failed, util::IoError::from_errno(EEXIST),
                      util::IoError::from_errno(EEXIST)};
    }
    return out;
}

}  // namespace

util::Result<void, DeliveryError> DeliveryManager::deliver_to_folder(const ResolvedFolder& target,
                                                                     std::string_view naming_template,
                                                                     const database::SeriesRecord& series,
                                                                     const fs::path& file,
                                                                     const std::optional<std::string>& sop_uid,
                                                                     bool force) {
    DeliveryAttempt attempt(db_, series, target.strategy, trim_trailing_separators(target.path), sop_uid);

    // Idempotence: a SOP already delivered to this folder by this strategy is not written again.
    // A folder write is confirmed or failed, never unconfirmed, so the row found is a completed one.
    auto done =
        attempt.already_delivered(force, "Folder already delivered for this SOP, skipping (idempotent)", "folder");
    if (!done) return util::fail(done.error());
    if (done->has_value()) return {};

    auto name = output_name(target, naming_template, series);
    if (!name) return util::fail(name.error());
    auto out_dir = open_output_dir(target, *name);
    if (!out_dir) return util::fail(out_dir.error());
    const int dir = out_dir->fd.get();

    if (auto r = attempt.begin(); !r) return util::fail(r.error());

    auto tmp = copy_to_temp(dir, file, name->file_name);
    if (!tmp) {
        if (auto r = attempt.rejected(tmp.error().display()); !r) return util::fail(r.error());
        return util::fail(DeliveryError::io(tmp.error()));
    }

    // The SOP an earlier file must hold to be replaced: the file's own, else the caller's.
    const dicom::ReadWait wait{stop_};
    std::optional<std::string> own_sop;
    if (auto meta = dicom::parse_dicom_file(file, wait)) own_sop = meta->sop_instance_uid;
    else own_sop = sop_uid;
    const Placement placed = place_delivered(dir, *tmp, name->file_name, own_sop, wait);
    if (placed.not_read) {
        // A stop leaves the row pending for the start-up recovery, as any stop does; otherwise
        // nothing happened that a record should say: the row goes, and a later cycle delivers.
        if (placed.not_read->is_interrupted()) return util::fail(DeliveryError::interrupted());
        util::log::warn(kLogTarget, "File at the output name not read; the delivery is left for a later cycle",
                        {{"series_uid", series.series_uid},
                         {"existing", util::path_text(name->dir / placed.name)},
                         {"error", placed.not_read->display()}});
        if (auto r = attempt.withdrawn(); !r) return util::fail(r.error());
        return util::fail(DeliveryError::not_read("file at the output name not read: " + placed.not_read->display()));
    }
    if (placed.result.status == detail::PlaceStatus::Failed) {
        if (auto r = attempt.rejected("Atomic rename and copy failed: " + placed.result.copy_error.display()); !r)
            return util::fail(r.error());
        return util::fail(DeliveryError::io(placed.result.rename_error));
    }
    (void)util::fsync_dir_at(dir);

    const std::string dest = recorded_path(dir, *name, out_dir->real, placed.name);
    if (placed.name != name->file_name)
        util::log::info(kLogTarget, "Existing file holds a different RTSTRUCT; delivered under a numbered name",
                        {{"series_uid", series.series_uid}, {"existing", util::path_text(name->dir / name->file_name)},
                         {"dest", dest}});
    if (auto r = attempt.delivered(dest); !r) return util::fail(r.error());
    util::log::info(kLogTarget, "Delivered to local folder", {{"series_uid", series.series_uid}, {"dest", dest}});
    return {};
}

}  // namespace dravlin::delivery
