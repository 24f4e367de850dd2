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
#include "internal.hpp"

namespace dravlin::dicom {
namespace {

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

util::Result<void, util::IoError> rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return util::fail(util::IoError::last());
    return {};
}

}  // namespace

ParseResult<fs::path> staging_target_path(const fs::path& staging_dir, std::string_view sop_instance_uid) {
    std::string stem = sanitize_uid(sop_instance_uid);
    if (stem.empty())
        return util::fail(ParseError::parse("SOP Instance UID has no UID-legal characters; refusing to stage"));
    if (auto r = util::create_dir_all(staging_dir, 0777); !r) return util::fail(ParseError::io_error(r.error()));
    return staging_dir / (stem + ".dcm");
}

namespace {

ParseError changed_after_read() {
    return ParseError::io_error(util::IoError::custom("file changed after it was read", ESTALE));
}

// After reading from the file: it still has the stamp it was read by, so nothing was written to it
// while it was read.
ParseResult<void> still_as_read(int fd, const util::FileStamp& stamp) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return util::fail(ParseError::io_error(util::IoError::last()));
    if (util::FileStamp::of(st) != stamp) return util::fail(changed_after_read());
    return {};
}

// A Part-10 source open on `source`, copied byte for byte under its SOP Instance UID; with a
// `stamp`, the copy takes the name only when the source still has it once copied.
ParseResult<fs::path> stage_part10_copy(int source, std::string_view sop_instance_uid, const fs::path& staging_dir,
                                        const util::FileStamp* stamp = nullptr) {
    auto target = staging_target_path(staging_dir, sop_instance_uid);
    if (!target) return target;
    const fs::path partial = partial_path(*target);
    if (auto r = copy_file_synced(source, partial); !r) return util::fail(ParseError::io_error(r.error()));
    if (stamp != nullptr) {
        if (auto same = still_as_read(source, *stamp); !same) {
            ::unlink(partial.c_str());
            return util::fail(std::move(same).error());
        }
    }
    if (auto r = rename_over(partial, *target); !r) return util::fail(ParseError::io_error(r.error()));
    return target;
}

// A headerless data set written as a Part-10 file under its SOP Instance UID.
ParseResult<fs::path> stage_headerless_copy(Dataset dataset, std::string_view sop_instance_uid,
                                            const fs::path& staging_dir) {
    auto target = staging_target_path(staging_dir, sop_instance_uid);
    if (!target) return target;
    auto file = detail::wrap_headerless(std::move(dataset));
    if (!file) return util::fail(std::move(file).error());
    const fs::path partial = partial_path(*target);
    if (auto w = write_part10_synced(**file, partial); !w)
        return util::fail(ParseError::parse("failed to write Part-10 copy: " + w.error()));
    if (auto r = rename_over(partial, *target); !r) return util::fail(ParseError::io_error(r.error()));
    return target;
}

// The file a parse read, opened again to read what that parse did not: only while it is still the
// regular file of the parse's stamp, whatever now stands at the path. Nothing is waited on: the
// path is looked at first, so nothing but that file is opened, and what is swapped in meanwhile is
// opened non-blocking and refused by its type or its stamp. A link is followed, as the parse
// followed it.
ParseResult<util::UniqueFd> reopen_as_read(const fs::path& source, const util::FileStamp& stamp) {
    auto unchanged = [&](const struct stat& st) -> ParseResult<void> {
        if (!S_ISREG(st.st_mode))
            return util::fail(ParseError::io_error(util::IoError::custom("not a regular file", EINVAL)));
        if (util::FileStamp::of(st) != stamp) return util::fail(changed_after_read());
        return {};
    };
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return util::fail(ParseError::io_error(util::IoError::last()));
    if (auto r = unchanged(st); !r) return util::fail(std::move(r).error());
    util::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return util::fail(ParseError::io_error(util::IoError::last()));
    if (::fstat(fd.get(), &st) != 0) return util::fail(ParseError::io_error(util::IoError::last()));
    if (auto r = unchanged(st); !r) return util::fail(std::move(r).error());
    return fd;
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

}  // namespace

ParseResult<fs::path> stage_file(const fs::path& source, const fs::path& staging_dir) {
    if (has_part10_preamble(source)) {
        auto md = parse_dicom_file(source);
        if (!md) return util::fail(std::move(md).error());
        util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) return util::fail(ParseError::io_error(util::IoError::last()));
        return stage_part10_copy(in.get(), md->sop_instance_uid, staging_dir);
    }

    auto dataset = open_headerless(source);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto sop = required_string(**dataset, 0x0008, 0x0018, "SOPInstanceUID");
    if (!sop) return util::fail(std::move(sop).error());
    return stage_headerless_copy(std::move(*dataset), *sop, staging_dir);
}

ParseResult<fs::path> stage_parsed_file(const fs::path& source, ParsedDicomFile& parsed, const fs::path& staging_dir) {
    const std::string& uid = parsed.metadata.sop_instance_uid;
    if (!parsed.part10) {
        if (!parsed.headerless)
            return util::fail(ParseError::parse("the data set read from the file was staged already"));
        // All of it in memory: the file is not read again.
        if (!values_left_in_file(*parsed.headerless))
            return stage_headerless_copy(std::move(parsed.headerless), uid, staging_dir);
    }
    // Watched folders are written by others: what stands at the path may have been replaced or
    // rewritten since the parse, and the bytes read now must be those of the file it read.
    auto fd = reopen_as_read(source, parsed.stamp);
    if (!fd) return util::fail(std::move(fd).error());
    if (parsed.part10) return stage_part10_copy(fd->get(), uid, staging_dir, &parsed.stamp);
    // The values the parse left in the file are loaded through this descriptor, never by the path:
    // the data set is read again through it, whole.
    parsed.headerless.reset();
    auto dataset = detail::read_headerless(source, fs::path("/proc/self/fd") / std::to_string(fd->get()));
    if (!dataset) return util::fail(std::move(dataset).error());
    if (OFCondition cond = (*dataset)->loadAllDataIntoMemory(); cond.bad())
        return util::fail(ParseError::parse(cond.text()));
    if (auto same = still_as_read(fd->get(), parsed.stamp); !same) return util::fail(std::move(same).error());
    return stage_headerless_copy(std::move(*dataset), uid, staging_dir);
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
