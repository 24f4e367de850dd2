/*
 * Keeps a bounded, mutex-guarded history of log entries in arrival order: push evicts the oldest
 * once the capacity is reached, tail copies the newest under the same lock, and with_capacity
 * shares one buffer through make_shared. Entries render as ordered JSON with a fixed key order,
 * and correlation_id appears only when it is set.
 */
#include "dravlin/util/log_buffer.hpp"

namespace dravlin::util {

nlohmann::ordered_json LogEntry::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["timestamp"] = timestamp;
    j["level"] = level;
    j["target"] = target;
    j["message"] = message;
    if (correlation_id) j["correlation_id"] = *correlation_id;
    j["fields"] = fields;
    return j;
}

SharedLogBuffer LogBuffer::with_capacity(size_t capacity) { return std::make_shared<LogBuffer>(capacity); }

void LogBuffer::push(LogEntry entry) {
    std::lock_guard lk(mu_);
    // Zero capacity stores nothing; without this return the eviction loop below would pop from an
    // empty deque.
    if (capacity_ == 0) return;
    while (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(std::move(entry));
}

std::vector<LogEntry> LogBuffer::tail(size_t n) const {
    std::lock_guard lk(mu_);
    // With 40 entries held, tail(10) skips 30; an n at or above the size copies every entry.
    size_t skip = entries_.size() > n ? entries_.size() - n : 0;
    return std::vector<LogEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(skip), entries_.end());
}

size_t LogBuffer::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

}  // namespace dravlin::util
