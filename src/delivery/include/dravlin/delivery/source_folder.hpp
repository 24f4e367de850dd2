#pragma once
// Which folder a folder delivery writes into: the configured default folder, or the folder the
// series' images came from. A source folder is used only when it exists as a directory inside
// the allowed roots; when it must be found through the RTSTRUCT's references, only when exactly
// one local folder holds the referenced series. Otherwise the delivery is refused, never guessed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/database/vocab.hpp"
#include "dravlin/delivery/settings.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery {

namespace fs = std::filesystem;

// The folder a delivery writes into. Two combinations occur: (default folder, generic_folder,
// no flatten) and (source folder, source_folder, flatten).
struct ResolvedFolder {
    fs::path path;
    database::DeliveryStrategy strategy = database::DeliveryStrategy::GenericFolder;
    // Keep only the last component of the rendered file name.
    bool flatten = false;
    // Where the folder was checked to lead: for a source folder its canonical path, found inside
    // the allowed roots; for a default folder that is an allowed root, where it led when the
    // configuration was applied. The writer refuses a folder that no longer leads there, and
    // opens exactly this directory one component at a time without following links, so a link
    // swapped in after the check cannot send the file elsewhere.
    std::optional<fs::path> checked_real_path;
    // A default folder that is an allowed root which could not be resolved when the configuration
    // was applied (a link in it that led nowhere then, a share mounted later): nothing is
    // written there until the configuration is applied again.
    bool root_unresolved = false;

    // What a writer opens: the path the folder was checked to lead to, none for a folder that was
    // never checked (it goes where it leads now), or the refusal of a folder whose root could not
    // be resolved. Every writer asks this, never the fields above one by one.
    util::Result<std::optional<fs::path>, std::string> checked_base() const;

    bool operator==(const ResolvedFolder&) const = default;
};

// The refusal of a folder whose root could not be resolved when the configuration was applied.
std::string unresolved_root_text(const fs::path& folder);

class SourceFolderError {
public:
    // NotRead: the RTSTRUCT could not be read to find the folder, for no fault of its own (its read
    // failed, found no room in the service's read memory, or was stopped): no verdict, nothing to
    // block; a later delivery finds the folder.
    enum class Kind { Unresolved, Ambiguous, OutsideAllowedRoots, NotRead };

    static SourceFolderError unresolved(std::string text);
    static SourceFolderError not_read(std::string text, bool stopped);
    static SourceFolderError ambiguous(std::vector<std::string> candidates);
    static SourceFolderError outside_allowed_roots(fs::path path);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::vector<std::string>& candidates() const { return candidates_; }
    const fs::path& path() const { return path_; }
    // Whether the delivery is blocked for it (every kind but NotRead), and, NotRead, whether the
    // service's stop ended the read.
    bool blocks() const { return kind_ != Kind::NotRead; }
    bool stopped() const { return stopped_; }

    // "pasta de origem nao resolvida: {}" (NotRead too), "pasta de origem ambigua: {} candidatas
    // ({})", "pasta de origem fora das raizes permitidas: {}".
    std::string display() const;

private:
    Kind kind_ = Kind::Unresolved;
    std::string text_;
    std::vector<std::string> candidates_;
    fs::path path_;
    bool stopped_ = false;
};

template <class T>
using SourceResult = util::Result<T, SourceFolderError>;

// The default folder when source-folder delivery is off (untested); otherwise the series' own
// recorded folder, trimmed, when it is an existing directory inside the roots.
SourceResult<ResolvedFolder> resolve_series_source_path(const fs::path& default_folder, bool deliver_to_source_folder,
                                                        const std::optional<std::string>& source_path,
                                                        const std::vector<AllowedRoot>& allowed_roots);

// The canonical form of `path` when it lies inside where one of the roots led when they were
// resolved (compared by components, so /data/in holds /data/in/a but not /data/inbox). An empty
// root list allows nothing. A path that cannot be canonicalised, or a root that could not be
// resolved, does not match.
std::optional<fs::path> canonical_within_roots(const fs::path& path, const std::vector<AllowedRoot>& allowed_roots);
bool is_within_allowed_roots(const fs::path& path, const std::vector<AllowedRoot>& allowed_roots);
// The root that `folder` is, when it is one.
const AllowedRoot* find_root(const fs::path& folder, const std::vector<AllowedRoot>& allowed_roots);

// The folders of the list, in order, that exist as directories inside the settings' roots.
std::vector<std::string> existing_dirs_within_roots(const std::vector<std::string>& folders,
                                                    const DeliverySettings& settings);

}  // namespace dravlin::delivery
