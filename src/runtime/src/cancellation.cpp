#include "dravlin/runtime/cancellation.hpp"

#include <algorithm>
#include <utility>

namespace dravlin::runtime {

struct CancellationToken::OnCancel::Call {
    std::mutex mu;  // held while the call runs
    std::function<void()> call;  // emptied once run or taken back
};

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;  // guards children, calls and the cancelled transition
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::shared_ptr<OnCancel::Call>> calls;
    std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
    // Keeps the chain to the root alive while a descendant lives, so a root's cancellation still
    // reaches grandchildren whose intermediate token nobody holds any more. Parents hold their
    // children weakly, so there is no cycle.
    std::shared_ptr<State> parent;
};

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    auto c = std::make_shared<State>();
    c->parent = st_;
    {
        std::lock_guard lk(st_->mu);
        if (st_->cancelled.load(std::memory_order_relaxed)) {
            c->cancelled.store(true, std::memory_order_release);
        } else {
            // Forget children that are gone so a long-lived parent does not grow without bound.
            auto& ch = st_->children;
            ch.erase(std::remove_if(ch.begin(), ch.end(), [](const auto& w) { return w.expired(); }), ch.end());
            ch.push_back(c);
        }
    }
    return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const {
    std::vector<std::shared_ptr<State>> stack{st_};
    while (!stack.empty()) {
        auto s = std::move(stack.back());
        stack.pop_back();
        std::vector<std::weak_ptr<State>> children;
        std::vector<std::shared_ptr<OnCancel::Call>> calls;
        {
            std::lock_guard lk(s->mu);
            if (s->cancelled.load(std::memory_order_relaxed)) continue;
            s->cancelled.store(true, std::memory_order_release);
            children.swap(s->children);
            calls.swap(s->calls);
        }
        s->waiters->notify_all();
        for (auto& c : calls) {
            std::lock_guard lk(c->mu);
            if (c->call) std::exchange(c->call, nullptr)();
        }
        for (auto& w : children) {
            if (auto c = w.lock()) stack.push_back(std::move(c));
        }
    }
}

bool CancellationToken::is_cancelled() const { return st_->cancelled.load(std::memory_order_acquire); }

bool CancellationToken::wait_until(TimePoint deadline) const {
    return wait_any(WaitOrder::Fixed, {WaitSource(*this)}, deadline) == 0;
}

bool CancellationToken::wait_for(std::chrono::nanoseconds d) const {
    return wait_until(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

void CancellationToken::wait() const { wait_any(WaitOrder::Fixed, {WaitSource(*this)}); }

CancellationToken::OnCancel CancellationToken::on_cancel(std::function<void()> call) const {
    OnCancel handle;
    {
        std::lock_guard lk(st_->mu);
        if (!st_->cancelled.load(std::memory_order_relaxed)) {
            handle.call_ = std::make_shared<OnCancel::Call>();
            handle.call_->call = std::move(call);
            handle.token_ = st_;
            st_->calls.push_back(handle.call_);
            return handle;
        }
    }
    call();
    return handle;
}

CancellationToken::OnCancel& CancellationToken::OnCancel::operator=(OnCancel&& other) noexcept {
    if (this != &other) {
        drop();
        call_ = std::move(other.call_);
        token_ = std::move(other.token_);
    }
    return *this;
}

void CancellationToken::OnCancel::drop() {
    if (!call_) return;
    // Out of the token's list, so that a token that lives long does not gather dropped calls.
    if (auto st = token_.lock()) {
        std::lock_guard lk(st->mu);
        std::erase(st->calls, call_);
    }
    // The handle's share of the call outlives the lock on the call's own mutex: the last share
    // may be this one (the token gone, or its list already let go of it).
    std::shared_ptr<Call> call = std::move(call_);
    std::lock_guard lk(call->mu);
    call->call = nullptr;
}

detail::WaitHook CancellationToken::wait_hook() const {
    auto st = st_;
    return detail::WaitHook{[st] { return st->cancelled.load(std::memory_order_acquire); }, st_->waiters, nullptr};
}

}  // namespace dravlin::runtime
