#pragma once
// File-system steps of a folder delivery, all relative to an open directory: once the target
// directory is open, no later step resolves its path again, so a link swapped in after the
// folder was chosen cannot redirect a write.

#include <sys/types.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery::detail {

namespace fs = std::filesystem;

using IoResult = util::Result<util::UniqueFd, util::IoError>;

// Opens each of `parts` below `base`, creating the missing ones; follows no link. Empty and
// "." parts are skipped.
IoResult open_or_create_subdirs(int base, const std::vector<std::string>& parts);
// The same for an absolute canonical path, from "/": a link anywhere on the way fails it.
IoResult open_or_create_dir_nofollow(const fs::path& real_dir);

// Copies the whole of `from` into `to` and flushes it to disk.
util::Result<void, util::IoError> copy_contents(int from, int to);

// The largest file whose SOP Instance UID is read to tell whether it holds the RTSTRUCT being
// delivered; a larger one is taken for a different file and kept.
inline constexpr std::uint64_t kMaxExaminedFileBytes = 1ull << 30;

// The SOP Instance UID of the regular file at `name` in `dir`, when it is a readable DICOM file of
// at most kMaxExaminedFileBytes. The file is opened inside `dir` without following a link (and
// without waiting on a FIFO) and read through that open file, so whatever is swapped in under the
// name after an earlier look, in a folder others may write to, is never followed. Its read waits
// for room as `wait` says; a read that failed for no fault of the file's (it failed, found no
// room, or was stopped) tells nothing of the file and is the error.
util::Result<std::optional<std::string>, dicom::ParseError> existing_sop_uid(int dir, const std::string& name,
                                                                             const dicom::ReadWait& wait = {});

// "name_2.ext" for n = 2: the number goes before the extension (or at the end when there is none).
std::string numbered_name(std::string_view name, unsigned n);

// The rename primitive, replaceable in tests to play a file system that refuses renames. Same
// contract as renameat2(2).
using RenameFn = util::RenameAtFn;
RenameFn system_rename();

enum class PlaceStatus {
    Placed,  // the final name now holds the temporary file's contents; the temporary file is gone
    Taken,   // without `replace`: something appeared at the final name; the temporary file is kept
    Failed,  // neither the rename nor the fallback copy worked; the temporary file is gone
};
struct PlaceResult {
    PlaceStatus status = PlaceStatus::Placed;
    util::IoError rename_error;  // Failed
    util::IoError copy_error;    // Failed
};

// Moves `tmp` to `final_name` inside `dir`. With `replace` an existing file is replaced; without
// it an existing name is never touched (util::place_no_replace_at). A file system that cannot
// rename gets a copy instead.
PlaceResult place_file(int dir, const std::string& tmp, const std::string& final_name, bool replace,
                       const RenameFn& rename = system_rename());

}  // namespace dravlin::delivery::detail
