/*
 * Builds a ZIP archive in memory with libzip. create opens an archive over an empty growable
 * buffer source. add queues each entry from a string the object keeps alive. finish closes the
 * archive, which compresses and writes every entry into that buffer, then reads the buffer back as
 * one string. Once finish succeeds the archive handle is null, so later add or finish calls fail,
 * and the destructor discards an unfinished archive before freeing the source.
 */
#include "zip_archive.hpp"

#include <zip.h>


namespace dravlin::ipc::detail {

namespace {

// DOS date of 1980-01-01: year 0 (from 1980) << 9 | month 1 << 5 | day 1; time 00:00:00.
constexpr zip_uint16_t kDosDate = 0x0021;
constexpr zip_uint16_t kDosTime = 0x0000;

// The message is copied before zip_error_fini releases the error's storage, so the returned text
// stays valid.
std::string error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

std::string source_error(zip_source_t* source) { return zip_error_strerror(zip_source_error(source)); }

}  // namespace

util::Result<MemoryZip, std::string> MemoryZip::create() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source == nullptr) return util::fail(error_text(&error));
    zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        // The archive did not take the source when opening failed, so it is freed here.
        zip_source_free(source);
        return util::fail(error_text(&error));
    }
    zip_error_fini(&error);
    // The buffer must outlive the archive: its bytes are read after zip_close.
    zip_source_keep(source);
    return MemoryZip(source, archive);
}

MemoryZip::MemoryZip(MemoryZip&& other) noexcept
    : source_(other.source_), archive_(other.archive_), contents_(std::move(other.contents_)) {
    // Nulling the moved-from handles leaves one destructor to free them.
    other.source_ = nullptr;
    other.archive_ = nullptr;
}

MemoryZip::~MemoryZip() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
}

util::Result<void, std::string> MemoryZip::add(std::string_view name, std::string bytes) {
    if (archive_ == nullptr) return util::fail(std::string("archive already finished"));
    // Each string sits behind a unique_ptr so its bytes keep their address when the vector grows;
    // the buffer source neither copies nor frees them.
    contents_.push_back(std::make_unique<std::string>(std::move(bytes)));
    const std::string& data = *contents_.back();
    zip_source_t* entry = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (entry == nullptr) return util::fail(archive_error(archive_));
    const std::string entry_name(name);
    zip_int64_t index = zip_file_add(archive_, entry_name.c_str(), entry, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive did not take the entry's source, so it is freed here.
        zip_source_free(entry);
        return util::fail(archive_error(archive_));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive_, at, kDosTime, kDosDate, 0) != 0)
        return util::fail(archive_error(archive_));
    return {};
}

util::Result<std::string, std::string> MemoryZip::finish() {
    if (archive_ == nullptr) return util::fail(std::string("archive already finished"));
    if (zip_close(archive_) != 0) return util::fail(archive_error(archive_));
    // zip_close frees the archive only on success; after a failure the destructor still discards
    // it.
    archive_ = nullptr;

    std::string out;
    if (zip_source_open(source_) != 0) return util::fail(source_error(source_));
    char buf[16384];
    for (;;) {
        zip_int64_t n = zip_source_read(source_, buf, sizeof buf);
        if (n < 0) {
            std::string e = source_error(source_);
            zip_source_close(source_);
            return util::fail(std::move(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    zip_source_close(source_);
    return out;
}

}  // namespace dravlin::ipc::detail
