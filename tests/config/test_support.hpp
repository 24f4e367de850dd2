#pragma once
// Small helpers shared by the configuration tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "dravlin/config/codec.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/json_reader.hpp"

namespace dravlin::config::testing {

inline constexpr std::string_view kMinimalBody =
    R"("version": 1,
  "cloud": {"api_base_url": "https://a.example", "upload_endpoint": "/upload"},
  "auth": {"keycloak_url": "https://k.example", "realm": "r", "client_id": "c")";

// The minimal document with extra top-level members appended.
// A file's text, or "<unreadable>" for an assertion to show.
inline std::string read(const std::filesystem::path& p) {
    auto r = util::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

inline std::string doc(std::string_view extra = "") {
    std::string s = "{\n  " + std::string(kMinimalBody) + "}";
    if (!extra.empty()) s += ",\n  " + std::string(extra);
    return s + "\n}";
}

// Decoding result on each path: "ok" or the error's display text.
inline std::string text_path(std::string_view text) {
    auto r = ServiceConfig::deserialize_text(text);
    return r ? std::string("ok") : r.error().display();
}
inline std::string value_path(std::string_view text) {
    auto v = util::parse_json(text);
    if (!v) return v.error().display();
    auto r = ServiceConfig::deserialize(std::move(*v));
    return r ? std::string("ok") : r.error().display();
}
// The text-path message without its position.
inline std::string text_message(std::string_view text) {
    auto r = ServiceConfig::deserialize_text(text);
    return r ? std::string("ok") : r.error().message;
}

inline std::string golden_path(std::string_view name) {
    return std::string(DRAVLIN_SOURCE_DIR) + "/tests/config/golden/" + std::string(name);
}

}  // namespace dravlin::config::testing
