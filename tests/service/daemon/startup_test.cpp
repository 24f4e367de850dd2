// Pieces of the start-up that can be checked without a process: the cloud-client retry and the
// upload orchestrator's stuck threshold.

#include <gtest/gtest.h>

#include <limits>

#include "../../cloud/store_fixture.hpp"
#include "dravlin/service/daemon/daemon.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {
namespace {

using cloud::CloudError;

// A client factory that fails its first `failures` calls with an HTTP error and then builds a real
// client. It is passed through std::ref so that `calls`, counted here, can be read by the test
// afterwards.
struct Factory {
    explicit Factory(int failures_first) : failures(failures_first) {}
    int failures;
    int calls = 0;
    cloud::testing::StoreFixture store;
    std::shared_ptr<cloud::AuthManager> auth = std::make_shared<cloud::AuthManager>(
        config::AuthConfig{"https://sso", "dravlin", "dravlin-desktop"}, store.auth_options());
    util::Result<std::shared_ptr<cloud::CloudClient>, CloudError> operator()() {
        // calls is incremented before the message is built, so the first failure reads "no TLS
        // backend 1" and the second "no TLS backend 2".
        if (calls++ < failures) return util::fail(CloudError(CloudError::Kind::Http, "no TLS backend " + std::to_string(calls)));
        return cloud::CloudClient::create(config::CloudConfig{"https://api", "/upload", std::nullopt}, auth);
    }
};

TEST(CloudClientRetry, FirstTrySucceedsQuietly) {
    util::log::ScopedCapture cap;
    Factory f{0};
    // Zero planned failures: one call succeeds and nothing is logged.
    auto r = create_cloud_client_with_retry(std::ref(f));
    ASSERT_TRUE(r);
    EXPECT_EQ(f.calls, 1);
    EXPECT_TRUE(cap->entries().empty());
}

TEST(CloudClientRetry, OneFailureLeavesOneErrorLine) {
    util::log::ScopedCapture cap;
    Factory f{1};
    auto r = create_cloud_client_with_retry(std::ref(f));
    ASSERT_TRUE(r);
    EXPECT_EQ(f.calls, 2);
    ASSERT_EQ(cap->messages(), (std::vector<std::string>{"Failed to create cloud client, retrying once"}));
    auto e = cap->entries()[0];
    EXPECT_EQ(e.level, util::log::Level::Error);
    EXPECT_EQ(e.field("error"), "HTTP error: no TLS backend 1");
}

TEST(CloudClientRetry, SecondFailureIsFatalWithContext) {
    util::log::ScopedCapture cap;
    // Five planned failures but only two calls are made, so the retry gives up after its second
    // attempt.
    Factory f{5};
    auto r = create_cloud_client_with_retry(std::ref(f));
    ASSERT_FALSE(r);
    EXPECT_EQ(f.calls, 2);
    // The returned error wraps the second attempt's error under its own context message.
    EXPECT_EQ(r.error().chain(), "Cloud client retry also failed\n\nCaused by:\n    HTTP error: no TLS backend 2");
}

// Expected result is the larger of 120 and twice the argument: 60 gives 120, 600 gives 1200.
TEST(StuckThreshold, LargerOfMinimumAndTwiceTheIdleTimeout) {
    EXPECT_EQ(stuck_threshold_secs(0), 120u);
    EXPECT_EQ(stuck_threshold_secs(30), 120u);
    EXPECT_EQ(stuck_threshold_secs(60), 120u);
    EXPECT_EQ(stuck_threshold_secs(600), 1200u);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(stuck_threshold_secs(kMax), kMax);
    // Doubling kMax/2+1 would overflow; the expected kMax shows that the result saturates instead
    // of wrapping.
    EXPECT_EQ(stuck_threshold_secs(kMax / 2 + 1), kMax);
}

}  // namespace
}  // namespace dravlin::service
