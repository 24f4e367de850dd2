#pragma once
// The cache of discovered results: the RTSTRUCTs the discovery sync downloads for studies the
// service never sent, kept until an operator or the automatic sweep delivers them.

#include <string>
#include <string_view>

namespace dravlin::pipeline {

// "rtstruct_{}.dcm" with every character of the SOP Instance UID other than an ASCII letter,
// digit or '.' replaced by one '_', so the file always lies directly in the cache directory.
std::string cached_rtstruct_file_name(std::string_view sop_uid);

}  // namespace dravlin::pipeline
