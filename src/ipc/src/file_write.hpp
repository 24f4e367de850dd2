#pragma once
// Writing the control interface's small files (port and token): whole, through a temporary name
// in the same directory, never through a link, with an exact mode whatever the umask.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/util/error.hpp"

namespace dravlin::ipc::detail {

// util::write_file_atomic through "<target>.tmp" (a leftover or a link of that name is removed
// first), given `group` when set and then exactly `mode` before `data` is written; the directory
// is flushed after the rename.
util::Result<void, util::IoError> write_whole_file(const std::filesystem::path& target, std::string_view data,
                                                   mode_t mode, std::optional<gid_t> group = std::nullopt);

// The id of the named group, or nullopt when no such group exists.
std::optional<gid_t> find_group(const std::string& name);

}  // namespace dravlin::ipc::detail
