#include "dravlin/cloud/client.hpp"

namespace dravlin::cloud {

std::string CloudError::display() const {
    switch (kind_) {
        case Kind::Http: return "HTTP error: " + detail_;
        case Kind::Auth: return "Authentication error: " + detail_;
        case Kind::UploadFailed: return "Upload failed: " + detail_;
        case Kind::ServerError: return "Server error after retries: status " + detail_;
        case Kind::ClientError: return "Client error: status " + detail_;
        case Kind::UnexpectedResponse: return "Unexpected response: " + detail_;
        case Kind::Io: return "IO error: " + detail_;
        case Kind::CircuitBreakerOpen: return "Circuit breaker open — too many consecutive failures, cooling down";
        case Kind::TooManyErrors: return "Upload partially failed: " + detail_ + " files had errors";
    }
    return detail_;
}

util::Result<std::shared_ptr<CloudClient>, CloudError> CloudClient::create(config::CloudConfig config,
                                                                           std::shared_ptr<AuthManager> auth) {
    return std::shared_ptr<CloudClient>(new CloudClient(std::move(config), std::move(auth)));
}

}  // namespace dravlin::cloud
