#include "file_write.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::ipc::detail {

util::Result<void, util::IoError> write_whole_file(const std::filesystem::path& target, std::string_view data,
                                                   mode_t mode, std::optional<gid_t> group) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return util::fail(util::IoError::last());
    // Created private; the group and the final mode are set before any content is written.
    util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return util::fail(util::IoError::last());
    auto failed = [&](util::IoError e) -> util::Result<void, util::IoError> {
        fd.reset();
        ::unlink(tmp.c_str());
        return util::fail(std::move(e));
    };
    if (group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0) return failed(util::IoError::last());
    if (::fchmod(fd.get(), mode) != 0) return failed(util::IoError::last());
    if (auto w = util::write_all(fd.get(), data); !w) return failed(w.error());
    if (::fsync(fd.get()) != 0) return failed(util::IoError::last());
    if (::close(fd.release()) != 0) return failed(util::IoError::last());
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(util::IoError::last());
    // The rename itself reaches the disk with the directory; a failure here loses nothing
    // that the next start would not write again.
    auto parent = util::path_parent(target);
    (void)util::fsync_dir(parent && !parent->empty() ? *parent : std::filesystem::path("."));
    return {};
}

std::optional<gid_t> find_group(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::vector<char> buf(16384);
    group entry{};
    group* found = nullptr;
    for (;;) {
        int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

}  // namespace dravlin::ipc::detail
