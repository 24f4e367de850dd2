#pragma once
// The logging call every module uses. A record has a level, a target (the module path such as
// "dravlin_service::daemon"), a message and ordered typed fields. Sinks (file, console, buffer)
// are installed once by the service; before that, records go nowhere. Tests install a
// CaptureSink.
//
// Each logging call records where it was made (a defaulted last parameter, see Where), so
// callers write `info(target, message, {fields})` and the console shows the call site. Source
// paths are relative to the source tree (the build maps its prefix away).

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravlin/util/text.hpp"

namespace dravlin::util::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level l);

// One field value. Text values are shown quoted on the console and as JSON strings in files;
// Formatted values (a debug or display form made by the caller, e.g. Some("CT") or 10s) are
// shown as they are and stored as JSON strings.
struct Value {
    enum class Kind : uint8_t { I64, U64, F64, Bool, Text, Formatted };
    Kind kind = Kind::Text;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    bool b = false;
    std::string s;

    static Value text(std::string v) { return Value{Kind::Text, 0, 0, 0, false, std::move(v)}; }
    static Value formatted(std::string v) { return Value{Kind::Formatted, 0, 0, 0, false, std::move(v)}; }
    // The form shown on the console: debug form for text, the value itself otherwise.
    std::string debug_form() const;
};

struct Field {
    std::string name;
    Value value;

    Field(std::string n, Value v) : name(std::move(n)), value(std::move(v)) {}
    Field(std::string n, const char* v) : name(std::move(n)), value(Value::text(v)) {}
    Field(std::string n, std::string v) : name(std::move(n)), value(Value::text(std::move(v))) {}
    Field(std::string n, std::string_view v) : name(std::move(n)), value(Value::text(std::string(v))) {}
    Field(std::string n, bool v) : name(std::move(n)) { value.kind = Value::Kind::Bool, value.b = v; }
    Field(std::string n, double v) : name(std::move(n)) { value.kind = Value::Kind::F64, value.f = v; }
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
    Field(std::string n, I v) : name(std::move(n)) {
        value.kind = Value::Kind::I64, value.i = static_cast<int64_t>(v);
    }
    template <class I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
    Field(std::string n, I v) : name(std::move(n)) {
        value.kind = Value::Kind::U64, value.u = static_cast<uint64_t>(v);
    }
    // Optional text in its debug form: Some("x") / None.
    Field(std::string n, const std::optional<std::string>& v)
        : name(std::move(n)), value(Value::formatted(debug_opt(v))) {}
};

// A field whose value is shown as given (a display or debug form made by the caller).
inline Field fmt_field(std::string name, std::string formatted) {
    return Field(std::move(name), Value::formatted(std::move(formatted)));
}

struct Record {
    Level level = Level::Info;
    std::string_view target;
    std::string message;
    std::vector<Field> fields;
    const char* file = nullptr;  // set when the call site is known
    uint32_t line = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void on_record(const Record& r) = 0;
};

// Installs the process-wide sinks in the order records are offered to them. Returns false (and
// installs nothing) when sinks are already installed.
bool install(std::vector<std::shared_ptr<Sink>> sinks);
// Removes installed sinks; for tests only.
void uninstall_for_tests();
bool enabled(Level level, std::string_view target);
void emit(const Record& r);

// The place of a call, taken as a defaulted argument: what std::source_location does, through the
// compiler builtins behind it, which the fuzzing build's clang (14, whose std::source_location is
// unusable with this standard library) also has.
struct Where {
    const char* file = nullptr;
    uint32_t line = 0;
    static constexpr Where current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE()) {
        return Where{file, line};
    }
};

void log(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields = {},
         Where where = Where::current());
inline void trace(std::string_view target, std::string message, std::initializer_list<Field> fields = {},
                  Where where = Where::current()) {
    log(Level::Trace, target, std::move(message), fields, where);
}
inline void debug(std::string_view target, std::string message, std::initializer_list<Field> fields = {},
                  Where where = Where::current()) {
    log(Level::Debug, target, std::move(message), fields, where);
}
inline void info(std::string_view target, std::string message, std::initializer_list<Field> fields = {},
                 Where where = Where::current()) {
    log(Level::Info, target, std::move(message), fields, where);
}
inline void warn(std::string_view target, std::string message, std::initializer_list<Field> fields = {},
                 Where where = Where::current()) {
    log(Level::Warn, target, std::move(message), fields, where);
}
inline void error(std::string_view target, std::string message, std::initializer_list<Field> fields = {},
                  Where where = Where::current()) {
    log(Level::Error, target, std::move(message), fields, where);
}

// What a task does after an unexpected exception: it goes on with its next cycle, or it has ended.
enum class AfterFailure { GoesOn, Ends };

// The ERROR line of a task that met an unexpected exception, with `task` (the task's name) and
// `error` (the exception's text): "Unexpected error in a task cycle; the task goes on" or "Task
// ended by an unexpected error". Never throws.
void log_task_failure(std::string_view target, std::string_view task, std::exception_ptr error, AfterFailure after,
                      Where where = Where::current()) noexcept;

// Runs one cycle of a long-running task (a tick, an item, an event). An exception that escapes it
// is logged and goes no further, so the task goes on with its next cycle: one bad reply or file
// must never end a task that runs for years, let alone silently. True when the cycle ended
// normally.
template <class F>
bool run_turn(std::string_view target, std::string_view task, F&& turn, Where where = Where::current()) {
    try {
        std::forward<F>(turn)();
        return true;
    } catch (...) {
        log_task_failure(target, task, std::current_exception(), AfterFailure::GoesOn, where);
        return false;
    }
}

// Runs the whole body of a task nobody joins (a detached or restartable one): an exception that
// ends it is logged rather than lost with the thread.
template <class F>
void run_task_body(std::string_view target, std::string_view task, F&& body, Where where = Where::current()) {
    try {
        std::forward<F>(body)();
    } catch (...) {
        log_task_failure(target, task, std::current_exception(), AfterFailure::Ends, where);
    }
}

// Records every record it sees (all levels, all targets); for tests.
class CaptureSink : public Sink {
public:
    struct Entry {
        Level level;
        std::string target;
        std::string message;
        std::vector<Field> fields;
        std::string file;  // the call site, when known
        uint32_t line = 0;
        // The field's console form, or nullopt when absent.
        std::optional<std::string> field(std::string_view name) const;
    };
    bool enabled(Level, std::string_view) const override { return true; }
    void on_record(const Record& r) override;
    std::vector<Entry> entries() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;
    size_t count(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

// Installs a CaptureSink for the life of the object (replacing whatever was installed).
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    CaptureSink& sink() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace dravlin::util::log
