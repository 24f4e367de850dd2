#pragma once
// The in-memory tail of the log: the last events as LogEntry values, read by the control
// interface for its log-tail route and the diagnostics export.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravlin/service/logging/filter.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service {

inline constexpr size_t kLogBufferCapacity = 500;

struct LogEntry {
    std::string timestamp;  // 2025-01-31T08:05:09.042Z
    std::string level;      // "TRACE" .. "ERROR"
    std::string target;
    std::string message;  // empty when the event has none
    std::optional<std::string> correlation_id;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();

    // {"timestamp","level","target","message",["correlation_id",]"fields"}
    nlohmann::ordered_json to_json() const;
};

class LogBuffer;
using SharedLogBuffer = std::shared_ptr<LogBuffer>;

// A ring of the newest entries, oldest first. All operations lock the buffer's own mutex.
class LogBuffer {
public:
    explicit LogBuffer(size_t capacity) : capacity_(capacity) {}
    static SharedLogBuffer with_capacity(size_t capacity);

    // Appends, evicting the oldest entry when full.
    void push(LogEntry entry);
    // Copies of the last min(n, held) entries, oldest first.
    std::vector<LogEntry> tail(size_t n) const;
    size_t size() const;
    size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mu_;
    std::deque<LogEntry> entries_;
    size_t capacity_;
};

// Collects the fields of one event: the message and the other fields in recorded order. A name
// recorded twice keeps its first position and takes the later value.
class JsonFieldVisitor {
public:
    void record_f64(std::string_view name, double v);  // NaN and the infinities become null
    void record_i64(std::string_view name, int64_t v);
    void record_u64(std::string_view name, uint64_t v);
    void record_bool(std::string_view name, bool v);
    void record_str(std::string_view name, std::string_view v);    // "message" becomes the message
    void record_debug(std::string_view name, std::string_view v);  // likewise

    // Records the record's message (when not empty) and then its fields.
    void record(const util::log::Record& r);

    std::optional<std::string> message;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();

private:
    void put(std::string_view name, nlohmann::ordered_json v);
};

// The buffer sink: every event its filter lets through becomes a LogEntry in the buffer.
class LogBufferLayer : public util::log::Sink {
public:
    LogBufferLayer(SharedLogBuffer buffer, LogFilter filter, util::WallClock clock = util::system_wall_clock());

    bool enabled(util::log::Level level, std::string_view target) const override;
    void on_record(const util::log::Record& r) override { on_event(r); }
    void on_event(const util::log::Record& r);

    // The entry on_event would push (exposed for tests).
    LogEntry make_entry(const util::log::Record& r) const;

private:
    SharedLogBuffer buffer_;
    LogFilter filter_;
    util::WallClock clock_;
};

}  // namespace dravlin::service
