#include "dravlin/ipc/token.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "file_write.hpp"
#include "log_target.hpp"

namespace dravlin::ipc {

namespace {

constexpr mode_t kSharedMode = 0640;
constexpr mode_t kPrivateMode = 0600;

bool is_valid_token(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The file's content, or nullopt when it cannot be read as text. A link is not followed and
// anything but a regular file counts as unreadable, so the new token replaces it.
std::optional<std::string> read_token_file(const std::filesystem::path& path, util::UniqueFd& fd_out) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 65536) break;  // far beyond any token; judged invalid below
    }
    if (!util::is_valid_utf8(out)) return std::nullopt;
    fd_out = std::move(fd);
    return out;
}

// An existing token file gets the same access as a new one (an older install may have left it
// readable by everyone, or the group may have been created since).
void restrict_existing(int fd, const std::filesystem::path& path, std::optional<gid_t> group) {
    bool ok = (!group || ::fchown(fd, static_cast<uid_t>(-1), *group) == 0) &&
              ::fchmod(fd, group ? kSharedMode : kPrivateMode) == 0;
    if (!ok) {
        util::log::warn(kLogTarget, "Could not set the access rights of the IPC token file",
                        {{"path", util::path_text(path)}, {"error", util::IoError::last().display()}});
        (void)::fchmod(fd, kPrivateMode);
    }
}

// The group, when it exists and this process may give files to it (it runs as root or is a
// member); otherwise the token stays private to the service's account.
std::optional<gid_t> usable_group(const std::string& name) {
    auto gid = detail::find_group(name);
    if (!gid) return std::nullopt;
    if (::geteuid() == 0 || ::getegid() == *gid) return gid;
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n && std::find(groups.begin(), groups.end(), *gid) != groups.end())
        return gid;
    util::log::warn(kLogTarget, "The IPC token group exists but the service is not a member; the token file stays private",
                    {{"group", name}});
    return std::nullopt;
}

// The group must be able to reach the token through its directory: it may pass through (not
// list) it. The directory's group is changed only when that group has no access today, so no one
// loses any.
void let_group_enter(const std::filesystem::path& dir, gid_t group) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    bool ok = true;
    if (st.st_gid != group) {
        if ((st.st_mode & 0070) != 0) {
            util::log::warn(kLogTarget, "IPC token directory belongs to another group; the desktop application may not reach the token",
                            {{"path", util::path_text(dir)}});
            return;
        }
        ok = ::chown(dir.c_str(), static_cast<uid_t>(-1), group) == 0;
    }
    if (ok && (st.st_mode & 0010) == 0) ok = ::chmod(dir.c_str(), (st.st_mode & 07777) | 0010) == 0;
    if (!ok) {
        util::log::warn(kLogTarget, "Could not let the token group enter the IPC token directory",
                        {{"path", util::path_text(dir)}, {"error", util::IoError::last().display()}});
    }
}

}  // namespace

std::string hex_encode(std::string_view bytes) { return util::hex_lower(bytes); }

bool token_matches(std::string_view presented, std::string_view token) {
    return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

util::Result<std::string, util::IoError> load_or_create_ipc_token(const TokenFileOptions& options) {
    const auto& path = options.path;
    const std::optional<gid_t> group = usable_group(options.group);
    auto parent = util::path_parent(path);
    const bool has_parent = parent && !parent->empty();

    util::UniqueFd existing;
    if (auto text = read_token_file(path, existing)) {
        auto trimmed = util::trim_ws(*text);
        if (is_valid_token(trimmed)) {
            restrict_existing(existing.get(), path, group);
            if (group && has_parent) let_group_enter(*parent, *group);
            return std::string(trimmed);
        }
        util::log::warn(kLogTarget, "Token file contained invalid data — regenerating");
    }
    existing.reset();

    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return util::fail(util::IoError::custom("random generator failed"));
    std::string token = hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    OPENSSL_cleanse(bytes, sizeof bytes);

    if (has_parent) {
        if (auto r = util::create_dir_all(*parent); !r) return util::fail(r.error());
    }
    if (auto r = detail::write_whole_file(path, token, group ? kSharedMode : kPrivateMode, group); !r)
        return util::fail(r.error());
    if (group && has_parent) let_group_enter(*parent, *group);
    util::log::info(kLogTarget, "IPC auth token written", {{"path", util::path_text(path)}});
    return token;
}

}  // namespace dravlin::ipc
