#pragma once
// Byte-level DICOM fixtures: elements written by hand so a test controls every pad byte.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/read_memory.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::dicom::testing {

// pydicom's sample files.
inline const std::filesystem::path kData = DRAVLIN_PYDICOM_DATA;

inline std::string le16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
inline std::string le32(uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
}

// Implicit VR Little Endian element; the value is written as given (no padding added).
inline std::string implicit_el(uint16_t g, uint16_t e, std::string_view v) {
    return le16(g) + le16(e) + le32(static_cast<uint32_t>(v.size())) + std::string(v);
}

// Explicit VR Little Endian element with a short (16-bit) length field.
inline std::string explicit_el(uint16_t g, uint16_t e, std::string_view vr, std::string_view v) {
    if (vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT")
        return le16(g) + le16(e) + std::string(vr) + std::string(2, '\0') + le32(static_cast<uint32_t>(v.size())) +
               std::string(v);
    return le16(g) + le16(e) + std::string(vr) + le16(static_cast<uint16_t>(v.size())) + std::string(v);
}

inline std::string pad_uid(std::string v) {
    if (v.size() % 2) v.push_back('\0');
    return v;
}

// Preamble, "DICM" and a meta group with the given (already padded) transfer syntax value.
inline std::string part10_head(std::string_view ts_value, std::string_view sop_class = "1.2.840.10008.5.1.4.1.1.2",
                               std::string_view sop_instance = "1.2.3.4") {
    std::string body = explicit_el(0x0002, 0x0001, "OB", std::string("\0\1", 2)) +
                       explicit_el(0x0002, 0x0002, "UI", pad_uid(std::string(sop_class))) +
                       explicit_el(0x0002, 0x0003, "UI", pad_uid(std::string(sop_instance))) +
                       explicit_el(0x0002, 0x0010, "UI", ts_value);
    return std::string(128, '\0') + "DICM" +
           explicit_el(0x0002, 0x0000, "UL", le32(static_cast<uint32_t>(body.size()))) + body;
}

inline constexpr const char* kCtImageStorage = "1.2.840.10008.5.1.4.1.1.2";

// A small implicit-LE data set; pass an empty string to leave an element out.
struct Ids {
    std::string sop_class = kCtImageStorage;
    std::string sop_instance = "1.2.3.4";
    std::string study = "1.2.3";
    std::string series = "1.2.3.1";
    std::string modality = "CT";
    std::string patient_id = "PID1";
};

inline std::string implicit_dataset(const Ids& ids) {
    std::string d;
    if (!ids.sop_class.empty()) d += implicit_el(0x0008, 0x0016, pad_uid(ids.sop_class));
    if (!ids.sop_instance.empty()) d += implicit_el(0x0008, 0x0018, pad_uid(ids.sop_instance));
    if (!ids.modality.empty()) d += implicit_el(0x0008, 0x0060, ids.modality);
    if (!ids.patient_id.empty()) d += implicit_el(0x0010, 0x0020, ids.patient_id);
    if (!ids.study.empty()) d += implicit_el(0x0020, 0x000D, pad_uid(ids.study));
    if (!ids.series.empty()) d += implicit_el(0x0020, 0x000E, pad_uid(ids.series));
    return d;
}

// The error of a read, none when it succeeded.
template <class T>
std::optional<ParseError> error_of(const ParseResult<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

inline std::filesystem::path write_fixture(const util::TempDir& dir, std::string_view name, std::string_view bytes) {
    auto p = dir / name;
    auto r = util::write_file(p, bytes);
    if (!r) throw std::runtime_error("cannot write fixture " + p.string());
    return p;
}

// The read budget the reads take from while it lives (read_memory.hpp); the service's own after.
class ScopedReadBudget {
public:
    explicit ScopedReadBudget(uint64_t bytes, runtime::TimeSource clock = {})
        : budget_(std::make_shared<runtime::MemoryBudget>(bytes, std::move(clock))) {
        set_read_memory_budget(budget_);
    }
    ~ScopedReadBudget() { set_read_memory_budget(nullptr); }
    ScopedReadBudget(const ScopedReadBudget&) = delete;
    ScopedReadBudget& operator=(const ScopedReadBudget&) = delete;
    runtime::MemoryBudget* operator->() const { return budget_.get(); }

private:
    std::shared_ptr<runtime::MemoryBudget> budget_;
};

}  // namespace dravlin::dicom::testing
