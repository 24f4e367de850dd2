#pragma once
// What becomes of an instance the receiver takes in. The DIMSE loop of an association knows
// commands, fragments and answers; it hands each C-STORE data set to an InstanceSink as it
// arrives and sends back the status the sink decides. Naming, dedupe, the temporary file and the
// received-file queue all live behind this seam, so storage can change without protocol code.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/staged_file.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::dicom::net {

// One stored instance, posted on the received-file queue.
struct ReceivedDicomFile {
    std::filesystem::path path;
    std::string calling_ae;
    // When it was taken in (handed on): its series' idle time counts from here.
    runtime::TimePoint landed = runtime::SteadyClock::now();
    // The Series Instance UID of the data set, as the check before the answer read it.
    std::string series_uid{};
};

using ReceivedSender = runtime::Sender<ReceivedDicomFile>;

// A C-STORE request as the DIMSE loop read it from the command.
struct StoreRequest {
    std::string calling_ae;
    std::string sop_class_uid;                    // the fallback class when the command had none
    std::optional<std::string> sop_instance_uid;  // absent when the command had none; may be empty
};

// The sink's answer to a finished data set.
struct StoreReply {
    uint16_t status = kStatusSuccess;
    std::string sop_instance_uid;  // the Affected SOP Instance UID of the response
    bool stop = false;             // nothing can take instances any more: end the association
};

class InstanceSink {
public:
    virtual ~InstanceSink() = default;
    // A new data set starts; an unfinished earlier one has been abandoned.
    virtual void begin(const StoreRequest& request) = 0;
    // The next fragment of the data set, with the transfer syntax of its presentation context.
    virtual void append(std::string_view fragment, std::string_view transfer_syntax) = 0;
    // The last fragment has been appended.
    virtual StoreReply finish() = 0;
    // The data set will never be finished (release, abort, error): drop whatever was kept.
    virtual void abandon() = 0;
};

// Puts received files on disk before they are acknowledged: a modality deletes what it was told is
// stored, so an answer of success must survive a power cut. A file's data is flushed through the
// descriptor it was written with before it is renamed into place, and the directory is flushed
// after the rename. Directory flushes are shared: callers that wait while one runs are all served
// by the next, so associations storing at the same time pay for one flush between them rather
// than one each. One per staging directory, shared by every association writing into it.
class StagingFlush {
public:
    explicit StagingFlush(std::filesystem::path dir);
    virtual ~StagingFlush() = default;
    StagingFlush(const StagingFlush&) = delete;
    StagingFlush& operator=(const StagingFlush&) = delete;

    // The data of a written file, on disk (fdatasync).
    virtual util::Result<void, util::IoError> file(int fd);
    // Returns once a flush of the directory that began after this call has ended, with its outcome:
    // every rename made before the call is then on disk.
    util::Result<void, util::IoError> directory();
    // Callers of directory() that have not returned yet.
    size_t waiting();

protected:
    // One flush of the directory (fsync on it).
    virtual util::Result<void, util::IoError> sync_directory(const std::filesystem::path& dir);

private:
    struct Waiter {
        uint64_t round = 0;  // the flush that serves it
        bool done = false;
        std::optional<util::IoError> error;
    };

    std::filesystem::path dir_;
    std::mutex mutex_;
    std::condition_variable ended_;
    uint64_t started_ = 0;  // directory flushes begun
    bool flushing_ = false;
    std::vector<Waiter*> waiting_;
};

// The service's sink: each instance becomes a Part-10 file "<dicom::staged_instance_stem>.dcm" in the
// staging directory (named from the first 1024 bytes of its data set, a file meta group it begins
// with left out, when the command carries no UID),
// written while it arrives under a name ending ".partial" and moved into place only when whole,
// by dicom::place_staged. A file meta group the data set begins with is dropped, the file having
// its own. Before success is answered the file passes the rule ingest admits files by
// (dicom::parse_dicom_file, the file validator's own check), holds every byte its elements declare
// (dicom::parse_whole_dicom_file) and names the SOP Instance UID of the command, its data and its
// name are on disk (`StagingFlush`), and it is posted on the received-file queue. A copy of an
// instance whose staged file stands for it (`staged_check` finds it recorded, or handed on and not
// recorded yet) passes the same check and is then dropped: success, and the stored file stays as it
// is (dedupe). A staged file that stands for nothing any more (its rows purged) is replaced by the
// copy, which goes on like a first store. A data set ingest could not keep is refused (0xA900 when
// it names another instance than the command, 0xC000 when it cannot be read or is cut short, or
// when the command's SOP Instance UID gives a name no file can have, dicom::staged_name_refusal) and
// one that cannot be put on disk, or whose staged file cannot be judged, fails (0xA700); neither
// leaves anything behind. Logs under "dravlin_dicom::scp".
class StagingSink final : public InstanceSink {
public:
    // Without a `flush`, the sink flushes the staging directory on its own. Without a
    // `staged_check`, a staged file is never replaced.
    StagingSink(std::filesystem::path staging_dir, ReceivedSender received_tx,
                std::shared_ptr<StagingFlush> flush = nullptr, dicom::StagedFileCheck staged_check = {});
    ~StagingSink() override;
    StagingSink(const StagingSink&) = delete;
    StagingSink& operator=(const StagingSink&) = delete;

    void begin(const StoreRequest& request) override;
    void append(std::string_view fragment, std::string_view transfer_syntax) override;
    StoreReply finish() override;
    void abandon() override;

private:
    enum class State : uint8_t { Idle, Buffering, Writing, Duplicate, EncodeFailed, WriteFailed, Refused };

    void open_file(bool complete);
    void flush(bool force);
    void discard_temp();
    void fail_write(const util::IoError& error);
    void rewrite_header();
    void check_data_set();
    void refuse(uint16_t status, std::string reason);
    StoreReply answer(uint16_t status, bool stop = false) const;
    StoreReply duplicate();
    StoreReply write_failed();

    std::filesystem::path staging_;
    ReceivedSender tx_;
    std::shared_ptr<StagingFlush> flush_;
    dicom::StagedFileCheck staged_check_;
    StoreRequest request_;
    State state_ = State::Idle;
    std::string sop_text_;  // the instance text of the logs, the file meta and the answer
    std::string data_set_uid_;  // the SOP Instance UID the checked data set holds
    std::string series_uid_;    // and its Series Instance UID
    std::filesystem::path target_;
    std::filesystem::path temp_;
    util::UniqueFd fd_;
    std::string header_ts_;  // the transfer syntax the header on disk names
    size_t header_size_ = 0;
    std::string last_ts_;    // the transfer syntax of the last fragment, which the file must name
    std::string error_;
    uint16_t refused_status_ = 0;
    // Reused for every instance: per-instance allocations of this size make the allocator hand
    // memory back and forth with the kernel, which costs more than the I/O.
    std::string buffer_;
};

// "unknown_" and the 64-bit FNV-1a hash of the first 1024 data set bytes, 16 lower-case hex digits.
std::string unknown_instance_stem(std::string_view data_set);

}  // namespace dravlin::dicom::net
