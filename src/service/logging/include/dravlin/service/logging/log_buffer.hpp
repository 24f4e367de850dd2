#pragma once
// The buffer sink of the logging pipeline: turns each event into a LogEntry for the in-memory
// tail of the log (util/log_buffer.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dravlin/service/logging/filter.hpp"
#include "dravlin/util/log_buffer.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service {

// The ring itself lives in util, below the control interface that reads it.
using util::kLogBufferCapacity;
using util::LogBuffer;
using util::LogEntry;
using util::SharedLogBuffer;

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
