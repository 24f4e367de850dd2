#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed, through a ring of
// `capacity` values. A receiver that falls further behind than the ring holds is told how many
// values it missed (Lagged) and goes on from the oldest value still held. Closed when the last
// sender goes, once the receiver has taken everything still held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

template <class T>
struct BroadcastRecv {
    enum class Kind {
        Value,   // `value` holds the next value
        Lagged,  // `missed` values were overwritten before this receiver took them
        Empty,   // nothing new (only from the non-blocking, timed and cancellable forms)
        Closed,  // every sender is gone and nothing is left for this receiver
    };
    Kind kind = Kind::Empty;
    std::optional<T> value;
    uint64_t missed = 0;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(size_t c) : capacity(c) {}
    std::mutex mu;
    size_t capacity;
    std::deque<T> ring;      // ring.front() has sequence number `head`
    uint64_t head = 0;       // sequence of the oldest value held
    uint64_t next = 0;       // sequence the next value will get
    size_t senders = 0;
    size_t receivers = 0;
    std::shared_ptr<WaitList> waiters = std::make_shared<WaitList>();
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), pos_(o.pos_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            detach();
            st_ = std::move(o.st_);
            pos_ = o.pos_;
        }
        return *this;
    }
    ~BroadcastReceiver() { detach(); }

    // Blocks for the next value, a lag report or the close.
    BroadcastRecv<T> recv() { return recv_impl(std::nullopt, nullptr); }
    BroadcastRecv<T> recv(const CancellationToken& stop) { return recv_impl(std::nullopt, &stop); }
    BroadcastRecv<T> recv_timeout(std::chrono::nanoseconds d) { return recv_impl(SteadyClock::now() + d, nullptr); }
    BroadcastRecv<T> try_recv() {
        std::lock_guard lk(st_->mu);
        BroadcastRecv<T> r;
        if (pos_ < st_->head) {
            r.kind = BroadcastRecv<T>::Kind::Lagged;
            r.missed = st_->head - pos_;
            pos_ = st_->head;
        } else if (pos_ < st_->next) {
            r.kind = BroadcastRecv<T>::Kind::Value;
            r.value.emplace(st_->ring[static_cast<size_t>(pos_ - st_->head)]);
            ++pos_;
        } else if (st_->senders == 0) {
            r.kind = BroadcastRecv<T>::Kind::Closed;
        }
        return r;
    }

    detail::WaitHook wait_hook() const {
        return detail::WaitHook{[this] {
                                    std::lock_guard lk(st_->mu);
                                    return pos_ < st_->next || st_->senders == 0;
                                },
                                st_->waiters, nullptr};
    }

private:
    friend class BroadcastSender<T>;
    // Called with st->mu held.
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, uint64_t pos, bool) : st_(std::move(st)), pos_(pos) {
        ++st_->receivers;
    }
    void detach() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        --st_->receivers;
    }
    BroadcastRecv<T> recv_impl(std::optional<TimePoint> deadline, const CancellationToken* stop) {
        for (;;) {
            auto r = try_recv();
            if (r.kind != BroadcastRecv<T>::Kind::Empty) return r;
            if (stop && stop->is_cancelled()) return r;
            if (deadline && SteadyClock::now() >= *deadline) return r;
            if (stop)
                wait_any(WaitOrder::Fixed, {WaitSource(*this), WaitSource(*stop)}, deadline);
            else
                wait_any(WaitOrder::Fixed, {WaitSource(*this)}, deadline);
        }
    }

    std::shared_ptr<detail::BroadcastState<T>> st_;
    uint64_t pos_ = 0;
};

template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& o) : st_(o.st_) { attach(); }
    BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~BroadcastSender() { detach(); }

    // Sends to every current receiver and returns how many there are. With none the value is
    // not stored and 0 is returned (the send failed).
    size_t send(T v) {
        size_t n;
        {
            std::lock_guard lk(st_->mu);
            n = st_->receivers;
            if (n == 0) return 0;
            st_->ring.push_back(std::move(v));
            ++st_->next;
            if (st_->ring.size() > st_->capacity) {
                st_->ring.pop_front();
                ++st_->head;
            }
        }
        st_->waiters->notify_all();
        return n;
    }
    // A receiver that sees values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lk(st_->mu);
        return BroadcastReceiver<T>(st_, st_->next, true);
    }
    size_t receiver_count() const {
        std::lock_guard lk(st_->mu);
        return st_->receivers;
    }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) { attach(); }
    void attach() {
        if (st_) detail::add_sender(*st_);
    }
    void detach() {
        if (st_) detail::drop_sender(*st_, *st_->waiters);
    }
    std::shared_ptr<detail::BroadcastState<T>> st_;
};

// A broadcast channel holding the last `capacity` (>= 1) values for slow receivers.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastSender<T> tx(st);
    auto rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace dravlin::runtime
