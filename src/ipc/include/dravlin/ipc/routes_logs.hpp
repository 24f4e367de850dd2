#pragma once
// The log routes of the control interface: the tail of the log buffer and the diagnostics
// archive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

class Router;

inline constexpr uint64_t kLogTailDefaultLines = 100;
inline constexpr uint64_t kLogTailMaxLines = 1000;
inline constexpr const char* kDiagnosticsFileName = "dravlin-diagnostics.zip";

struct LogTailQuery {
    std::optional<std::string> level;
    std::optional<uint64_t> lines;
    std::optional<std::string> correlation_id;

    // The query string (without '?'); the error is the decoder's reason.
    static util::Result<LogTailQuery, std::string> decode(std::string_view raw);
};

// {"entries":[...]} oldest first. Secrets are masked in what leaves (see redact.hpp).
util::Json handle_logs_tail(const IpcState& state, const LogTailQuery& query);
// The archive: config.json, stats.json, logs.json (with a log buffer) and service_info.json.
HandlerResult handle_export_diagnostics(const IpcState& state);
// Pretty JSON: two blanks per level, no final line break.
util::Result<std::string, util::JsonError> json_value_to_pretty(const util::Json& value);

// Mounting: GET /logs/tail; POST /diagnostics/export.
void add_log_routes(Router& router);

}  // namespace dravlin::ipc
