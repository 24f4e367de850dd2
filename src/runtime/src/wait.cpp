/*
 * Lets a thread block until the first of several sources is ready or a deadline passes. Each
 * WaitSource carries a hook: a ready test, an optional WaitList notified when readiness may
 * change, and an optional wake_at giving when it may turn ready by itself. wait_any registers one
 * stack Waiter on each distinct list, polls the ready tests, then sleeps until a notification or
 * the earliest time, and repeats. ManualClock is a hand-moved time that announces each change on
 * its own list.
 */
#include "dravlin/runtime/wait.hpp"

#include <algorithm>
#include <random>

namespace dravlin::runtime {
namespace detail {

// The flag keeps a notify that comes before wait_until from being lost.
void Waiter::notify() {
    std::lock_guard lk(mu_);
    notified_ = true;
    cv_.notify_one();
}

// Cleared before each round's ready checks, so a notify landing between the checks and the sleep
// still wakes it.
void Waiter::reset() {
    std::lock_guard lk(mu_);
    notified_ = false;
}

// Returns false only when the deadline passed without a notification.
bool Waiter::wait_until(std::optional<TimePoint> deadline) {
    std::unique_lock lk(mu_);
    if (deadline) return cv_.wait_until(lk, *deadline, [this] { return notified_; });
    cv_.wait(lk, [this] { return notified_; });
    return true;
}

void WaitList::add(Waiter* w) {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
}

void WaitList::remove(Waiter* w) {
    std::lock_guard lk(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::notify_all() {
    // Notifying under the list lock guarantees that a waiter that has removed itself is never
    // touched afterwards, so waiters can live on the stack.
    std::lock_guard lk(mu_);
    for (Waiter* w : waiters_) w->notify();
}

}  // namespace detail

// Ready once the steady clock reaches at; there is no list, and wake_at tells wait_any to sleep no
// later than at.
WaitSource::WaitSource(TimePoint at)
    : hook_{[at] { return SteadyClock::now() >= at; }, nullptr, [at]() -> std::optional<TimePoint> { return at; }} {}

WaitSource after(std::chrono::nanoseconds d) {
    return WaitSource(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

// clock is captured by reference, so it must outlive the returned source.
WaitSource at_time(const TimeSource& clock, TimePoint at) {
    if (!clock) return WaitSource(at);
    // A clock moved by hand says when it moves; another is looked at again once the time it
    // lacks has passed in real time.
    const bool moved_by_hand = static_cast<bool>(clock.changes());
    return WaitSource(detail::HookSource{detail::WaitHook{
        [&clock, at] { return clock() >= at; }, clock.changes(),
        [&clock, at, moved_by_hand]() -> std::optional<TimePoint> {
            if (moved_by_hand) return std::nullopt;
            // With the clock reading 10 s and at 15 s, the wait sleeps 5 s of real time and then
            // checks again.
            return SteadyClock::now() + (at - clock());
        }}});
}

namespace {

// Needs n of at least 1; wait_any calls it only when n > 1.
size_t random_start(size_t n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

size_t wait_any(WaitOrder order, std::initializer_list<WaitSource> sources, std::optional<TimePoint> deadline) {
    return wait_any(order, std::span<const WaitSource>(sources.begin(), sources.size()), deadline);
}

size_t wait_any(WaitOrder order, std::span<const WaitSource> sources, std::optional<TimePoint> deadline) {
    const size_t n = sources.size();
    // With no sources and no deadline nothing could end the wait; with a deadline alone it sleeps
    // until then.
    if (n == 0 && !deadline) return kWaitDeadline;

    detail::Waiter waiter;
    std::vector<detail::WaitList*> lists;
    lists.reserve(n);
    for (const auto& s : sources) {
        detail::WaitList* l = s.hook().list.get();
        // Each list gets the waiter once, so the single remove per list clears it.
        if (l && std::find(lists.begin(), lists.end(), l) == lists.end()) {
            l->add(&waiter);
            lists.push_back(l);
        }
    }
    // Runs on every return path, including exceptions, so no list keeps a pointer to the stack
    // waiter.
    struct Unregister {
        detail::Waiter& w;
        std::vector<detail::WaitList*>& lists;
        ~Unregister() {
            for (auto* l : lists) l->remove(&w);
        }
    } unregister{waiter, lists};

    for (;;) {
        waiter.reset();
        // A random start keeps an always-ready source from hiding the others; Fixed always favours
        // lower indexes.
        const size_t start = (order == WaitOrder::Random && n > 1) ? random_start(n) : 0;
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (start + k) % n;
            if (sources[i].hook().ready()) return i;
        }
        // Sleep until notified, the caller's deadline, or the earliest time a source becomes
        // ready by itself (timers).
        std::optional<TimePoint> until = deadline;
        for (const auto& s : sources) {
            if (!s.hook().wake_at) continue;
            if (auto t = s.hook().wake_at()) {
                if (!until || *t < *until) until = *t;
            }
        }
        // Checked after the ready scan, so a source ready at the deadline still wins over
        // kWaitDeadline.
        if (deadline && SteadyClock::now() >= *deadline) return kWaitDeadline;
        waiter.wait_until(until);
    }
}

struct ManualClock::State {
    std::mutex mu;
    TimePoint now;
    std::shared_ptr<detail::WaitList> changes = std::make_shared<detail::WaitList>();
};

ManualClock::ManualClock() : st_(std::make_shared<State>()) { st_->now = SteadyClock::now(); }

TimePoint ManualClock::now() const {
    std::lock_guard lk(st_->mu);
    return st_->now;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    {
        std::lock_guard lk(st_->mu);
        st_->now += std::chrono::duration_cast<SteadyClock::duration>(d);
    }
    st_->changes->notify_all();
}

void ManualClock::set(TimePoint t) {
    {
        std::lock_guard lk(st_->mu);
        st_->now = t;
    }
    st_->changes->notify_all();
}

// The closure shares the state, so the source stays valid after this ManualClock is destroyed.
TimeSource ManualClock::source() const {
    auto st = st_;
    return TimeSource(
        [st] {
            std::lock_guard lk(st->mu);
            return st->now;
        },
        st_->changes);
}

}  // namespace dravlin::runtime
