/*
 * Process-wide structured logging. One installed set of sinks lives in an immutable Dispatch
 * snapshot behind a mutex. An atomic flag lets the common "nothing installed" case return without
 * locking. log builds a Record only when some sink accepts the level and target, then delivers it
 * to each accepting sink. CaptureSink stores records in memory under its own mutex, and
 * ScopedCapture installs one for its lifetime.
 */
#include "dravlin/util/log.hpp"

#include <atomic>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "dravlin/runtime/task.hpp"

namespace dravlin::util::log {

// An out-of-range level value falls back to "INFO".
std::string_view level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string Value::debug_form() const {
    switch (kind) {
        case Kind::I64: return std::to_string(i);
        case Kind::U64: return std::to_string(u);
        case Kind::F64: {
            if (std::isnan(f)) return "NaN";
            if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
            // Shortest text that reads back the same; whole numbers keep a ".0".
            char buf[64];
            double a = std::fabs(f);
            // Zero and 1e-5 <= |f| < 1e16 use fixed notation, other values scientific. For
            // example, 3.0 gives "3" and then "3.0", while 1e20 gives "1e+20" unchanged.
            auto fmt = (a == 0 || (a >= 1e-5 && a < 1e16)) ? std::chars_format::fixed : std::chars_format::scientific;
            auto res = std::to_chars(buf, buf + sizeof buf, f, fmt);
            std::string s(buf, res.ptr);
            if (s.find_first_of(".e") == std::string::npos) s += ".0";
            return s;
        }
        case Kind::Bool: return b ? "true" : "false";
        case Kind::Text: return debug_str(s);
        case Kind::Formatted: return s;
    }
    return s;
}

namespace {

// Never changed after install publishes it. Readers hold it through shared_ptr, so an uninstall
// during delivery keeps it alive until they finish.
struct Dispatch {
    std::vector<std::shared_ptr<Sink>> sinks;
};

// Readers take a snapshot under the mutex; records are rare enough that this costs nothing
// measurable, and it keeps install/uninstall in tests race-free.
// Never destroyed: threads that outlive main (a task left running after the shutdown bound) may
// still log while static destructors run.
std::mutex& g_mu = *new std::mutex;
std::shared_ptr<const Dispatch>& g_dispatch = *new std::shared_ptr<const Dispatch>;
std::atomic<bool> g_installed{false};

std::shared_ptr<const Dispatch> current() {
    // When the flag is clear, returns null without taking the lock. Callers must still handle
    // null, since the pointer may be reset after the flag was read.
    if (!g_installed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lk(g_mu);
    return g_dispatch;
}

}  // namespace

bool install(std::vector<std::shared_ptr<Sink>> sinks) {
    std::lock_guard lk(g_mu);
    // Only one install succeeds until uninstall_for_tests; a second call returns false and keeps
    // the existing sinks.
    if (g_dispatch) return false;
    auto d = std::make_shared<Dispatch>();
    d->sinks = std::move(sinks);
    g_dispatch = std::move(d);
    g_installed.store(true, std::memory_order_release);
    return true;
}

void uninstall_for_tests() {
    std::lock_guard lk(g_mu);
    g_dispatch.reset();
    g_installed.store(false, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    auto d = current();
    if (!d) return false;
    for (const auto& s : d->sinks)
        if (s->enabled(level, target)) return true;
    return false;
}

void emit(const Record& r) {
    auto d = current();
    if (!d) return;
    // Takes an already built record as it is; call-site details are not filled in here.
    for (const auto& s : d->sinks)
        if (s->enabled(r.level, r.target)) s->on_record(r);
}

void log(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields, Where where) {
    auto d = current();
    if (!d) return;
    bool any = false;
    // Each accepting sink's enabled is called twice per record: once here to decide whether to
    // build the record and again before delivery.
    for (const auto& s : d->sinks)
        if (s->enabled(level, target)) any = true;
    if (!any) return;
    Record r;
    r.level = level;
    r.target = target;
    r.message = std::move(message);
    r.fields.assign(fields.begin(), fields.end());
    // An empty name means the compiler could not tell the call site.
    if (where.file && *where.file) {
        r.file = where.file;
        r.line = where.line;
    }
    for (const auto& s : d->sinks)
        if (s->enabled(level, target)) s->on_record(r);
}

// noexcept: any exception from formatting or from the sinks is swallowed. The message depends on
// whether the task continues.
void log_task_failure(std::string_view target, std::string_view task, std::exception_ptr error, AfterFailure after,
                      Where where) noexcept {
    try {
        std::string text = runtime::exception_text(error);
        log(Level::Error, target,
            after == AfterFailure::GoesOn ? "Unexpected error in a task cycle; the task goes on"
                                          : "Task ended by an unexpected error",
            {{"task", std::string(task)}, {"error", std::move(text)}}, where);
    } catch (...) {
        // Not even the line could be written (no memory left): nothing more can be done here.
    }
}

std::optional<std::string> CaptureSink::Entry::field(std::string_view name) const {
    // Returns the first field with that name. Text is returned raw, without the quoting debug_form
    // adds; other kinds use debug_form.
    for (const auto& f : fields)
        if (f.name == name) return f.value.kind == Value::Kind::Text ? f.value.s : f.value.debug_form();
    return std::nullopt;
}

void CaptureSink::on_record(const Record& r) {
    std::lock_guard lk(mu_);
    // A null file is stored as an empty string.
    entries_.push_back(Entry{r.level, std::string(r.target), r.message, r.fields, r.file ? r.file : "", r.line});
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.message);
    return out;
}

bool CaptureSink::contains(std::string_view message) const { return count(message) > 0; }

size_t CaptureSink::count(std::string_view message) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& e : entries_)
        if (e.message == message) ++n;
    return n;
}

void CaptureSink::clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
}

// Replaces whatever sinks were installed. The destructor uninstalls entirely and does not restore
// the previous ones.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
    uninstall_for_tests();
    install({sink_});
}

ScopedCapture::~ScopedCapture() { uninstall_for_tests(); }

}  // namespace dravlin::util::log
