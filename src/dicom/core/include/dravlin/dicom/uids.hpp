#pragma once
// The transfer syntax UIDs the whole toolkit names: the one a bare data set is read in, and the
// native ones the receiver accepts and the sender offers.

#include <string_view>

namespace dravlin::dicom {

inline constexpr std::string_view kImplicitVrLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitVrLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kExplicitVrBigEndian = "1.2.840.10008.1.2.2";

}  // namespace dravlin::dicom
