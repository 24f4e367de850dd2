/*
 * Parses a comma-separated filter text into directives and answers whether a level and target
 * pass. Each directive is either a bare level with an empty target, which matches every target, or
 * target=level; "off" is stored as an empty level. parse rejects the whole text on any bad
 * directive, while from_env_value and from_env fall back to the default filter. enabled chooses
 * the directive with the longest matching target prefix, and max_level reports the most verbose
 * level any directive enables.
 */
#include "dravlin/service/logging/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "dravlin/util/text.hpp"

namespace dravlin::service {

using util::log::Level;

namespace {

// Only space, tab, CR and LF are trimmed; any other whitespace stays and then fails the level or
// target check.
std::string_view trim_ascii(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// nullopt outer: not a level name; nullopt inner: "off".
std::optional<std::optional<Level>> parse_level(std::string_view s) {
    std::string l;
    // ASCII-only lowering, so "INFO" and "Info" both match; bytes outside A to Z are kept and
    // match nothing.
    for (char c : s) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (l == "trace") return std::optional<Level>(Level::Trace);
    if (l == "debug") return std::optional<Level>(Level::Debug);
    if (l == "info") return std::optional<Level>(Level::Info);
    if (l == "warn") return std::optional<Level>(Level::Warn);
    if (l == "error") return std::optional<Level>(Level::Error);
    if (l == "off") return std::optional<Level>(std::nullopt);
    return std::nullopt;
}

// An empty name, or any character besides letters, digits, '_', ':', '-' and '.', makes the whole
// filter invalid; e.g. "=debug" fails here.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

}  // namespace

// The result of parse is dereferenced unchecked, so kDefaultLogFilter must be a parsable filter.
LogFilter::LogFilter() { *this = *parse(kDefaultLogFilter); }

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    if (!util::is_valid_utf8(text)) return std::nullopt;
    LogFilter f{Empty{}};
    size_t pos = 0;
    // The <= visits a trailing empty segment: "warn," yields "warn" and then an empty piece that
    // is skipped, with pos ending at size + 1. An empty text yields no directive and is rejected
    // below.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        auto d = trim_ascii(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (d.empty()) continue;
        auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            auto lvl = parse_level(d);
            if (!lvl) return std::nullopt;
            f.directives_.push_back(Directive{"", *lvl});
        } else {
            auto target = trim_ascii(d.substr(0, eq));
            auto lvl = parse_level(trim_ascii(d.substr(eq + 1)));
            if (!valid_target(target) || !lvl) return std::nullopt;
            f.directives_.push_back(Directive{std::string(target), *lvl});
        }
    }
    // A value with no directive at all would silence everything; treat it as not parsable.
    if (f.directives_.empty()) return std::nullopt;
    return f;
}

LogFilter LogFilter::from_env_value(const std::optional<std::string>& value) {
    if (value) {
        // An unset or unparsable value quietly gets the default filter.
        if (auto f = parse(*value)) return *f;
    }
    return LogFilter();
}

LogFilter LogFilter::from_env() {
    const char* v = std::getenv(std::string(kLogFilterVar).c_str());
    return from_env_value(v ? std::optional<std::string>(v) : std::nullopt);
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // A plain byte-prefix test: target "dravlin" matches "dravlin::net" and also "dravlinx".
        if (target.substr(0, d.target.size()) != d.target) continue;
        // Equal lengths: the later directive wins.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // With no matching directive, or an "off" winner, the target is disabled at every level; e.g.
    // under "net=off,net::tcp=debug" the target net::udp is always off.
    if (!best || !best->level) return false;
    return level >= *best->level;
}

// Directives set to "off" are ignored, and the result is nullopt when every directive is off;
// logging.cpp feeds it into the DCMTK bridge level.
std::optional<Level> LogFilter::max_level() const {
    std::optional<Level> out;
    for (const auto& d : directives_)
        if (d.level && (!out || *d.level < *out)) out = d.level;
    return out;
}

}  // namespace dravlin::service
