#pragma once
// A store in a temp dir, over a key-ring entry in memory.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/secure_store.hpp"
#include "dravlin/util/files.hpp"
#include "memory_key_ring.hpp"

namespace dravlin::cloud::testing {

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
