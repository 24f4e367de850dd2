/*
 * Ticks once every period on a clock that may be injected. next_ holds the time the next tick is
 * due, and try_tick moves it on by one period once that time has passed. The blocking tick forms
 * wait through wait_hook, which wakes when the clock changes and otherwise sleeps until next_
 * comes round.
 */
#include "dravlin/runtime/interval.hpp"

#include <stdexcept>

namespace dravlin::runtime {

Interval::Interval(std::chrono::nanoseconds period, TimeSource clock) : period_(period), clock_(std::move(clock)) {
    if (period_.count() <= 0) throw std::invalid_argument("interval period must be positive");
    // The first tick is due at once.
    next_ = now();
}

bool Interval::is_due() const { return now() >= next_; }

bool Interval::try_tick() {
    if (!is_due()) return false;
    // Stepping on from next_ rather than from now keeps the ticks on a fixed grid. After a stall,
    // each missed tick is due straight away, one per call, until next_ passes now.
    next_ += std::chrono::duration_cast<SteadyClock::duration>(period_);
    return true;
}

TimePoint Interval::tick() {
    for (;;) {
        TimePoint due = next_;
        // due is read before try_tick moves next_, so the caller gets the scheduled time of the
        // tick it took, not that of the next one.
        if (try_tick()) return due;
        wait_any(WaitOrder::Fixed, {WaitSource(*this)});
    }
}

bool Interval::tick(const CancellationToken& stop) {
    for (;;) {
        if (stop.is_cancelled()) return false;
        if (try_tick()) return true;
        wait_any(WaitOrder::Fixed, {WaitSource(stop), WaitSource(*this)});
    }
}

// Drops any backlog of missed ticks.
void Interval::reset() { next_ = now() + std::chrono::duration_cast<SteadyClock::duration>(period_); }

detail::WaitHook Interval::wait_hook() const {
    return detail::WaitHook{[this] { return is_due(); }, clock_.changes(), [this]() -> std::optional<TimePoint> {
                                if (!clock_) return next_;
                                // Translate the injected clock's remaining time into real time.
                                return SteadyClock::now() + (next_ - clock_());
                            }};
}

}  // namespace dravlin::runtime
