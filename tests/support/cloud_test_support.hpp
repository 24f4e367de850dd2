/*
 * Wires a cloud client to tokens the test controls. TestTokens hands out a current token and swaps
 * it for a refreshed one on force_refresh, counting every call. make_client builds a CloudClient
 * over those tokens and keeps the TestTokens alive for as long as the client's token source is.
 * config_for points a client configuration at a running FakeCloud.
 */
#pragma once
// A cloud client wired to a token source the test controls.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "dravlin/cloud/client.hpp"
#include "fake_cloud.hpp"

namespace dravlin::cloud::testing {

// Hands out `current`; force_refresh moves to `refreshed` (or fails when that is empty).
struct TestTokens {
    std::mutex mu;
    std::string current = test_support::FakeCloud::kDefaultToken;
    std::string refreshed = "cloud-token-2";
    bool get_fails = false;
    // Both counters go up before the lock is taken and before the failure checks, so failed calls
    // are counted too.
    std::atomic<int> gets{0};
    std::atomic<int> refreshes{0};

    cloud::TokenSource source() {
        cloud::TokenSource tokens;
        tokens.get_access_token = [this]() -> util::Result<std::string, cloud::AuthError> {
            ++gets;
            std::lock_guard lk(mu);
            if (get_fails) return util::fail(cloud::AuthError(cloud::AuthError::Kind::NoRefreshToken));
            return current;
        };
        tokens.force_refresh = [this]() -> util::Result<std::string, cloud::AuthError> {
            ++refreshes;
            std::lock_guard lk(mu);
            // An empty `refreshed` makes every refresh fail and leaves `current` as it was; after
            // a successful refresh later gets return the refreshed token, and a second refresh
            // returns it again.
            if (refreshed.empty())
                return util::fail(cloud::AuthError(cloud::AuthError::Kind::RefreshFailed, "status 400 Bad Request: "));
            current = refreshed;
            return current;
        };
        return tokens;
    }
};

inline std::shared_ptr<cloud::CloudClient> make_client(config::CloudConfig config,
                                                       std::shared_ptr<TestTokens> tokens = std::make_shared<TestTokens>(),
                                                       cloud::CloudClientOptions options = {}) {
    auto source = tokens->source();
    // The token source points into `tokens`: keep it alive with the client.
    auto get = source.get_access_token;
    auto refresh = source.force_refresh;
    // Each wrapper owns a copy of the shared_ptr, so the TestTokens lives as long as any copy of
    // the source does.
    source.get_access_token = [tokens, get] { return get(); };
    source.force_refresh = [tokens, refresh] { return refresh(); };
    auto client = cloud::CloudClient::create(std::move(config), std::move(source), std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
}

inline config::CloudConfig config_for(const test_support::FakeCloud& cloud) {
    return config::CloudConfig{cloud.base_url(), test_support::FakeCloud::kUploadPath, std::nullopt};
}

}  // namespace dravlin::cloud::testing
