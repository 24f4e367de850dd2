#pragma once
// Latest-value channel ("watch"): senders publish a value, receivers see only the latest one.
// Every stored value has a version; a receiver remembers the last version it has seen. A new
// receiver has already seen the value current when it was made, so the initial value is never
// reported as a change. The channel closes when its last sender goes.
//
// A loop that handles each value once reads it with changed_value() / try_changed_value(), which
// mark a version seen and copy that same version's value under one lock. Waiting with changed()
// and then reading with borrow() takes two steps: a value sent in between is read by borrow()
// while the older version is the one marked seen, so the next wait reports it again. The two-step
// form is fine only where seeing a value twice is harmless (a stop flag that only turns true).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

enum class WatchResult {
    Changed,   // a version newer than the last seen one is stored (now marked seen)
    Closed,    // no newer version, and every sender is gone
    TimedOut,  // only from the timed/cancellable forms
};

// A wait's result together with the value it saw, read in one step under the channel's lock.
template <class T>
struct WatchUpdate {
    WatchResult result;
    std::optional<T> value;  // the version marked seen; set with Changed only
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    mutable std::mutex mu;
    T value;
    uint64_t version = 0;
    size_t senders = 0;
    size_t receivers = 0;
    std::shared_ptr<WaitList> waiters = std::make_shared<WaitList>();
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
    WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(st_, o.st_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() { detach(); }

    // A copy of the latest value; does not mark it seen.
    T borrow() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }
    // A copy of the latest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lk(st_->mu);
        seen_ = st_->version;
        return st_->value;
    }
    // True when a version newer than the last seen one is stored.
    bool has_changed() const {
        std::lock_guard lk(st_->mu);
        return st_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->senders == 0;
    }
    // The version last marked seen: the count of values stored when it was marked (0 for the
    // seed). After a one-step read, the version of the value it handed back.
    uint64_t seen_version() const {
        std::lock_guard lk(st_->mu);
        return seen_;
    }
    // Marks the current version seen.
    void mark_seen() {
        std::lock_guard lk(st_->mu);
        seen_ = st_->version;
    }

    // Non-blocking form of changed(): Changed (and marks seen), Closed, or nullopt when neither.
    std::optional<WatchResult> try_changed() {
        std::lock_guard lk(st_->mu);
        return poll_locked(nullptr);
    }
    // The same, and with Changed the value of the version it marked seen.
    std::optional<WatchUpdate<T>> try_changed_value() {
        std::lock_guard lk(st_->mu);
        std::optional<T> value;
        auto r = poll_locked(&value);
        if (!r) return std::nullopt;
        return WatchUpdate<T>{*r, std::move(value)};
    }

    // Blocks until a newer version is stored (Changed, marked seen) or the channel is closed
    // with nothing newer (Closed).
    WatchResult changed() { return wait_until(std::nullopt, nullptr, [this] { return try_changed(); }); }
    // The same, giving up with TimedOut at the deadline or when the token is cancelled.
    WatchResult changed_until(TimePoint deadline) {
        return wait_until(deadline, nullptr, [this] { return try_changed(); });
    }
    WatchResult changed(const CancellationToken& stop) {
        return wait_until(std::nullopt, &stop, [this] { return try_changed(); });
    }

    // The blocking forms with the value read in the same step (see the top of this file).
    WatchUpdate<T> changed_value() { return wait_until(std::nullopt, nullptr, [this] { return try_changed_value(); }); }
    WatchUpdate<T> changed_value_until(TimePoint deadline) {
        return wait_until(deadline, nullptr, [this] { return try_changed_value(); });
    }
    WatchUpdate<T> changed_value(const CancellationToken& stop) {
        return wait_until(std::nullopt, &stop, [this] { return try_changed_value(); });
    }

    detail::WaitHook wait_hook() const {
        return detail::WaitHook{[this] {
                                    std::lock_guard lk(st_->mu);
                                    return st_->version != seen_ || st_->senders == 0;
                                },
                                st_->waiters, nullptr};
    }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, uint64_t seen) : st_(std::move(st)), seen_(seen) {
        attach();
    }
    void attach() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->receivers;
    }
    void detach() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        --st_->receivers;
    }
    // Under the lock: marks a newer version seen (copying its value into `value` when asked)
    // and says Changed, or says Closed, or nothing.
    std::optional<WatchResult> poll_locked(std::optional<T>* value) {
        if (st_->version != seen_) {
            seen_ = st_->version;
            if (value) value->emplace(st_->value);
            return WatchResult::Changed;
        }
        if (st_->senders == 0) return WatchResult::Closed;
        return std::nullopt;
    }

    static WatchResult timed_out(WatchResult*) { return WatchResult::TimedOut; }
    static WatchUpdate<T> timed_out(WatchUpdate<T>*) { return WatchUpdate<T>{WatchResult::TimedOut, std::nullopt}; }

    // Polls with `attempt` until it gives a result, the deadline passes or the token fires.
    template <class Attempt>
    auto wait_until(std::optional<TimePoint> deadline, const CancellationToken* stop, Attempt attempt) {
        using Out = typename std::invoke_result_t<Attempt>::value_type;
        for (;;) {
            if (auto r = attempt()) return *std::move(r);
            if (stop && stop->is_cancelled()) return timed_out(static_cast<Out*>(nullptr));
            size_t idx = stop ? wait_any(WaitOrder::Fixed, {WaitSource(*this), WaitSource(*stop)}, deadline)
                              : wait_any(WaitOrder::Fixed, {WaitSource(*this)}, deadline);
            if (idx == kWaitDeadline) {
                if (auto r = attempt()) return *std::move(r);
                return timed_out(static_cast<Out*>(nullptr));
            }
        }
    }

    std::shared_ptr<detail::WatchState<T>> st_;
    uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender(const WatchSender& o) : st_(o.st_) { attach(); }
    WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
    WatchSender& operator=(WatchSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~WatchSender() { detach(); }

    // Stores the value as a new version and wakes the receivers. Fails (returns false and stores
    // nothing) when no receiver is left.
    bool send(T v) {
        {
            std::lock_guard lk(st_->mu);
            if (st_->receivers == 0) return false;
            st_->value = std::move(v);
            ++st_->version;
        }
        st_->waiters->notify_all();
        return true;
    }
    // Stores the value as a new version whether or not a receiver is left; returns the old value.
    T send_replace(T v) {
        T old = [&] {
            std::lock_guard lk(st_->mu);
            std::swap(st_->value, v);
            ++st_->version;
            return std::move(v);
        }();
        st_->waiters->notify_all();
        return old;
    }
    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        uint64_t v;
        {
            std::lock_guard lk(st_->mu);
            v = st_->version;
        }
        return WatchReceiver<T>(st_, v);
    }
    // The version of the latest value: how many values have been stored since the channel was
    // made (a send that stored nothing does not count).
    uint64_t version() const {
        std::lock_guard lk(st_->mu);
        return st_->version;
    }
    size_t receiver_count() const {
        std::lock_guard lk(st_->mu);
        return st_->receivers;
    }
    bool is_closed() const { return receiver_count() == 0; }
    T borrow() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) { attach(); }
    void attach() {
        if (st_) detail::add_sender(*st_);
    }
    void detach() {
        if (st_) detail::drop_sender(*st_, *st_->waiters);
    }
    std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> tx(st);
    WatchReceiver<T> rx(st, 0);
    return {std::move(tx), std::move(rx)};
}

}  // namespace dravlin::runtime
