/*
 * Tests the on-disk and key-ring store for the sign-in token, its JSON record, the choice of data
 * directory, the key derived from the machine identifier, the SipHash-1-3 used in that derivation,
 * and the real kernel key ring. Most store tests build a SecureStore through StoreFixture, which
 * supplies a token file path, a machine-id file and a MemoryKeyRing that can refuse writes or
 * forget its value. A save either puts base64 JSON in the key ring and leaves a "keyring" marker
 * plus a sealed copy, or, when the ring refuses, writes an AES-256-GCM blob into the token file
 * itself.
 */
#include <gtest/gtest.h>

#include <keyutils.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "dravlin/cloud/secure_store.hpp"
#include "dravlin/util/base64.hpp"
#include "dravlin/util/log.hpp"
#include "store_fixture.hpp"

namespace dravlin::cloud {
namespace {

using testing::MemoryKeyRing;
using testing::StoreFixture;
using util::log::Level;

// A token with a refresh token and an absolute expiry but no steady-clock deadline, so the same
// value fits both the key ring and the file.
const TokenData kToken{"acc.ess.tok", "refresh-1", 1900000000, std::nullopt};

// Dereferences without a check, since every token used here serialises.
std::string json_of(const TokenData& t) { return *t.to_json(); }

// An unreadable path gives "<missing>", so a comparison fails with a readable value instead of
// stopping the test.
std::string file(const fs::path& p) {
    auto r = util::read_file(p);
    return r ? *r : "<missing>";
}

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file-type
// bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Expects the load not to fail. The returned optional is empty both for "nothing stored" and,
// after that failed expectation, for an error.
std::optional<std::string> loaded(SecureStore& s) {
    auto r = s.load_token();
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::nullopt;
}

// --- the persisted record ------------------------------------------------------------------------

TEST(TokenData, JsonRecordAndItsReadingRules) {
    // Field order is fixed, and the deadline does not appear in the record.
    EXPECT_EQ(json_of(kToken),
              R"({"access_token":"acc.ess.tok","refresh_token":"refresh-1","expires_at_unix":1900000000})");
    // An empty refresh token is written as JSON null. The quote and backslash in the access token
    // are escaped, and the steady-clock deadline is not written.
    TokenData bare{"a\"b\\", std::nullopt, 0, SteadyTime{}};
    EXPECT_EQ(json_of(bare), R"({"access_token":"a\"b\\","refresh_token":null,"expires_at_unix":0})");

    // Reading back gives no deadline, even though one was set before saving: a deadline lives only
    // in memory.
    auto back = parse_token_data(json_of(bare));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->access_token, "a\"b\\");
    EXPECT_FALSE(back->refresh_token);
    EXPECT_FALSE(back->deadline);

    // A missing expires_at_unix reads as 0, which counts as expired, and an unknown nested field
    // is skipped.
    auto no_expiry = parse_token_data(R"({"access_token":"a","other":{"x":1}})");
    ASSERT_TRUE(no_expiry);
    EXPECT_EQ(no_expiry->expires_at_unix, 0u);
    EXPECT_TRUE(no_expiry->is_expired());

    // Each bad record must fail with exactly this text, including its 1-based line and column, so
    // the reader's messages are part of the tested behaviour.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"access_token":"a","expires_at_unix":null})", "invalid type: null, expected u64 at line 1 column 42"},
        {R"({"access_token":"a","expires_at_unix":-5})",
         "invalid value: integer `-5`, expected u64 at line 1 column 40"},
        {R"({"access_token":"a","expires_at_unix":5.0})",
         "invalid type: floating point `5.0`, expected u64 at line 1 column 41"},
        {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 20"},
        {R"({"access_token":"a","refresh_token":"r","refresh_token":"s"})",
         "duplicate field `refresh_token` at line 1 column 56"},
        {R"({"access_token":"a"} x)", "trailing characters at line 1 column 22"},
        {"[]", "invalid type: sequence, expected struct TokenData at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = parse_token_data(c.text);
        EXPECT_EQ(r ? "ok" : r.error().display(), c.error) << c.text;
    }
}

// With a deadline set, only the deadline decides: the token with Unix expiry 0 is still valid just
// before t0. Without one, the Unix time decides.
TEST(TokenData, ExpiryByDeadlineOrByUnixTime) {
    const SteadyTime t0{std::chrono::seconds(1000)};
    TokenData held{"a", std::nullopt, 0, t0};
    EXPECT_FALSE(held.is_expired_at(t0 - std::chrono::nanoseconds(1), 0));
    EXPECT_TRUE(held.is_expired_at(t0, 0));  // equality counts as expired
    // Expiry 500 is valid at 499 and expired at 500, the same "equal counts as expired" rule as
    // for a deadline.
    TokenData stored{"a", std::nullopt, 500, std::nullopt};
    EXPECT_FALSE(stored.is_expired_at(t0, 499));
    EXPECT_TRUE(stored.is_expired_at(t0, 500));
    EXPECT_TRUE((TokenData{"a", std::nullopt, 0, std::nullopt}).is_expired());
}

// --- where the file lives ------------------------------------------------------------------------

class ScopedEnv {
public:
    // Saves the variable's current value, or that it was unset, so the destructor can put it back.
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // Restores the saved value, or unsets the variable if it had none, so later tests see the
    // environment they started with.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A null value unsets the variable rather than setting it to an empty string. The cases below
    // need to tell those two apart.
    void set(const char* v) { v ? ::setenv(name_, v, 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A non-empty XDG_DATA_HOME wins. An empty, unset or non-UTF-8 one falls back to
// HOME/.local/share. With HOME unset or non-UTF-8, /tmp becomes the root, marked as untrusted.
TEST(TokenFilePath, DataDirectoryChoice) {
    ScopedEnv xdg("XDG_DATA_HOME"), home("HOME");
    struct Case {
        const char* xdg;
        const char* home;
        const char* path;
        bool untrusted;
    } cases[] = {
        {"/srv/data", "/root", "/srv/data/dravlin/auth.dat", false},
        {"", "/root", "/root/.local/share/dravlin/auth.dat", false},
        {nullptr, "/home/svc", "/home/svc/.local/share/dravlin/auth.dat", false},
        {"", "", "/.local/share/dravlin/auth.dat", false},
        {"\xff", "/root", "/root/.local/share/dravlin/auth.dat", false},
        {nullptr, nullptr, "/tmp/.local/share/dravlin/auth.dat", true},
        {"", "/h\xff", "/tmp/.local/share/dravlin/auth.dat", true},
    };
    // Both variables are set on each pass, so no case inherits a value from the case before.
    for (const auto& c : cases) {
        xdg.set(c.xdg);
        home.set(c.home);
        // token_file_location and token_file_path must give the same path for every case.
        auto loc = token_file_location();
        EXPECT_EQ(loc.file, c.path);
        EXPECT_EQ(loc.untrusted_root.has_value(), c.untrusted) << c.path;
        EXPECT_EQ(token_file_path(), c.path);
    }
}

// --- saving and loading ----------------------------------------------------------------------------

TEST(SecureStore, KeyRingSaveLeavesTheMarkerAndASealedCopy) {
    // A save through a working key ring puts "keyring" in the token file with mode 0600 in a 0700
    // directory. The ring holds base64 of the JSON, and a sealed copy is kept next to the marker.
    StoreFixture f;
    auto store = f.store();
    util::log::ScopedCapture cap;
    ASSERT_TRUE(store->save_token(kToken));

    EXPECT_EQ(file(f.token_file), "keyring");
    EXPECT_EQ(mode_of(f.token_file), 0600u);
    EXPECT_EQ(mode_of(f.token_file.parent_path()), 0700u);
    ASSERT_TRUE(f.ring->value());
    EXPECT_EQ(*util::base64_decode(*f.ring->value()), json_of(kToken));
    // The sealed copy is 28 bytes longer than the JSON it holds, the encryption's fixed overhead.
    EXPECT_EQ(file(store->sealed_copy_path()).size(), json_of(kToken).size() + 28);
    EXPECT_EQ(mode_of(store->sealed_copy_path()), 0600u);
    EXPECT_EQ(cap->count("token saved to secure store"), 1u);
    EXPECT_EQ(cap->entries().back().field("path"), f.token_file.string());
    // A save through the key ring logs nothing at warning level or above.
    for (const auto& e : cap->entries()) EXPECT_LT(e.level, Level::Warn) << e.message;

    // Loading goes back through the key ring and gives the exact JSON that was saved.
    EXPECT_EQ(loaded(*store), json_of(kToken));
    EXPECT_TRUE(cap->contains("token loaded from secure store"));
}

// After a refused ring write the token file itself holds the sealed blob, no sealed copy is kept,
// and the older ring entry stays. Each save seals with a fresh nonce under the same key.
TEST(SecureStore, RefusedKeyRingFallsBackToAFreshlySealedFile) {
    StoreFixture f;
    auto store = f.store();
    ASSERT_TRUE(store->save_token(kToken));  // an earlier save through the key ring
    // From here on set() fails with the quota error that the fallback warning quotes.
    f.ring->refuse(true);
    util::log::ScopedCapture cap;
    ASSERT_TRUE(store->save_token(kToken));
    EXPECT_EQ(cap->count("Secret Service unavailable (Disk quota exceeded (os error 122)), falling back to AES-256-GCM "
                         "encrypted file"),
              1u);
    EXPECT_EQ(cap->count("secure store: using AES-256-GCM file fallback — install a Secret Service daemon (e.g. "
                         "gnome-keyring, kwallet) for stronger isolation"),
              1u);
    // The marker has been replaced by a blob 28 bytes longer than the JSON.
    const std::string first = file(f.token_file);
    EXPECT_EQ(first.size(), json_of(kToken).size() + 28);
    EXPECT_EQ(mode_of(f.token_file), 0600u);
    // In fallback mode the token file is itself the sealed copy, so no second one exists.
    EXPECT_FALSE(fs::exists(store->sealed_copy_path()));
    EXPECT_TRUE(f.ring->value());  // the stale entry is left alone

    ASSERT_TRUE(store->save_token(kToken));
    const std::string second = file(f.token_file);
    EXPECT_NE(first, second);  // a fresh nonce each time
    EXPECT_EQ(loaded(*store), json_of(kToken));
    // Putting the first blob back still loads: both blobs differ only in nonce and opened under
    // one key.
    ASSERT_TRUE(util::write_file(f.token_file, first));
    EXPECT_EQ(loaded(*store), json_of(kToken));
}

// Any token file that will not decrypt loads as nothing, logs one redacted warning naming the
// cause, and is left untouched on disk.
TEST(SecureStore, BlobsThatDoNotOpenLoadAsNothingAfterAWarning) {
    StoreFixture f;
    auto store = f.store();
    f.ring->refuse(true);
    ASSERT_TRUE(store->save_token(kToken));
    // One bit flipped at offset 20, and in the case below the top bit of the last byte. Decryption
    // must reject both as not authentic.
    std::string flipped = file(f.token_file);
    flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
    std::string tag_flipped = file(f.token_file);
    tag_flipped.back() = static_cast<char>(tag_flipped.back() ^ 0x80);
    // Files under 12 bytes, including the empty one and the 7-byte "keyrinG", are too short to
    // try. At 12 and at 27 bytes decryption is tried and fails.
    struct Case {
        std::string content;
        const char* ending;
    } cases[] = {
        {flipped, "AES-256-GCM decrypt failed"},
        {tag_flipped, "AES-256-GCM decrypt failed"},
        {"", "fallback ciphertext too short"},
        {"keyrinG", "fallback ciphertext too short"},
        {std::string(11, 'k'), "fallback ciphertext too short"},
        {std::string(12, 'k'), "AES-256-GCM decrypt failed"},
        {std::string(27, 'k'), "AES-256-GCM decrypt failed"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(util::write_file(f.token_file, c.content));
        util::log::ScopedCapture cap;
        EXPECT_EQ(loaded(*store), std::nullopt) << c.ending;
        // The cause is logged but the blob is shown only as "[REDACTED]".
        auto warn = "secure store: decrypt failed — treating as empty ([REDACTED]): Platform credential store error: " +
                    std::string(c.ending);
        EXPECT_EQ(cap->count(warn), 1u) << c.content.size();
        EXPECT_EQ(file(f.token_file), c.content);  // left on disk
    }
}

// The file key is derived from the machine-id file. A trailing newline does not change it, another
// identifier gives another key, and an unreadable file falls back to a fixed identifier with a
// warning.
TEST(SecureStore, KeyFollowsTheMachineIdentifier) {
    StoreFixture f;
    auto store = f.store();
    f.ring->refuse(true);
    const auto key = store->derive_store_key();
    // The identifier without a line feed must give the same key as the fixture's original file.
    ASSERT_TRUE(util::write_file(f.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4"));
    EXPECT_EQ(store->derive_store_key(), key);  // no trailing line feed: same key
    ASSERT_TRUE(store->save_token(kToken));

    // Copied to another machine: nothing loads there; back home it opens again.
    ASSERT_TRUE(util::write_file(f.machine_id, "0f0e0d0c0b0a09080706050403020100\n"));
    // A blob sealed under the first identifier does not open under this one and loads as nothing.
    EXPECT_NE(store->derive_store_key(), key);
    {
        util::log::ScopedCapture cap;
        EXPECT_EQ(loaded(*store), std::nullopt);
        EXPECT_TRUE(
            cap->contains("secure store: decrypt failed — treating as empty ([REDACTED]): Platform credential "
                          "store error: AES-256-GCM decrypt failed"));
    }
    ASSERT_TRUE(util::write_file(f.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4\n"));
    EXPECT_EQ(loaded(*store), json_of(kToken));

    // Unreadable (a directory where the file should be): the built-in identifier, with a warning,
    // the same every time. An empty file is readable and gives its own key.
    fs::remove(f.machine_id);
    fs::create_directory(f.machine_id);
    util::log::ScopedCapture cap;
    // Derived twice to show the fallback is stable, and logged once per derivation.
    const auto fallback = store->derive_store_key();
    EXPECT_EQ(cap->count("secure store: /etc/machine-id not readable, using fallback identifier for key derivation"),
              1u);
    EXPECT_EQ(store->derive_store_key(), fallback);
    EXPECT_NE(fallback, key);
    fs::remove(f.machine_id);
    // A file holding only a line feed reads as an empty identifier, which differs from the
    // fallback.
    ASSERT_TRUE(util::write_file(f.machine_id, "\n"));
    EXPECT_NE(store->derive_store_key(), fallback);
}

// When the ring entry is gone but the marker and sealed copy remain, the copy is used with a
// warning. Without the copy, the key ring's error is logged and nothing loads.
TEST(SecureStore, MarkerWithoutKeyRingEntryUsesTheSealedCopyAfterAReboot) {
    StoreFixture f;
    auto store = f.store();
    ASSERT_TRUE(store->save_token(kToken));
    // forget() drops the value as a reboot drops the kernel ring, leaving the marker and sealed
    // copy in place.
    f.ring->forget();
    {
        util::log::ScopedCapture cap;
        EXPECT_EQ(loaded(*store), json_of(kToken));
        EXPECT_TRUE(cap->contains("secure store: key-ring entry missing — using the sealed copy kept with the marker"));
    }
    // Without the copy the marker points at nothing.
    fs::remove(store->sealed_copy_path());
    util::log::ScopedCapture cap;
    // With neither ring value nor copy, load gives nothing, not an error.
    EXPECT_EQ(loaded(*store), std::nullopt);
    EXPECT_TRUE(
        cap->contains("secure store: decrypt failed — treating as empty ([REDACTED]): Platform credential store "
                      "error: keyring get: Required key not available (os error 126)"));
}

// The ring value is trimmed of surrounding white space before strict base64 decoding, so dropping
// one character fails with "invalid length".
TEST(SecureStore, KeyRingValueMustBeCanonicalBase64) {
    StoreFixture f;
    auto store = f.store();
    ASSERT_TRUE(store->save_token(kToken));
    // Without the sealed copy, the load below can only use the ring value.
    fs::remove(store->sealed_copy_path());
    const std::string good = *f.ring->value();
    ASSERT_TRUE(f.ring->set("  " + good + "\n"));  // surrounding white space is trimmed
    EXPECT_EQ(loaded(*store), json_of(kToken));
    // Dropping the last character leaves a length that is not a multiple of four, so decoding
    // fails.
    ASSERT_TRUE(f.ring->set(good.substr(0, good.size() - 1)));
    util::log::ScopedCapture cap;
    EXPECT_EQ(loaded(*store), std::nullopt);
    EXPECT_TRUE(
        cap->contains("secure store: decrypt failed — treating as empty ([REDACTED]): Platform credential store "
                      "error: base64 decode: invalid length"));
}

// A blob that decrypts to bytes that are not UTF-8 is a Platform error returned to the caller. It
// is not read as an empty store.
TEST(SecureStore, PlaintextThatIsNotUtf8IsAnErrorNotNothing) {
    StoreFixture f;
    auto store = f.store();
    f.ring->refuse(true);
    // The saved token only makes the directory exist. The file is then overwritten with the
    // crafted blob.
    ASSERT_TRUE(store->save_token(kToken));  // creates the directory
    // seal_token encrypts any bytes under the store key, here JSON holding a 0xFF byte.
    auto blob = store->seal_token("{\"access_token\":\"\xff\"}");
    ASSERT_TRUE(blob);
    ASSERT_TRUE(util::write_file(f.token_file, *blob));
    auto r = store->load_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SecureStoreError::Kind::Platform);
    EXPECT_EQ(r.error().display(),
              "Platform credential store error: invalid UTF-8 in stored token: stream did not contain valid UTF-8");
}

// File-system failures come back as Io errors with the OS text and code, both for load and for
// save.
TEST(SecureStore, FileErrorsAreIoErrors) {
    StoreFixture f;
    auto store = f.store();
    // A directory where the file should be: unreadable, and not replaceable by the rename.
    fs::create_directories(f.token_file);
    // The load reads the path as a file and fails with EISDIR (21).
    auto load = store->load_token();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().display(), "IO error: Is a directory (os error 21)");
    // The save fails because a rename cannot replace a directory with a file.
    auto save = store->save_token(kToken);
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().kind(), SecureStoreError::Kind::Io);
    // A file where the directory should be.
    fs::remove_all(f.token_file.parent_path());
    ASSERT_TRUE(util::write_file(f.token_file.parent_path(), "x"));
    EXPECT_EQ(store->save_token(kToken).error().display(), "IO error: Not a directory (os error 20)");
}

// Deleting when nothing is stored succeeds and logs nothing. After a save, the delete removes the
// marker, the sealed copy and the ring value with a single log message.
TEST(SecureStore, DeleteRemovesEverythingAndIsQuietWhenNothingIsThere) {
    StoreFixture f;
    auto store = f.store();
    {
        util::log::ScopedCapture cap;
        EXPECT_TRUE(store->delete_token());
        EXPECT_TRUE(cap->entries().empty());
    }
    ASSERT_TRUE(store->save_token(kToken));
    util::log::ScopedCapture cap;
    // The ring works here, so the delete has a marker, a sealed copy and a ring value to remove.
    ASSERT_TRUE(store->delete_token());
    EXPECT_FALSE(fs::exists(f.token_file));
    EXPECT_FALSE(fs::exists(store->sealed_copy_path()));
    EXPECT_FALSE(f.ring->value());
    EXPECT_EQ(cap->messages(), std::vector<std::string>{"token deleted from secure store"});
    EXPECT_EQ(loaded(*store), std::nullopt);
}

// A save writes a ".tmp" file and then renames it. A stale ".tmp" is ignored by load and replaced
// by the next save.
TEST(SecureStore, CrashBetweenWriteAndRenameLeavesTheOldTokenLoadable) {
    StoreFixture f;
    auto store = f.store();
    f.ring->refuse(true);
    ASSERT_TRUE(store->save_token(kToken));
    // What a crash after writing the temporary file leaves behind.
    ASSERT_TRUE(util::write_file(fs::path(f.token_file) += ".tmp", "half a secr"));
    // The half-written temp file does not stop the old blob from loading.
    EXPECT_EQ(loaded(*store), json_of(kToken));
    TokenData next = kToken;
    next.access_token = "next";
    ASSERT_TRUE(store->save_token(next));
    EXPECT_EQ(loaded(*store), json_of(next));
    // After a full save no ".tmp" file is left.
    EXPECT_FALSE(fs::exists(fs::path(f.token_file) += ".tmp"));
}

// Two threads saving 40 times each all succeed, and the result is one whole token from one of
// them, never a mixture.
TEST(SecureStore, OverlappingSavesAreSerialised) {
    StoreFixture f;
    auto store = f.store();
    std::atomic<int> failures{0};
    auto saver = [&](const char* name) {
        TokenData t = kToken;
        t.access_token = name;
        for (int i = 0; i < 40; ++i) {
            if (!store->save_token(t)) ++failures;
        }
    };
    // Both threads use the same store and the same key-ring entry.
    std::thread a(saver, "a"), b(saver, "b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    auto text = loaded(*store);
    ASSERT_TRUE(text);
    auto back = parse_token_data(*text);
    ASSERT_TRUE(back);
    // The record parses as JSON with one of the two names, so no write was interleaved with the
    // other.
    EXPECT_TRUE(back->access_token == "a" || back->access_token == "b");
}

// With an untrusted root, each directory below it must be a real directory owned by the current
// user. A symlink or a foreign owner makes the save fail and nothing is written through it.
TEST(SecureStore, SharedFallbackDirectoryMustBeOursAndReal) {
    StoreFixture f;
    const fs::path root = f.dir / "shared-tmp";
    fs::create_directories(root);
    SecureStoreOptions o;
    // Puts the token file under the untrusted root, as token_file_location does when it falls back
    // to /tmp.
    o.location = {root / ".local/share/dravlin/auth.dat", root};
    o.machine_id_file = f.machine_id;
    o.keyring = f.ring;
    SecureStore store(o);
    ASSERT_TRUE(store.save_token(kToken));
    EXPECT_EQ(loaded(store), json_of(kToken));
    ASSERT_TRUE(store.delete_token());

    // Someone else's directory, or a link planted in place of one, is not used.
    fs::create_directories(f.dir / "elsewhere");
    fs::remove_all(root / ".local");
    // The planted link points at an empty directory elsewhere. The save must neither follow it nor
    // write there.
    fs::create_directory_symlink(f.dir / "elsewhere", root / ".local");
    auto linked = store.save_token(kToken);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().display(),
              "IO error: " + (root / ".local").string() +
                  " is not a directory owned by this user; refusing to keep the sign-in there");
    // Nothing was created through the link, so the check came before any write.
    EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
    EXPECT_FALSE(store.load_token());

    fs::remove(root / ".local");
    fs::create_directories(root / ".local/share");
    // Hands the directory to uid and gid 65534, which needs root. Afterwards the store does not
    // own it, so the save must fail without creating the file.
    ASSERT_EQ(::chown((root / ".local/share").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(store.save_token(kToken));
    EXPECT_FALSE(fs::exists(o.location.file));
}

// --- the key derivation's hash ----------------------------------------------------------------------

uint64_t openssl_siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
    // A reference implementation: OpenSSL's SipHash with 1 compression and 3 finalisation rounds
    // and an 8-byte output, against which the store's own siphash13 is checked.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EXPECT_NE(mac, nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The 16-byte key is k0 then k1, each written least significant byte first.
    unsigned char key[16];
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<unsigned char>(k0 >> (8 * i));
        key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
    }
    // Round counts and output size go in as MAC parameters, which overrides SipHash's default of 2
    // and 4 rounds.
    unsigned int c_rounds = 1, d_rounds = 3;
    size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    unsigned char out[8];
    size_t out_len = 0;
    EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    uint64_t v = 0;
    // The 8-byte MAC is read back least significant byte first to give the 64-bit value.
    for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
    return v;
}

// Lengths 0 to 70 cover every remainder modulo 8 and several full 8-byte blocks, once with a zero
// key and once with a non-zero one.
TEST(SipHash13, MatchesOpenSslWithOneCompressionAndThreeFinalisationRounds) {
    std::string data;
    for (int len = 0; len <= 70; ++len) {
        EXPECT_EQ(siphash13(0, 0, data), openssl_siphash13(0, 0, data)) << len;
        EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, data),
                  openssl_siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, data))
            << len;
        // The next byte is added only after both checks, so the first pass hashes the empty
        // string, and the byte values change from one length to the next.
        data.push_back(static_cast<char>(len * 37 + 0xA0));
    }
}

// --- the real kernel key ring, in a private session key ring --------------------------------------

// Whether the process's session key ring links the key. Read from the ring's own list, so that the
// answer does not hang on when the kernel collects dead keys.
bool session_ring_links(key_serial_t key) {
    // keyctl_read_alloc allocates the buffer and returns the list's length in bytes, which is
    // divided by the serial size to count the entries.
    void* buf = nullptr;
    const long n = keyctl_read_alloc(KEY_SPEC_SESSION_KEYRING, &buf);
    EXPECT_GE(n, 0) << errno;
    const auto* ids = static_cast<const key_serial_t*>(buf);
    // A length of 0 means an empty ring, and the key is counted as not linked.
    const bool found = n > 0 && std::find(ids, ids + n / static_cast<long>(sizeof(key_serial_t)), key) !=
                                    ids + n / static_cast<long>(sizeof(key_serial_t));
    std::free(buf);
    return found;
}

// keyctl_search returns the key's serial, or -1 with errno set when no "user" key with that
// description is reachable from the session ring.
key_serial_t find_user_key(const std::string& description) {
    return static_cast<key_serial_t>(keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", description.c_str(), 0));
}

TEST(KernelKeyRing, StoreRoundTripInAPrivateSessionKeyRing) {
    // A new anonymous session key ring for this process: nothing outside the test is touched.
    if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "kernel key ring unavailable: " << errno;
    // The process id in the service name keeps parallel test processes from sharing an entry.
    const std::string service = "com.quillmere.dravlin.test." + std::to_string(::getpid());
    // Before any save the entry has no value: both get and remove fail.
    auto entry = std::make_shared<KernelKeyRingEntry>(KEY_SPEC_SESSION_KEYRING, service, std::string(kKeyringUser));
    EXPECT_FALSE(entry->get());
    EXPECT_FALSE(entry->remove());

    StoreFixture f;
    SecureStoreOptions o;
    o.location.file = f.token_file;
    o.machine_id_file = f.machine_id;
    o.keyring = entry;
    SecureStore store(o);
    ASSERT_TRUE(store.save_token(kToken));
    EXPECT_EQ(file(f.token_file), "keyring");
    auto value = entry->get();
    ASSERT_TRUE(value);
    EXPECT_EQ(*util::base64_decode(*value), json_of(kToken));
    EXPECT_EQ(loaded(store), json_of(kToken));

    // A second save replaces the entry's value.
    TokenData next = kToken;
    next.refresh_token = "refresh-2";
    ASSERT_TRUE(store.save_token(next));
    EXPECT_EQ(loaded(store), json_of(next));

    // Keys are described as "user@service", and the search finds the key the store created.
    const key_serial_t key = find_user_key(std::string(kKeyringUser) + "@" + service);
    ASSERT_GT(key, 0) << errno;
    EXPECT_TRUE(session_ring_links(key));
    // After the delete the session ring no longer lists the key, and the entry neither reads nor
    // removes.
    ASSERT_TRUE(store.delete_token());
    EXPECT_FALSE(session_ring_links(key));
    EXPECT_FALSE(entry->get());
    EXPECT_FALSE(entry->remove());
}

TEST(KernelKeyRing, RemovedEntryIsGoneAtOnceEveryTime) {
    // The kernel drops an invalidated key's links only when its collector gets round to it; the
    // entry must be gone before remove() returns, however soon it is looked for again.
    if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "kernel key ring unavailable: " << errno;
    // Each round sets, removes and checks at once, 1000 times, so a remove that left the link for
    // the collector to drop later would show up.
    const std::string service = "com.quillmere.dravlin.gone." + std::to_string(::getpid());
    KernelKeyRingEntry entry(KEY_SPEC_SESSION_KEYRING, service, std::string(kKeyringUser));
    const std::string description = std::string(kKeyringUser) + "@" + service;
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(entry.set("value-" + std::to_string(round)));
        const key_serial_t key = find_user_key(description);
        ASSERT_GT(key, 0) << errno;
        ASSERT_TRUE(entry.remove()) << round;
        // Checks the ring's own list, not a search, so a link the collector had not yet dropped
        // would count as still there.
        ASSERT_FALSE(session_ring_links(key)) << round;
        ASSERT_FALSE(entry.get()) << round;
    }
}

}  // namespace
}  // namespace dravlin::cloud
