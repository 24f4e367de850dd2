// The sender against DCMTK's storescp on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/util/files.hpp"
#include "scu_support.hpp"

namespace {

using namespace dravlin::dicom::net::testing;
using dravlin::dicom::net::ScuError;
using dravlin::dicom::net::StoreOutcome;
using dravlin::util::TempDir;


// The data set part of dcmdump's listing: every element line after the meta group, without the
// comment lines (which name the transfer syntax the file happens to be in).
std::string dataset_dump(const fs::path& file, const fs::path& scratch) {
    fs::path out = scratch / "dump.txt";
    std::string cmd = "dcmdump +L -q '" + file.string() + "' >'" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string text = dravlin::util::read_file(out).value_or("");
    std::string result;
    bool in_data = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("# Dicom-Data-Set", 0) == 0) in_data = true;
        if (!in_data || line.empty() || line[0] == '#') continue;
        // Only tag, VR and value count: how sequences and items are delimited may change when a
        // data set is written again, and the comment column says so.
        line = line.substr(0, line.find(" #"));
        line = std::regex_replace(line, std::regex(" with (explicit|undefined) length"), "");
        line = std::regex_replace(line, std::regex(" for re-encod[a-z.]*"), "");
        line = std::regex_replace(line, std::regex(" +$"), "");
        result += line + "\n";
    }
    return result;
}

std::vector<fs::path> stored_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

class ScuPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dravlin::dicom::init_dcmtk());
        out = tmp.path() / "out";
        fs::create_directories(out);
    }
    TempDir tmp;
    fs::path out;
};

TEST_F(ScuPeerTest, EchoAndStoreReachStorescp) {
    StoreScp scp(out, {"+B"});
    ASSERT_TRUE(scp.ready());
    auto echo = net::send_c_echo("DRAVLIN_SCU", "127.0.0.1", scp.port(), "STORESCP");
    ASSERT_TRUE(echo) << echo.error().display();

    // Native syntaxes stored as received; big endian re-encoded into what storescp prefers.
    for (const char* name : {"CT_small.dcm", "MR_small_implicit.dcm", "ExplVR_BigEnd.dcm", "rtplan.dcm"}) {
        SCOPED_TRACE(name);
        for (const auto& f : stored_files(out)) fs::remove(f);
        auto r = net::send_c_store(kSamples / name, "DRAVLIN_SCU", "127.0.0.1", scp.port(), "STORESCP");
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, StoreOutcome::success());
        auto files = stored_files(out);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(dataset_dump(files[0], tmp.path()), dataset_dump(kSamples / name, tmp.path()));
    }
}

TEST_F(ScuPeerTest, CompressedFileNeedsAPeerThatTakesItsSyntax) {
    const fs::path jpeg = kSamples / "JPEG-lossy.dcm";
    {
        // storescp takes native syntaxes only by default: the pixel data cannot be written in them.
        StoreScp scp(out);
        ASSERT_TRUE(scp.ready());
        auto r = net::send_c_store(jpeg, "A", "127.0.0.1", scp.port(), "STORESCP");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::Encode);
        EXPECT_EQ(r.error().transfer_syntax, "1.2.840.10008.1.2.1");
        EXPECT_TRUE(stored_files(out).empty());
    }
    {
        StoreScp scp(out, {"+xa", "+B"});
        ASSERT_TRUE(scp.ready());
        auto r = net::send_c_store(jpeg, "A", "127.0.0.1", scp.port(), "STORESCP");
        ASSERT_TRUE(r) << r.error().display();
        auto files = stored_files(out);
        ASSERT_EQ(files.size(), 1u);
        // Stored as sent, without re-compression: the whole data set is byte for byte the source's.
        std::string src = dravlin::util::read_file(jpeg).value();
        std::string got = dravlin::util::read_file(files[0]).value();
        EXPECT_EQ(dataset_dump(files[0], tmp.path()), dataset_dump(jpeg, tmp.path()));
        EXPECT_EQ(got.substr(got.size() - 4000), src.substr(src.size() - 4000));
    }
}

TEST_F(ScuPeerTest, RefusedAndAbortedAssociations) {
    {
        StoreScp scp(out, {"--refuse"});
        ASSERT_TRUE(scp.ready());
        auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "STORESCP");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::Connect);
        EXPECT_EQ(r.error().port, scp.port());
        auto e = net::send_c_echo("A", "127.0.0.1", scp.port(), "STORESCP");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind, ScuError::Kind::Connect);
    }
    {
        StoreScp scp(out, {"--abort-after"});
        ASSERT_TRUE(scp.ready());
        auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "STORESCP");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::Unconfirmed) << r.error().display();
    }
}

TEST_F(ScuPeerTest, StoppedPeerIsAConnectFailure) {
    StoreScp scp(out);
    ASSERT_TRUE(scp.ready());
    ASSERT_TRUE(net::send_c_echo("A", "127.0.0.1", scp.port(), "STORESCP"));
    scp.stop();
    // Refused at once: with the connect timeout ten minutes away, only a wait for it takes a minute.
    net::ScuCallOptions o;
    o.connect_timeout = std::chrono::minutes(10);
    auto start = std::chrono::steady_clock::now();
    auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "STORESCP", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ScuError::Kind::Connect);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
