#pragma once
// The one waiting mechanism of the runtime. Every primitive (token, channels, watch, semaphore,
// task) keeps a WaitList of parked Waiters and signals it whenever its state changes in a way a
// waiter may care about. A blocked thread parks one Waiter on every source it waits for, so a
// single condition variable wakes it whichever source moves: no polling loops, no busy-waiting.
//
// wait_any() is the multi-way wait every task loop is built on. It only reports readiness; the
// loop then takes the item itself (try_recv, borrow_and_update, Interval::try_tick, ...).

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace dravlin::runtime {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

namespace detail {

// One parked thread. notify() may be called from any thread, any number of times.
class Waiter {
public:
    void notify();
    // Clears a pending notification; call before re-checking the sources.
    void reset();
    // Blocks until notified or until the deadline (real steady clock). Returns true when notified.
    bool wait_until(std::optional<TimePoint> deadline);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool notified_ = false;
};

// The parked waiters of one primitive. Its own mutex is independent of the primitive's state
// lock: a waiter registers before it checks the state, and a primitive changes its state before
// it notifies, so no wake-up can be lost.
class WaitList {
public:
    void add(Waiter* w);
    void remove(Waiter* w);
    void notify_all();

private:
    std::mutex mu_;
    std::vector<Waiter*> waiters_;
};


// Sender counting shared by the channels: a state with `mu` and `senders`. The last sender to go
// wakes `wake`, whose waiters then see the channel closed.
template <class State>
void add_sender(State& st) {
    std::lock_guard lk(st.mu);
    ++st.senders;
}
template <class State>
void drop_sender(State& st, WaitList& wake) {
    bool last;
    {
        std::lock_guard lk(st.mu);
        last = --st.senders == 0;
    }
    if (last) wake.notify_all();
}

}  // namespace detail

// A source of steady time. Empty means the real steady_clock; tests inject a ManualClock, whose
// source also signals waiters when the time is moved, so a wait on a timer driven by it wakes at
// once instead of sleeping in real time.
class TimeSource {
public:
    TimeSource() = default;
    template <class F>
        requires(std::is_invocable_r_v<TimePoint, F&> && !std::is_same_v<std::decay_t<F>, TimeSource>)
    TimeSource(F now) : now_(std::move(now)) {}  // NOLINT(google-explicit-constructor)
    TimeSource(std::function<TimePoint()> now, std::shared_ptr<detail::WaitList> changes)
        : now_(std::move(now)), changes_(std::move(changes)) {}

    // The current time: the injected one, or the real steady clock when none is.
    TimePoint operator()() const { return now_ ? now_() : SteadyClock::now(); }
    // True when a time source is injected.
    explicit operator bool() const { return static_cast<bool>(now_); }
    // Signalled when the injected time moves; null for clocks that move by themselves.
    const std::shared_ptr<detail::WaitList>& changes() const { return changes_; }

private:
    std::function<TimePoint()> now_;
    std::shared_ptr<detail::WaitList> changes_;
};

namespace detail {

// What a primitive tells wait_any about itself.
struct WaitHook {
    std::function<bool()> ready;                       // checks the source's readiness now
    std::shared_ptr<WaitList> list;                    // signalled on change; may be null
    std::function<std::optional<TimePoint>()> wake_at; // a time the source becomes ready by itself
};

// Lets wait_any() take a ready-made hook.
struct HookSource {
    WaitHook h;
    WaitHook wait_hook() const { return h; }
};

}  // namespace detail

// One branch of wait_any. Built implicitly from a primitive (anything with wait_hook()) or from
// a steady-clock time point (a sleep that is ready once that time has come). The source must
// outlive the wait.
class WaitSource {
public:
    template <class S>
        requires requires(const S& s) {
            { s.wait_hook() } -> std::convertible_to<detail::WaitHook>;
        }
    WaitSource(const S& s) : hook_(s.wait_hook()) {}  // NOLINT(google-explicit-constructor)
    WaitSource(TimePoint at);                        // NOLINT(google-explicit-constructor)

    const detail::WaitHook& hook() const { return hook_; }

private:
    detail::WaitHook hook_;
};

// A sleep branch ready `d` from now.
WaitSource after(std::chrono::nanoseconds d);
// A branch ready once `clock` reads `at` or later: a clock moved by hand (ManualClock) wakes it
// when it is moved, another injected clock is read again once the time it lacked has passed in
// real time. The clock must outlive the wait.
WaitSource at_time(const TimeSource& clock, TimePoint at);

enum class WaitOrder {
    Fixed,   // branches are checked in the listed order on every check: the first ready wins
    Random,  // each check starts at a uniformly random branch and goes round from there
};

// Returned by wait_any when the deadline passed before any branch became ready.
inline constexpr size_t kWaitDeadline = std::numeric_limits<size_t>::max();

// Blocks until one of the sources is ready and returns its index in the list, or kWaitDeadline
// when `deadline` (real steady clock) passes first. With no sources and no deadline it would
// block forever; that is a caller error and returns kWaitDeadline at once.
size_t wait_any(WaitOrder order, std::initializer_list<WaitSource> sources,
                std::optional<TimePoint> deadline = std::nullopt);
size_t wait_any(WaitOrder order, std::span<const WaitSource> sources,
                std::optional<TimePoint> deadline = std::nullopt);

// A hand-driven time source for tests. Copies share the same time.
class ManualClock {
public:
    ManualClock();
    TimePoint now() const;
    void advance(std::chrono::nanoseconds d);
    void set(TimePoint t);
    TimeSource source() const;

private:
    struct State;
    std::shared_ptr<State> st_;
};

// Reads a TimeSource, falling back to the real steady clock when it is empty.
inline TimePoint now_of(const TimeSource& ts) { return ts(); }

}  // namespace dravlin::runtime
