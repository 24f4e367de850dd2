#pragma once
// The shared cloud API client handle.

#include <memory>
#include <string>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

class CloudError {
public:
    enum class Kind : uint8_t {
        Http,
        Auth,
        UploadFailed,
        ServerError,
        ClientError,
        UnexpectedResponse,
        Io,
        CircuitBreakerOpen,
        TooManyErrors,
    };
    CloudError() = default;
    // `detail` is the payload's display text (the number for ServerError, "status — body" for
    // ClientError, "errors/total" for TooManyErrors).
    CloudError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    std::string display() const;

private:
    Kind kind_ = Kind::Http;
    std::string detail_;
};

class CloudClient {
public:
    static util::Result<std::shared_ptr<CloudClient>, CloudError> create(config::CloudConfig config,
                                                                        std::shared_ptr<AuthManager> auth);

    const config::CloudConfig& config() const { return config_; }
    const std::shared_ptr<AuthManager>& auth() const { return auth_; }

private:
    CloudClient(config::CloudConfig config, std::shared_ptr<AuthManager> auth)
        : config_(std::move(config)), auth_(std::move(auth)) {}
    config::CloudConfig config_;
    std::shared_ptr<AuthManager> auth_;
};

}  // namespace dravlin::cloud
