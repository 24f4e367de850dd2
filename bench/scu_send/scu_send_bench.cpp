// Sends one generated CT series to a local storescp twice: with our sender (one association per
// file, as delivery does) and with DCMTK's storescu (one process, one association for the whole
// series). Prints both rates and their ratio; asserts nothing. Build it without sanitizers.
//
// storescp and storescu run with TCP_NODELAY=1 in their environment, the setting DCMTK documents
// for its tools on fast links: without it they stall on delayed ACKs, and the figure would measure
// that stall rather than the tool. Our sender sets TCP_NODELAY on its sockets itself.
//
//   dravlin_scu_send_bench [--count=N] [--rows=R] [--rounds=K] [--ignore]
//
// --ignore makes storescp receive without writing files, so the figures show the network side only.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/util/files.hpp"
#include "table_row.hpp"

namespace net = dravlin::dicom::net;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// DICOM UIDs are at most 64 characters, so the 100-byte buffer holds any generated UID under the
// given root.
std::string uid(const char* root) {
    char buf[100];
    dcmGenerateUniqueIdentifier(buf, root);
    return buf;
}

// A CT slice with 16-bit pixels, Explicit VR Little Endian.
bool write_slice(const fs::path& p, int index, int rows, const std::string& study, const std::string& series) {
    DcmFileFormat f;
    DcmDataset* d = f.getDataset();
    d->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d->putAndInsertString(DCM_SOPInstanceUID, uid(SITE_INSTANCE_UID_ROOT).c_str());
    d->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
    d->putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
    d->putAndInsertString(DCM_Modality, "CT");
    d->putAndInsertString(DCM_PatientName, "Bench^Phantom");
    d->putAndInsertString(DCM_PatientID, "BENCH-1");
    d->putAndInsertString(DCM_InstanceNumber, std::to_string(index + 1).c_str());
    // Slices are spaced 2.5 apart along z, and std::to_string prints six decimals: index 4 gives
    // "0\0\10.000000".
    d->putAndInsertString(DCM_ImagePositionPatient, ("0\\0\\" + std::to_string(index * 2.5)).c_str());
    d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
    // Columns is set from rows as well, so every slice is square.
    d->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(rows));
    d->putAndInsertUint16(DCM_BitsAllocated, 16);
    d->putAndInsertUint16(DCM_BitsStored, 12);
    d->putAndInsertUint16(DCM_HighBit, 11);
    d->putAndInsertUint16(DCM_PixelRepresentation, 0);
    // One 16-bit sample per pixel: 512 rows give 262144 pixels, 524288 bytes of pixel data per
    // slice.
    std::vector<Uint16> px(static_cast<size_t>(rows) * rows);
    // An xorshift32 generator seeded from the slice index gives each slice different noise while
    // keeping runs repeatable.
    uint32_t x = 2463534242u + static_cast<uint32_t>(index);
    for (auto& v : px) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Masking to 0x0fff keeps every value within the 12 stored bits that BitsStored and
        // HighBit declare.
        v = static_cast<Uint16>(x & 0x0fff);
    }
    d->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
    // A false result makes main stop before anything is sent.
    return f.saveFile(p.c_str(), EXS_LittleEndianExplicit).good();
}

// Forks a child that redirects its stdout and stderr to `output`, then execs argv[0] looked up on
// PATH; the parent gets the child's pid at once.
pid_t start(const std::vector<std::string>& argv, const fs::path& output) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TCP_NODELAY", "1", 1);
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // If the log cannot be opened, the child keeps writing to the parent's stdout and stderr.
        if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Exit code 127 above is what the child reports when exec fails.
    return pid;
}

int wait_for(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child ended by a signal yields -1, so callers treat it as a failure just as they do a
    // nonzero exit.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void clear_dir(const fs::path& dir) {
    // Emptied before each sender's turn, so storescp writes into an empty directory and neither
    // sender works against files left by the other.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

}  // namespace

int main(int argc, char** argv) {
    int count = 100, rows = 512, rounds = 3;
    bool ignore = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // rfind with position 0 tests for a prefix; the offset skips the prefix's length, 8 for
        // "--count=". atoi turns a non-numeric value into 0.
        if (a.rfind("--count=", 0) == 0) count = std::atoi(a.c_str() + 8);
        else if (a.rfind("--rows=", 0) == 0) rows = std::atoi(a.c_str() + 7);
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::atoi(a.c_str() + 9);
        else if (a == "--ignore") ignore = true;
        else {
            std::fprintf(stderr, "usage: %s [--count=N] [--rows=R] [--rounds=K] [--ignore]\n", argv[0]);
            return 2;
        }
    }
    // DCMTK has to be initialised before the UIDs and slices below are generated.
    if (auto init = dravlin::dicom::init_dcmtk(); !init) {
        std::fprintf(stderr, "DCMTK: %s\n", init.error().c_str());
        return 1;
    }

    dravlin::util::TempDir tmp;
    const fs::path series_dir = tmp.path() / "series";
    const fs::path out = tmp.path() / "out";
    fs::create_directories(series_dir);
    fs::create_directories(out);
    const std::string study = uid(SITE_STUDY_UID_ROOT), series = uid(SITE_SERIES_UID_ROOT);
    std::vector<fs::path> files;
    // The total file size drives the MB and MB/s figures.
    uintmax_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        fs::path p = series_dir / ("CT" + std::to_string(i) + ".dcm");
        if (!write_slice(p, i, rows, study, series)) {
            std::fprintf(stderr, "could not write %s\n", p.c_str());
            return 1;
        }
        bytes += fs::file_size(p);
        files.push_back(p);
    }

    uint16_t port = 0;
    // Binding port 0 makes the kernel pick a free port; the listener is closed when the if
    // statement ends, so storescp can bind that port. If the bind fails, port stays 0.
    if (auto l = net::Listener::bind("127.0.0.1", 0)) port = l->local_port();
    std::vector<std::string> scp_argv = {"storescp", "-od", out.string()};
    if (ignore) scp_argv.push_back("--ignore");
    scp_argv.push_back(std::to_string(port));
    pid_t scp = start(scp_argv, tmp.path() / "storescp.log");
    bool up = false;
    // Up to 500 tries 20 ms apart, about ten seconds for storescp to begin listening.
    for (int i = 0; i < 500 && !up; ++i) {
        // A C-ECHO rather than a bare connect: storescp then sees a whole association.
        up = static_cast<bool>(net::send_c_echo("BENCH", "127.0.0.1", port, "STORESCP"));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
        std::fprintf(stderr, "storescp did not start\n");
        ::kill(scp, SIGTERM);
        wait_for(scp);
        return 1;
    }

    std::printf("series: %d CT slices of %dx%d, %.1f MB; storescp %s; %d rounds, best of each\n", count, rows, rows,
                static_cast<double>(bytes) / 1e6, ignore ? "--ignore" : "-od (files written)", rounds);

    // The large sentinels make the first round's time the minimum; each figure is the fastest of
    // all rounds.
    double best_ours = 1e30, best_dcmtk = 1e30;
    for (int round = 0; round < rounds; ++round) {
        clear_dir(out);
        auto t0 = Clock::now();
        for (const auto& f : files) {
            // Each call opens and closes its own association, so per-association setup is counted
            // once per file.
            auto r = net::send_c_store(f, "BENCH", "127.0.0.1", port, "STORESCP");
            if (!r) {
                std::fprintf(stderr, "send_c_store: %s\n", r.error().display().c_str());
                ::kill(scp, SIGTERM);
                wait_for(scp);
                return 1;
            }
        }
        // A failed send exits above, so only rounds where every file was stored are timed.
        best_ours = std::min(best_ours, seconds_since(t0));

        clear_dir(out);
        std::vector<std::string> scu_argv = {"storescu", "-aet", "BENCH", "-aec", "STORESCP", "127.0.0.1",
                                             std::to_string(port)};
        // All files on one command line make storescu send the whole series over a single
        // association.
        for (const auto& f : files) scu_argv.push_back(f.string());
        // The timer starts before the fork, so storescu's process start-up is part of its time.
        t0 = Clock::now();
        int rc = wait_for(start(scu_argv, tmp.path() / "storescu.log"));
        double t = seconds_since(t0);
        if (rc != 0) {
            std::fprintf(stderr, "storescu exited with %d\n", rc);
            ::kill(scp, SIGTERM);
            wait_for(scp);
            return 1;
        }
        best_dcmtk = std::min(best_dcmtk, t);
    }
    ::kill(scp, SIGTERM);
    wait_for(scp);

    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("ours  (send_c_store, association per file)      : %7.3f s  %8.1f images/s  %7.1f MB/s\n",
                best_ours, count / best_ours, mb / best_ours);
    std::printf("DCMTK (storescu, one association, TCP_NODELAY=1): %7.3f s  %8.1f images/s  %7.1f MB/s\n",
                best_dcmtk, count / best_dcmtk, mb / best_dcmtk);
    // Images per second is count/time, so the ratio reduces to the time quotient: ours 2 s and
    // DCMTK 4 s give 2.00, ours twice as fast.
    std::printf("ratio ours/DCMTK (images/s): %.2f\n", best_dcmtk / best_ours);
    // The row reports images per second for both senders, naming storescp's --ignore mode when it
    // was used.
    dravlin::bench::table_row(std::string("send, ") + std::to_string(count) + " slices", count / best_ours,
                              ignore ? "storescu (storescp --ignore)" : "storescu", count / best_dcmtk, "images/s", true);
    return 0;
}
