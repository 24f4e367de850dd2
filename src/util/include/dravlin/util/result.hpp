/*
 * A value-or-error type. Result<T, E> keeps either a T or an E in one variant. An error result is
 * made only by wrapping the error with fail(); the Unexpected wrapper is what picks the error
 * side, so a bare value always goes to the value side. Calling value() on an error throws
 * BadResultAccess, while error() is checked only by assert. Result<void, E> keeps a success flag
 * beside a default-built E instead of a variant.
 */
#pragma once
// A small value-or-error type. C++20 has no std::expected, and every operation of the
// service that can fail returns one of these with its module's error type.

#include <cassert>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace dravlin::util {

template <class E>
struct Unexpected {
    E error;
};

// The type is decayed, so fail("text") makes an Unexpected<const char*>. It becomes an E only when
// a Result is built from it.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

// Thrown by value() on an error result: a programming error, not a control path.
class BadResultAccess : public std::logic_error {
public:
    BadResultAccess() : std::logic_error("value() called on an error result") {}
};

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // The exclusions stop this from competing with the copy constructor and with the two T
    // constructors above. Any U that builds a T, such as a string literal for Result<std::string,
    // E>, lands on the value side.
    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                            !std::is_same_v<std::decay_t<U>, T>,
                                        int> = 0>
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        if (!has_value()) throw BadResultAccess();
        return std::get<0>(v_);
    }
    const T& value() const& {
        if (!has_value()) throw BadResultAccess();
        return std::get<0>(v_);
    }
    T&& value() && {
        if (!has_value()) throw BadResultAccess();
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // With NDEBUG the assert is gone, and std::get then throws std::bad_variant_access on a value
    // result.
    E& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

    // Returns a copy of the held value, or the fallback converted to T; an error is dropped.
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Default construction means success. E must be default-constructible, and error() on success
    // returns that default E unchecked.
    Result() = default;
    template <class G>
    Result(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const {
        if (!ok_) throw BadResultAccess();
    }
    E& error() & { return err_; }
    const E& error() const& { return err_; }
    E&& error() && { return std::move(err_); }

private:
    E err_{};
    bool ok_ = true;
};

}  // namespace dravlin::util
