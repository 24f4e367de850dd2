/*
 * Runs a named body on its own thread and lets other threads learn when and how it ended.
 * spawn_task builds a shared TaskState that both the Task handle and the thread's closure hold.
 * The thread records its outcome through finish, which sets the result under the mutex and then
 * wakes the waiters on the state's WaitList. join and join_until block in wait_any on the task's
 * wait hook and only then join the thread, so a timed join never blocks on the thread itself.
 */
#include "dravlin/runtime/task.hpp"

#include "dravlin/runtime/thread.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <system_error>

namespace dravlin::runtime {
namespace detail {
struct TaskState {
    std::string name;
    std::mutex mu;
    bool done = false;
    // Set only when the thread could not be started; start_error reports error in that case alone.
    bool start_failed = false;
    JoinStatus status = JoinStatus::Finished;
    std::string error;
    // Reached by wait_any through wait_hook; finish notifies it only after done is set, so a woken
    // waiter's ready check sees true.
    std::shared_ptr<WaitList> waiters = std::make_shared<WaitList>();

    // The result is stored and mu released before notifying, so a woken waiter can take mu at once
    // to read it.
    void finish(JoinStatus s, std::string e) {
        {
            std::lock_guard lk(mu);
            done = true;
            status = s;
            error = std::move(e);
        }
        waiters->notify_all();
    }
    bool is_done() {
        std::lock_guard lk(mu);
        return done;
    }
};
}  // namespace detail

namespace {
const std::string kEmptyName;

void set_thread_name(const std::string& name) {
    // The kernel keeps at most 15 bytes plus the terminator.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}
}  // namespace

// The moved-from Task has no state and no joinable thread, so it reads as finished with an empty
// name.
Task::Task(Task&& o) noexcept : st_(std::move(o.st_)), thread_(std::move(o.thread_)) {}

// The old thread is joined or detached first, because assigning over a joinable std::thread calls
// std::terminate.
Task& Task::operator=(Task&& o) noexcept {
    if (this != &o) {
        detach();
        st_ = std::move(o.st_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

Task::~Task() { detach(); }

// Never blocks on a running body: that thread is detached and keeps the state alive through its
// own copy.
void Task::detach() {
    if (!thread_.joinable()) return;
    if (st_ && st_->is_done()) {
        // The body has ended; only the thread's exit is left, which is immediate.
        thread_.join();
    } else {
        thread_.detach();
    }
}

const std::string& Task::name() const { return st_ ? st_->name : kEmptyName; }

bool Task::is_finished() const { return !st_ || st_->is_done(); }

// A body that threw leaves start_failed false, so this gives nullopt and the text comes through
// join instead.
std::optional<std::string> Task::start_error() const {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    if (!st_->start_failed) return std::nullopt;
    return st_->error;
}

// On timeout the thread stays joinable, so a later join or join_until can still collect the
// outcome.
JoinOutcome Task::join_until(TimePoint deadline) {
    if (!st_) return JoinOutcome{JoinStatus::Finished, {}};
    if (wait_any(WaitOrder::Fixed, {WaitSource(*this)}, deadline) == kWaitDeadline) {
        return JoinOutcome{JoinStatus::TimedOut, {}};
    }
    // Not joinable after an earlier join or when the thread never started.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(st_->mu);
    return JoinOutcome{st_->status, st_->error};
}

JoinOutcome Task::join() {
    if (!st_) return JoinOutcome{JoinStatus::Finished, {}};
    wait_any(WaitOrder::Fixed, {WaitSource(*this)});
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(st_->mu);
    return JoinOutcome{st_->status, st_->error};
}

detail::WaitHook Task::wait_hook() const {
    // Without state the hook is always ready and has no list, so wait_any returns at once.
    if (!st_) return detail::WaitHook{[] { return true; }, nullptr, nullptr};
    auto st = st_;
    // The lambda holds its own state copy, so the hook stays valid after the Task is moved or
    // destroyed.
    return detail::WaitHook{[st] { return st->is_done(); }, st_->waiters, nullptr};
}

// A std::exception gives its what() text; a null pointer or any other thrown type gives
// kUnknownPanicText.
std::string exception_text(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return kUnknownPanicText;
}

// exit_flag is set when the body returns normally or when the thread cannot start; a throwing body
// leaves it untouched.
Task spawn_task(std::string name, std::function<void()> body, std::shared_ptr<std::atomic<bool>> exit_flag) {
    Task t;
    t.st_ = std::make_shared<detail::TaskState>();
    t.st_->name = std::move(name);
    auto st = t.st_;
    // A separate copy because the closure takes exit_flag by move; the failure path below can
    // still reach this one.
    std::shared_ptr<std::atomic<bool>> flag_if_not_started = exit_flag;
    try {
        t.thread_ = start_thread([st, body = std::move(body), exit_flag = std::move(exit_flag)]() mutable {
            set_thread_name(st->name);
            JoinStatus status = JoinStatus::Finished;
            std::string error;
            try {
                body();
                if (exit_flag) exit_flag->store(true);
            } catch (...) {
                status = JoinStatus::Panicked;
                error = exception_text(std::current_exception());
            }
            // Captures of the body (channel ends, tokens) are released before the task reports
            // that it has ended, so a joiner sees their effects.
            body = nullptr;
            st->finish(status, std::move(error));
        });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lk(st->mu);
            st->start_failed = true;
        }
        // The thread never ran, so the flag is set here to make the task read as ended.
        if (flag_if_not_started) flag_if_not_started->store(true);
        // In the service's form for operating-system errors, like every other error text.
        st->finish(JoinStatus::Cancelled,
                   e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
    }
    return t;
}

}  // namespace dravlin::runtime
