/*
 * Keeps the sign-in token either in the Linux kernel key ring or in an AES-256-GCM sealed record
 * whose key is derived from the machine identifier with SipHash. When the key ring accepts the
 * token, save_token writes a marker to the token file and keeps a sealed copy beside it. Otherwise
 * it writes the sealed record itself to the token file. load_token reads the token file, unseals
 * it, and falls back to the sealed copy when the key-ring entry is gone. The file's location comes
 * from XDG_DATA_HOME, HOME or /tmp, and under an untrusted root each directory on the way is
 * checked for ownership.
 */
#include "dravlin/cloud/secure_store.hpp"

#include <keyutils.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dravlin/util/base64.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud {

namespace {

// The sealed layout is a 12-byte nonce, then ciphertext as long as the plaintext, then a 16-byte
// GCM tag. A 100-byte token therefore becomes 128 bytes.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Fixed in every installation: a sealed file opens wherever the same machine identifier is found.
constexpr std::array<std::string_view, 4> kKeyLabels = {
    "dravlin-tok-key0",
    "dravlin-tok-key1",
    "dravlin-tok-key2",
    "dravlin-tok-key3",
};
constexpr std::string_view kFallbackMachineId = "dravlin-fallback-machine-id";
// Each label's length is hashed into the key input, so these sizes are pinned. Changing any label
// would change the derived key and leave existing sealed records unopenable.
static_assert(kKeyLabels[0].size() == 16 && kKeyLabels[1].size() == 16 && kKeyLabels[2].size() == 16 &&
              kKeyLabels[3].size() == 16);
// Pinned like the labels, since this text feeds every derived key whenever the identifier file
// cannot be read.
static_assert(kFallbackMachineId.size() == 27);

// Valid for b from 1 to 63, because b = 0 would shift by 64. siphash13 only passes 13, 16, 17, 21
// and 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Reads little-endian, with p[0] as the lowest byte, so the bytes 01 02 00 00 00 00 00 00 load as
// 0x0201.
uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The inverse of load_le64: out[0] receives the lowest byte of v.
void store_le64(uint64_t v, uint8_t* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

SecureStoreError io_error(const util::IoError& e) { return SecureStoreError::io(e.display()); }

// An owned OpenSSL cipher context.
struct CipherCtx {
    // May be null when allocation fails, so each user checks ctx before use. Copying is deleted so
    // the context is freed exactly once.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

// The most recent OpenSSL error, or a plain description when its queue is empty.
std::string openssl_error_text(std::string_view fallback) {
    // ERR_get_error takes one code off OpenSSL's per-thread queue, and clearing the rest keeps
    // later reports from picking up leftovers. ERR_error_string_n truncates the text to fit the
    // 256-byte buffer.
    unsigned long code = ERR_get_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

// SipHash keyed by k0 and k1, with one round per 8-byte block and three closing rounds. The tail
// block packs the 0 to 7 leftover bytes little-endian, with the input length mod 256 in its top
// byte. For example, an 11-byte input hashes one full block, then a block holding bytes 8 to 10
// low and 0x0B high.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    // One round over the four state words. The rotation amounts and their order must stay exactly
    // as written, or every derived store key changes.
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // full rounds the length down to a multiple of 8; for example, 20 bytes gives 16, meaning two
    // full blocks and 4 tail bytes.
    const size_t full = data.size() / 8 * 8;
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = load_le64(bytes + i);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(data.size() & 0xFF) << 56;
    for (size_t i = full; i < data.size(); ++i) last |= static_cast<uint64_t>(bytes[i]) << (8 * (i - full));
    v3 ^= last;
    round();
    v0 ^= last;
    // This marker goes into v2 before the three closing rounds.
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string SecureStoreError::display() const {
    return (kind_ == Kind::Io ? "IO error: " : "Platform credential store error: ") + detail_;
}

// --- kernel key ring ---------------------------------------------------------------------------

KernelKeyRingEntry::KernelKeyRingEntry(int32_t ring, std::string service, std::string user)
    : ring_(ring), description_(user + "@" + service) {}

util::Result<void, std::string> KernelKeyRingEntry::open() {
    // The description is user@service, so a size of 1 means both parts were empty and only '@' is
    // left. A single empty part still passes.
    if (description_.size() <= 1) return util::fail(std::string("empty key-ring entry name"));
    return {};
}

util::Result<int32_t, std::string> KernelKeyRingEntry::ring_id() {
    // The second argument asks the kernel to create the ring if it does not exist yet. A negative
    // serial comes with errno set.
    key_serial_t id = keyctl_get_keyring_ID(ring_, 1);
    if (id < 0) return util::fail(util::os_error_text(errno));
    if (ring_ == KEY_SPEC_USER_KEYRING) {
        // A systemd service runs in a session key ring of its own that does not reach the user
        // key ring; linking it in makes our entries ours to read, as in a login session.
        (void)keyctl_link(id, KEY_SPEC_SESSION_KEYRING);
    }
    return static_cast<int32_t>(id);
}

util::Result<void, std::string> KernelKeyRingEntry::set(std::string_view value) {
    auto ring = ring_id();
    if (!ring) return util::fail(ring.error());
    // add_key with the user type updates the payload of a matching key already in that ring, so
    // saving twice keeps one entry.
    if (add_key("user", description_.c_str(), value.data(), value.size(), *ring) < 0)
        return util::fail(util::os_error_text(errno));
    return {};
}

util::Result<std::string, std::string> KernelKeyRingEntry::get() {
    auto ring = ring_id();
    if (!ring) return util::fail(ring.error());
    // Searches the ring and the rings linked under it for the description. The 0 destination means
    // a found key is not linked anywhere new.
    long key = keyctl_search(*ring, "user", description_.c_str(), 0);
    if (key < 0) return util::fail(util::os_error_text(errno));
    void* buf = nullptr;
    // keyctl_read_alloc allocates the buffer with malloc. Its bytes are copied into the returned
    // string, then wiped and freed.
    int n = keyctl_read_alloc(static_cast<key_serial_t>(key), &buf);
    if (n < 0) return util::fail(util::os_error_text(errno));
    std::string value(static_cast<const char*>(buf), static_cast<size_t>(n));
    OPENSSL_cleanse(buf, static_cast<size_t>(n));
    std::free(buf);
    return value;
}

util::Result<void, std::string> KernelKeyRingEntry::remove() {
    auto ring = ring_id();
    if (!ring) return util::fail(ring.error());
    long key = keyctl_search(*ring, "user", description_.c_str(), 0);
    if (key < 0) return util::fail(util::os_error_text(errno));
    // An invalidated key stays linked, and answers searches with "revoked", until the kernel's key
    // collector runs, which some kernels leave for a while: unlinking takes it out of the ring at
    // once. Invalidating it as well ends it in any other ring that links it; once unlinked it may
    // already be collected, and then there is nothing left to invalidate.
    const auto serial = static_cast<key_serial_t>(key);
    const bool unlinked = keyctl_unlink(serial, *ring) >= 0;
    // errno is saved here because keyctl_invalidate may overwrite it, and the error reported is
    // the unlink's.
    const int unlink_errno = errno;
    const bool invalidated = keyctl_invalidate(serial) == 0;
    // Either step succeeding counts as removed.
    if (unlinked || invalidated) return {};
    return util::fail(util::os_error_text(unlink_errno));
}

// --- location ----------------------------------------------------------------------------------

TokenFileLocation token_file_location() {
    // A variable is usable only when it is set and valid UTF-8. An empty value still passes, and
    // each branch below decides what empty means.
    auto usable = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !util::is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    TokenFileLocation loc;
    fs::path data_dir;
    // An empty XDG_DATA_HOME falls through to HOME. For example, XDG_DATA_HOME=/d gives
    // /d/dravlin/auth.dat, and HOME=/home/u gives /home/u/.local/share/dravlin/auth.dat.
    if (auto xdg = usable("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        data_dir = *xdg;
    } else if (auto home = usable("HOME")) {
        // "<HOME>/.local/share": an empty HOME gives "/.local/share", never a path relative to
        // whatever the working directory happens to be.
        data_dir = home->empty() ? fs::path("/.local/share") : fs::path(*home) / ".local/share";
    } else {
        // Anyone can create directories in /tmp: only ones that are ours are used.
        data_dir = "/tmp/.local/share";
        // untrusted_root makes create_directory, load_token and delete_token check each directory
        // below /tmp for ownership.
        loc.untrusted_root = "/tmp";
    }
    loc.file = data_dir / "dravlin" / "auth.dat";
    return loc;
}

fs::path token_file_path() { return token_file_location().file; }

// --- store ---------------------------------------------------------------------------------------

SecureStore::SecureStore(SecureStoreOptions options) : options_(std::move(options)) {}

// Uses the user key ring, which ring_id also links into the session key ring on each use.
std::shared_ptr<SecureStore> SecureStore::system_default() {
    SecureStoreOptions opts;
    opts.location = token_file_location();
    opts.keyring = std::make_shared<KernelKeyRingEntry>(KEY_SPEC_USER_KEYRING, std::string(kKeyringService),
                                                        std::string(kKeyringUser));
    return std::make_shared<SecureStore>(std::move(opts));
}

// The sealed copy sits in the token file's own directory, so it shares that directory's
// permissions and ownership checks.
fs::path SecureStore::sealed_copy_path() const { return options_.location.file.parent_path() / kSealedCopyName; }

// Walks from the untrusted root down to the token file's directory. With root /tmp it checks
// /tmp/.local, then /tmp/.local/share, then /tmp/.local/share/dravlin, but never /tmp itself. With
// no untrusted root there is nothing to check.
util::Result<void, SecureStoreError> SecureStore::check_untrusted_chain(bool create) const {
    if (!options_.location.untrusted_root) return {};
    const fs::path& root = *options_.location.untrusted_root;
    fs::path dir = root;
    fs::path rel = options_.location.file.parent_path().lexically_relative(root);
    for (const auto& part : rel) {
        // lexically_relative can yield "." or empty parts, and these add no level.
        if (part.empty() || part == ".") continue;
        dir /= part;
        // One level at a time, checked before anything is created inside it.
        if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return util::fail(io_error(util::IoError::last()));
        struct stat st {};
        // lstat does not follow links, so a symlink at any level fails the S_ISDIR test instead of
        // being walked through.
        if (::lstat(dir.c_str(), &st) != 0) {
            // Without create, a missing level ends the walk successfully: nothing below it exists,
            // and the caller then meets ENOENT for the file itself.
            if (errno == ENOENT) return {};
            return util::fail(io_error(util::IoError::last()));
        }
        // mkdir's EEXIST is tolerated above, and this check then requires whatever is at this path
        // to be a real directory owned by the effective user.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            return util::fail(SecureStoreError::io(util::path_text(dir) +
                                                   " is not a directory owned by this user; refusing to keep the "
                                                   "sign-in there"));
        }
    }
    return {};
}

util::Result<void, SecureStoreError> SecureStore::create_directory() const {
    // Under an untrusted root, the chain check creates each level itself with mode 0700 and checks
    // it as it goes.
    if (options_.location.untrusted_root) return check_untrusted_chain(true);
    // Its ancestors with default permissions, our own directory private.
    const fs::path dir = options_.location.file.parent_path();
    if (auto r = util::create_dir_all(dir.parent_path()); !r) return util::fail(io_error(r.error()));
    // A directory that already exists is accepted with whatever permissions it has.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(io_error(util::IoError::last()));
    return {};
}

// Four SipHash outputs of 8 bytes each fill the 32-byte AES key: bytes 0 to 7 come from label 0,
// bytes 8 to 15 from label 1, and so on. Each input is the identifier, a 0xFF separator, the label
// length (16) as 8 little-endian bytes, and then the label. The same identifier therefore always
// gives the same key.
std::array<uint8_t, 32> SecureStore::derive_store_key() const {
    std::string id;
    // Edge whitespace is trimmed, so an identifier file with or without a final newline derives
    // the same key.
    auto text = util::read_text_file(options_.machine_id_file);
    if (text) {
        id = std::string(util::trim_ws(*text));
    } else {
        util::log::warn(kSecureStoreTarget,
                        "secure store: /etc/machine-id not readable, using fallback identifier for key derivation");
        id = std::string(kFallbackMachineId);
    }
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < kKeyLabels.size(); ++i) {
        std::string input = id;
        input.push_back('\xFF');
        uint8_t len[8];
        store_le64(kKeyLabels[i].size(), len);
        input.append(reinterpret_cast<const char*>(len), sizeof len);
        input.append(kKeyLabels[i]);
        store_le64(siphash13(0, 0, input), key.data() + 8 * i);
        // The input holds the identifier, so it is wiped before the next label's copy is built.
        OPENSSL_cleanse(input.data(), input.size());
    }
    return key;
}

// Initialisation is split in two: the 12-byte IV length must be set after choosing the cipher and
// before the key and nonce are given.
util::Result<std::string, SecureStoreError> SecureStore::encrypt(std::string_view plaintext) const {
    auto key = derive_store_key();
    CipherCtx c;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        return util::fail(SecureStoreError::platform("AES-256-GCM init: " + openssl_error_text("cipher unavailable")));
    }
    // The output is sized for nonce, ciphertext and tag up front, and the nonce is generated
    // straight into its first 12 bytes.
    std::string out(kNonceLen + plaintext.size() + kTagLen, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A fresh nonce from the operating system's random source for every seal.
    if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        return util::fail(SecureStoreError::platform("AES-256-GCM encrypt failed"));
    }
    int len = 0;
    bool ok = EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1;
    // The key is wiped as soon as OpenSSL has it, before any plaintext is processed, whether key
    // setup succeeded or not.
    OPENSSL_cleanse(key.data(), key.size());
    auto* ct = nonce + kNonceLen;
    ok = ok && EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                 static_cast<int>(plaintext.size())) == 1;
    int tail = 0;
    // GCM adds no padding, so Final normally writes no bytes and the ciphertext is exactly
    // plaintext.size() long. That is why the tag goes at ct + plaintext.size().
    ok = ok && EVP_EncryptFinal_ex(c.ctx, ct + len, &tail) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), ct + plaintext.size()) == 1;
    if (!ok) {
        // Clears OpenSSL's error queue so that a later openssl_error_text call does not report
        // this failure.
        ERR_clear_error();
        return util::fail(SecureStoreError::platform("AES-256-GCM encrypt failed"));
    }
    return out;
}

// Reverses encrypt: the first 12 bytes are the nonce, the last 16 are the tag, and the middle is
// the ciphertext. A 128-byte blob therefore gives 100 plaintext bytes.
util::Result<std::string, SecureStoreError> SecureStore::decrypt(std::string_view blob) const {
    auto key = derive_store_key();
    CipherCtx c;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        return util::fail(SecureStoreError::platform("AES-256-GCM init: " + openssl_error_text("cipher unavailable")));
    }
    const auto decrypt_failed = SecureStoreError::platform("AES-256-GCM decrypt failed");
    // A blob under 28 bytes cannot hold a nonce and a tag, so it fails as an ordinary decrypt
    // error.
    if (blob.size() < kNonceLen + kTagLen) {
        OPENSSL_cleanse(key.data(), key.size());
        return util::fail(decrypt_failed);
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
    const size_t ct_len = blob.size() - kNonceLen - kTagLen;
    std::string out(ct_len, '\0');
    std::array<unsigned char, kTagLen> tag{};
    // The tag is copied out because EVP_CIPHER_CTX_ctrl takes a writable pointer, while the blob
    // is const.
    std::memcpy(tag.data(), nonce + kNonceLen + ct_len, kTagLen);
    int len = 0;
    int tail = 0;
    bool ok = EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    ok = ok && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, nonce + kNonceLen,
                                 static_cast<int>(ct_len)) == 1;
    // The tag must be set before Final, which checks it. A wrong key, or a changed nonce,
    // ciphertext or tag, all fail there.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    ok = ok && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
    if (!ok) {
        ERR_clear_error();
        // Bytes already written by Update came from a record that did not verify, so they are
        // wiped.
        OPENSSL_cleanse(out.data(), out.size());
        return util::fail(decrypt_failed);
    }
    return out;
}

// When the key ring accepts the base64-encoded token, this returns the marker and the caller
// writes only that to the token file. Otherwise it returns the AES-GCM sealed record itself.
util::Result<std::string, SecureStoreError> SecureStore::seal_token(std::string_view plaintext) {
    auto& ring = *options_.keyring;
    if (auto opened = ring.open(); !opened)
        return util::fail(SecureStoreError::platform("keyring init: " + opened.error()));
    auto set = ring.set(util::base64_encode(plaintext));
    if (set) return std::string(kKeyringMarker);
    util::log::warn(kSecureStoreTarget,
                    "Secret Service unavailable (" + set.error() + "), falling back to AES-256-GCM encrypted file");
    util::log::warn(kSecureStoreTarget,
                    "secure store: using AES-256-GCM file fallback — install a Secret Service daemon (e.g. "
                    "gnome-keyring, kwallet) for stronger isolation");
    return encrypt(plaintext);
}

util::Result<std::string, SecureStoreError> SecureStore::unseal_token(std::string_view blob) {
    // A token file holding exactly the marker means the record lives in the key ring.
    if (blob == kKeyringMarker) {
        auto& ring = *options_.keyring;
        if (auto opened = ring.open(); !opened)
            return util::fail(SecureStoreError::platform("keyring init: " + opened.error()));
        auto value = ring.get();
        if (!value) return util::fail(SecureStoreError::platform("keyring get: " + value.error()));
        // Edge whitespace is trimmed before base64 decoding, and the raw key-ring value is wiped
        // whatever the decode gives.
        auto decoded = util::base64_decode(util::trim_ws(*value));
        OPENSSL_cleanse(value->data(), value->size());
        if (!decoded) return util::fail(SecureStoreError::platform("base64 decode: " + decoded.error()));
        return std::move(decoded).value();
    }
    // Anything else is taken as a sealed record. Blobs of 12 to 27 bytes still reach decrypt and
    // fail its length check there.
    if (blob.size() >= kNonceLen) return decrypt(blob);
    return util::fail(SecureStoreError::platform("fallback ciphertext too short"));
}

util::Result<void, SecureStoreError> SecureStore::save_token(const TokenData& token) {
    // The lock serialises this with delete_token; load_token does not take it.
    std::lock_guard lk(write_mu_);
    auto text = token.to_json();
    if (!text) return util::fail(SecureStoreError::platform(text.error().display()));
    const fs::path& path = options_.location.file;
    // Directories are prepared before sealing, so a failure here leaves the key ring untouched.
    if (auto r = create_directory(); !r) return r;

    auto blob = seal_token(*text);
    if (!blob) return util::fail(std::move(blob).error());
    if (*blob == kKeyringMarker) {
        // The key ring forgets everything at a reboot: keep the sealed form beside the marker.
        auto sealed = encrypt(*text);
        if (!sealed) return util::fail(std::move(sealed).error());
        // The copy is written before the marker, so the marker reaches the token file only once
        // its copy exists.
        if (auto r = util::write_private_file_atomic(sealed_copy_path(), *sealed); !r)
            return util::fail(io_error(r.error()));
    }
    if (auto r = util::write_private_file_atomic(path, *blob); !r) return util::fail(io_error(r.error()));
    if (*blob != kKeyringMarker) {
        // auth.dat holds the sealed record itself; an older copy would only be a stale secret.
        (void)::unlink(sealed_copy_path().c_str());
    }
    util::log::debug(kSecureStoreTarget, "token saved to secure store", {{"path", util::path_text(path)}});
    return {};
}

util::Result<std::optional<std::string>, SecureStoreError> SecureStore::load_token() {
    const fs::path& path = options_.location.file;
    // Nothing is created here. Under an untrusted root, a missing directory leads to the ENOENT
    // case below.
    if (auto r = check_untrusted_chain(false); !r) return util::fail(std::move(r).error());
    auto content = util::read_file(path);
    if (!content) {
        // A missing token file is not an error; the result is an empty optional.
        if (content.error().code == ENOENT) return std::optional<std::string>();
        return util::fail(io_error(content.error()));
    }
    auto plaintext = unseal_token(*content);
    if (!plaintext && *content == kKeyringMarker) {
        // After a reboot the key ring is empty: the sealed copy saved with the marker holds the record.
        if (auto copy = util::read_file(sealed_copy_path())) {
            if (auto opened = decrypt(*copy)) {
                util::log::info(kSecureStoreTarget,
                                "secure store: key-ring entry missing — using the sealed copy kept with the marker");
                plaintext = std::move(opened);
            }
        }
    }
    // A record that cannot be opened is returned as no token rather than an error. Only invalid
    // UTF-8 in a record that did open is reported as an error.
    if (!plaintext) {
        util::log::warn(kSecureStoreTarget, "secure store: decrypt failed — treating as empty ([REDACTED]): " +
                                                plaintext.error().display());
        return std::optional<std::string>();
    }
    util::log::debug(kSecureStoreTarget, "token loaded from secure store", {{"path", util::path_text(path)}});
    if (!util::is_valid_utf8(*plaintext))
        return util::fail(
            SecureStoreError::platform("invalid UTF-8 in stored token: " + std::string(util::kInvalidUtf8Stream)));
    return std::optional<std::string>(std::move(plaintext).value());
}

// Best effort: a ring that cannot be opened, or a missing entry, is ignored.
void SecureStore::delete_keyring_token() {
    auto& ring = *options_.keyring;
    if (!ring.open()) return;
    (void)ring.remove();
}

util::Result<void, SecureStoreError> SecureStore::delete_token() {
    std::lock_guard lk(write_mu_);
    // The key-ring entry goes first, before the directory check, so it is removed even when the
    // file side is refused.
    delete_keyring_token();
    if (auto r = check_untrusted_chain(false); !r) return r;
    const fs::path& path = options_.location.file;
    // The sealed copy is removed before the token file, and either one already being absent counts
    // as deleted.
    if (::unlink(sealed_copy_path().c_str()) != 0 && errno != ENOENT)
        return util::fail(io_error(util::IoError::last()));
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return util::fail(io_error(util::IoError::last()));
    }
    util::log::debug(kSecureStoreTarget, "token deleted from secure store", {{"path", util::path_text(path)}});
    return {};
}

}  // namespace dravlin::cloud
