/*
 * Two helpers for files the control interface keeps: write_whole_file replaces a file through a
 * temporary name with an exact mode and optional group, and find_group resolves a group name to
 * its id.
 */
#include "file_write.hpp"

#include <grp.h>

#include <cerrno>
#include <vector>

#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::ipc::detail {

util::Result<void, util::IoError> write_whole_file(const std::filesystem::path& target, std::string_view data,
                                                   mode_t mode, std::optional<gid_t> group) {
    util::AtomicWrite how;
    how.mode = mode;
    how.exact_mode = true;
    how.group = group;
    // If the target has no file name, the temporary name is just ".tmp".
    how.temp_name = util::path_file_name(target).value_or(std::string()) + ".tmp";
    // A directory that cannot be flushed loses nothing that the next start would not write again.
    how.flush_dir = true;
    return util::write_file_atomic(target, data, how);
}

std::optional<gid_t> find_group(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::vector<char> buf(16384);
    group entry{};
    group* found = nullptr;
    for (;;) {
        int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
        // getgrnam_r reports ERANGE for a too-small buffer; it grows fourfold from 16 KiB to 1
        // MiB, after which ERANGE gives nullopt.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        // Any other error and an unknown group both give nullopt.
        if (rc != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

}  // namespace dravlin::ipc::detail
