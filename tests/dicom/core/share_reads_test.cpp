// What the reader makes of a file its share fails to open, to stat or to read: a failed read (Io of
// cause Read), which a later read may get past, whatever error the share answers, through every
// door. Only what stands at the path is the file's fault: nothing, or no regular file.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "fault_share.hpp"
#include "fixtures.hpp"

namespace dravlin::dicom {
namespace {

using namespace dravlin::dicom::testing;
using test_support::FaultShare;
using util::TempDir;

struct ShareDoor {
    const char* name;
    std::function<std::optional<ParseError>(const fs::path&)> read;
};

std::vector<ShareDoor> share_doors(const fs::path& staging) {
    return {
        {"metadata", [](const fs::path& f) { return error_of(parse_dicom_file(f)); }},
        {"admitted", [](const fs::path& f) { return error_of(read_dicom_file(f)); }},
        {"whole object", [](const fs::path& f) { return error_of(open_dicom_file(f)); }},
        {"headerless", [](const fs::path& f) { return error_of(open_headerless(f)); }},
        {"staged", [staging](const fs::path& f) { return error_of(stage_file(f, staging, {})); }},
    };
}

class ShareReads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_dcmtk()); }
    TempDir dir;
};

// Every error a share may answer an open, a stat of the open file, or a read with, is a read that
// failed, named by the error: the file is read once the share answers again.
TEST_F(ShareReads, AnOpenStatOrReadItsShareFailsIsAFailedReadWhateverTheError) {
    const fs::path backing = dir / "backing", mount = dir / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    ASSERT_TRUE(util::write_file(backing / "ct.dcm", implicit_dataset(Ids{})));
    const fs::path file = mount / "ct.dcm";
    const auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        ASSERT_TRUE(parse_dicom_file(file).has_value()) << "the share serves the file";
        struct Op {
            const char* name;
            FaultShare::Op op;
        };
        for (const Op& op : {Op{"open", FaultShare::Op::Open}, Op{"stat", FaultShare::Op::Stat},
                             Op{"read", FaultShare::Op::Data}}) {
            for (const int error : {EIO, ESTALE, EACCES, EPERM, ENOMEM, EMFILE, ENFILE, EINTR, ENXIO, ENODEV,
                                    ETIMEDOUT, ENOTCONN}) {
                for (const ShareDoor& door : share_doors(dir / "staging")) {
                    SCOPED_TRACE(std::string(op.name) + ", " + util::os_error_text(error) + ", " + door.name);
                    const auto rule = share.add({"ct.dcm", op.op, FaultShare::Mode::Fail, {}, 0, error});
                    const auto failed = door.read(file);
                    EXPECT_GT(share.hits(rule), 0u);
                    share.remove(rule);
                    ASSERT_TRUE(failed);
                    EXPECT_EQ(failed->kind, ParseError::Kind::Io) << failed->display();
                    EXPECT_EQ(failed->cause, ParseError::Cause::Read) << failed->display();
                    EXPECT_EQ(failed->display(), "IO error: " + util::os_error_text(error));
                    EXPECT_FALSE(door.read(file)) << "read once the share answers again";
                }
            }
        }
    });
    if (why) GTEST_SKIP() << *why;
}

// The look at a file's start tells a file without the marker from one whose share failed to show,
// open or read it: only the latter is Unread, with the share's error, and the file is judged by its
// bytes once the share answers again.
TEST_F(ShareReads, APreambleCheckItsShareFailsIsUnreadNotAbsent) {
    const fs::path backing = dir / "backing", mount = dir / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    fs::copy_file(kData / "CT_small.dcm", backing / "part10.dcm");
    ASSERT_TRUE(util::write_file(backing / "plain.dcm", std::string(300, 'x')));
    const auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        struct Op {
            const char* name;
            FaultShare::Op op;
        };
        for (const Op& op : {Op{"stat", FaultShare::Op::Stat}, Op{"open", FaultShare::Op::Open},
                             Op{"read", FaultShare::Op::Data}}) {
            for (const int error : {EIO, ESTALE, EACCES, EMFILE}) {
                for (const auto& [name, answered] :
                     {std::pair{"part10.dcm", Part10Preamble::Present}, std::pair{"plain.dcm", Part10Preamble::Absent}}) {
                    SCOPED_TRACE(std::string(op.name) + ", " + util::os_error_text(error) + ", " + name);
                    const auto rule = share.add({name, op.op, FaultShare::Mode::Fail, {}, 0, error});
                    const auto failed = check_part10_preamble(mount / name);
                    EXPECT_GT(share.hits(rule), 0u);
                    share.remove(rule);
                    EXPECT_EQ(failed.found, Part10Preamble::Unread);
                    EXPECT_EQ(failed.error.display(), util::os_error_text(error));
                    EXPECT_EQ(check_part10_preamble(mount / name).found, answered);
                }
            }
        }
        // A share that says the file is gone says so of the file.
        const auto rule = share.add({"part10.dcm", FaultShare::Op::Stat, FaultShare::Mode::Fail, {}, 0, ENOENT});
        EXPECT_EQ(check_part10_preamble(mount / "part10.dcm").found, Part10Preamble::Absent);
        share.remove(rule);
    });
    if (why) GTEST_SKIP() << *why;
}

// What stands at the path decides against the file: nothing (its message as ever), a folder, or no
// regular file, whose open fails with an error of its own (a socket's ENXIO) or succeeds.
TEST_F(ShareReads, OnlyWhatStandsAtThePathIsTheFilesFault) {
    const fs::path missing = dir / "missing.dcm";
    const fs::path folder = dir / "folder.dcm";
    fs::create_directories(folder);
    const fs::path fifo = dir / "fifo.dcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket_path = dir / "socket.dcm";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        fs::path path;
        std::string opened;  // what the reads opened by path say
        std::string staged;  // what staging says
    };
    const std::string not_regular = "IO error: not a regular file";
    for (const Case& c : {Case{missing, "Failed to read DICOM file: File not found: " + missing.string(),
                               "IO error: " + util::os_error_text(ENOENT)},
                          Case{folder, "IO error: " + util::os_error_text(EISDIR), "IO error: " + util::os_error_text(EISDIR)},
                          Case{fifo, not_regular, not_regular}, Case{socket_path, not_regular, not_regular}}) {
        for (const ShareDoor& door : share_doors(dir / "staging")) {
            SCOPED_TRACE(c.path.filename().string() + ", " + door.name);
            const auto failed = door.read(c.path);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->cause, ParseError::Cause::File) << failed->display();
            EXPECT_EQ(failed->display(), std::string(door.name) == "staged" || std::string(door.name) == "headerless"
                                             ? c.staged
                                             : c.opened);
        }
    }
    ::close(sock);
}

}  // namespace
}  // namespace dravlin::dicom
