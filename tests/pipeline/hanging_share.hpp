#pragma once
// A share whose calls hang, for tests: a FUSE file system of one folder held in memory, mounted by
// the test itself (tests run as root), in which the look-up of one file can be made to wait until
// the test lets it go, as a network share's server that stops answering makes the kernel wait.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct fuse;

namespace dravlin::pipeline::testing {

class HangingShare {
public:
    // Mounts the share on `mount_point` (an empty folder that exists). mounted() says whether it
    // worked, and why_not() why it did not.
    explicit HangingShare(std::filesystem::path mount_point);
    // Lets every call go and unmounts the share.
    ~HangingShare();
    HangingShare(const HangingShare&) = delete;
    HangingShare& operator=(const HangingShare&) = delete;

    bool mounted() const { return !why_not_; }
    const std::optional<std::string>& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return mount_point_; }

    // From now on, every look-up of the file `name` (its attributes, the kernel's stat) waits until
    // release().
    void hang(const std::string& name);
    void release();
    // Whether a call is waiting in the hang now.
    bool hanging() const { return waiting_ > 0; }
    // How many times the file `name` was looked up (its attributes asked for) so far.
    size_t looks(const std::string& name) {
        std::lock_guard lock(mu);
        auto it = looked_.find(name);
        return it == looked_.end() ? 0 : it->second;
    }

    // The file system's side of the calls, from the FUSE callbacks.
    struct File {
        std::string bytes;
        std::chrono::system_clock::time_point mtime = std::chrono::system_clock::now();
    };
    std::mutex mu;
    std::map<std::string, File> files;  // by name, under mu
    void wait_if_hung(const std::string& name);

private:
    std::filesystem::path mount_point_;
    std::optional<std::string> why_not_;
    struct fuse* fuse_ = nullptr;
    std::thread loop_;
    std::condition_variable released_;
    std::optional<std::string> hung_;      // under mu
    std::map<std::string, size_t> looked_;  // under mu
    std::atomic<int> waiting_{0};
};

}  // namespace dravlin::pipeline::testing
