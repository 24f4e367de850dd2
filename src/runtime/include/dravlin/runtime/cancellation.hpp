#pragma once
// Cancellation tokens: a shared flag that a stop request sets once and for all. Child tokens
// form a tree: cancelling a token cancels every descendant, never an ancestor, and dropping a
// child token cancels nothing.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

class CancellationToken {
public:
    class OnCancel;

    // A new root token, not cancelled.
    CancellationToken();

    // A new token cancelled when this one is (at once when this one already is).
    CancellationToken child() const;

    // Cancels this token and all its descendants; wakes everything waiting on any of them.
    // Idempotent.
    void cancel() const;
    bool is_cancelled() const;

    // A cancellable sleep: returns true as soon as the token is cancelled, false when the
    // duration ran out first.
    bool wait_for(std::chrono::nanoseconds d) const;
    bool wait_until(TimePoint deadline) const;
    // Blocks until cancelled.
    void wait() const;

    // Two handles to the same token.
    bool same_as(const CancellationToken& other) const { return st_ == other.st_; }

    detail::WaitHook wait_hook() const;

    // Runs `call` once when the token is cancelled, on the thread that cancels it (at once, on
    // this thread, when it already is), for as long as the returned handle lives: for a wait that
    // cannot take part in wait_any (a library's own poll) and must be woken by the stop.
    [[nodiscard]] OnCancel on_cancel(std::function<void()> call) const;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

// The handle of an on_cancel() call. Dropping it takes the call back; a call under way on the
// cancelling thread is waited for, so the call may use what the handle's owner keeps alive.
class CancellationToken::OnCancel {
public:
    OnCancel() = default;
    OnCancel(OnCancel&&) noexcept = default;
    OnCancel& operator=(OnCancel&& other) noexcept;
    OnCancel(const OnCancel&) = delete;
    OnCancel& operator=(const OnCancel&) = delete;
    ~OnCancel() { drop(); }

private:
    friend class CancellationToken;
    struct Call;
    void drop();
    std::shared_ptr<Call> call_;
    std::weak_ptr<State> token_;
};

// Cancels the token when destroyed, unless disarmed: for scope-bound stop requests.
class CancelOnDrop {
public:
    explicit CancelOnDrop(CancellationToken t) : token_(std::move(t)) {}
    ~CancelOnDrop() {
        if (token_) token_->cancel();
    }
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    void disarm() { token_.reset(); }

private:
    std::optional<CancellationToken> token_;
};

}  // namespace dravlin::runtime
