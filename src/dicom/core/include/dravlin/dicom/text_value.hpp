#pragma once
// The rule by which every DICOM text value is read:
//   DCMTK's text form of the value (each value without its trailing pad spaces and NULs, several
//   values joined by "\", the printed form for numbers), then Unicode White_Space removed at both
//   ends of the whole text; an empty result counts as absent. Leading spaces of an inner value stay
//   ("CT\ MR" reads as "CT\ MR"). A missing element, a sequence or encapsulated pixel
//   data is absent too. Only the top level of the given dataset or item is searched.

#include <optional>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

namespace dravlin::dicom {

// The value in the object's own character set, exactly as stored apart from the padding and the
// trimming. Use it where the text is compared with or written back into DICOM (UIDs, codes).
std::optional<std::string> element_text(DcmItem& item, const DcmTagKey& tag);

// The same value converted to UTF-8 for display, storage and JSON: the conversion uses the
// Specific Character Set (0008,0005) of the item or of the nearest enclosing item that has one,
// and works on a copy, never on the object (which may be re-encoded later). Always valid UTF-8:
// bytes that cannot be converted are replaced by U+FFFD.
std::optional<std::string> element_text_utf8(DcmItem& item, const DcmTagKey& tag);

}  // namespace dravlin::dicom
