#pragma once
// Periodic timer. The first tick is due at once (at construction time); each later tick is due
// one period after the previous one was due, so after a stall the missed ticks are due back to
// back (a burst) until the timer has caught up. The time source can be injected for tests.

#include <chrono>
#include <optional>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

class Interval {
public:
    // Throws std::invalid_argument for a period that is not positive.
    explicit Interval(std::chrono::nanoseconds period, TimeSource clock = {});

    std::chrono::nanoseconds period() const { return period_; }
    // When the next tick is due.
    TimePoint next_deadline() const { return next_; }
    bool is_due() const;
    // When a tick is due: consumes it (the next one is due one period later) and returns true.
    bool try_tick();
    // Blocks until the next tick is due and consumes it; returns the tick's due time. With an
    // injected clock the wait sleeps in real time for what that clock says is left, and wakes
    // when a ManualClock is moved.
    TimePoint tick();
    // The same, giving up (false, tick not consumed) when the token is cancelled.
    bool tick(const CancellationToken& stop);
    // The next tick is due one period from now.
    void reset();

    // Ready when a tick is due. wait_any() uses the real steady clock to sleep until the due time
    // by the injected clock's reckoning.
    detail::WaitHook wait_hook() const;

private:
    TimePoint now() const { return now_of(clock_); }
    std::chrono::nanoseconds period_;
    TimeSource clock_;
    TimePoint next_;
};

// Sleeps for `d` unless the token is cancelled first; returns true when cancelled.
inline bool sleep_for(std::chrono::nanoseconds d, const CancellationToken& stop) { return stop.wait_for(d); }

}  // namespace dravlin::runtime
