/*
 * Decides which directory an RTSTRUCT goes into when it is delivered to a folder, and refuses any
 * directory that does not resolve under an allowed root. resolve_source_folder first tries the
 * series' own recorded source_path; if that gives no answer, it reads the CT series the RTSTRUCT
 * references and looks up that series' local directories in the database, accepting exactly one
 * that exists within the roots. Failures come back as SourceFolderError, whose kind separates no
 * answer, a read that did not happen, several candidates and a path outside the roots.
 * block_delivery records such a refusal as a blocked attempt and sets the series state.
 */
#include "dravlin/delivery/source_folder.hpp"

#include <sys/stat.h>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/elekta/rtstruct.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "delivery_log.hpp"

namespace dravlin::delivery {

namespace {

// fs::canonical needs every component to exist and resolves every link and "..", so a missing path
// gives nullopt, which callers treat as not allowed.
std::optional<fs::path> real_path(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// stat follows links, so a link to a directory counts as a directory here.
bool is_existing_dir(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SourceFolderError SourceFolderError::unresolved(std::string text) {
    SourceFolderError e;
    e.kind_ = Kind::Unresolved;
    e.text_ = std::move(text);
    return e;
}

// stopped marks a read cut short because the service is stopping.
SourceFolderError SourceFolderError::not_read(std::string text, bool stopped) {
    SourceFolderError e;
    e.kind_ = Kind::NotRead;
    e.text_ = std::move(text);
    e.stopped_ = stopped;
    return e;
}

SourceFolderError SourceFolderError::ambiguous(std::vector<std::string> candidates) {
    SourceFolderError e;
    e.kind_ = Kind::Ambiguous;
    e.candidates_ = std::move(candidates);
    return e;
}

SourceFolderError SourceFolderError::outside_allowed_roots(fs::path path) {
    SourceFolderError e;
    e.kind_ = Kind::OutsideAllowedRoots;
    e.path_ = std::move(path);
    return e;
}

std::string SourceFolderError::display() const {
    switch (kind_) {
        case Kind::Unresolved:
        // Unresolved and NotRead read the same; callers tell them apart by kind().
        case Kind::NotRead: return "pasta de origem nao resolvida: " + text_;
        case Kind::Ambiguous:
            return "pasta de origem ambigua: " + std::to_string(candidates_.size()) + " candidatas (" +
                   util::join(candidates_, " | ") + ")";
        case Kind::OutsideAllowedRoots:
            return "pasta de origem fora das raizes permitidas: " + util::path_text(path_);
    }
    return {};
}

std::optional<fs::path> canonical_within_roots(const fs::path& path, const std::vector<AllowedRoot>& allowed_roots) {
    // No roots means nothing was allowed, not everything: otherwise a service fed only by its
    // network receiver would write into any existing directory an RTSTRUCT or a row names.
    if (allowed_roots.empty()) return std::nullopt;
    // Containment is checked on the resolved path, so a link or ".." under an allowed root that
    // leads out of it is refused.
    auto real = real_path(path);
    if (!real) return std::nullopt;
    // Against where each root led when the configuration was applied: a root replaced by a link
    // since then does not move what is allowed.
    for (const auto& root : allowed_roots)
        if (root.real && util::path_starts_with(*real, *root.real)) return real;
    return std::nullopt;
}

bool is_within_allowed_roots(const fs::path& path, const std::vector<AllowedRoot>& allowed_roots) {
    return canonical_within_roots(path, allowed_roots).has_value();
}

// Matches the path text, not resolved paths; the pointer lives only as long as allowed_roots stays
// unchanged.
const AllowedRoot* find_root(const fs::path& folder, const std::vector<AllowedRoot>& allowed_roots) {
    for (const auto& root : allowed_roots)
        if (util::paths_equal(root.path, folder)) return &root;
    return nullptr;
}

std::string unresolved_root_text(const fs::path& folder) {
    return "Output folder " + util::path_text(folder) +
           " could not be resolved when the configuration was applied; applying the configuration again resolves it";
}

util::Result<std::optional<fs::path>, std::string> ResolvedFolder::checked_base() const {
    // An unresolved root refuses the write, whatever checked_real_path holds.
    if (root_unresolved) return util::fail(unresolved_root_text(path));
    return checked_real_path;
}

std::vector<std::string> existing_dirs_within_roots(const std::vector<std::string>& folders,
                                                    const DeliverySettings& settings) {
    std::vector<std::string> out;
    // Keeps only folders that exist as directories now and resolve under a root, in their given
    // order.
    for (const auto& f : folders)
        if (is_existing_dir(f) && is_within_allowed_roots(f, settings.allowed_roots)) out.push_back(f);
    return out;
}

SourceResult<ResolvedFolder> resolve_series_source_path(const fs::path& default_folder, bool deliver_to_source_folder,
                                                        const std::optional<std::string>& source_path,
                                                        const std::vector<AllowedRoot>& allowed_roots) {
    // With source-folder delivery off, the default folder is returned unchecked;
    // resolve_source_folder adds the root check.
    if (!deliver_to_source_folder)
        return ResolvedFolder{default_folder, database::DeliveryStrategy::GenericFolder, false, std::nullopt};
    const std::string trimmed(source_path ? util::trim_ws(*source_path) : std::string_view());
    // A missing, empty or whitespace-only source_path is Unresolved, which lets
    // resolve_source_folder fall back to the referenced CT.
    if (trimmed.empty()) return util::fail(SourceFolderError::unresolved("a serie nao tem source_path registrado"));
    if (!is_existing_dir(trimmed))
        return util::fail(SourceFolderError::unresolved("source_path nao e um diretorio existente: " + trimmed));
    auto real = canonical_within_roots(trimmed, allowed_roots);
    if (!real) return util::fail(SourceFolderError::outside_allowed_roots(trimmed));
    // The trimmed text is the folder used for naming; its canonical form goes beside it as the
    // checked path.
    return ResolvedFolder{trimmed, database::DeliveryStrategy::SourceFolder, true, std::move(real)};
}

SourceResult<ResolvedFolder> DeliveryManager::resolve_source_folder(const fs::path& default_folder,
                                                                    const fs::path& file,
                                                                    const DeliverySettings& settings,
                                                                    const database::SeriesRecord& series) {
    // The series' own folder wins; one outside the roots is refused without looking further.
    auto own = resolve_series_source_path(default_folder, settings.deliver_to_source_folder, series.source_path,
                                          settings.allowed_roots);
    // A default folder that is an allowed root is written where it led when the configuration
    // was applied, and nowhere when it led nowhere then.
    if (own && own->strategy == database::DeliveryStrategy::GenericFolder) {
        // Applies only when the default folder is textually a configured root; a root that had no
        // real path sets root_unresolved, so checked_base then fails with the reapply text.
        if (const AllowedRoot* root = find_root(default_folder, settings.allowed_roots)) {
            own->checked_real_path = root->real;
            own->root_unresolved = !root->real;
        }
    }
    // Any other error, such as no source_path or one that is not a directory, falls through to the
    // CT lookup.
    if (own || own.error().kind() == SourceFolderError::Kind::OutsideAllowedRoots) return own;

    // Otherwise the folder of the CT series the RTSTRUCT references, when there is exactly one.
    auto identity = dicom::elekta::inspect_rtstruct_file(file, dicom::ReadWait{stop_});
    if (!identity) {
        std::string text = "nao foi possivel ler as referencias do RTSTRUCT: " + identity.error().display();
        // A read that failed for reasons other than the file's content becomes NotRead, carrying
        // whether a stop caused it; otherwise the file itself is the reason and it is Unresolved.
        if (identity.error().not_the_files_fault())
            return util::fail(SourceFolderError::not_read(std::move(text), identity.error().is_interrupted()));
        return util::fail(SourceFolderError::unresolved(std::move(text)));
    }
    const auto& refs = identity->referenced_series_uids;
    // Zero or two referenced series both end here, with the count in the text.
    if (refs.size() != 1)
        return util::fail(SourceFolderError::unresolved("o RTSTRUCT referencia " + std::to_string(refs.size()) +
                                                        " series de CT (esperada exatamente 1)"));
    const std::string& ct = refs.front();

    std::vector<std::string> folders;
    std::optional<database::SeriesRecord> ct_row;
    {
        auto db = db_.lock();
        // A failed lookup leaves the list empty or the row absent rather than failing: no folders
        // ends in "no local folder", and no row skips the identity checks.
        if (auto dirs = db->series_source_dirs(ct)) folders = std::move(*dirs);
        if (auto row = db->get_series(ct)) ct_row = std::move(*row);
    }

    // A result for another study or another patient never goes into this series' folder.
    if (ct_row) {
        // Each identity field is compared only when both sides carry it.
        if (identity->study_instance_uid && *identity->study_instance_uid != ct_row->study_uid)
            return util::fail(
                SourceFolderError::unresolved("Study UID divergente entre o RTSTRUCT e a serie de CT " + ct));
        if (identity->patient_id && ct_row->patient_id && *identity->patient_id != *ct_row->patient_id)
            return util::fail(SourceFolderError::unresolved("PatientID divergente entre o RTSTRUCT e a serie de CT"));
    }

    std::vector<std::string> candidates;
    std::optional<fs::path> chosen_real;
    // A folder that is missing or resolves outside the roots is skipped; e.g. "/a" and "/b" with
    // "/b" missing leave one candidate, "/a".
    for (const auto& f : folders) {
        if (!is_existing_dir(f)) continue;
        auto real = canonical_within_roots(f, settings.allowed_roots);
        if (!real) continue;
        candidates.push_back(f);
        // Holds the last accepted folder's real path, which is used only when exactly one
        // candidate remains.
        chosen_real = std::move(real);
    }
    if (candidates.empty())
        return util::fail(SourceFolderError::unresolved("nenhuma pasta local para a serie de CT " + ct));
    if (candidates.size() > 1) return util::fail(SourceFolderError::ambiguous(std::move(candidates)));

    util::log::info(kLogTarget, "Pasta de origem resolvida pelo CT referenciado (VQD-237)",
                    {{"series_uid", series.series_uid}, {"ct_series_uid", ct}});
    return ResolvedFolder{candidates.front(), database::DeliveryStrategy::SourceFolder, true, std::move(chosen_real)};
}

void DeliveryManager::block_delivery(const database::SeriesRecord& series, const fs::path& folder,
                                     database::DeliveryStrategy strategy, const SourceFolderError& reason,
                                     const std::optional<std::string>& sop_uid) {
    const std::string text = reason.display();
    // One hold of the lock for the row and the series state. Failures are ignored: the route
    // still reports the refusal in its outcome.
    auto db = db_.lock();
    // The folder is recorded with trailing separators trimmed; the attempt writes through the
    // connection already locked here.
    DeliveryAttempt(db_, series, strategy, trim_trailing_separators(folder), sop_uid).blocked(*db, text);
    (void)db->set_series_state(series.series_uid, database::series_state::kDeliveryBlockedSourceUnresolved, text);
}

}  // namespace dravlin::delivery
