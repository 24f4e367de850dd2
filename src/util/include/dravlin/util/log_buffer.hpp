#pragma once
// The in-memory tail of the log: the last events as LogEntry values. The service's logging
// fills it; the control interface reads it for its log-tail route and the diagnostics export.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravlin::util {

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

}  // namespace dravlin::util
