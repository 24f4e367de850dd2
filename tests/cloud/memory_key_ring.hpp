#pragma once
// A key-ring entry in memory that can be told to refuse values: a sign-in kept by a test (or a
// fuzz target) never reaches a kernel key ring. Header-only, so builds without the tests use it too.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/cloud/secure_store.hpp"

namespace dravlin::cloud::testing {

class MemoryKeyRing : public KeyRingEntry {
public:
    util::Result<void, std::string> open() override { return {}; }
    util::Result<void, std::string> set(std::string_view v) override {
        std::lock_guard lk(mu_);
        if (refuse_) return util::fail(std::string("Disk quota exceeded (os error 122)"));
        value_ = std::string(v);
        return {};
    }
    util::Result<std::string, std::string> get() override {
        std::lock_guard lk(mu_);
        if (!value_) return util::fail(std::string("Required key not available (os error 126)"));
        return *value_;
    }
    util::Result<void, std::string> remove() override {
        std::lock_guard lk(mu_);
        if (!value_) return util::fail(std::string("Required key not available (os error 126)"));
        value_.reset();
        return {};
    }
    void refuse(bool r) {
        std::lock_guard lk(mu_);
        refuse_ = r;
    }
    std::optional<std::string> value() const {
        std::lock_guard lk(mu_);
        return value_;
    }
    // What a reboot does to the kernel key ring.
    void forget() {
        std::lock_guard lk(mu_);
        value_.reset();
    }

private:
    mutable std::mutex mu_;
    bool refuse_ = false;
    std::optional<std::string> value_;
};

}  // namespace dravlin::cloud::testing
