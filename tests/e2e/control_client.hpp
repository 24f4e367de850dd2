#pragma once
// The desktop application's side of the running service for end-to-end tests: curl against the
// control interface with the token header, sqlite3 on the state database, and the sign-on server
// (a FakeHttpServer) that answers the device sign-in and the refresh grant.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "dravlin/util/files.hpp"
#include "../support/command.hpp"
#include "fake_http_server.hpp"

namespace dravlin::e2e::testing {

inline constexpr const char* kDevicePath = "/realms/dravlin/protocol/openid-connect/auth/device";
inline constexpr const char* kTokenPath = "/realms/dravlin/protocol/openid-connect/token";
inline constexpr const char* kRevokePath = "/realms/dravlin/protocol/openid-connect/revoke";
// Distinctive secrets: none may show in the log tail or the archive.
inline constexpr const char* kDeviceCode = "E2E-SECRET-DEVICE-CODE";
// The refresh tokens a SignOn hands out start with this; each SignOn adds a random part of its own.
inline constexpr const char* kRefreshToken = "E2E-SECRET-REFRESH-TOKEN";
// An access token whose claims name the operator.
inline const std::string kAccessToken =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEiLCJlbWFpbCI6Im9wQGV4YW1wbGUudGVzdCJ9.c2lnbmF0dXJl";

using test_support::run_command;
using test_support::shell_quote;

struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json value() const { return nlohmann::json::parse(body, nullptr, false); }
};

// curl as the desktop application uses it: the token header, JSON bodies.
class Curl {
public:
    Curl(std::filesystem::path work, uint16_t port, std::string token)
        : work_(std::move(work)), port_(port), token_(std::move(token)) {}

    Answer call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                std::string content_type = "application/json", bool with_token = true) {
        static std::mutex mu;
        std::string n;
        {
            std::lock_guard lk(mu);
            n = std::to_string(++counter_);
        }
        const std::filesystem::path out = work_ / ("body-" + n), in = work_ / ("request-" + n);
        std::string cmd = "curl -s --max-time 60 -o " + shell_quote(out.string()) + " -w '%{http_code}' -X " + method;
        if (with_token) cmd += " -H " + shell_quote("x-ipc-token: " + token_);
        if (body) {
            EXPECT_TRUE(util::write_file(in, *body));
            if (!content_type.empty()) cmd += " -H " + shell_quote("Content-Type: " + content_type);
            cmd += " --data-binary @" + shell_quote(in.string());
        }
        cmd += " " + shell_quote(url(path));
        Answer a;
        const std::string code = run_command(cmd);
        a.status = code.empty() ? 0 : std::stoi(code);
        a.body = util::read_file(out).value_or("");
        return a;
    }
    Answer get(const std::string& path) { return call("GET", path); }
    Answer post(const std::string& path, std::optional<std::string> body = std::nullopt) {
        return call("POST", path, body);
    }

    // Saves the body of a POST to `file`; the curl exit status.
    int post_to_file(const std::string& path, const std::filesystem::path& file) {
        int rc = -1;
        run_command("curl -s -o " + shell_quote(file.string()) + " -X POST -H " + shell_quote("x-ipc-token: " + token_) + " " +
                  shell_quote(url(path)),
              &rc);
        return rc;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& token() const { return token_; }
    uint16_t port() const { return port_; }

private:
    std::filesystem::path work_;
    uint16_t port_;
    std::string token_;
    inline static int counter_ = 0;
};

class SqliteCli {
public:
    explicit SqliteCli(std::filesystem::path db) : db_(std::move(db)) {}
    std::string query(const std::string& sql) {
        std::string out = run_command("sqlite3 -cmd '.timeout 5000' " + shell_quote(db_.string()) + " " + shell_quote(sql));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    std::filesystem::path db_;
};

// The sign-on server: one device code, answered "pending" until the test approves it; the refresh
// grant answers for the refresh token it handed out. Both grants hand out `access_token()`, which
// the test may replace (a new access token after a refresh).
class SignOn {
public:
    test_support::FakeHttpServer server;

    SignOn() {
        server.route("POST", kDevicePath,
                     test_support::FakeResponse::json(
                         200, std::string(R"({"device_code":")") + kDeviceCode +
                                  R"(","user_code":"WDJB-MJHT","verification_uri":"https://sso.test/device",)"
                                  R"("verification_uri_complete":"https://sso.test/device?c=WDJB-MJHT",)"
                                  R"("expires_in":600,"interval":1})"));
        server.route("POST", kTokenPath, [this](const test_support::RecordedRequest& r) {
            std::lock_guard lk(mu_);
            const auto grant = r.form_field("grant_type").value_or("");
            if (grant == "refresh_token") {
                if (r.form_field("refresh_token") != refresh_)
                    return test_support::FakeResponse::json(400, R"({"error":"invalid_grant"})");
                return tokens();
            }
            if (!approved_ || r.form_field("device_code") != kDeviceCode)
                return test_support::FakeResponse::json(400, R"({"error":"authorization_pending"})");
            return tokens();
        });
        server.route("POST", kRevokePath, test_support::FakeResponse::text(200, ""));
    }
    void approve() {
        std::lock_guard lk(mu_);
        approved_ = true;
    }
    void set_access_token(std::string token) {
        std::lock_guard lk(mu_);
        access_ = std::move(token);
    }
    std::string access_token() const {
        std::lock_guard lk(mu_);
        return access_;
    }
    // The refresh token this server hands out: this test's own secret.
    const std::string& refresh_token() const { return refresh_; }
    // The refresh grants received so far.
    size_t refresh_grants() const {
        size_t n = 0;
        for (const auto& r : server.requests("POST", kTokenPath))
            if (r.form_field("grant_type") == "refresh_token") ++n;
        return n;
    }

private:
    test_support::FakeResponse tokens() const {
        return test_support::FakeResponse::json(200, R"({"access_token":")" + access_ + R"(","refresh_token":")" +
                                                         refresh_ + R"(","expires_in":3600})");
    }

    mutable std::mutex mu_;
    bool approved_ = false;
    std::string access_ = kAccessToken;
    const std::string refresh_ = std::string(kRefreshToken) + "-" + std::to_string(std::random_device{}()) + "-" +
                                 std::to_string(std::random_device{}());
};

}  // namespace dravlin::e2e::testing
