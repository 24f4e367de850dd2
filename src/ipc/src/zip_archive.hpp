#pragma once
// A ZIP archive assembled in memory (libzip over a growable buffer): entries in the order they
// are added, each deflated and dated 1980-01-01 00:00:00 whatever the clock says, so two exports
// of the same content are the same bytes and no entry tells when or where it was made.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/util/result.hpp"

struct zip;
struct zip_source;

namespace dravlin::ipc::detail {

class MemoryZip {
public:
    // Fails with libzip's message when the archive cannot be opened.
    static util::Result<MemoryZip, std::string> create();
    MemoryZip(MemoryZip&& other) noexcept;
    MemoryZip& operator=(MemoryZip&&) = delete;
    ~MemoryZip();

    // Adds one file entry with these bytes; the error is libzip's message.
    util::Result<void, std::string> add(std::string_view name, std::string bytes);
    // Writes the central directory and the end record and returns the whole archive.
    util::Result<std::string, std::string> finish();

private:
    MemoryZip(zip_source* source, zip* archive) : source_(source), archive_(archive) {}

    zip_source* source_ = nullptr;
    zip* archive_ = nullptr;
    // libzip reads the entries' bytes only when the archive is finished.
    std::vector<std::unique_ptr<std::string>> contents_;
};

}  // namespace dravlin::ipc::detail
