/*
 * dicom_ready holds only when enabled and a dicom endpoint exists with a non-blank called AE title
 * and a nonzero port.
 */
#include "dravlin/config/model.hpp"

#include "dravlin/util/text.hpp"

namespace dravlin::config {

bool ElektaMonacoConfig::dicom_ready() const {
    if (!enabled) return false;
    if (!dicom) return false;
    if (util::trim_ws(dicom->called_aet).empty()) return false;
    return dicom->port != 0;
}

}  // namespace dravlin::config
