#include "dravlin/dicom/staging.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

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

// The longest UID a valid instance has.
constexpr size_t kLongestValidUid = 64;
// The longest tail a staged name adds to an instance's stem: the receiver's temporary name
// "<stem>.dcm.<pid>-<counter>.partial", with a pid of at most 7 digits and a 64-bit counter of at
// most 20. The second name "<stem>_<16 hex>.dcm" and the partial "<stem>.dcm.partial" are shorter.
constexpr size_t kLongestStagedTail = 4 + 1 + 7 + 1 + 20 + 8;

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

// A failure of the staging side: the copy's folder, its disk, the records of what is staged.
ParseError staging_failure(util::IoError e) {
    ParseError err = ParseError::io_error(std::move(e));
    err.in_staging = true;
    return err;
}

// A partial file this staging made, removed again unless it was handed on: a copy that failed
// halfway must not keep the space it took (on a full disk, every other copy would fail behind it).
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // The file stays: it is complete, and whoever takes it removes or places it.
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

// Byte copy of the file open on `in`, from its start, that takes its permission bits and reaches
// the disk before it returns, so the rename that follows never exposes a file whose content is
// still in flight. A failed read is the source's; anything failing on the copy is staging's.
ParseResult<void> copy_file_synced(int in, const fs::path& to) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return util::fail(ParseError::unreadable(util::IoError::last()));
    const mode_t mode = st.st_mode & 07777;
    auto created = create_partial(to, mode);
    if (!created) return util::fail(staging_failure(std::move(created).error()));
    PartialFile made(to);
    util::UniqueFd out = std::move(*created);
    if (::fchmod(out.get(), mode) != 0) return util::fail(staging_failure(util::IoError::last()));
    char buf[64 * 1024];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(ParseError::unreadable(util::IoError::last()));
        }
        if (n == 0) break;
        auto w = util::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)));
        if (!w) return util::fail(staging_failure(w.error()));
        at += n;
    }
    if (::fsync(out.get()) != 0) return util::fail(staging_failure(util::IoError::last()));
    made.keep();
    return {};
}

// Writes a file object as a Part-10 file (preamble, "DICM", its meta group as built, then the data
// set in Implicit VR Little Endian) into a new partial file, flushed to disk. DCMTK writes through a
// stream on our own descriptor: given a path, it would follow a link planted there. A failure is
// staging's when the partial file could not be made or written (the stream's file has an error);
// otherwise it came from the data set, whose values left in the source are read meanwhile.
ParseResult<void> write_part10_synced(DcmFileFormat& file, const fs::path& partial) {
    const auto failed = [](std::string text, bool in_staging) {
        ParseError err = ParseError::parse("failed to write Part-10 copy: " + text);
        err.in_staging = in_staging;
        return err;
    };
    auto created = create_partial(partial, 0666);
    if (!created) return util::fail(failed(created.error().display(), true));
    PartialFile made(partial);
    const util::UniqueFd fd = std::move(*created);
    OFCondition cond;
    std::optional<std::string> write_error;  // the stream's file could not be written
    {
        const int stream_fd = ::dup(fd.get());
        FILE* out = stream_fd >= 0 ? ::fdopen(stream_fd, "wb") : nullptr;
        if (out == nullptr) {
            const auto err = util::IoError::last();
            if (stream_fd >= 0) ::close(stream_fd);
            return util::fail(failed(err.display(), true));
        }
        DcmOutputFileStream stream(out);  // closes `out` when it goes
        cond = stream.status();
        if (cond.good()) {
            // The meta group was built for exactly this syntax; DCMTK must not rebuild it.
            DcmWriteCache cache;
            errno = 0;  // what a failed write of the stream leaves here is its reason
            file.transferInit();
            cond = file.write(stream, EXS_LittleEndianImplicit, EET_ExplicitLength, &cache, EGL_recalcGL,
                              EPD_noChange, 0, 0, EWM_dontUpdateMeta);
            file.transferEnd();
        }
        if (cond.good()) stream.flush();
        if (cond.good()) cond = stream.status();
        // What stdio still buffers reaches the file now, while its errors can be seen: the close
        // that would write it otherwise reports nothing. A write that failed is told by the
        // system's error (DCMTK's own text says only that the stream ended).
        if (::fflush(out) != 0 || ::ferror(out) != 0) {
            const int why = errno;
            write_error = why != 0 ? util::os_error_text(why) : std::string(cond.bad() ? cond.text() : "write failed");
        }
    }
    if (write_error) return util::fail(failed(*write_error, true));
    if (cond.bad()) return util::fail(failed(cond.text(), false));
    if (::fsync(fd.get()) != 0) return util::fail(failed(util::IoError::last().display(), true));
    made.keep();
    return {};
}

// The SOP Instance UID of the instance the file at `target` holds: a regular file (a link there is
// not followed) with a Part-10 data set that names one. None for anything else.
std::optional<std::string> held_instance_uid(const fs::path& target) {
    auto file = detail::open_regular(target, O_NOFOLLOW);
    if (!file || !detail::has_part10_marker(*file)) return std::nullopt;
    auto head = detail::read_part10_head(*file);
    if (!head) return std::nullopt;
    auto uid = required_string(*(*head)->getDataset(), 0x0008, 0x0018, "SOPInstanceUID");
    if (!uid) return std::nullopt;
    return std::move(*uid);
}

// What a file at a staged name is to an arriving copy of the instance `uid`.
enum class Standing : uint8_t {
    Stands,    // it holds the instance and is in use: the arriving copy is not needed
    Free,      // it may be replaced
    Occupied,  // it is another's, or no instance file: the copy needs a name of its own
};

ParseResult<Standing> standing_of(const fs::path& target, std::string_view uid, const StagedFileCheck& check) {
    const auto held = held_instance_uid(target);
    if (!held) return Standing::Occupied;
    StagedFileUse use = StagedFileUse::Recorded;
    if (check) {
        auto asked = check(target, *held);
        if (!asked) return util::fail(staging_failure(util::IoError::custom(std::move(asked).error())));
        use = *asked;
    }
    if (use == StagedFileUse::Free) return Standing::Free;
    return *held == uid ? Standing::Stands : Standing::Occupied;
}

// The second name of an instance whose own is occupied: "<stem>_<hash of the UID>.dcm".
fs::path second_name(const fs::path& target, std::string_view uid) {
    fs::path p = target;
    p.replace_filename(target.stem().native() + "_" + fnv1a64_hex(uid) + target.extension().native());
    return p;
}

// Placements that find a file at their name, one at a time per name: between finding a file Free
// and replacing it, no other placement may put a copy of its own at that name. A placement at
// another name never waits for it: the records it asks may be in a long commit (the validator's),
// and the receiver's instances and the validator's copies, in a folder of their own, never share a
// name. A first placement needs no turn: its rename never replaces anything and fails while any
// file has the name, and a file found Free keeps the name until the rename that replaces it (the
// name is never empty between).
class NameTurns {
public:
    // The turn at one name, held until it goes.
    class Turn {
    public:
        Turn(NameTurns& turns, std::string name) : turns_(turns), name_(std::move(name)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { turns_.give_back(name_); }

    private:
        NameTurns& turns_;
        std::string name_;
    };

    Turn take(const fs::path& name) {
        std::unique_lock lock(mutex_);
        given_back_.wait(lock, [&] { return !taken_.count(name.native()); });
        taken_.insert(name.native());
        return Turn(*this, name.native());
    }

private:
    void give_back(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            taken_.erase(name);
        }
        given_back_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable given_back_;
    std::unordered_set<std::string> taken_;
};

NameTurns g_placement_turns;

}  // namespace

ParseResult<StagedPlacement> place_staged(const fs::path& partial, const fs::path& target,
                                          std::string_view sop_instance_uid, const StagedFileCheck& check) {
    PartialFile copy(partial);  // gone on every way out: placed, dropped as not needed, or failed
    const auto placed_at = [&](const fs::path& name, bool kept) {
        copy.keep();
        if (kept) ::unlink(partial.c_str());
        return StagedPlacement{name, kept};
    };
    // A first placement, the common case, without waiting for one that asks the records.
    auto first = util::place_no_replace_at(AT_FDCWD, partial.string(), target.string());
    if (first) return placed_at(target, false);
    if (first.error().code != EEXIST) return util::fail(staging_failure(first.error()));

    for (const fs::path& name : {target, second_name(target, sop_instance_uid)}) {
        const NameTurns::Turn turn = g_placement_turns.take(name);
        auto placed = util::place_no_replace_at(AT_FDCWD, partial.string(), name.string());
        if (placed) return placed_at(name, false);
        if (placed.error().code != EEXIST) return util::fail(staging_failure(placed.error()));
        auto standing = standing_of(name, sop_instance_uid, check);
        if (!standing) return util::fail(std::move(standing).error());
        switch (*standing) {
            case Standing::Stands: return placed_at(name, true);
            case Standing::Free: {
                if (::rename(partial.c_str(), name.c_str()) != 0)
                    return util::fail(staging_failure(util::IoError::last()));
                // Told within the name's turn, so no other placement finds the copy Free as it
                // found the file it replaced.
                auto told = check.replaced(name);
                if (!told) {
                    copy.keep();  // the partial file is the copy at the name now
                    return util::fail(staging_failure(util::IoError::custom(std::move(told).error())));
                }
                return placed_at(name, false);
            }
            case Standing::Occupied: break;
        }
    }
    return util::fail(ParseError::io_error(util::IoError::custom(
        util::path_text(target) + " and its second name are taken by files that do not hold this instance", EEXIST)));
}

ParseResult<bool> staged_file_stands(const fs::path& target, std::string_view sop_instance_uid,
                                     const StagedFileCheck& check) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return false;
    auto standing = standing_of(target, sop_instance_uid, check);
    if (!standing) return util::fail(std::move(standing).error());
    return *standing == Standing::Stands;
}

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

std::optional<std::string> staged_name_refusal(const fs::path& dir, std::string_view sop_instance_uid) {
    if (sop_instance_uid.size() <= kLongestValidUid) return std::nullopt;
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t name_max = limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX};
    if (staged_instance_stem(sop_instance_uid).size() + kLongestStagedTail <= name_max) return std::nullopt;
    return "SOP Instance UID of " + std::to_string(sop_instance_uid.size()) +
           " characters gives a staged file name longer than the file system allows (" + std::to_string(name_max) +
           "); refusing to stage";
}

ParseResult<fs::path> staging_target_path(const fs::path& staging_dir, std::string_view sop_instance_uid) {
    if (sanitize_uid(sop_instance_uid).empty())
        return util::fail(ParseError::parse("SOP Instance UID has no UID-legal characters; refusing to stage"));
    if (auto r = util::create_dir_all(staging_dir, 0777); !r) return util::fail(staging_failure(r.error()));
    if (auto refused = staged_name_refusal(staging_dir, sop_instance_uid))
        return util::fail(ParseError::parse(*refused));
    return staging_dir / (staged_instance_stem(sop_instance_uid) + ".dcm");
}

namespace {

ParseResult<fs::path> placed_path(ParseResult<StagedPlacement> placed) {
    if (!placed) return util::fail(std::move(placed).error());
    return std::move(placed->path);
}

using detail::still_as_read;

// A Part-10 source, copied byte for byte from its open file under its SOP Instance UID; the copy
// takes the name only when the source still has its stamp once copied.
ParseResult<fs::path> stage_part10_copy(const detail::OpenedFile& source, std::string_view sop_instance_uid,
                                        const fs::path& staging_dir, const StagedFileCheck& check) {
    auto target = staging_target_path(staging_dir, sop_instance_uid);
    if (!target) return target;
    const fs::path partial = partial_path(*target);
    if (auto r = copy_file_synced(source.fd->get(), partial); !r) return util::fail(std::move(r).error());
    if (auto same = still_as_read(source); !same) {
        ::unlink(partial.c_str());
        return util::fail(std::move(same).error());
    }
    return placed_path(place_staged(partial, *target, sop_instance_uid, check));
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
                                            const fs::path& staging_dir, const detail::OpenedFile& source,
                                            const StagedFileCheck& check) {
    auto target = staging_target_path(staging_dir, sop_instance_uid);
    if (!target) return target;
    const bool reads_file = values_left_in_file(*dataset);
    auto file = detail::wrap_headerless(std::move(dataset));
    if (!file) return util::fail(std::move(file).error());
    const fs::path partial = partial_path(*target);
    // A value that could not be loaded from the source fails the write as a read of it did.
    if (auto w = write_part10_synced(**file, partial); !w) {
        if (auto failed = source.reads->failure()) return util::fail(std::move(*failed));
        return util::fail(std::move(w).error());
    }
    if (auto failed = source.reads->failure()) {
        ::unlink(partial.c_str());
        return util::fail(std::move(*failed));
    }
    if (reads_file) {
        if (auto same = still_as_read(source); !same) {
            ::unlink(partial.c_str());
            return util::fail(std::move(same).error());
        }
    }
    return placed_path(place_staged(partial, *target, sop_instance_uid, check));
}

}  // namespace

ParseResult<fs::path> stage_file(const fs::path& source, const fs::path& staging_dir, const StagedFileCheck& check) {
    auto file = detail::open_regular(source);
    if (!file) return util::fail(std::move(file).error());
    if (detail::has_part10_marker(*file)) {
        auto md = detail::read_part10_metadata(*file);
        if (!md) return util::fail(std::move(md).error());
        return stage_part10_copy(*file, md->sop_instance_uid, staging_dir, check);
    }
    auto dataset = detail::read_headerless(source, *file);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto sop = required_string(**dataset, 0x0008, 0x0018, "SOPInstanceUID");
    if (!sop) return util::fail(std::move(sop).error());
    return stage_headerless_copy(std::move(*dataset), *sop, staging_dir, *file, check);
}

ParseResult<fs::path> stage_parsed_file(ParsedDicomFile& parsed, const fs::path& staging_dir,
                                        const StagedFileCheck& check) {
    if (!parsed.file) return util::fail(ParseError::parse("the file read was released before it was staged"));
    // Watched folders are written by others: whatever stands at the path by now, what is read is
    // read from the file the parse opened, and only while it still has the parse's stamp.
    const detail::OpenedFile file{parsed.file, parsed.stamp,
                                  parsed.reads ? parsed.reads : std::make_shared<detail::FileReads>(), {}};
    const std::string& uid = parsed.metadata.sop_instance_uid;
    if (parsed.part10) return stage_part10_copy(file, uid, staging_dir, check);
    if (!parsed.headerless) return util::fail(ParseError::parse("the data set read from the file was staged already"));
    return stage_headerless_copy(std::move(parsed.headerless), uid, staging_dir, file, check);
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
    // Grown to its whole length at once: a buffer that doubles as it fills holds up to three times
    // a large data set while it grows.
    auto bytes = detail::write_to_bytes(
        [&](DcmOutputStream& s) {
            return source->write(s, xfer.getXfer(), EET_ExplicitLength, nullptr, EGL_recalcGL, EPD_noChange);
        },
        source->calcElementLength(xfer.getXfer(), EET_ExplicitLength));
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
