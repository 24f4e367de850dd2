#pragma once
// Where the control interface logs: one target for the server, its routes and its files.

namespace dravlin::ipc {

inline constexpr const char* kLogTarget = "dravlin_ipc::server";

}  // namespace dravlin::ipc
