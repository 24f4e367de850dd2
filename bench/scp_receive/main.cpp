// Sends N generated CT instances (512x512, 16-bit) with storescu to our receiver and to DCMTK's
// storescp, over one association and over four at once, and prints instances per second for
// both, their ratio, and this process's peak RSS.
//
//   bench_scp_receive [N] [work-dir]
//
// Both receivers write to the same file system (work-dir, default a temp dir). storescu and
// storescp run with TCP_NODELAY=1 in their environment, the setting DCMTK documents for its tools
// on fast links (without it they stall on delayed ACKs). For four associations at once storescp
// runs with --fork, as a site receiving from several senders runs it; without it, it would take
// the associations one after another.

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "table_row.hpp"

namespace fs = std::filesystem;
namespace net = dravlin::dicom::net;
namespace rt = dravlin::runtime;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<fs::path> make_series(const fs::path& dir, int n) {
    fs::create_directories(dir);
    std::vector<fs::path> out;
    std::vector<Uint16> px(512 * 512);
    for (int i = 0; i < n; ++i) {
        fs::path f = dir / ("ct" + std::to_string(i) + ".dcm");
        out.push_back(f);
        if (fs::exists(f)) continue;
        DcmFileFormat ff;
        DcmDataset* ds = ff.getDataset();
        std::string uid = "1.2.826.0.1.3680043.2.1125.88." + std::to_string(i + 1);
        ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        ds->putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
        ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.88.0.1");
        ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.88.0.2");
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
        for (size_t p = 0; p < px.size(); ++p) px[p] = static_cast<Uint16>((p * 13 + static_cast<size_t>(i) * 7) & 0x0fff);
        ds->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
        if (ff.saveFile(f.c_str(), EXS_LittleEndianExplicit).bad()) {
            std::fprintf(stderr, "cannot write %s\n", f.c_str());
            std::exit(1);
        }
    }
    return out;
}

pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TCP_NODELAY", "1", 1);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// storescu over `assocs` associations at once (files split evenly); seconds until all exited.
double send_all(const std::vector<fs::path>& files, uint16_t port, int assocs) {
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (int a = 0; a < assocs; ++a) {
        std::vector<std::string> argv = {"storescu", "-aet", "BENCHSCU", "-aec", "DRAVLIN", "127.0.0.1",
                                         std::to_string(port)};
        for (size_t i = static_cast<size_t>(a); i < files.size(); i += static_cast<size_t>(assocs))
            argv.push_back(files[i].string());
        pids.push_back(spawn(argv));
    }
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "storescu failed (status %d)\n", st);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

uint16_t free_port() {
    auto l = net::Listener::bind("127.0.0.1", 0);
    return l ? l->local_port() : 0;
}

bool wait_port(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (net::Socket::connect("127.0.0.1", port, std::chrono::milliseconds(100))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

double run_ours(const std::vector<fs::path>& files, const fs::path& staging, int assocs) {
    fs::remove_all(staging);
    auto [stop_tx, stop_rx] = rt::watch_channel<bool>(false);
    auto [tx, rx] = rt::channel<net::ReceivedDicomFile>(100);
    uint16_t port = free_port();
    net::ScpConfig cfg{"DRAVLIN", "127.0.0.1", port, {}, {}};
    std::thread scp([&, tx = std::move(tx), stop_rx = std::move(stop_rx)]() mutable {
        auto r = net::run_scp(cfg, staging, std::move(tx), std::move(stop_rx));
        if (!r) std::fprintf(stderr, "receiver: %s\n", r.error().display().c_str());
    });
    // The consumer side of the queue, as the service's bridge would be.
    size_t received = 0;
    std::thread drain([&] {
        while (auto item = rx.recv()) ++received;
    });
    wait_port(port);
    double secs = send_all(files, port, assocs);
    stop_tx.send(true);
    scp.join();
    drain.join();
    if (received != files.size() + 0)
        std::fprintf(stderr, "ours: %zu of %zu instances posted\n", received, files.size());
    return secs;
}

double run_storescp(const std::vector<fs::path>& files, const fs::path& out, int assocs, bool fork_mode) {
    fs::remove_all(out);
    fs::create_directories(out);
    uint16_t port = free_port();
    std::vector<std::string> argv = {"storescp", "-od", out.string()};
    if (fork_mode) argv.push_back("--fork");
    argv.push_back(std::to_string(port));
    pid_t pid = spawn(argv);
    wait_port(port);
    double secs = send_all(files, port, assocs);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    size_t n = 0;
    for (auto& e : fs::directory_iterator(out)) n += e.is_regular_file();
    if (n < files.size()) std::fprintf(stderr, "storescp: %zu of %zu files written\n", n, files.size());
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 400;
    fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "dravlin-bench-scp";
    if (auto r = dravlin::dicom::init_dcmtk(); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    auto files = make_series(work / "series", n);
    std::printf("%d CT instances of 512x512x16 bit (%.1f MiB each)\n", n, fs::file_size(files[0]) / 1048576.0);

    struct Row {
        const char* name;
        int assocs;
        bool fork_mode;
    };
    for (Row row : {Row{"1 association", 1, false}, Row{"4 associations", 4, true}}) {
        // Best of three, each after a sync, so neither side pays for the other's dirty pages and
        // passing load on the machine counts less.
        double ours = 1e9, theirs = 1e9;
        for (int rep = 0; rep < 3; ++rep) {
            sync();
            ours = std::min(ours, run_ours(files, work / "ours", row.assocs));
            sync();
            theirs = std::min(theirs, run_storescp(files, work / "storescp", row.assocs, row.fork_mode));
        }
        double a = n / ours, b = n / theirs;
        std::printf("%-15s ours %8.1f inst/s   storescp%-7s %8.1f inst/s   ratio %.2f\n", row.name, a,
                    row.fork_mode ? " --fork" : "", b, a / b);
        dravlin::bench::table_row(std::string("receive, ") + row.name, a,
                                  row.fork_mode ? "storescp --fork" : "storescp", b, "inst/s", true);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS of this process (receiver, generator, queue consumer): %.1f MiB\n", ru.ru_maxrss / 1024.0);
    fs::remove_all(work / "ours");
    fs::remove_all(work / "storescp");
    return 0;
}
