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
    static DeliveryError scu(const dicom::net::ScuError& e) {
        DeliveryError error{Kind::Scu, e.display()};
        error.left_for_later_ = e.file_not_read();
        return error;
    }
    static DeliveryError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    // Failed with `text`, and left for later (below).
    static DeliveryError not_read(std::string text) {
        DeliveryError error{Kind::Failed, std::move(text)};
        error.left_for_later_ = true;
        return error;
    }
    static DeliveryError interrupted() { return {Kind::Interrupted, "delivery interrupted by shutdown"}; }

    Kind kind() const { return kind_; }
    bool is_interrupted() const { return kind_ == Kind::Interrupted; }
    // Nothing was tried: the RTSTRUCT could not be read for it, for no fault of its own (its read
    // failed, or found no room in the service's read memory). No verdict on the file or the
    // destination, nothing recorded as delivered or refused: a later cycle delivers it.
    bool left_for_later() const { return left_for_later_; }
    const std::string& detail() const { return detail_; }
    // "Database error: {}", "Cloud error: {}", "IO error: {}", "SCU error: {}", "Delivery failed: {}";
    // Interrupted shows as "Delivery failed: delivery interrupted by shutdown".
    std::string display() const;

private:
    Kind kind_ = Kind::Failed;
    std::string detail_;
    bool left_for_later_ = false;
};

}  // namespace dravlin::delivery
