/*
 * Builds a Part-10 header by forwarding to encode_part10_header, reordering its arguments so the
 * transfer syntax comes last there.
 */
#include "part10_header.hpp"

#include "dravlin/dicom/file_meta.hpp"

namespace dravlin::dicom::net::detail {

util::Result<std::string, std::string> part10_header(std::string_view ts, std::string_view sop_class,
                                                     std::string_view sop_instance) {
    return dravlin::dicom::encode_part10_header(sop_class, sop_instance, ts);
}

}  // namespace dravlin::dicom::net::detail
