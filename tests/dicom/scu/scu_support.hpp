#pragma once
// Peers for the sender's tests: DCMTK programs run as child processes, and a small scripted SCP
// that speaks the upper layer PDU by PDU so each answer (and each fault) can be chosen.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravlin/dicom/net/association.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/net/pdu.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "../../test_ports.hpp"

namespace dravlin::dicom::net::testing {

namespace net = dravlin::dicom::net;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// pydicom's sample files.
inline const fs::path kSamples = DRAVLIN_PYDICOM_DATA;

inline uint16_t free_port(const std::string& host = "127.0.0.1") { return dravlin::test_support::free_port(host); }

// A child process started by the test and ended by it (by its own pid only).
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Waits for the child's own end; its exit status, or -1.
    int wait() {
        if (pid_ <= 0) return -1;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

inline bool wait_listening(const std::string& host, uint16_t port, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (net::Socket::connect(host, port, 200ms)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// storescp on 127.0.0.1 writing into `dir` (made if missing), started the way its users run it
// (TCP_NODELAY=1); extra options before the port.
class StoreScp {
public:
    StoreScp(const fs::path& dir, std::vector<std::string> extra = {}, uint16_t port = 0)
        : port_(port ? port : free_port()) {
        fs::create_directories(dir);
        std::vector<std::string> argv = {"env", "TCP_NODELAY=1", "storescp", "-od", dir.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(std::to_string(port_));
        child_.emplace(argv, dir.parent_path() / ("storescp-" + std::to_string(port_) + ".log"));
        ready_ = wait_listening("127.0.0.1", port_);
    }
    uint16_t port() const { return port_; }
    bool ready() const { return ready_; }
    void stop() { child_->stop(); }

private:
    uint16_t port_;
    std::optional<Child> child_;
    bool ready_ = false;
};

inline std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
inline std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}
// One command element as on the wire: group 0000, element, length, value.
inline std::string element(uint16_t elem, const std::string& value) {
    return le16(0) + le16(elem) + le32(static_cast<uint32_t>(value.size())) + value;
}

inline std::string pdata_command(const std::string& command, uint8_t pc_id = 1) {
    net::PData p;
    p.pdvs.push_back(net::Pdv{pc_id, true, true, command});
    return net::encode_pdu(p);
}

// A C-STORE-RSP with a chosen command field, status and error comment (each optional).
inline std::string store_rsp(std::optional<uint16_t> command, std::optional<uint16_t> status,
                             std::optional<std::string> comment = std::nullopt) {
    net::CommandWriter w;
    if (command) w.u16(net::kTagCommandField, *command);
    w.u16(net::kTagMessageIdBeingRespondedTo, 1);
    w.u16(net::kTagCommandDataSetType, net::kNoDataSet);
    if (status) w.u16(net::kTagStatus, *status);
    if (comment) w.uid(net::kTagErrorComment, *comment);
    return w.finish();
}

// What the scripted SCP does.
struct Script {
    enum class Setup { Accept, Reject, Abort, Close };
    Setup setup = Setup::Accept;
    uint8_t pc_result = 0;                   // result given to every proposed context
    std::optional<std::string> accepted_ts;  // raw transfer syntax sent back; default: first proposed
    uint32_t max_pdu = 16384;                // announced
    // Raw bytes sent after a complete request (command, and data set for C-STORE); empty: a
    // standard success answer. `close_after_reply` then closes without waiting for a release.
    std::function<std::string(const std::string& command)> reply;
    bool close_after_reply = false;
    enum class Release { Answer, Abort, Close };
    Release release = Release::Answer;
    // Called with each PDU the peer sends once the association is up, before it is handled; it
    // may block, and the peer's sends then stall once the connection's buffers are full.
    std::function<void(const net::Pdu&)> on_pdu;
    // Associations served one after another; 0: every one until the FakeScp goes.
    size_t associations = 1;
};

// What the scripted SCP saw.
struct Seen {
    std::optional<net::AssociateRq> rq;
    std::string command;
    std::string data;
    std::vector<uint32_t> pdata_lengths;  // body lengths of the P-DATA-TF PDUs carrying data
    bool release_rq = false;
    bool abort = false;
    bool connected = false;
};

// Associations on 127.0.0.1 (or the given host), one at a time, handled on their own thread.
class FakeScp {
public:
    explicit FakeScp(Script script, const std::string& host = "127.0.0.1") : script_(std::move(script)) {
        auto l = net::Listener::bind(host, 0);
        if (!l) throw std::runtime_error("bind failed: " + l.error().display());
        listener_ = std::move(*l);
        port_ = listener_.local_port();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeScp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    size_t connections() const { return connections_; }
    // Waits for the last association to end and returns what was seen in it.
    const Seen& join() {
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    static uint32_t be32(const char* p) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8) | static_cast<uint8_t>(p[3]);
    }
    std::optional<net::Pdu> read_pdu(net::Socket& s, uint32_t* body_len = nullptr) {
        char h[6];
        if (!s.read_exact(h, 6)) return std::nullopt;
        uint32_t len = be32(h + 2);
        if (body_len) *body_len = len;
        std::string body(len, '\0');
        if (!s.read_exact(body.data(), len)) return std::nullopt;
        auto p = net::decode_pdu_body(static_cast<uint8_t>(h[0]), body);
        if (!p) return std::nullopt;
        return std::move(*p);
    }

    void serve() {
        for (size_t served = 0; script_.associations == 0 || served < script_.associations; ++served) {
            net::Socket s;
            // One association waits at most a minute for its peer; several wait until told to stop.
            auto end = std::chrono::steady_clock::now() + 60s;
            while (!stop_ && (script_.associations != 1 || std::chrono::steady_clock::now() < end)) {
                auto pending = listener_.wait_pending(50ms);
                if (pending && *pending) {
                    sockaddr_storage peer{};
                    auto a = listener_.accept(peer);
                    if (a && a->valid()) {
                        s = std::move(*a);
                        break;
                    }
                }
            }
            if (!s.valid()) return;
            ++connections_;
            seen_ = Seen{};
            serve_association(s);
        }
    }

    void serve_association(net::Socket& s) {
        seen_.connected = true;
        s.set_timeouts(60s, 60s);
        auto first = read_pdu(s);
        if (!first) return;
        auto* rq = std::get_if<net::AssociateRq>(&*first);
        if (!rq) return;
        seen_.rq = *rq;
        switch (script_.setup) {
            case Script::Setup::Reject:
                (void)s.write_all(net::encode_pdu(net::AssociateRj{1, 1, 1}));
                return;
            case Script::Setup::Abort:
                (void)s.write_all(net::encode_pdu(net::Abort{2, 0}));
                return;
            case Script::Setup::Close:
                return;
            case Script::Setup::Accept:
                break;
        }
        net::AssociateAc ac;
        ac.called_ae = rq->called_ae;
        ac.calling_ae = rq->calling_ae;
        ac.user_info.max_pdu_length = script_.max_pdu;
        ac.user_info.implementation_class_uid = "1.2.3.4";
        for (const auto& pc : rq->presentation_contexts) {
            net::PresentationContextResult r;
            r.id = pc.id;
            r.result = script_.pc_result;
            r.transfer_syntax = script_.accepted_ts.value_or(pc.transfer_syntaxes.empty() ? "" : pc.transfer_syntaxes[0]);
            ac.presentation_contexts.push_back(r);
        }
        if (!s.write_all(net::encode_pdu(ac))) return;

        bool command_done = false;
        for (;;) {
            uint32_t len = 0;
            auto pdu = read_pdu(s, &len);
            if (!pdu) return;
            if (script_.on_pdu) script_.on_pdu(*pdu);
            if (auto* p = std::get_if<net::PData>(&*pdu)) {
                bool data_pdu = false;
                bool done = false;
                for (const auto& v : p->pdvs) {
                    if (v.is_command) {
                        seen_.command += v.data;
                        if (v.is_last) {
                            command_done = true;
                            auto ds = net::read_command_u16(seen_.command, net::kTagCommandDataSetType);
                            if (ds && *ds == net::kNoDataSet) done = true;
                        }
                    } else {
                        data_pdu = true;
                        seen_.data += v.data;
                        if (v.is_last && command_done) done = true;
                    }
                }
                if (data_pdu) seen_.pdata_lengths.push_back(len);
                if (done) {
                    std::string out;
                    if (script_.reply) {
                        out = script_.reply(seen_.command);
                    } else {
                        auto field = net::read_command_u16(seen_.command, net::kTagCommandField);
                        out = pdata_command(field == net::kCEchoRq ? net::build_c_echo_rsp(1)
                                                                    : store_rsp(net::kCStoreRsp, 0));
                    }
                    if (!out.empty() && !s.write_all(out)) return;
                    if (script_.close_after_reply) return;
                }
            } else if (std::holds_alternative<net::ReleaseRq>(*pdu)) {
                seen_.release_rq = true;
                if (script_.release == Script::Release::Answer) (void)s.write_all(net::encode_pdu(net::ReleaseRp{}));
                if (script_.release == Script::Release::Abort) (void)s.write_all(net::encode_pdu(net::Abort{2, 0}));
                return;
            } else if (std::holds_alternative<net::Abort>(*pdu)) {
                seen_.abort = true;
                return;
            }
        }
    }

    Script script_;
    net::Listener listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> connections_{0};
    Seen seen_;
};

}  // namespace dravlin::dicom::net::testing
