#pragma once
// The error of every delivery operation. Each variant shows the display text of what it carries
// behind its own prefix; callers (the manager loop, the discovery sync, the control interface)
// only ever show display().

#include <string>

#include "dravlin/cloud/client.hpp"
#include "dravlin/database/error.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/util/error.hpp"

namespace dravlin::delivery {

class DeliveryError {
public:
    // Interrupted: cut short by the service's stop. No verdict on anything: what it was doing is
    // left as it was for the start-up recovery, and it is never logged as a failure.
    enum class Kind { Database, Cloud, Io, Scu, Failed, Interrupted };

    DeliveryError() = default;
    // `detail` is the display text of what the variant carries (the text itself for Failed).
    DeliveryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static DeliveryError database(const database::DbError& e) { return {Kind::Database, e.display()}; }
    static DeliveryError cloud(const cloud::CloudError& e) { return {Kind::Cloud, e.display()}; }
    static DeliveryError io(const util::IoError& e) { return {Kind::Io, e.display()}; }
    static DeliveryError scu(const dicom::net::ScuError& e) { return {Kind::Scu, e.display()}; }
    static DeliveryError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    static DeliveryError interrupted() { return {Kind::Interrupted, "delivery interrupted by shutdown"}; }

    Kind kind() const { return kind_; }
    bool is_interrupted() const { return kind_ == Kind::Interrupted; }
    const std::string& detail() const { return detail_; }
    // "Database error: {}", "Cloud error: {}", "IO error: {}", "SCU error: {}", "Delivery failed: {}";
    // Interrupted shows as "Delivery failed: delivery interrupted by shutdown".
    std::string display() const;

private:
    Kind kind_ = Kind::Failed;
    std::string detail_;
};

}  // namespace dravlin::delivery
