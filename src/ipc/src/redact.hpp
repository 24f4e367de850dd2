#pragma once
// What the log tail and the diagnostics archive mask before log entries leave the service: no
// access token, refresh token, device code or control-interface token may reach an operator's
// screen or a support ticket, whatever a log event carried.
//
// Three rules, each applied to the message, the correlation id and every text inside the
// fields: the secrets known to this process are replaced wherever they occur (the control token,
// the held sign-in token and its refresh token, the device codes handed to polling tasks);
// JSON Web Tokens (three base64url parts, the first starting "eyJ") and the credential after
// "Bearer " are replaced by their shape; a field whose name says it holds a credential has its
// value replaced whole.

#include <string>
#include <string_view>
#include <vector>

#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/log_buffer.hpp"

namespace dravlin::ipc::detail {

inline constexpr std::string_view kRedacted = "[REDACTED]";
// Values shorter than this are not searched for: they would mask ordinary words.
inline constexpr size_t kMinSecretLength = 8;

// Remembers a secret of this process (a device code) for every mask built afterwards. The most
// recent few are kept.
void remember_secret(std::string value);

class SecretMask {
public:
    SecretMask() = default;
    // The control token, the held sign-in token and the remembered secrets.
    static SecretMask for_state(const IpcState& state);

    void add(std::string value);
    std::string mask_text(std::string_view text) const;
    util::Json mask_json(const util::Json& value) const;
    util::LogEntry mask(util::LogEntry entry) const;

private:
    std::vector<std::string> secrets_;
};

}  // namespace dravlin::ipc::detail
