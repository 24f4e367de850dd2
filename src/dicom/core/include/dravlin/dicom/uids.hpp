#pragma once
// The UIDs the whole toolkit names: the transfer syntaxes (the one a bare data set is read in,
// and the native ones the receiver accepts and the sender offers) and the SOP class of the RT
// Structure Set, the object the service receives, fetches from the cloud and delivers.

#include <string_view>

namespace dravlin::dicom {

inline constexpr std::string_view kImplicitVrLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitVrLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kExplicitVrBigEndian = "1.2.840.10008.1.2.2";

inline constexpr std::string_view kRtStructureSetStorage = "1.2.840.10008.5.1.4.1.1.481.3";

}  // namespace dravlin::dicom
