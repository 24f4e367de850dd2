#pragma once
// Everything of a Part-10 file before its data set: preamble, "DICM" and the file meta group.

#include <string>
#include <string_view>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom::net::detail {

util::Result<std::string, std::string> part10_header(std::string_view transfer_syntax, std::string_view sop_class_uid,
                                                     std::string_view sop_instance_uid);

}  // namespace dravlin::dicom::net::detail
