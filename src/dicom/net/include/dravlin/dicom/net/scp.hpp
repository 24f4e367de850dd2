#pragma once
// The DICOM storage receiver (C-ECHO and C-STORE SCP): its settings and error, the accept loop
// with its association threads, and the handling of one association.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/dicom/net/association.hpp"
#include "dravlin/dicom/net/instance_sink.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::dicom::net {

inline constexpr std::string_view kScpLogTarget = "dravlin_dicom::scp";
inline constexpr std::string_view kScpTaskLogTarget = "dravlin_service::daemon";
// The receiver's task, as its log lines name it.
inline constexpr std::string_view kScpTaskName = "dicom-scp";

// The receiver's settings, copied from the `inputs.dicom_scp` section (its `enabled` flag is not
// carried: no receiver is started when it is off).
struct ScpConfig {
    std::string ae_title;
    std::string bind_addr;  // IP literal or host name
    uint16_t port = 0;
    std::vector<std::string> allowlist;     // calling AE titles admitted; empty: any
    std::vector<std::string> ip_allowlist;  // peer IP texts admitted; empty: any
};

struct ScpError {
    enum class Kind : uint8_t { Bind, Io, Association, ChannelSend, Staging, Encode };
    Kind kind = Kind::Io;
    std::string addr;    // Bind: the address text
    std::string detail;  // the system error's or the layer's text

    static ScpError bind(std::string addr, std::string source) { return {Kind::Bind, std::move(addr), std::move(source)}; }
    static ScpError io(std::string e) { return {Kind::Io, {}, std::move(e)}; }
    static ScpError association(std::string e) { return {Kind::Association, {}, std::move(e)}; }
    static ScpError channel_send() { return {Kind::ChannelSend, {}, {}}; }
    static ScpError staging(std::string e) { return {Kind::Staging, {}, std::move(e)}; }
    static ScpError encode(std::string e) { return {Kind::Encode, {}, std::move(e)}; }

    std::string display() const;
};

// Read and write timeout of an admitted connection, for the whole association; also the time a
// peer has to send each whole PDU once its first byte has come.
inline constexpr Millis kAssociationIoTimeout{60000};
inline constexpr size_t kMaxConcurrentAssociations = 10;
inline constexpr Millis kAcceptIdleSleep{1000};
inline constexpr Millis kAcceptErrorSleep{100};

inline constexpr uint32_t kScpMaxPduLength = 16384;
inline constexpr std::string_view kFallbackSopClassUid = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr size_t kUnknownStemHashBytes = 1024;
// The most of a data set held in memory while it may still be inside a file meta group it begins
// with (such groups are a few hundred bytes); past it, the bytes are taken for the data set.
inline constexpr size_t kMaxLeadingMetaGroup = 64 * 1024;

inline constexpr std::array<std::string_view, 13> kScpAbstractSyntaxes = {
    "1.2.840.10008.1.1",             // Verification
    "1.2.840.10008.5.1.4.1.1.2",     // CT Image Storage
    "1.2.840.10008.5.1.4.1.1.2.1",   // Enhanced CT Image Storage
    "1.2.840.10008.5.1.4.1.1.4",     // MR Image Storage
    "1.2.840.10008.5.1.4.1.1.4.1",   // Enhanced MR Image Storage
    "1.2.840.10008.5.1.4.1.1.128",   // Positron Emission Tomography Image Storage
    "1.2.840.10008.5.1.4.1.1.130",   // Enhanced PET Image Storage
    kRtStructureSetStorage,          // RT Structure Set Storage
    "1.2.840.10008.5.1.4.1.1.66.4",  // Segmentation Storage
    "1.2.840.10008.5.1.4.1.1.66.1",  // Spatial Registration Storage
    "1.2.840.10008.5.1.4.1.1.66.3",  // Deformable Spatial Registration Storage
    "1.2.840.10008.5.1.4.1.1.481.5", // RT Plan Storage
    "1.2.840.10008.5.1.4.1.1.481.2", // RT Dose Storage
};
inline constexpr std::array<std::string_view, 3> kScpTransferSyntaxes = {
    kImplicitVrLittleEndian, kExplicitVrLittleEndian, kExplicitVrBigEndian};

// The check of the calling AE title: an empty allowlist admits all, otherwise an exact,
// case-sensitive match of an entry; a refusal carries reason 3 (calling AE title not recognized).
class ScpAccessControl {
public:
    explicit ScpAccessControl(std::vector<std::string> allowlist) : allowlist_(std::move(allowlist)) {}
    std::optional<uint8_t> check_calling_ae(const std::string& own_ae, const std::string& calling_ae,
                                            const std::string& called_ae) const;

private:
    std::vector<std::string> allowlist_;
};

// Written into the file meta when the data set's presentation context is not an accepted one.
std::string default_transfer_syntax();
// Preamble, "DICM", meta group and the data set bytes unchanged.
util::Result<std::string, ScpError> build_part10_bytes(std::string_view transfer_syntax, std::string_view sop_class_uid,
                                                       std::string_view sop_instance_uid, std::string_view data_set);
util::Result<void, ScpError> send_pdata_command(Association& assoc, uint8_t pc_id, std::string_view command);

// Timing knobs; the defaults are the service's. Tests shorten them.
struct ScpTuning {
    Millis io_timeout = kAssociationIoTimeout;
    Millis accept_idle = kAcceptIdleSleep;
    Millis accept_error = kAcceptErrorSleep;
    // How long a bind keeps retrying while the port is still held (by a receiver being replaced).
    Millis bind_retry = Millis(3000);
    size_t max_associations = kMaxConcurrentAssociations;
};

// How an association of the receiver ended.
enum class AssociationEnd : uint8_t {
    Released,       // the peer asked for the release and was answered
    AbortedByPeer,  // an A-ABORT from the peer, or the peer dropped the connection
    AbortedByUs,    // we ended it: a broken negotiation or protocol, a failed send, or nobody takes files
    TimedOut,       // the peer was silent too long, or took too long over one PDU
    Rejected,       // negotiation refused with an A-ASSOCIATE-RJ
};
std::string_view association_end_name(AssociationEnd end);

struct AssociationOutcome {
    AssociationEnd end = AssociationEnd::AbortedByUs;
    std::optional<ScpError> error;  // set when the association ended with an error (the listener logs it)
};

// Runs one association on the calling thread, from negotiation to its end; owns the connection.
// `io_timeout` bounds every wait for the peer: its silence, and the receipt of each whole PDU.
// `flush` is the staging directory's, shared with the other associations writing into it (one of
// its own when absent). `staged_check` tells what a file already at an instance's name stands
// for (StagingSink); without it, such a file is never replaced.
AssociationOutcome handle_association(Socket connection, const ScpConfig& config,
                                      const std::filesystem::path& staging_dir, ReceivedSender received_tx,
                                      Millis io_timeout = kAssociationIoTimeout,
                                      std::shared_ptr<StagingFlush> flush = nullptr,
                                      dicom::StagedFileCheck staged_check = {});

// The same with the received instances handed to `sink` (handle_association uses a StagingSink).
AssociationOutcome serve_association(Socket connection, const ScpConfig& config, InstanceSink& sink,
                                     Millis io_timeout = kAssociationIoTimeout);

// Creates the staging directory, binds, logs "DICOM SCP listener started" and runs the accept
// loop on the calling thread until `stop` is cancelled; returns after every association thread
// has ended. Blocking.
util::Result<void, ScpError> run_scp(ScpConfig config, std::filesystem::path staging_dir, ReceivedSender received_tx,
                                     runtime::CancellationToken stop, ScpTuning tuning = {},
                                     dicom::StagedFileCheck staged_check = {});

// The accept loop over an already bound listener. Every turn runs through util::log::run_turn: a
// fault in one (an association thread that cannot be started included) is logged and costs at
// most the connection it was admitting; the port stays open.
util::Result<void, ScpError> run_scp_listener(Listener listener, ScpConfig config, std::filesystem::path staging_dir,
                                              ReceivedSender received_tx, runtime::CancellationToken stop,
                                              ScpTuning tuning = {}, dicom::StagedFileCheck staged_check = {});

// Body of the receiver's task: run_scp, then "DICOM SCP failed" at ERROR when it returned an error.
void run_scp_task(ScpConfig config, std::filesystem::path staging_dir, ReceivedSender received_tx,
                  runtime::CancellationToken stop, ScpTuning tuning = {}, dicom::StagedFileCheck staged_check = {});

}  // namespace dravlin::dicom::net
