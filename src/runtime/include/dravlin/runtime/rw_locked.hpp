#pragma once
// A value behind a reader-writer lock, for the records that several tasks share: the live
// configuration, the configuration divergence and the destination health list.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace dravlin::runtime {

// A value behind a reader-writer lock. Readers and writers run a function under the lock; keep
// it short and never block in it. Every write raises a generation, so that a writer can prepare
// its change from a copy without the lock and then commit it only if nothing was written since.
template <class T>
class RwLocked {
public:
    explicit RwLocked(T value) : value_(std::move(value)) {}

    template <class F>
    auto read(F&& f) const {
        std::shared_lock lk(mu_);
        return f(static_cast<const T&>(value_));
    }
    // What f makes of the value, and the generation it saw.
    template <class F>
    auto read_versioned(F&& f) const {
        std::shared_lock lk(mu_);
        return std::pair(f(static_cast<const T&>(value_)), generation_);
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lk(mu_);
        ++generation_;
        return f(value_);
    }
    // Runs f under the write lock when the generation is still `generation`; nullopt (f not run)
    // when something was written since.
    template <class F>
    auto write_if_unchanged(uint64_t generation, F&& f) -> std::optional<decltype(f(std::declval<T&>()))> {
        std::unique_lock lk(mu_);
        if (generation != generation_) return std::nullopt;
        ++generation_;
        return f(value_);
    }
    T snapshot() const {
        std::shared_lock lk(mu_);
        return value_;
    }
    void replace(T value) {
        std::unique_lock lk(mu_);
        ++generation_;
        std::swap(value_, value);
    }

private:
    mutable std::shared_mutex mu_;
    T value_;
    uint64_t generation_ = 0;
};

}  // namespace dravlin::runtime
