#pragma once
// A share of the tests' own: a folder served over FUSE from a thread of the test process, whose
// reads, listings and stats the test makes hang, fail with EIO or ESTALE, or answer slowly, per
// file or per folder, while the service reads it as it would read a network share.
//
// What the test process itself asks of the share (a writer copying files in) is always answered
// at once: only other processes meet the faults. A test whose reader runs in the test process
// itself (a component under test on its own threads) lets its own requests meet them too
// (set_faults_own_requests, with_fault_share): then only the threads marked as writers
// (mark_writer) are spared. A hung request waits in the share, not in one of its threads, and is
// answered (with what the folder holds then) when its rule goes, when hangs are paused, or when the
// share closes; a process reading a hung file waits uninterruptibly in the kernel until then, so
// hangs are released before a reader is killed.
//
// Files are created, written, renamed and removed, and folders made and removed, through the share
// as on a local disk, and no rule acts on those requests: a component may keep its own files there.
//
// Hangs are only ever put on requests the kernel sends without a folder's lock (opening a folder,
// opening or reading a file, the attributes of a file or folder): a writer creating files beside
// a hung request goes on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dravlin::test_support {

class FaultShare {
public:
    // What a rule acts on: a file's opening and reading, a folder's listing, a file's or folder's
    // attributes; and, apart, a file's opening alone (Open) or its reads alone (Data).
    enum class Op { Read, List, Stat, Open, Data };
    // Count: answered at once as if there were no rule, only counted in hits(). Fail: the requests
    // fail with the rule's `error`.
    enum class Mode { Hang, Eio, Estale, Slow, Count, Fail };
    struct Rule {
        // Relative to the share's root: a folder (with everything under it), a file, or "" for the
        // whole share.
        std::string where;
        Op op = Op::Read;
        Mode mode = Mode::Hang;
        std::chrono::milliseconds delay{0};  // Slow: how late each request is answered
        // Eio, Estale and Fail: how many requests the rule fails before it lets every one by; 0, all.
        uint64_t times = 0;
        int error = 0;  // Fail: the error number (not ENOSYS, which the kernel takes for "not served")
    };
    using RuleId = uint64_t;

    // Serves `backing` at `mount_point` (an existing empty folder). The mount is made in the calling
    // thread's mount namespace: call it from a thread in a private one, so that nothing is left on
    // the machine should the test process die. Null, with the reason in `why`, when it cannot.
    static std::unique_ptr<FaultShare> mount(const std::filesystem::path& backing,
                                             const std::filesystem::path& mount_point, std::string* why);
    // close().
    ~FaultShare();
    FaultShare(const FaultShare&) = delete;
    FaultShare& operator=(const FaultShare&) = delete;

    const std::filesystem::path& mount_point() const;
    // Whether the test process's own requests meet the rules too (at first they do not): for a
    // component under test that reads the share from within the test process, while the test
    // writes its files into the backing folder, or through the share from a thread marked as a
    // writer.
    void set_faults_own_requests(bool on);
    // The calling thread writes through the share (so that the watches on it see its files come):
    // its requests meet no fault, even once the process's own requests do.
    void mark_writer();

    RuleId add(Rule rule);
    // The rule goes: the requests it holds are answered, those it delays are answered at their time.
    void remove(RuleId id);
    // Every rule goes, every held or delayed request is answered.
    void clear();
    // While paused no request is held, and those held are answered; the rules stay.
    void pause_hangs();
    void resume_hangs();
    // Requests held now.
    size_t held() const;
    // Requests a rule has acted on so far (held, failed, delayed or counted).
    uint64_t hits(RuleId id) const;

    // Answers everything, unmounts (lazily: a file still open keeps the share until it is closed)
    // and ends the server's thread; should the kernel keep the connection past a bound (a process
    // outside still holding the mount), the connection is aborted. Call from a thread in the mount
    // namespace the share was mounted in. Idempotent.
    void close();

    class Impl;

private:
    explicit FaultShare(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Runs `body` on a thread of its own in a private mount namespace, with a share of `backing`
// mounted at `mount_point` whose rules the test process's own requests meet too; threads started
// from `body` see the share. The share closes when `body` returns. Returns why it could not be set
// up (it needs root and /dev/fuse, as in CI).
std::optional<std::string> with_fault_share(const std::filesystem::path& backing,
                                            const std::filesystem::path& mount_point,
                                            const std::function<void(FaultShare&)>& body);

}  // namespace dravlin::test_support
