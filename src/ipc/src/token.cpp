#include "dravlin/ipc/token.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>

#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::ipc {

namespace {

constexpr const char* kTarget = "dravlin_ipc::server";

bool is_valid_token(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

util::Result<std::string, util::IoError> load_or_create_ipc_token(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto text = util::read_text_file(path);
        if (text) {
            auto trimmed = util::trim_ws(*text);
            if (is_valid_token(trimmed)) return std::string(trimmed);
            util::log::warn(kTarget, "Token file contained invalid data — regenerating");
        }
    }

    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return util::fail(util::IoError::custom("random generator failed"));
    std::string token = util::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));

    auto parent = util::path_parent(path);
    if (parent && !parent->empty()) {
        if (auto r = util::create_dir_all(*parent); !r) return util::fail(r.error());
    }
    // The token lets anyone who holds it steer the service: readable by its owner only.
    if (auto r = util::write_file_atomic(path, token, 0600); !r) return util::fail(r.error());
    // A file that already existed keeps its old mode through the rename; make sure it is private.
    if (::chmod(path.c_str(), 0600) != 0) return util::fail(util::IoError::last());
    util::log::info(kTarget, "IPC auth token written", {{"path", path.string()}});
    return token;
}

}  // namespace dravlin::ipc
