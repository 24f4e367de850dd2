#pragma once
// Bounded multi-producer, single-consumer queue. Senders are copyable handles; the receiver is
// unique. The queue is closed for the receiver when the last sender goes (buffered items are
// still delivered first), and closed for the senders when the receiver is dropped or closes it.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

enum class SendResult {
    Ok,
    Full,       // no room (at once, or until the timeout)
    Closed,     // the receiver is gone or closed the queue; the value was dropped
    Cancelled,  // only from the cancellable send: the token fired first; the value was dropped
};

enum class RecvStatus {
    Item,    // `value` holds the item
    Empty,   // nothing available (at once, or until the timeout)
    Closed,  // every sender is gone (or the receiver closed) and nothing is buffered
};

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(size_t c) : capacity(c) {}
    std::mutex mu;
    std::deque<T> queue;
    size_t capacity;
    size_t senders = 0;
    bool receiver_alive = true;
    bool receiver_closed = false;
    // Waiters for an item or closing (the receiver side) and for room (the senders).
    std::shared_ptr<WaitList> readers = std::make_shared<WaitList>();
    std::shared_ptr<WaitList> writers = std::make_shared<WaitList>();

    bool send_closed() const { return !receiver_alive || receiver_closed; }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& o) : st_(o.st_), room_(o.room_) { attach(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)), room_(o.room_) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        std::swap(room_, o.room_);
        return *this;
    }
    ~Sender() { detach(); }

    // A sender of the same queue that finds it full once it holds `room` items (at least 1; no
    // more than this sender's own room, which a larger one leaves as it is): the places above are
    // left to the senders with more room, which never wait for this one's items to take them.
    Sender with_room(size_t room) const {
        if (room == 0) throw std::invalid_argument("a sender's room must be at least 1");
        Sender s(*this);
        s.room_ = std::min(room, room_);
        return s;
    }

    // Blocks while the queue is full. False when the receiver is gone or closed.
    bool send(T v) { return send_impl(std::move(v), std::nullopt, nullptr) == SendResult::Ok; }
    // Blocks while the queue is full, at most until the token fires (Cancelled).
    SendResult send(T v, const CancellationToken& stop) { return send_impl(std::move(v), std::nullopt, &stop); }
    SendResult send_timeout(T v, std::chrono::nanoseconds d) {
        return send_impl(std::move(v), SteadyClock::now() + d, nullptr);
    }
    SendResult try_send(T v) {
        {
            std::lock_guard lk(st_->mu);
            if (st_->send_closed()) return SendResult::Closed;
            if (st_->queue.size() >= room_) return SendResult::Full;
            st_->queue.push_back(std::move(v));
        }
        st_->readers->notify_all();
        return SendResult::Ok;
    }
    // True when the receiver is gone or closed the queue.
    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->send_closed();
    }
    size_t capacity() const { return st_->capacity; }

    // Ready when there is room for this sender or the queue is closed for senders.
    detail::WaitHook wait_hook() const {
        auto st = st_;
        return detail::WaitHook{[st, room = room_] {
                                    std::lock_guard lk(st->mu);
                                    return st->send_closed() || st->queue.size() < room;
                                },
                                st_->writers, nullptr};
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)), room_(st_->capacity) {
        attach();
    }
    void attach() {
        if (st_) detail::add_sender(*st_);
    }
    void detach() {
        if (st_) detail::drop_sender(*st_, *st_->readers);
    }
    SendResult send_impl(T v, std::optional<TimePoint> deadline, const CancellationToken* stop) {
        for (;;) {
            {
                std::lock_guard lk(st_->mu);
                if (st_->send_closed()) return SendResult::Closed;
                if (st_->queue.size() < room_) {
                    st_->queue.push_back(std::move(v));
                    break;
                }
            }
            if (stop && stop->is_cancelled()) return SendResult::Cancelled;
            if (deadline && SteadyClock::now() >= *deadline) return SendResult::Full;
            size_t idx = stop ? wait_any(WaitOrder::Fixed, {WaitSource(*this), WaitSource(*stop)}, deadline)
                              : wait_any(WaitOrder::Fixed, {WaitSource(*this)}, deadline);
            (void)idx;  // re-checked at the top
        }
        st_->readers->notify_all();
        return SendResult::Ok;
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
    size_t room_ = 0;  // the queue is full for this sender at this many items
};

template <class T>
class Receiver {
public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // Blocks for the next item; nullopt once the queue is closed and empty.
    std::optional<T> recv() { return recv_impl(std::nullopt, nullptr).value; }
    // Blocks for the next item at most until the token fires (Empty).
    RecvResult<T> recv(const CancellationToken& stop) { return recv_impl(std::nullopt, &stop); }
    RecvResult<T> recv_timeout(std::chrono::nanoseconds d) { return recv_impl(SteadyClock::now() + d, nullptr); }
    RecvResult<T> recv_until(TimePoint deadline) { return recv_impl(deadline, nullptr); }
    RecvResult<T> try_recv() {
        RecvResult<T> r;
        {
            std::lock_guard lk(st_->mu);
            if (!st_->queue.empty()) {
                r.status = RecvStatus::Item;
                r.value.emplace(std::move(st_->queue.front()));
                st_->queue.pop_front();
            } else {
                r.status = (st_->senders == 0 || st_->receiver_closed) ? RecvStatus::Closed : RecvStatus::Empty;
                return r;
            }
        }
        st_->writers->notify_all();
        return r;
    }
    // Closes the queue for the senders; items already buffered can still be received.
    void close() {
        {
            std::lock_guard lk(st_->mu);
            st_->receiver_closed = true;
        }
        st_->writers->notify_all();
        st_->readers->notify_all();
    }
    size_t len() const {
        std::lock_guard lk(st_->mu);
        return st_->queue.size();
    }
    size_t capacity() const { return st_->capacity; }

    // Ready when an item is buffered or the queue is closed.
    detail::WaitHook wait_hook() const {
        auto st = st_;
        return detail::WaitHook{[st] {
                                    std::lock_guard lk(st->mu);
                                    return !st->queue.empty() || st->senders == 0 || st->receiver_closed;
                                },
                                st_->readers, nullptr};
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    void drop() {
        if (!st_) return;
        std::deque<T> leftover;  // destroyed outside the lock
        {
            std::lock_guard lk(st_->mu);
            st_->receiver_alive = false;
            leftover.swap(st_->queue);
        }
        st_->writers->notify_all();
        st_.reset();
    }
    RecvResult<T> recv_impl(std::optional<TimePoint> deadline, const CancellationToken* stop) {
        for (;;) {
            RecvResult<T> r = try_recv();
            if (r.status != RecvStatus::Empty) return r;
            if (stop && stop->is_cancelled()) return r;
            if (deadline && SteadyClock::now() >= *deadline) return r;
            if (stop)
                wait_any(WaitOrder::Fixed, {WaitSource(*this), WaitSource(*stop)}, deadline);
            else
                wait_any(WaitOrder::Fixed, {WaitSource(*this)}, deadline);
        }
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded queue holding at most `capacity` (>= 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace dravlin::runtime
