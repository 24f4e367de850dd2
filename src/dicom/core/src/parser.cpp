#include "dravlin/dicom/parser.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/text_value.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
#include "internal.hpp"

namespace dravlin::dicom {
namespace {

constexpr size_t kPart10ProbeLen = 132;

bool path_attributes_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

enum class Probe { Missing, Part10, NotPart10 };

// Whether the path exists and has the Part-10 preamble, from one open where the parser used to
// look the path up three times. Opened non-blocking, as the parser opens any file that is not
// Part-10 anyway (and then refuses what is not a regular file).
Probe probe_part10(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return path_attributes_readable(path) ? Probe::NotPart10 : Probe::Missing;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(kPart10ProbeLen)) return Probe::NotPart10;
    char buf[kPart10ProbeLen];
    size_t got = 0;
    while (got < kPart10ProbeLen) {
        ssize_t n = ::read(fd.get(), buf + got, kPart10ProbeLen - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Probe::NotPart10;
        }
        if (n == 0) return Probe::NotPart10;
        got += static_cast<size_t>(n);
    }
    return std::string_view(buf + 128, 4) == "DICM" ? Probe::Part10 : Probe::NotPart10;
}

ParseError file_not_found(const fs::path& path) {
    return ParseError::read_failed("File not found: " + path.string());
}

util::Result<void, std::string> ensure_dcmtk() { return init_dcmtk(); }

std::string_view trim_uid_padding(std::string_view s) {
    while (!s.empty()) {
        if (s.back() == '\0') {
            s.remove_suffix(1);
            continue;
        }
        std::string_view t = util::trim_ws_end(s);
        if (t.size() == s.size()) break;
        s = t;
    }
    return s;
}

// The Transfer Syntax UID of a loaded Part-10 file: the meta group's, without trailing padding;
// DCMTK's name for the syntax it decoded with when the meta group has none.
std::string part10_transfer_syntax(DcmFileFormat& file) {
    OFString ts;
    if (file.getMetaInfo()->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts, OFFalse).good()) {
        std::string_view v = trim_uid_padding(std::string_view(ts.c_str(), ts.length()));
        if (!v.empty()) return std::string(v);
    }
    return DcmXfer(file.getDataset()->getOriginalXfer()).getXferID();
}

}  // namespace

std::string ParseError::display() const {
    switch (kind) {
        case Kind::ReadFailed:
            return "Failed to read DICOM file: " + text;
        case Kind::NotDicom:
            return "Not a valid DICOM file";
        case Kind::MissingTag:
            return "Missing required tag: " + text;
        case Kind::Parse:
            return "DICOM parse error: " + text;
        case Kind::Io:
            return "IO error: " + io.display();
    }
    return {};
}

bool has_part10_preamble(const fs::path& path) {
    // Looked at before opening: a device or FIFO is never opened here.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (st.st_size < static_cast<off_t>(kPart10ProbeLen)) return false;
    return probe_part10(path) == Probe::Part10;
}

ParseResult<Dataset> open_headerless(const fs::path& path) {
    if (auto init = ensure_dcmtk(); !init) return util::fail(ParseError::parse(init.error()));
    DcmXfer xfer(std::string(kImplicitVrLittleEndian).c_str());
    if (xfer.getXfer() == EXS_Unknown)
        return util::fail(
            ParseError::parse("transfer syntax " + std::string(kImplicitVrLittleEndian) + " missing from registry"));
    {
        // Opened here first so that a missing or unreadable file reports its own errno. Non-blocking,
        // and only regular files go on: a FIFO or a device dropped into a watched folder would
        // otherwise block this thread forever or stream without end.
        util::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (probe.get() < 0) return util::fail(ParseError::io_error(util::IoError::last()));
        struct stat st {};
        if (::fstat(probe.get(), &st) != 0) return util::fail(ParseError::io_error(util::IoError::last()));
        if (S_ISDIR(st.st_mode)) return util::fail(ParseError::io_error(util::IoError::from_errno(EISDIR)));
        if (!S_ISREG(st.st_mode))
            return util::fail(ParseError::io_error(util::IoError::custom("not a regular file", EINVAL)));
    }
    // A file stream, not a memory buffer: values longer than DCM_MaxReadLength are then skipped and
    // loaded on demand, so a forged length field in a small file cannot make DCMTK allocate
    // gigabytes up front (it fails at the end of the file instead).
    DcmInputFileStream stream(OFFilename(path.c_str()));
    if (stream.status().bad()) return util::fail(ParseError::io_error(util::IoError::last()));
    auto dataset = std::make_unique<DcmDataset>();
    dataset->transferInit();
    OFCondition cond = dataset->read(stream, xfer.getXfer(), EGL_noChange, DCM_MaxReadLength);
    dataset->transferEnd();
    // The whole stream is available, so "needs more data" means the bytes end inside an element.
    if (cond.good() && !stream.eos()) cond = EC_StreamNotifyClient;
    if (cond != EC_Normal) {
        std::string err = cond == EC_StreamNotifyClient ? std::string("data set ends inside an element")
                                                        : std::string(cond.text());
        util::log::trace(kLogTarget, "headerless dataset did not decode",
                         {util::log::fmt_field("path", util::debug_str(path.string())), {"error", err}});
        return util::fail(ParseError::not_dicom());
    }
    return dataset;
}

ParseResult<std::string> required_string(DcmItem& dataset, uint16_t group, uint16_t element,
                                         std::string_view keyword) {
    auto v = optional_string(dataset, group, element);
    if (!v) return util::fail(ParseError::missing_tag(std::string(keyword)));
    return std::move(*v);
}

std::optional<std::string> optional_string(DcmItem& dataset, uint16_t group, uint16_t element) {
    return element_text_utf8(dataset, DcmTagKey(group, element));
}

ParseResult<DicomMetadata> extract_metadata(DcmItem& dataset, std::optional<std::string> transfer_syntax_uid) {
    DicomMetadata md;
    auto sop = required_string(dataset, 0x0008, 0x0018, "SOPInstanceUID");
    if (!sop) return util::fail(std::move(sop).error());
    auto series = required_string(dataset, 0x0020, 0x000E, "SeriesInstanceUID");
    if (!series) return util::fail(std::move(series).error());
    auto study = required_string(dataset, 0x0020, 0x000D, "StudyInstanceUID");
    if (!study) return util::fail(std::move(study).error());
    md.sop_instance_uid = std::move(*sop);
    md.series_instance_uid = std::move(*series);
    md.study_instance_uid = std::move(*study);
    md.modality = optional_string(dataset, 0x0008, 0x0060);
    md.series_description = optional_string(dataset, 0x0008, 0x103E);
    md.study_date = optional_string(dataset, 0x0008, 0x0020);
    md.transfer_syntax_uid = std::move(transfer_syntax_uid);
    md.sop_class_uid = optional_string(dataset, 0x0008, 0x0016);
    md.patient_name = optional_string(dataset, 0x0010, 0x0010);
    md.patient_id = optional_string(dataset, 0x0010, 0x0020);
    // Every ingested file passes here: its fields are only built when someone keeps the line.
    if (util::log::enabled(util::log::Level::Debug, kLogTarget))
        util::log::debug(kLogTarget, "Parsed DICOM metadata",
                         {{"sop_uid", md.sop_instance_uid},
                          {"series_uid", md.series_instance_uid},
                          {"study_uid", md.study_instance_uid},
                          {"modality", md.modality}});
    return md;
}

ParseResult<DicomMetadata> parse_dicom_file(const fs::path& path) {
    const Probe probe = probe_part10(path);
    if (probe == Probe::Missing) return util::fail(file_not_found(path));
    if (probe == Probe::Part10) {
        if (auto init = ensure_dcmtk(); !init) return util::fail(ParseError::parse(init.error()));
        DcmFileFormat file;
        // File-only mode: the "DICM" marker and meta group are required, so a damaged header is
        // an error here and never a second attempt as a bare data set. Reading stops before the
        // pixel data, which this call never needs.
        OFCondition cond = file.loadFileUntilTag(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange,
                                                 DCM_MaxReadLength, ERM_fileOnly, DCM_PixelData);
        if (cond.bad()) return util::fail(ParseError::parse(cond.text()));
        return extract_metadata(*file.getDataset(), part10_transfer_syntax(file));
    }
    auto dataset = open_headerless(path);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto md = extract_metadata(**dataset, std::string(kImplicitVrLittleEndian));
    if (!md && md.error().kind == ParseError::Kind::MissingTag) return util::fail(ParseError::not_dicom());
    return md;
}

namespace detail {

ParseResult<DicomFile> wrap_headerless(Dataset dataset) {
    auto sop_class = element_text(*dataset, DCM_SOPClassUID);
    auto sop_instance = element_text(*dataset, DCM_SOPInstanceUID);
    if (!sop_class) return util::fail(ParseError::parse("failed to build file meta: SOP Class UID (0008,0016) missing"));
    if (!sop_instance)
        return util::fail(ParseError::parse("failed to build file meta: SOP Instance UID (0008,0018) missing"));
    auto file = std::make_unique<DcmFileFormat>(dataset.release(), /*deepCopy=*/OFFalse);
    if (auto r = detail::fill_file_meta(*file->getMetaInfo(), *sop_class, *sop_instance, kImplicitVrLittleEndian); !r)
        return util::fail(ParseError::parse("failed to build file meta: " + r.error()));
    return file;
}

}  // namespace detail

ParseResult<DicomFile> open_dicom_file(const fs::path& path) {
    if (!path_attributes_readable(path)) return util::fail(file_not_found(path));
    if (has_part10_preamble(path)) {
        if (auto init = ensure_dcmtk(); !init) return util::fail(ParseError::parse(init.error()));
        auto file = std::make_unique<DcmFileFormat>();
        OFCondition cond =
            file->loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly);
        // Callers may replace or delete the file while holding the object: nothing may be left to
        // load lazily from it.
        if (cond.good()) cond = file->loadAllDataIntoMemory();
        if (cond.bad()) return util::fail(ParseError::parse(cond.text()));
        return file;
    }
    auto dataset = open_headerless(path);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto file = detail::wrap_headerless(std::move(*dataset));
    if (!file) return file;
    // As above: the object must not depend on the file any more.
    if (OFCondition cond = (*file)->loadAllDataIntoMemory(); cond.bad())
        return util::fail(ParseError::parse(cond.text()));
    return file;
}

}  // namespace dravlin::dicom
