#pragma once
// The control-interface access token: 64 hexadecimal characters kept in a file that the desktop
// application reads to authenticate.

#include <filesystem>
#include <string>

#include "dravlin/util/error.hpp"

namespace dravlin::ipc {

inline constexpr const char* IPC_TOKEN_PATH = "/var/lib/quillmere-dravlin/ipc.token";

// The token from `path` when the file holds 64 hexadecimal characters (surrounding white space
// ignored); otherwise a new random token written there (parents created, file mode 0600).
util::Result<std::string, util::IoError> load_or_create_ipc_token(const std::filesystem::path& path);
inline util::Result<std::string, util::IoError> load_or_create_ipc_token() {
    return load_or_create_ipc_token(IPC_TOKEN_PATH);
}

}  // namespace dravlin::ipc
