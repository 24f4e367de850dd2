#pragma once
// The control-interface access token: 64 hexadecimal characters kept in a file that the desktop
// application reads to authenticate. It is the only credential of the control plane, so the file
// is written whole through a temporary name, never through a link, and is readable by the
// service's account and, when the group exists, by the members of the `dravlin` group (the
// accounts an administrator admits to run the desktop application).

#include <filesystem>
#include <string>
#include <string_view>

#include "dravlin/util/error.hpp"

namespace dravlin::ipc {

inline constexpr const char* IPC_TOKEN_PATH = "/var/lib/quillmere-dravlin/ipc.token";
// The group whose members may read the token file.
inline constexpr const char* kTokenGroup = "dravlin";

struct TokenFileOptions {
    std::filesystem::path path = IPC_TOKEN_PATH;
    // Group name; when no group of that name exists the file is private to the service's account.
    std::string group = kTokenGroup;
};

// The token from the file when it holds 64 hexadecimal characters (surrounding white space
// ignored; the letters keep their case); otherwise a new random lower-case token written there
// (parents created). Either way the file ends up 0640 with the group when the group exists, else
// 0600, and the group may enter its directory.
util::Result<std::string, util::IoError> load_or_create_ipc_token(const TokenFileOptions& options);
inline util::Result<std::string, util::IoError> load_or_create_ipc_token() {
    return load_or_create_ipc_token(TokenFileOptions{});
}

// Lower-case hexadecimal, two characters per byte.
std::string hex_encode(std::string_view bytes);

// True when `presented` equals `token` byte for byte; the time taken does not depend on where
// they differ.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace dravlin::ipc
