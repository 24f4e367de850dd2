#pragma once
// Named tasks: a std::thread with a name visible to the operating system (ps, top, gdb), an
// optional exit flag set when the body returns, and the text of an exception that escaped the
// body. A task is never killed: joining has a deadline, and a Task destroyed while its thread
// still runs detaches it.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

enum class JoinStatus {
    Finished,   // the body returned
    Panicked,   // an exception escaped the body; `error` holds its text
    Cancelled,  // the body never ran (the thread could not be started); `error` says why
    TimedOut,   // still running at the deadline; the task can be joined again later
};

struct JoinOutcome {
    JoinStatus status = JoinStatus::TimedOut;
    std::string error;
};

// How a task loop's body ended, for loops that end only when told or when their input is gone. A
// loop that also fails returns its error besides.
enum class TaskEnd : uint8_t {
    Stopped,      // its stop token was cancelled
    InputClosed,  // the queue or channel it takes its work from closed: nothing more can come
};

// Text recorded for an escaped exception that is not a std::exception.
inline constexpr const char* kUnknownPanicText = "task panicked with a non-standard exception";

// The text recorded for an escaped exception: its what(), or kUnknownPanicText.
std::string exception_text(const std::exception_ptr& error);

namespace detail {
struct TaskState;
}

class Task {
public:
    Task() = default;  // an empty task: joins at once as Finished
    Task(Task&&) noexcept;
    Task& operator=(Task&&) noexcept;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task();  // detaches a thread still running; joins one that has finished

    const std::string& name() const;
    bool is_finished() const;
    // Why the thread could not be started; nullopt when it was (or for an empty task). A task
    // that never started has ended: it reports Cancelled with this text when joined.
    std::optional<std::string> start_error() const;
    // Waits until the body has ended or the deadline (real steady clock) has passed.
    JoinOutcome join_until(TimePoint deadline);
    JoinOutcome join();
    // Lets the thread run on its own; the Task then reports only what it saw until now.
    void detach();

    // Ready when the body has ended.
    detail::WaitHook wait_hook() const;

private:
    friend Task spawn_task(std::string, std::function<void()>, std::shared_ptr<std::atomic<bool>>);
    std::shared_ptr<detail::TaskState> st_;
    std::thread thread_;
};

// Starts `body` on a new thread named `name` (cut to 15 bytes for the OS). When the body returns,
// true is stored into `exit_flag`; when it throws, the flag is left false and the exception's
// what() (or kUnknownPanicText) becomes the task's Panicked text. Never throws: a thread that
// cannot be started gives a Task that reports Cancelled and has a start_error(), and true is
// stored into `exit_flag` then too, since a body that never runs has ended as surely as one that
// returned. The new thread starts with SIGINT blocked (see thread.hpp).
Task spawn_task(std::string name, std::function<void()> body,
                std::shared_ptr<std::atomic<bool>> exit_flag = nullptr);

}  // namespace dravlin::runtime
