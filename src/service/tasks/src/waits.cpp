/*
 * Holds the non-template waits. Each calls wait_any with a random order until a branch yields a
 * result, and returns that branch as an enum value.
 */
#include "dravlin/service/tasks/waits.hpp"

namespace dravlin::service {

WatcherOrCancel select_watcher_or_cancel(const runtime::WaitSource& watcher_finished,
                                         const runtime::CancellationToken& stop) {
    // Index order sets the result: 0 is the watcher and 1 is the token.
    const runtime::WaitSource sources[] = {watcher_finished, runtime::WaitSource(stop)};
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Random, std::span<const runtime::WaitSource>(sources));
        if (i == 0) return WatcherOrCancel::WatcherFinished;
        if (i == 1) return WatcherOrCancel::Cancelled;
    }
}

IntervalOrCancel select_interval_or_cancel(runtime::Interval& interval, const runtime::CancellationToken& stop) {
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Random, {interval, stop});
        // A wake from the interval with no due tick (try_tick false) loops and waits again instead
        // of reporting a Tick.
        if (i == 0 && interval.try_tick()) return IntervalOrCancel::Tick;
        if (i == 1) return IntervalOrCancel::Cancelled;
    }
}

}  // namespace dravlin::service
