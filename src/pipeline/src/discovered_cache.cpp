#include "dravlin/pipeline/discovered_cache.hpp"

#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

std::string cached_rtstruct_file_name(std::string_view sop_uid) {
    return "rtstruct_" + util::sanitize_ascii_component(sop_uid) + ".dcm";
}

}  // namespace dravlin::pipeline
