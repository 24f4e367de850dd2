// The folder route: one RTSTRUCT copied into a folder under the naming template's name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/log.hpp"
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

// The SOP Instance UID of a regular file already at `name` in `dir`, when it is a readable DICOM
// file. Read through the open directory, like every other step.
std::optional<std::string> existing_sop_uid(int dir, const std::string& name) {
    const fs::path through_dir = fs::path("/proc/self/fd") / std::to_string(dir) / name;
    auto meta = dicom::parse_dicom_file(through_dir);
    if (!meta) return std::nullopt;
    return meta->sop_instance_uid;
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
    auto done =
        attempt.already_delivered(force, "Folder already delivered for this SOP, skipping (idempotent)", "folder");
    if (!done) return util::fail(done.error());
    if (*done) return {};

    // Name: the rendered template, only its last component for a source folder.
    std::string name = render_naming_template(naming_template, series);
    if (target.flatten) name = flatten_name(name);
    if (!is_safe_relative_path(name)) return util::fail(DeliveryError::failed(refused_name_text(name)));
    std::vector<std::string> dir_parts = util::split(name, '/');
    std::string file_name = dir_parts.back();
    dir_parts.pop_back();
    // A name that ends in a separator or "." names the folder itself, not a file inside it.
    if (file_name.empty() || file_name == ".") return util::fail(DeliveryError::failed(refused_name_text(name)));
    fs::path final_dir = target.path;
    for (const auto& part : dir_parts)
        if (!part.empty() && part != ".") final_dir /= part;

    // Directories: the target is opened once through its canonical path, and everything below
    // is created and opened relative to it without following links.
    auto dir_failed = [&](const util::IoError& e) {
        return util::fail(DeliveryError::failed("Failed to create output directory " + final_dir.string() + ": " +
                                                e.display()));
    };
    fs::path real_base;
    if (target.checked_real_path) {
        real_base = *target.checked_real_path;
    } else {
        if (auto made = util::create_dir_all(target.path); !made) return dir_failed(made.error());
        std::error_code ec;
        real_base = fs::canonical(target.path, ec);
        if (ec) return dir_failed(util::IoError::from_errno(ec.value()));
    }
    auto base_fd = util::open_dir_nofollow(real_base);
    if (!base_fd) return dir_failed(base_fd.error());
    auto dir_fd = detail::open_or_create_subdirs(base_fd->get(), dir_parts);
    if (!dir_fd) return dir_failed(dir_fd.error());
    const int dir = dir_fd->get();

    if (auto r = attempt.begin(); !r) return util::fail(r.error());

    // Copy into a temporary file of our own, created fresh, so that no other delivery writes the
    // same temporary name.
    std::optional<detail::TempFile> tmp;
    auto copied = [&]() -> util::Result<void, util::IoError> {
        util::UniqueFd src(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (!src.valid() || ::fstat(src.get(), &st) != 0) return util::fail(util::IoError::last());
        auto t = detail::create_temp_file(dir, file_name);
        if (!t) return util::fail(t.error());
        tmp = std::move(*t);
        if (::fchmod(tmp->fd.get(), st.st_mode & 07777) != 0) return util::fail(util::IoError::last());
        return detail::copy_contents(src.get(), tmp->fd.get());
    }();
    if (!copied) {
        if (tmp) (void)::unlinkat(dir, tmp->name.c_str(), 0);
        if (auto r = attempt.rejected(copied.error().display()); !r) return util::fail(r.error());
        return util::fail(DeliveryError::io(copied.error()));
    }
    tmp->fd.reset();

    // Place it. The normal name is replaced only when it holds this same RTSTRUCT (an earlier
    // attempt); a different RTSTRUCT there keeps its file and this one gets a numbered name.
    std::optional<std::string> own_sop;
    if (auto meta = dicom::parse_dicom_file(file)) own_sop = meta->sop_instance_uid;
    else own_sop = sop_uid;
    std::string chosen;
    detail::PlaceResult placed{detail::PlaceStatus::Taken, {}, {}};
    for (unsigned n = 1, tries = 0; n <= kMaxNumberedNames && tries < 2 * kMaxNumberedNames; ++tries) {
        chosen = n == 1 ? file_name : detail::numbered_name(file_name, n);
        struct stat st{};
        bool replace = false;
        if (::fstatat(dir, chosen.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(st.st_mode) || !own_sop || existing_sop_uid(dir, chosen) != own_sop) {
                ++n;
                continue;
            }
            replace = true;
        }
        placed = detail::place_file(dir, tmp->name, chosen, replace);
        if (placed.status != detail::PlaceStatus::Taken) break;
        // Taken between the look and the rename: look at the same name again.
    }
    if (placed.status == detail::PlaceStatus::Taken) {
        (void)::unlinkat(dir, tmp->name.c_str(), 0);
        placed = {detail::PlaceStatus::Failed, util::IoError::from_errno(EEXIST), util::IoError::from_errno(EEXIST)};
    }
    if (placed.status == detail::PlaceStatus::Failed) {
        if (auto r = attempt.rejected("Atomic rename and copy failed: " + placed.copy_error.display()); !r)
            return util::fail(r.error());
        return util::fail(DeliveryError::io(placed.rename_error));
    }
    (void)::fsync(dir);

    const std::string dest = (final_dir / chosen).string();
    if (chosen != file_name)
        util::log::info(kLogTarget, "Existing file holds a different RTSTRUCT; delivered under a numbered name",
                        {{"series_uid", series.series_uid}, {"existing", (final_dir / file_name).string()},
                         {"dest", dest}});
    if (auto r = attempt.delivered(dest); !r) return util::fail(r.error());
    util::log::info(kLogTarget, "Delivered to local folder", {{"series_uid", series.series_uid}, {"dest", dest}});
    return {};
}

}  // namespace dravlin::delivery
