// Uploads a generated 300-instance CT series (512x512, 16-bit, about 150 MiB) to the fake cloud
// on loopback, once through CloudClient::upload_series and once with curl posting the same files
// as one multipart request, and prints MiB/s for both and their ratio.
//
//   bench_upload [instances] [work-dir]
//
// curl runs the way a person would post such an upload by hand: one invocation, the files as
// "-F file=@<path>;type=application/dicom" parts after the series_uid field, the same bearer
// header, and "Expect:" cleared as our client clears it (otherwise curl waits for a
// 100 Continue). Its output goes to /dev/null. Our figure includes reading the files into
// memory, which the client does before sending each chunk. Three alternating rounds after a
// warm-up; the medians are printed.

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dravlin/cloud/client.hpp"
#include "dravlin/util/files.hpp"
#include "fake_cloud.hpp"
#include "table_row.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dravlin::test_support::FakeCloud;

namespace {

// Every generated instance carries this series UID, and both uploads send it as series_uid, so
// they name the same series.
constexpr const char* kSeriesUid = "1.2.826.0.1.3680043.2.1125.77.0.2";

// Writes n instances named ct0.dcm to ct<n-1>.dcm into dir and returns their paths in index order.
// A file that already exists is listed but not rewritten, so a reused work dir skips generation.
// Any write failure exits the process.
std::vector<std::string> make_series(const fs::path& dir, int n) {
    fs::create_directories(dir);
    std::vector<std::string> out;
    // One buffer is reused for every instance, which gives 512*512*2 = 524288 bytes of pixel data
    // per file.
    std::vector<Uint16> px(512 * 512);
    for (int i = 0; i < n; ++i) {
        const fs::path f = dir / ("ct" + std::to_string(i) + ".dcm");
        out.push_back(f.string());
        if (fs::exists(f)) continue;
        // The values depend on both the pixel index k and the instance i, so no two instances
        // carry the same pixel data. The shift keeps higher bits of the product, and the cast
        // truncates the result to 16 bits.
        for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<Uint16>((k * 2654435761u + i * 40503u) >> 7);
        DcmFileFormat ff;
        DcmDataset* ds = ff.getDataset();
        // Instance 0 gets a UID ending in .77.1. The study UID (.77.0.1) and the series UID
        // (.77.0.2) have the extra .0 component, so neither can collide with an instance UID.
        const std::string uid = "1.2.826.0.1.3680043.2.1125.77." + std::to_string(i + 1);
        ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        ds->putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
        ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.77.0.1");
        ds->putAndInsertString(DCM_SeriesInstanceUID, kSeriesUid);
        ds->putAndInsertString(DCM_Modality, "CT");
        ds->putAndInsertString(DCM_PatientID, "BENCH");
        ds->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
        ds->putAndInsertUint16(DCM_Rows, 512);
        ds->putAndInsertUint16(DCM_Columns, 512);
        ds->putAndInsertUint16(DCM_BitsAllocated, 16);
        ds->putAndInsertUint16(DCM_BitsStored, 16);
        ds->putAndInsertUint16(DCM_HighBit, 15);
        ds->putAndInsertUint16(DCM_PixelRepresentation, 1);
        ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        ds->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
        if (ff.saveFile(f.c_str(), EXS_LittleEndianExplicit).bad()) {
            std::fprintf(stderr, "cannot write %s\n", f.c_str());
            std::exit(1);
        }
    }
    return out;
}

// Uses the steady clock, so changes to the system time during a run do not skew the figures.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A failed upload exits with status 1, so no rate is ever printed for an upload that did not
// complete.
double run_ours(dravlin::cloud::CloudClient& client, const std::vector<std::string>& files) {
    const auto start = Clock::now();
    auto outcome = client.upload_series(kSeriesUid, files);
    const double secs = seconds_since(start);
    if (!outcome) {
        std::fprintf(stderr, "upload failed: %s\n", outcome.error().display().c_str());
        std::exit(1);
    }
    return secs;
}

// With two files, args holds 11 fixed entries plus 2 pairs of -F entries plus the URL, 16 in all.
// argv then adds a nullptr terminator.
double run_curl(const std::string& url, const std::vector<std::string>& files) {
    std::vector<std::string> args = {"curl", "-sS", "--fail", "-o", "/dev/null", "-H",
                                     std::string("Authorization: Bearer ") + FakeCloud::kDefaultToken,
                                     "-H", "Expect:", "-F", std::string("series_uid=") + kSeriesUid};
    for (const auto& f : files) {
        args.push_back("-F");
        args.push_back("file=@" + f + ";type=application/dicom");
    }
    args.push_back(url);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until execvp has run.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The clock starts before fork, so curl's own process start-up counts against it.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // execvp looks curl up on PATH. If it cannot start curl, the child leaves with status 127
        // through _exit, and the parent then stops at the status check below.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double secs = seconds_since(start);
    // Only a normal exit with code 0 passes. A signal, or an HTTP error reported by --fail, ends
    // the benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        std::exit(1);
    }
    return secs;
}

// Takes v by value, so the sort leaves the caller's vector in its original order. With the three
// rounds from main, index 3/2 = 1 is the middle value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes atoi return 0, which gives an empty series.
    const int instances = argc > 1 ? std::atoi(argv[1]) : 300;
    // The scratch directory is only created when no work dir is given. Holding it in the optional
    // keeps it alive until main returns.
    std::optional<dravlin::util::TempDir> scratch;
    fs::path work;
    if (argc > 2) {
        work = argv[2];
    } else {
        scratch.emplace("dravlin-bench-upload");
        work = scratch->path();
    }
    const auto files = make_series(work / "series", instances);
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    // For example, 300 files of slightly over 512 KiB each give the roughly 150 MiB in the header.
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);

    FakeCloud cloud;
    cloud.server().set_keep_bytes(0);
    dravlin::cloud::TokenSource tokens;
    // Both callbacks return the fake cloud's default token, which is the same bearer value curl
    // sends.
    tokens.get_access_token = []() -> dravlin::util::Result<std::string, dravlin::cloud::AuthError> {
        return std::string(FakeCloud::kDefaultToken);
    };
    tokens.force_refresh = tokens.get_access_token;
    auto client = dravlin::cloud::CloudClient::create(
        dravlin::config::CloudConfig{cloud.base_url(), FakeCloud::kUploadPath, std::nullopt}, tokens);
    if (!client) return 1;
    const std::string url = cloud.base_url() + FakeCloud::kUploadPath;

    // The warm-up timings are discarded.
    run_ours(**client, files);  // warm-up: page cache, connection
    run_curl(url, files);
    std::vector<double> ours, theirs;
    // Alternating the two uploads makes slow changes in machine load affect both sides alike.
    for (int round = 0; round < 3; ++round) {
        ours.push_back(run_ours(**client, files));
        theirs.push_back(run_curl(url, files));
    }
    // For example, 150 MiB with a median of 0.5 s gives 300 MiB/s.
    const double our_rate = mib / median(ours);
    const double curl_rate = mib / median(theirs);
    std::printf("series upload: %d instances, %.1f MiB, fake cloud on loopback\n", instances, mib);
    std::printf("  cloud client : %8.1f MiB/s\n", our_rate);
    std::printf("  curl         : %8.1f MiB/s\n", curl_rate);
    // A ratio above 1 means the cloud client was faster than curl.
    std::printf("  ratio        : %8.2f (ours / curl)\n", our_rate / curl_rate);
    dravlin::bench::table_row("upload, " + std::to_string(instances) + " instances", our_rate, "curl, one multipart POST",
                              curl_rate, "MiB/s", true);
    return 0;
}
