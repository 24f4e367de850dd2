#pragma once
// The level filter of the logging pipeline, read from DRAVLIN_LOG. Every sink gets its own copy.
// A filter is a comma-separated list of directives: a bare level ("debug") for every target
// without a more specific directive, or "target=level" for every target that begins with that
// text. Of the matching directives the one with the longest target decides; no match means off.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/util/log.hpp"

namespace dravlin::service {

inline constexpr std::string_view kLogFilterVar = "DRAVLIN_LOG";
inline constexpr std::string_view kDefaultLogFilter =
    "warn,dravlin_service=info,dravlin_core=info,dravlin_dicom=info,dravlin_cloud=info,dravlin_database=info,"
    "dravlin_ipc=info";

class LogFilter {
public:
    // The default filter.
    LogFilter();

    // nullopt when the text is not a valid filter (empty, unknown level, malformed directive,
    // invalid UTF-8).
    static std::optional<LogFilter> parse(std::string_view text);
    // The filter for the value of DRAVLIN_LOG: its parse when set and valid, else the default.
    static LogFilter from_env_value(const std::optional<std::string>& value);
    // Reads DRAVLIN_LOG from the environment.
    static LogFilter from_env();

    bool enabled(util::log::Level level, std::string_view target) const;
    // The most verbose level any directive lets through; nullopt when every directive is "off".
    std::optional<util::log::Level> max_level() const;

private:
    struct Directive {
        std::string target;                      // empty: every target
        std::optional<util::log::Level> level;   // nullopt: off
    };
    struct Empty {};
    explicit LogFilter(Empty) {}

    std::vector<Directive> directives_;
};

}  // namespace dravlin::service
