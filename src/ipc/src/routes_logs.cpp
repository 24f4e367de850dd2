// GET /logs/tail and POST /diagnostics/export: recent log entries for operators, and a ZIP built
// in memory for support. Neither writes a log event; what leaves passes the secret mask first.

#include <algorithm>
#include <chrono>

#include "dravlin/ipc/query.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_logs.hpp"
#include "dravlin/ipc/routes_status.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/text.hpp"
#include "dravlin/util/time.hpp"
#include "redact.hpp"
#include "zip_archive.hpp"

namespace dravlin::ipc {

namespace {

// What the export copies of the buffer: more than it ever holds, so all of it.
constexpr size_t kExportLogEntries = 1000;

util::Json entries_json(const std::vector<util::LogEntry>& entries, const detail::SecretMask& mask) {
    util::Json a = util::Json::array();
    for (const auto& e : entries) a.push_back(mask.mask(e).to_json());
    return a;
}

}  // namespace

util::Result<LogTailQuery, std::string> LogTailQuery::decode(std::string_view raw) {
    auto values = decode_query(
        raw, {{"level", QueryKind::Text}, {"lines", QueryKind::U64}, {"correlation_id", QueryKind::Text}});
    if (!values) return util::fail(std::move(values).error());
    return LogTailQuery{values->text("level"), values->u64("lines"), values->text("correlation_id")};
}

util::Result<std::string, util::JsonError> json_value_to_pretty(const util::Json& value) {
    return util::write_json_pretty(value);
}

util::Json handle_logs_tail(const IpcState& state, const LogTailQuery& query) {
    const uint64_t lines = std::clamp<uint64_t>(query.lines.value_or(kLogTailDefaultLines), 1, kLogTailMaxLines);
    if (!state.log_buffer) return util::Json{{"entries", util::Json::array()}};

    // Selection: with a correlation id, every entry of that id in the whole buffer; without one,
    // the last `lines` entries. The level filter runs on that selection, then the newest `lines`
    // of what is left are kept.
    std::vector<util::LogEntry> selected;
    if (query.correlation_id) {
        for (auto& e : state.log_buffer->tail(state.log_buffer->capacity()))
            if (e.correlation_id && *e.correlation_id == *query.correlation_id) selected.push_back(std::move(e));
    } else {
        selected = state.log_buffer->tail(static_cast<size_t>(lines));
    }
    if (query.level) {
        const std::string level = util::to_upper_ascii(*query.level);
        std::erase_if(selected, [&](const util::LogEntry& e) { return e.level != level; });
    }
    if (selected.size() > lines) selected.erase(selected.begin(), selected.end() - static_cast<ptrdiff_t>(lines));

    return util::Json{{"entries", entries_json(selected, detail::SecretMask::for_state(state))}};
}

HandlerResult handle_export_diagnostics(const IpcState& state) {
    auto archive = detail::MemoryZip::create();
    if (!archive) return util::fail(ApiError::internal(archive.error()));

    // One lock at a time, never two: the configuration, then the write connection, then the buffer.
    auto config_text = state.config->read([](const config::ServiceConfig& c) { return c.to_json_text(); });
    if (!config_text) return util::fail(ApiError::internal(config_text.error().display()));
    if (auto r = archive->add("config.json", std::move(config_text).value()); !r)
        return util::fail(ApiError::internal(r.error()));

    std::string stats;
    {
        auto db = state.db.lock();
        auto counts = db->status_counts();
        if (!counts) return util::fail(ApiError::from_db(counts.error()));
        auto pretty = json_value_to_pretty(database::to_json(*counts));
        if (!pretty) return util::fail(ApiError::internal(pretty.error().display()));
        stats = std::move(pretty).value();
    }
    if (auto r = archive->add("stats.json", std::move(stats)); !r) return util::fail(ApiError::internal(r.error()));

    if (state.log_buffer) {
        const auto mask = detail::SecretMask::for_state(state);
        auto entries = state.log_buffer->tail(kExportLogEntries);
        // An encoding failure leaves the entry empty rather than failing the export.
        auto pretty = json_value_to_pretty(entries_json(entries, mask));
        if (auto r = archive->add("logs.json", pretty ? std::move(pretty).value() : std::string()); !r)
            return util::fail(ApiError::internal(r.error()));
    }

    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(runtime::SteadyClock::now() - state.started_at);
    util::Json info = util::Json::object();
    info["version"] = kServiceVersion;
    info["uptime_seconds"] = static_cast<uint64_t>(std::max<int64_t>(uptime.count(), 0));
    info["exported_at"] = util::rfc3339_z(std::chrono::system_clock::now(), 0);
    auto info_text = json_value_to_pretty(info);
    if (!info_text) return util::fail(ApiError::internal(info_text.error().display()));
    if (auto r = archive->add("service_info.json", std::move(info_text).value()); !r)
        return util::fail(ApiError::internal(r.error()));

    auto bytes = archive->finish();
    if (!bytes) return util::fail(ApiError::internal(bytes.error()));
    Reply reply;
    reply.status = 200;
    reply.content_type = "application/zip";
    reply.body = std::move(bytes).value();
    reply.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + kDiagnosticsFileName + "\"");
    return reply;
}

void add_log_routes(Router& router) {
    router.add(Route{"POST", "/diagnostics/export", BodyRule::None, router.export_limit(),
                     [](RequestContext& ctx) { return handle_export_diagnostics(*ctx.state); }});
    router.add(Route{"GET", "/logs/tail", BodyRule::None, router.request_limit(),
                     [](RequestContext& ctx) -> HandlerResult {
                         auto q = LogTailQuery::decode(ctx.query);
                         if (!q) return Reply::query_rejected(q.error());
                         return Reply::json(handle_logs_tail(*ctx.state, *q));
                     }});
}

}  // namespace dravlin::ipc
