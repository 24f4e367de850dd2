/*
 * Masks secrets in log output. A process-wide list of remembered secrets is guarded by a mutex,
 * and SecretMask holds its own literal secrets sorted longest first. mask_text replaces the
 * literal secrets, then JSON Web Tokens, then Bearer credentials, each with kRedacted. mask_json
 * applies this to every string and key of a JSON tree. mask applies both to a log entry. for_state
 * copies the remembered list under the lock, so a mask only knows the secrets remembered before it
 * was built.
 */
#include "redact.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::ipc::detail {

namespace {

// Cap on g_remembered; remember_secret drops the oldest entries beyond sixteen, so an old device
// code stops being masked by masks built later.
constexpr size_t kRememberedSecrets = 16;
// Field names (ASCII case ignored) whose values are credentials.
constexpr std::array<std::string_view, 10> kSecretFieldNames = {
    "token",         "access_token", "refresh_token", "id_token",      "device_code",
    "client_secret", "password",     "authorization", "x-ipc-token",   "bearer"};

// Guards g_remembered for both remember_secret and for_state.
std::mutex g_mu;
std::deque<std::string> g_remembered;

bool is_base64url_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Characters of a bearer credential (RFC 6750 token68).
bool is_token68_char(char c) { return is_base64url_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }

bool is_secret_field(std::string_view name) {
    for (auto n : kSecretFieldNames)
        if (util::iequals_ascii(n, name)) return true;
    return false;
}

void replace_all(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), kRedacted);
        // Resuming after the inserted text keeps the scan from finding a needle inside
        // "[REDACTED]" itself and looping forever.
        pos += kRedacted.size();
    }
}

// Replaces JSON Web Tokens: "eyJ" + base64url, '.', base64url, '.', base64url (possibly empty).
void mask_jwts(std::string& text) {
    size_t pos = 0;
    while ((pos = text.find("eyJ", pos)) != std::string::npos) {
        // An "eyJ" preceded by a base64url character lies inside a longer word, so it is not taken
        // as the start of a token.
        if (pos > 0 && is_base64url_char(text[pos - 1])) {
            pos += 3;
            continue;
        }
        size_t end = pos;
        int dots = 0;
        // Consumes base64url runs joined by at most two dots. "eyJa.b.c" ends with dots at 2 and
        // is replaced, while "eyJa.b" ends with 1 and is left alone.
        for (;;) {
            while (end < text.size() && is_base64url_char(text[end])) ++end;
            if (dots < 2 && end < text.size() && text[end] == '.') {
                ++dots;
                ++end;
                continue;
            }
            break;
        }
        if (dots == 2) {
            text.replace(pos, end - pos, kRedacted);
            pos += kRedacted.size();
        } else {
            pos += 3;
        }
    }
}

// Replaces the credential after "Bearer " (any ASCII case).
void mask_bearer(std::string& text) {
    static constexpr std::string_view kScheme = "bearer ";
    size_t pos = 0;
    while (pos + kScheme.size() <= text.size()) {
        if (!util::iequals_ascii(std::string_view(text).substr(pos, kScheme.size()), kScheme)) {
            ++pos;
            continue;
        }
        size_t start = pos + kScheme.size();
        while (start < text.size() && text[start] == ' ') ++start;
        size_t end = start;
        while (end < text.size() && is_token68_char(text[end])) ++end;
        // A run already replaced by the literal pass starts with '[', which is not a token68
        // character, so the run is empty and nothing changes.
        if (end > start && std::string_view(text).substr(start, end - start) != kRedacted) {
            text.replace(start, end - start, kRedacted);
            end = start + kRedacted.size();
        }
        // Moves on past the replacement, or at least one character, so the scan always advances.
        pos = std::max(end, pos + 1);
    }
}

}  // namespace

void remember_secret(std::string value) {
    if (value.size() < kMinSecretLength) return;
    std::lock_guard lk(g_mu);
    g_remembered.push_back(std::move(value));
    while (g_remembered.size() > kRememberedSecrets) g_remembered.pop_front();
}

SecretMask SecretMask::for_state(const IpcState& state) {
    SecretMask mask;
    mask.add(state.token);
    if (state.auth) {
        // With no held sign-in token, only the control token and the remembered secrets are added.
        if (auto held = state.auth->current_token()) {
            mask.add(held->access_token);
            if (held->refresh_token) mask.add(*held->refresh_token);
        }
    }
    std::lock_guard lk(g_mu);
    for (const auto& s : g_remembered) mask.add(s);
    return mask;
}

void SecretMask::add(std::string value) {
    if (value.size() < kMinSecretLength) return;
    // Duplicates are ignored. Re-sorting after each insertion keeps the longest-first order that
    // mask_text relies on.
    if (std::find(secrets_.begin(), secrets_.end(), value) != secrets_.end()) return;
    secrets_.push_back(std::move(value));
    // Longest first, so that a secret containing another is replaced whole.
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretMask::mask_text(std::string_view text) const {
    std::string out(text);
    for (const auto& s : secrets_) replace_all(out, s);
    mask_jwts(out);
    mask_bearer(out);
    return out;
}

util::Json SecretMask::mask_json(const util::Json& value) const {
    if (value.is_string()) return mask_text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        util::Json out = util::Json::array();
        for (const auto& v : value) out.push_back(mask_json(v));
        return out;
    }
    if (value.is_object()) {
        util::Json out = util::Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A credential-named field holding null keeps its null; any other value, even an
            // object, becomes the plain string kRedacted.
            const bool hide = is_secret_field(it.key()) && !it.value().is_null();
            // Keys are masked as text too; if two keys mask to the same string, the later value
            // overwrites the earlier one.
            out[mask_text(it.key())] = hide ? util::Json(kRedacted) : mask_json(it.value());
        }
        return out;
    }
    return value;
}

util::LogEntry SecretMask::mask(util::LogEntry entry) const {
    entry.message = mask_text(entry.message);
    if (entry.correlation_id) entry.correlation_id = mask_text(*entry.correlation_id);
    entry.fields = mask_json(entry.fields);
    return entry;
}

}  // namespace dravlin::ipc::detail
