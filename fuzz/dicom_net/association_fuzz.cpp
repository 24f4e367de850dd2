// Feeds a byte stream to the receiver's association handler as if a peer had sent it, then
// checks nothing is left behind. When the first byte is odd, a well-formed A-ASSOCIATE-RQ goes
// first so the stream reaches the DIMSE handling; the codec and command readers get the raw
// bytes as well.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/net/pdu.hpp"
#include "dravlin/dicom/net/scp.hpp"

namespace net = dravlin::dicom::net;
namespace fs = std::filesystem;

namespace {

const fs::path& staging() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/fuzz-dicom-net-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (!d) std::abort();
        return fs::path(d) / "staging";
    }();
    return dir;
}

const std::string& association_rq() {
    static const std::string rq = [] {
        net::AssociateRq r;
        r.calling_ae = "FUZZ";
        r.called_ae = "DRAVLIN";
        r.presentation_contexts = {{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}},
                                   {3, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1"}},
                                   {5, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.2"}}};
        r.user_info.max_pdu_length = 16384;
        return net::encode_pdu(r);
    }();
    return rq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    // Pure functions on the raw bytes.
    (void)net::decode_pdu(in);
    std::vector<net::PdvView> pdvs;
    (void)net::split_pdvs(in, pdvs);
    (void)net::read_command_u16(in, 0x0100);
    (void)net::read_command_uid(in, 0x1000);
    (void)net::read_error_comment(in);

    std::string stream;
    if (!in.empty() && (static_cast<uint8_t>(in[0]) & 1)) stream = association_rq();
    stream.append(in.empty() ? in : in.substr(1));

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    int big = 4 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // The whole stream fits in the socket buffer; the peer then closes its sending side.
    size_t off = 0;
    while (off < stream.size()) {
        ssize_t w = ::send(sv[1], stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
        if (w <= 0) std::abort();
        off += static_cast<size_t>(w);
    }
    ::shutdown(sv[1], SHUT_WR);

    fs::create_directories(staging());
    auto [tx, rx] = dravlin::runtime::channel<net::ReceivedDicomFile>(1 << 16);
    net::ScpConfig cfg{"DRAVLIN", "127.0.0.1", 0, {}, {}};
    (void)net::handle_association(net::Socket(sv[0]), cfg, staging(), std::move(tx), std::chrono::milliseconds(2000));
    ::close(sv[1]);

    // Every file left is a complete one that was posted; no temporary file survives.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(staging())) {
        if (e.path().extension() != ".dcm") std::abort();
        ++files;
    }
    size_t posted = 0;
    while (rx.try_recv().status == dravlin::runtime::RecvStatus::Item) ++posted;
    if (files != posted) std::abort();
    for (auto& e : fs::directory_iterator(staging())) fs::remove(e.path());
    return 0;
}
