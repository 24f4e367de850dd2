#include "dravlin/dicom/staging.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"
#include "internal.hpp"

namespace dravlin::dicom {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

fs::path partial_path(const fs::path& staged) {
    fs::path p = staged;
    p += ".partial";  // "<uid>.dcm" -> "<uid>.dcm.partial"
    return p;
}

// A new, empty partial file that is ours alone. Whatever stands at the path (a partial file left
// by an earlier attempt, or a link planted there) is removed first, and the file is created
// exclusively without following links, so the bytes written next can only land in this file.
util::Result<util::UniqueFd, util::IoError> create_partial(const fs::path& partial, mode_t mode) {
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return util::fail(util::IoError::last());
    util::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return util::fail(util::IoError::last());
    return fd;
}

// Byte copy of the file open on `in`, from its start, that takes its permission bits and reaches
// the disk before it returns, so the rename that follows never exposes a file whose content is
// still in flight.
util::Result<void, util::IoError> copy_file_synced(int in, const fs::path& to) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return util::fail(util::IoError::last());
    const mode_t mode = st.st_mode & 07777;
    auto created = create_partial(to, mode);
    if (!created) return util::fail(std::move(created).error());
    util::UniqueFd out = std::move(*created);
    if (::fchmod(out.get(), mode) != 0) return util::fail(util::IoError::last());
    char buf[64 * 1024];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::IoError::last());
        }
        if (n == 0) break;
        auto w = util::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)));
        if (!w) return util::fail(w.error());
        at += n;
    }
    if (::fsync(out.get()) != 0) return util::fail(util::IoError::last());
    return {};
}

// Writes a file object as a Part-10 file (preamble, "DICM", its meta group as built, then the data
// set in Implicit VR Little Endian) into a new partial file, flushed to disk. DCMTK writes through a
// stream on our own descriptor: given a path, it would follow a link planted there.
util::Result<void, std::string> write_part10_synced(DcmFileFormat& file, const fs::path& partial) {
    auto created = create_partial(partial, 0666);
    if (!created) return util::fail(created.error().display());
    const util::UniqueFd fd = std::move(*created);
    OFCondition cond;
    {
        const int stream_fd = ::dup(fd.get());
        FILE* out = stream_fd >= 0 ? ::fdopen(stream_fd, "wb") : nullptr;
        if (out == nullptr) {
            const auto err = util::IoError::last();
            if (stream_fd >= 0) ::close(stream_fd);
            return util::fail(err.display());
        }
        DcmOutputFileStream stream(out);  // closes `out` when it goes
        cond = stream.status();
        if (cond.good()) {
            // The meta group was built for exactly this syntax; DCMTK must not rebuild it.
            DcmWriteCache cache;
            file.transferInit();
            cond = file.write(stream, EXS_LittleEndianImplicit, EET_ExplicitLength, &cache, EGL_recalcGL,
                              EPD_noChange, 0, 0, EWM_dontUpdateMeta);
            file.transferEnd();
        }
        if (cond.good()) stream.flush();
        if (cond.good()) cond = stream.status();
    }
    if (cond.bad()) return util::fail(std::string(cond.text()));
    if (::fsync(fd.get()) != 0) return util::fail(util::IoError::last().display());
    return {};
}

// Whether the file at `target` holds the instance with this SOP Instance UID: a regular file (a
// link there is not followed) whose Part-10 data set names it.
bool holds_instance(const fs::path& target, std::string_view sop_instance_uid) {
    auto file = detail::open_regular(target, O_NOFOLLOW);
    if (!file || !detail::has_part10_marker(*file)) return false;
    auto head = detail::read_part10_head(*file);
    if (!head) return false;
    auto uid = required_string(*(*head)->getDataset(), 0x0008, 0x0018, "SOPInstanceUID");
    return uid && *uid == sop_instance_uid;
}

// Gives the partial file its staged name, never in place of a file that has it: that file may be
// named by an instance row and read by an upload. One holding this very instance (the instance
// staged before) is kept as it is and stands for this copy, which goes. Anything else there fails
// the staging, and the partial file is left, as after any failed placement.
ParseResult<fs::path> place_staged(const fs::path& partial, const fs::path& target, std::string_view sop_instance_uid) {
    auto placed = util::place_no_replace_at(AT_FDCWD, partial.string(), target.string());
    if (placed) return target;
    if (placed.error().code != EEXIST) return util::fail(ParseError::io_error(placed.error()));
    if (!holds_instance(target, sop_instance_uid))
        return util::fail(ParseError::io_error(util::IoError::custom(
            util::path_text(target) + " is taken by a file that does not hold this instance", EEXIST)));
    ::unlink(partial.c_str());
    return target;
}

}  // namespace

std::string fnv1a64_hex(std::string_view bytes) {
    uint64_t h = kFnvOffsetBasis;
    for (char c : bytes) {
        h ^= static_cast<uint8_t>(c);
        h *= kFnvPrime;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::string staged_instance_stem(std::string_view sop_instance_uid) {
    std::string filtered = sanitize_uid(sop_instance_uid);
    if (filtered == sop_instance_uid) return filtered;
    return (filtered.empty() ? std::string("unknown") : std::move(filtered)) + "_" + fnv1a64_hex(sop_instance_uid);
}

ParseResult<fs::path> staging_target_path(const fs::path& staging_dir, std::string_view sop_instance_uid) {
    if (sanitize_uid(sop_instance_uid).empty())
        return util::fail(ParseError::parse("SOP Instance UID has no UID-legal characters; refusing to stage"));
    if (auto r = util::create_dir_all(staging_dir, 0777); !r) return util::fail(ParseError::io_error(r.error()));
    return staging_dir / (staged_instance_stem(sop_instance_uid) + ".dcm");
}

namespace {

ParseError changed_after_read() {
    return ParseError::io_error(util::IoError::custom("file changed after it was read", ESTALE));
}

// After reading from the file: it still has the stamp it was opened with, so nothing was written
// to it (and it was not renamed over or removed) while it was read.
ParseResult<void> still_as_read(const detail::OpenedFile& file) {
    struct stat st {};
    if (::fstat(file.fd->get(), &st) != 0) return util::fail(ParseError::io_error(util::IoError::last()));
    if (util::FileStamp::of(st) != file.stamp) return util::fail(changed_after_read());
    return {};
}

// A Part-10 source, copied byte for byte from its open file under its SOP Instance UID; the copy
// takes the name only when the source still has its stamp once copied.
ParseResult<fs::path> stage_part10_copy(const detail::OpenedFile& source, std::string_view sop_instance_uid,
                                        const fs::path& staging_dir) {
    auto target = staging_target_path(staging_dir, sop_instance_uid);
    if (!target) return target;
    const fs::path partial = partial_path(*target);
    if (auto r = copy_file_synced(source.fd->get(), partial); !r) return util::fail(ParseError::io_error(r.error()));
    if (auto same = still_as_read(source); !same) {
        ::unlink(partial.c_str());
        return util::fail(std::move(same).error());
    }
    return place_staged(partial, *target, sop_instance_uid);
}

// Whether any value of the data set is still in its file, left there by a read that skipped values
// too long to load at once.
bool values_left_in_file(DcmDataset& dataset) {
    DcmStack stack;
    while (dataset.nextObject(stack, OFTrue).good()) {
        DcmObject* object = stack.top();
        if (object->isLeaf() && !static_cast<DcmElement*>(object)->valueLoaded()) return true;
    }
    return false;
}

// A headerless data set read from `source`, written as a Part-10 file under its SOP Instance UID.
// Values its read left in the file are read now, through the same descriptor, and the copy then
// takes the name only when the source still has its stamp.
ParseResult<fs::path> stage_headerless_copy(Dataset dataset, std::string_view sop_instance_uid,
                                            const fs::path& staging_dir, const detail::OpenedFile& source) {
    auto target = staging_target_path(staging_dir, sop_instance_uid);
    if (!target) return target;
    const bool reads_file = values_left_in_file(*dataset);
    auto file = detail::wrap_headerless(std::move(dataset));
    if (!file) return util::fail(std::move(file).error());
    const fs::path partial = partial_path(*target);
    if (auto w = write_part10_synced(**file, partial); !w)
        return util::fail(ParseError::parse("failed to write Part-10 copy: " + w.error()));
    if (reads_file) {
        if (auto same = still_as_read(source); !same) {
            ::unlink(partial.c_str());
            return util::fail(std::move(same).error());
        }
    }
    return place_staged(partial, *target, sop_instance_uid);
}

}  // namespace

ParseResult<fs::path> stage_file(const fs::path& source, const fs::path& staging_dir) {
    auto file = detail::open_regular(source);
    if (!file) return util::fail(std::move(file).error());
    if (detail::has_part10_marker(*file)) {
        auto md = detail::read_part10_metadata(*file);
        if (!md) return util::fail(std::move(md).error());
        return stage_part10_copy(*file, md->sop_instance_uid, staging_dir);
    }
    auto dataset = detail::read_headerless(source, *file);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto sop = required_string(**dataset, 0x0008, 0x0018, "SOPInstanceUID");
    if (!sop) return util::fail(std::move(sop).error());
    return stage_headerless_copy(std::move(*dataset), *sop, staging_dir, *file);
}

ParseResult<fs::path> stage_parsed_file(ParsedDicomFile& parsed, const fs::path& staging_dir) {
    if (!parsed.file) return util::fail(ParseError::parse("the file read was released before it was staged"));
    // Watched folders are written by others: whatever stands at the path by now, what is read is
    // read from the file the parse opened, and only while it still has the parse's stamp.
    const detail::OpenedFile file{parsed.file, parsed.stamp};
    const std::string& uid = parsed.metadata.sop_instance_uid;
    if (parsed.part10) return stage_part10_copy(file, uid, staging_dir);
    if (!parsed.headerless) return util::fail(ParseError::parse("the data set read from the file was staged already"));
    return stage_headerless_copy(std::move(parsed.headerless), uid, staging_dir, file);
}

std::string RawDatasetEncodeError::display() const { return "falha ao serializar dataset cru Elekta: " + text; }

util::Result<std::string, std::string> encode_dataset(DcmDataset& dataset, std::string_view transfer_syntax_uid) {
    if (auto init = init_dcmtk(); !init) return util::fail(init.error());
    DcmXfer xfer(std::string(transfer_syntax_uid).c_str());
    if (xfer.getXfer() == EXS_Unknown)
        return util::fail("transfer syntax " + std::string(transfer_syntax_uid) + " is not known to DCMTK");
    if (!dataset.canWriteXfer(xfer.getXfer(), dataset.getOriginalXfer()))
        return util::fail("the data set cannot be written in transfer syntax " + std::string(transfer_syntax_uid) +
                          " (" + xfer.getXferName() + ")");

    // Group 0002 belongs to the file meta information, never to the encoded data set. A bare data
    // set may carry such elements; they are left out of a copy so the caller's object stays as is.
    DcmDataset* source = &dataset;
    std::unique_ptr<DcmDataset> stripped;
    for (unsigned long i = 0; i < dataset.card(); ++i) {
        if (dataset.getElement(i)->getGTag() == 0x0002) {
            stripped = std::make_unique<DcmDataset>(dataset);
            for (unsigned long j = 0; j < stripped->card();) {
                if (stripped->getElement(j)->getGTag() == 0x0002)
                    delete stripped->remove(j);
                else
                    ++j;
            }
            source = stripped.get();
            break;
        }
    }

    source->transferInit();
    auto bytes = detail::write_to_bytes([&](DcmOutputStream& s) {
        return source->write(s, xfer.getXfer(), EET_ExplicitLength, nullptr, EGL_recalcGL, EPD_noChange);
    });
    source->transferEnd();
    return bytes;
}

util::Result<std::string, RawDatasetEncodeError> encode_implicit_le_dataset(DcmFileFormat& file) {
    if (DcmXfer(std::string(kImplicitVrLittleEndian).c_str()).getXfer() == EXS_Unknown)
        return util::fail(RawDatasetEncodeError{"Implicit VR LE ausente do registry"});
    auto bytes = encode_dataset(*file.getDataset(), kImplicitVrLittleEndian);
    if (!bytes) return util::fail(RawDatasetEncodeError{std::move(bytes).error()});
    return std::move(*bytes);
}

}  // namespace dravlin::dicom
