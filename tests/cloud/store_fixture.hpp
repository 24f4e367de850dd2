#pragma once
// A key-ring entry in memory that can be told to refuse values, and a store in a temp dir.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/secure_store.hpp"
#include "dravlin/util/files.hpp"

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

struct StoreFixture {
    util::TempDir dir{"dravlin-store"};
    std::shared_ptr<MemoryKeyRing> ring = std::make_shared<MemoryKeyRing>();
    fs::path machine_id = dir / "machine-id";
    fs::path token_file = dir / "data" / "dravlin" / "auth.dat";

    StoreFixture() { (void)util::write_file(machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4\n"); }

    std::shared_ptr<SecureStore> store() const {
        SecureStoreOptions o;
        o.location.file = token_file;
        o.machine_id_file = machine_id;
        o.keyring = ring;
        return std::make_shared<SecureStore>(std::move(o));
    }
    // Options of an AuthManager whose sign-in lives in this store, never in the system's.
    AuthOptions auth_options() const {
        AuthOptions o;
        o.store = store();
        return o;
    }
};

}  // namespace dravlin::cloud::testing
