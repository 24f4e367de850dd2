// What the reader makes of a file that cannot be read as it was judged: one written between the walk
// that judged its bytes and DCMTK's read of them, and one whose reads fail. Both are failures of
// reading the file (Io of cause Read), never a verdict on what it holds, whichever door reads it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/util/files.hpp"
#include "fixtures.hpp"
#include "../../support/small_stack.hpp"
#include "../../support/toolkit_throws.hpp"

namespace dravlin::dicom {
namespace {

using namespace dravlin::dicom::testing;
using util::TempDir;

// DCMTK's read of a few thousand nested sequences runs out of this much stack, with or without the
// sanitizers; the walk's refusal of them needs little of it.
constexpr size_t kSmallStack = 512 * 1024;
constexpr int kDeep = 20000;

// A header of undefined length in Implicit VR.
std::string open_header(uint16_t g, uint16_t e) { return le16(g) + le16(e) + le32(0xFFFFFFFF); }
const std::string kOpenItem = open_header(0xFFFE, 0xE000);

// The fixture's data set with a Referenced Series Sequence (0008,1115) of defined length whose
// value begins with eight bytes of no item and then holds sequences nested `kDeep` levels: the walk
// takes the value for an opaque one, which DCMTK fails on at once. `value_at` gets where the value
// begins.
std::string opaque_nest(size_t& value_at) {
    std::string nest;
    for (int i = 0; i < kDeep; ++i) nest += open_header(0x0008, 0x1140) + kOpenItem;
    const std::string item_end = le16(0xFFFE) + le16(0xE00D) + le32(0);
    const std::string sequence_end = le16(0xFFFE) + le16(0xE0DD) + le32(0);
    for (int i = 0; i < kDeep; ++i) nest += item_end + sequence_end;
    const std::string value = "NOITEM!!" + nest;
    const std::string all = implicit_dataset(Ids{});
    // After the Modality, before the Patient ID.
    const size_t at = all.find(implicit_el(0x0010, 0x0020, Ids{}.patient_id));
    value_at = at + 8;
    return all.substr(0, at) + implicit_el(0x0008, 0x1115, value) + all.substr(at);
}

void write_at(const fs::path& file, uint64_t at, const std::string& bytes) {
    const util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
}

// The doors DCMTK reads outside bytes through, each as its caller sees the outcome.
struct Door {
    const char* name;
    std::function<std::optional<ParseError>(const fs::path&)> read;
};

std::vector<Door> doors(const fs::path& staging) {
    return {
        {"metadata", [](const fs::path& f) { return error_of(parse_dicom_file(f)); }},
        {"whole data set", [](const fs::path& f) { return error_of(parse_whole_dicom_file(f)); }},
        {"whole object", [](const fs::path& f) { return error_of(open_dicom_file(f)); }},
        {"staged", [staging](const fs::path& f) { return error_of(stage_file(f, staging, {})); }},
        {"staged after its read",
         [staging](const fs::path& f) -> std::optional<ParseError> {
             auto parsed = read_dicom_file(f);
             if (!parsed) return parsed.error();
             return error_of(stage_parsed_file(*parsed, staging, {}));
         }},
    };
}

class ChangedOrUnreadable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_dcmtk()); }
    void TearDown() override {
        set_file_judged_hook({});
        set_block_read_fault({});
    }
    TempDir dir;
};

// The bytes the walk judged are the bytes DCMTK parses. A file whose opaque value becomes an item
// header over a deep nest once the walk has judged it would take DCMTK's read down the nest until
// the stack ran out; instead every door fails it as a file that changed while it was read, which
// its callers try again later. Unwritten, the same file is refused for what it holds.
TEST_F(ChangedOrUnreadable, AFileWrittenBetweenTheWalkAndTheToolkitsReadFailsAsChanged) {
    size_t value_at = 0;
    const std::string data_set = opaque_nest(value_at);
    const std::string head = part10_head(pad_uid("1.2.840.10008.1.2"));
    const struct {
        const char* name;
        std::string bytes;
        size_t value_at;
    } files[] = {
        {"headerless", data_set, value_at},
        {"Part-10", head + data_set, head.size() + value_at},
    };
    int n = 0;
    for (const auto& c : files) {
        for (const Door& door : doors(dir / "staging")) {
            SCOPED_TRACE(std::string(c.name) + ", " + door.name);
            const fs::path file = write_fixture(dir, "nest" + std::to_string(++n), c.bytes);
            std::optional<ParseError> error;
            test_support::run_on_stack(kSmallStack, [&] { error = door.read(file); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->cause, ParseError::Cause::File) << error->display();

            // The first eight bytes of the value become an item of undefined length.
            std::once_flag written;
            set_file_judged_hook([&](const fs::path& judged) {
                if (judged == file) std::call_once(written, [&] { write_at(file, c.value_at, kOpenItem); });
            });
            test_support::run_on_stack(kSmallStack, [&] { error = door.read(file); });
            set_file_judged_hook({});
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind, ParseError::Kind::Io);
            EXPECT_EQ(error->cause, ParseError::Cause::Read);
            EXPECT_EQ(error->display(), "IO error: file changed while it was read");
        }
    }
}

// The values the walk skipped by their lengths (a long pixel data's, left in the file by DCMTK's
// read) are loaded after it: a file written between the walk and that load would give an object of
// the walk's headers and new values. The whole object is the file as it was judged, or the read
// fails as one of a file that changed, which its caller tries again; unwritten, it opens.
TEST_F(ChangedOrUnreadable, AFileWrittenBeforeItsValuesAreLoadedFailsAsChanged) {
    const std::string pixels = implicit_el(0x7FE0, 0x0010, std::string(64 * 1024, 'p'));
    const std::string data_set = implicit_dataset(Ids{}) + pixels;
    const std::string head = part10_head(pad_uid("1.2.840.10008.1.2"));
    // Well inside the pixel data, in a block that holds no header.
    const size_t in_value = implicit_dataset(Ids{}).size() + 8 + 32 * 1024;
    const struct {
        const char* name;
        std::string bytes;
        size_t at;
    } files[] = {{"headerless", data_set, in_value}, {"Part-10", head + data_set, head.size() + in_value}};
    int n = 0;
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        const fs::path file = write_fixture(dir, "values" + std::to_string(++n), c.bytes);
        ASSERT_TRUE(open_dicom_file(file));
        // Written long ago, so that the write below stamps it anew however soon it comes.
        const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
        std::once_flag written;
        set_file_judged_hook([&](const fs::path& judged) {
            if (judged == file) std::call_once(written, [&] { write_at(file, c.at, "X"); });
        });
        const auto opened = open_dicom_file(file);
        set_file_judged_hook({});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().cause, ParseError::Cause::Read);
        EXPECT_EQ(opened.error().display(), "IO error: file changed after it was read");
        EXPECT_TRUE(open_dicom_file(file));
    }
}

// A read of the file that fails (an I/O error of its disk, a stale handle of its network mount) is a
// failure to read it, never a verdict on what it holds: whether the walk's read fails or DCMTK's
// after it, for a Part-10 file and a headerless one, through every door.
TEST_F(ChangedOrUnreadable, AReadThatFailsIsAnIoFailureOfReadingTheFileThroughEveryDoor) {
    const std::string data_set = implicit_dataset(Ids{});
    const std::string files[] = {data_set, part10_head(pad_uid("1.2.840.10008.1.2")) + data_set};
    int n = 0;
    for (const std::string& bytes : files) {
        for (const Door& door : doors(dir / "staging")) {
            for (const int error_number : {EIO, ESTALE}) {
                for (const bool after_the_walk : {false, true}) {
                    SCOPED_TRACE(std::string(bytes.size() > data_set.size() ? "Part-10" : "headerless") + ", " +
                                 door.name + ", " + std::to_string(error_number) +
                                 (after_the_walk ? ", DCMTK's read" : ", the walk's read"));
                    const fs::path file = write_fixture(dir, "read" + std::to_string(++n), bytes);
                    std::atomic<bool> failing = !after_the_walk;
                    set_block_read_fault([&](uint64_t) { return failing.load() ? error_number : 0; });
                    set_file_judged_hook([&](const fs::path& judged) {
                        if (judged == file) failing = true;
                    });
                    const auto error = door.read(file);
                    set_block_read_fault({});
                    set_file_judged_hook({});
                    ASSERT_TRUE(error);
                    EXPECT_EQ(error->kind, ParseError::Kind::Io) << error->display();
                    EXPECT_EQ(error->cause, ParseError::Cause::Read);
                    EXPECT_EQ(error->display(), "IO error: " + util::os_error_text(error_number));
                    // Readable again, it is read.
                    EXPECT_FALSE(door.read(file)) << door.name;
                }
            }
        }
    }
}

// DCMTK's own read throws out of some malformed values: 3.6.7 out of its check of a directory
// record's type, leaving behind what it had read of the records. That file is refused before DCMTK
// reads it, through every door; and whatever else DCMTK's read throws (here out of its read of the
// file's blocks) is the file's fault, or, for a want of memory, no room: its caller is told so and
// never meets the exception.
TEST_F(ChangedOrUnreadable, WhatTheToolkitsReadThrowsIsAnOutcomeOfTheReadThroughEveryDoor) {
    int n = 0;
    for (const Door& door : doors(dir / "staging")) {
        SCOPED_TRACE(door.name);
        const fs::path file = write_fixture(dir, "throws" + std::to_string(++n), test_support::toolkit_throwing_bytes());
        std::optional<ParseError> error;
        ASSERT_NO_THROW(error = door.read(file));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), "DICOM parse error: a directory record type of 85 bytes at byte 244");
        EXPECT_FALSE(error->not_the_files_fault());
    }
    const std::string data_set = implicit_dataset(Ids{});
    const std::string files[] = {data_set, part10_head(pad_uid("1.2.840.10008.1.2")) + data_set};
    for (const std::string& bytes : files) {
        for (const Door& door : doors(dir / "staging")) {
            for (const bool want_of_memory : {false, true}) {
                SCOPED_TRACE(std::string(bytes.size() > data_set.size() ? "Part-10" : "headerless") + ", " +
                             door.name + (want_of_memory ? ", bad_alloc" : ", out_of_range"));
                const fs::path file = write_fixture(dir, "thrown" + std::to_string(++n), bytes);
                std::atomic<bool> throwing = false;
                set_block_read_fault([&](uint64_t) -> int {
                    if (!throwing) return 0;
                    if (want_of_memory) throw std::bad_alloc();
                    throw std::out_of_range("basic_string::erase");
                });
                set_file_judged_hook([&](const fs::path& judged) {
                    if (judged == file) throwing = true;
                });
                std::optional<ParseError> error;
                ASSERT_NO_THROW(error = door.read(file));
                set_block_read_fault({});
                set_file_judged_hook({});
                ASSERT_TRUE(error);
                if (want_of_memory) {
                    EXPECT_EQ(error->cause, ParseError::Cause::NoRoom);
                    EXPECT_EQ(error->display(), "IO error: out of memory while the file was read");
                } else {
                    EXPECT_FALSE(error->not_the_files_fault());
                    EXPECT_EQ(error->display(), "DICOM parse error: DCMTK's read failed: basic_string::erase");
                }
                EXPECT_FALSE(door.read(file)) << door.name;
            }
        }
    }
}

}  // namespace
}  // namespace dravlin::dicom
