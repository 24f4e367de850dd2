#include "dravlin/service/logging/log_buffer.hpp"

#include <cmath>

#include "dravlin/util/text.hpp"

namespace dravlin::service {

using Json = nlohmann::ordered_json;
using util::log::Value;

// Entries leave this module as JSON; keeping every text valid UTF-8 (utf8_lossy) means no later
// dump can throw on a Latin-1 patient name.
void JsonFieldVisitor::put(std::string_view name, Json v) {
    // ordered_json's operator[] replaces in place, so a repeated name keeps its first position.
    fields[util::utf8_lossy(name)] = std::move(v);
}

void JsonFieldVisitor::record_f64(std::string_view name, double v) {
    put(name, std::isfinite(v) ? Json(v) : Json(nullptr));
}
void JsonFieldVisitor::record_i64(std::string_view name, int64_t v) { put(name, Json(v)); }
void JsonFieldVisitor::record_u64(std::string_view name, uint64_t v) { put(name, Json(v)); }
void JsonFieldVisitor::record_bool(std::string_view name, bool v) { put(name, Json(v)); }

void JsonFieldVisitor::record_str(std::string_view name, std::string_view v) {
    if (name == "message")
        message = util::utf8_lossy(v);
    else
        put(name, Json(util::utf8_lossy(v)));
}

void JsonFieldVisitor::record_debug(std::string_view name, std::string_view v) { record_str(name, v); }

void JsonFieldVisitor::record(const util::log::Record& r) {
    if (!r.message.empty()) record_str("message", r.message);
    for (const auto& f : r.fields) {
        const Value& v = f.value;
        switch (v.kind) {
            case Value::Kind::I64: record_i64(f.name, v.i); break;
            case Value::Kind::U64: record_u64(f.name, v.u); break;
            case Value::Kind::F64: record_f64(f.name, v.f); break;
            case Value::Kind::Bool: record_bool(f.name, v.b); break;
            case Value::Kind::Text: record_str(f.name, v.s); break;
            case Value::Kind::Formatted: record_debug(f.name, v.s); break;
        }
    }
}

LogBufferLayer::LogBufferLayer(SharedLogBuffer buffer, LogFilter filter, util::WallClock clock)
    : buffer_(std::move(buffer)), filter_(std::move(filter)), clock_(std::move(clock)) {}

bool LogBufferLayer::enabled(util::log::Level level, std::string_view target) const {
    return filter_.enabled(level, target);
}

LogEntry LogBufferLayer::make_entry(const util::log::Record& r) const {
    JsonFieldVisitor visitor;
    visitor.record(r);
    LogEntry e;
    // A text correlation id moves into its own member; any other value stays among the fields so
    // that nothing the caller logged is lost.
    auto it = visitor.fields.find("correlation_id");
    if (it != visitor.fields.end() && it->is_string()) {
        e.correlation_id = it->get<std::string>();
        visitor.fields.erase("correlation_id");
    }
    e.timestamp = util::rfc3339_z(clock_(), 3);
    e.level = std::string(util::log::level_name(r.level));
    e.target = util::utf8_lossy(r.target);
    e.message = visitor.message.value_or("");
    e.fields = std::move(visitor.fields);
    return e;
}

void LogBufferLayer::on_event(const util::log::Record& r) {
    // A failure while building or storing the entry costs this entry only.
    try {
        buffer_->push(make_entry(r));
    } catch (const std::exception&) {
    }
}

}  // namespace dravlin::service
