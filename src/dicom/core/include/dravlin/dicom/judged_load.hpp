#pragma once
// Whole DICOM objects loaded from files whose bytes came from outside (an RTSTRUCT the cloud
// returned, above all): every element DCMTK is to read is first walked from its header by the same
// walk that admits ingested files, so that no file makes DCMTK recurse, allocate or loop past that
// walk's bounds, and DCMTK reads nothing but through the one descriptor the file was opened with.

#include <filesystem>

#include "dravlin/dicom/parser.hpp"

namespace dravlin::dicom {

// open_dicom_file, judged: the whole object, pixel data included, held in memory. A Part-10 file
// ("DICM" after the 128-byte preamble) has its meta group and every element of its data set walked,
// those after the pixel data too; any other file is a headerless data set, walked and given the meta
// group built for it. What the walk refuses is a Parse error with its reason, and DCMTK never reads
// it. The path is opened once, without waiting, and only a regular file is read; its errors are
// open_dicom_file's ("File not found: ..." when the path's attributes cannot be read).
ParseResult<DicomFile> open_judged_dicom_file(const fs::path& path);

// The same for a file that must be Part-10, with "DICM" after the preamble or, for a file written
// without one, at its very start (the file is then read from a copy in memory behind a preamble).
// Io with the open's error when the path cannot be opened or is no regular file; NotDicom for a
// file with the marker in neither place.
ParseResult<DicomFile> open_judged_part10(const fs::path& path);

}  // namespace dravlin::dicom
