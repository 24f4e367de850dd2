#pragma once
// The secure token store: keeps the sign-in across restarts and reboots.
//
// The record (TokenData's JSON) lives in an entry of the user's kernel key ring, with the 7-byte
// marker "keyring" in auth.dat; when the key ring refuses the value, auth.dat holds the record
// sealed with AES-256-GCM (12-byte nonce, ciphertext, 16-byte tag) under a key derived from the
// machine identifier. The kernel key ring is memory only, so next to the marker the sealed form
// is kept as well (auth.sealed): after a reboot the marker points at nothing and the sealed copy
// is read instead, and the service stays signed in without a person.
//
// Files are written atomically (a 0600 temporary file in the same 0700 directory, renamed over
// the target); saves and deletions are serialised. Nothing logged here carries a token, a
// plaintext, a key or a key-ring value.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/cloud/token_data.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

namespace fs = std::filesystem;

inline constexpr std::string_view kSecureStoreTarget = "dravlin_cloud::secure_store";
inline constexpr std::string_view kKeyringMarker = "keyring";
// The key-ring entry: the product's application identifier and the user name.
inline constexpr std::string_view kKeyringService = "com.quillmere.dravlin";
inline constexpr std::string_view kKeyringUser = "refresh_token";
// The sealed copy kept beside the key-ring marker.
inline constexpr std::string_view kSealedCopyName = "auth.sealed";

class SecureStoreError {
public:
    enum class Kind : uint8_t { Io, Platform };
    SecureStoreError() = default;
    SecureStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    static SecureStoreError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static SecureStoreError platform(std::string detail) { return {Kind::Platform, std::move(detail)}; }
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "IO error: …" / "Platform credential store error: …"
    std::string display() const;

private:
    Kind kind_ = Kind::Io;
    std::string detail_;
};

// One entry of a key ring. Errors are texts for the store's messages.
class KeyRingEntry {
public:
    virtual ~KeyRingEntry() = default;
    // Checks that the entry can be addressed at all; touches no key.
    virtual util::Result<void, std::string> open() = 0;
    virtual util::Result<void, std::string> set(std::string_view value) = 0;
    // A missing entry is an error.
    virtual util::Result<std::string, std::string> get() = 0;
    virtual util::Result<void, std::string> remove() = 0;
};

// A "user" key in a kernel key ring, by description "<user>@<service>". The service uses the
// user key ring of its account, which outlives every start of the service until the machine
// stops; a systemd service's session key ring is private to one start.
class KernelKeyRingEntry final : public KeyRingEntry {
public:
    // `ring` is a special key ring id such as KEY_SPEC_USER_KEYRING (-4) or KEY_SPEC_SESSION_KEYRING (-3).
    KernelKeyRingEntry(int32_t ring, std::string service, std::string user);
    util::Result<void, std::string> open() override;
    util::Result<void, std::string> set(std::string_view value) override;
    util::Result<std::string, std::string> get() override;
    util::Result<void, std::string> remove() override;

private:
    util::Result<int32_t, std::string> ring_id();
    int32_t ring_;
    std::string description_;
};

// Where auth.dat lives. `untrusted_root` is set when the path falls back to /tmp: every directory
// below it up to the file must then be a real directory (not a symbolic link) owned by us.
struct TokenFileLocation {
    fs::path file;
    std::optional<fs::path> untrusted_root;
};

// $XDG_DATA_HOME (set, UTF-8, not empty), else $HOME/.local/share, else /tmp/.local/share; then
// dravlin/auth.dat. Touches no file.
TokenFileLocation token_file_location();
fs::path token_file_path();

struct SecureStoreOptions {
    TokenFileLocation location;
    fs::path machine_id_file = "/etc/machine-id";
    std::shared_ptr<KeyRingEntry> keyring;
};

class SecureStore {
public:
    explicit SecureStore(SecureStoreOptions options);
    // auth.dat at token_file_location(), the user key ring, /etc/machine-id.
    static std::shared_ptr<SecureStore> system_default();

    util::Result<void, SecureStoreError> save_token(const TokenData& token);
    // The stored record's text; nothing when no usable record exists.
    util::Result<std::optional<std::string>, SecureStoreError> load_token();
    util::Result<void, SecureStoreError> delete_token();
    // Always succeeds: a key ring that cannot delete is ignored.
    void delete_keyring_token();

    // The 7-byte marker when the key ring took the plaintext, else nonce + ciphertext + tag.
    util::Result<std::string, SecureStoreError> seal_token(std::string_view plaintext);
    util::Result<std::string, SecureStoreError> unseal_token(std::string_view blob);
    std::array<uint8_t, 32> derive_store_key() const;

    const fs::path& path() const { return options_.location.file; }
    fs::path sealed_copy_path() const;

private:
    util::Result<std::string, SecureStoreError> encrypt(std::string_view plaintext) const;
    util::Result<std::string, SecureStoreError> decrypt(std::string_view blob) const;
    // Under a shared root every directory up to the file must be a real one of ours; with `create`
    // the missing ones are made (0700) level by level.
    util::Result<void, SecureStoreError> check_untrusted_chain(bool create) const;
    util::Result<void, SecureStoreError> create_directory() const;

    SecureStoreOptions options_;
    std::mutex write_mu_;
};

// SipHash-1-3 with a 128-bit key (k0, k1 little-endian halves).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace dravlin::cloud
