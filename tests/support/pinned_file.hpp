#pragma once
// Mounts of a thread of its own, in a private mount namespace: a file whose replacement by a
// rename fails while it stays readable and writable (for the fallbacks of writers whose rename is
// refused), a small file system over a folder (for writers that meet a full disk), and one that
// keeps no extended attributes.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace dravlin::test_support {

// Runs `body` on a thread of its own inside a private mount namespace in which `file` is
// bind-mounted onto itself: the file reads as before, but a rename over it fails (EBUSY). The
// mount ends with the thread. Returns why it could not be set up (it needs root, as in CI).
inline std::optional<std::string> with_file_pinned(const std::filesystem::path& file,
                                                   const std::function<void()>& body) {
    std::optional<std::string> why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("no private mount namespace (needs root): ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why = std::string("bind mount refused: ") + std::strerror(errno);
        } else {
            body();
        }
    });
    t.join();
    return why;
}

// Runs `body` on a thread of its own inside a private mount namespace in which a new file system of
// `type` with `options` covers `dir`. Threads and processes started from `body` share the mount.
// The mount ends with the thread. Returns why it could not be set up (it needs root, as in CI).
inline std::optional<std::string> with_file_system_over(const std::filesystem::path& dir, const std::string& type,
                                                        const std::string& options,
                                                        const std::function<void()>& body) {
    std::optional<std::string> why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(type.c_str(), dir.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) != 0) {
            why = "no " + type + " of its own (needs root): " + std::strerror(errno);
        } else {
            body();
        }
    });
    t.join();
    return why;
}

// A tmpfs of `size` (a mount option such as "size=64k") over `dir`: what is written there meets a
// full disk soon.
inline std::optional<std::string> with_small_tmpfs_over(const std::filesystem::path& dir, const std::string& size,
                                                        const std::function<void()>& body) {
    return with_file_system_over(dir, "tmpfs", size, body);
}

// A ramfs over `dir`: a file system that keeps no extended attributes at all, as some staging
// disks (a tmpfs of kernels before 6.6, many network mounts) keep no user ones.
inline std::optional<std::string> with_ramfs_over(const std::filesystem::path& dir, const std::function<void()>& body) {
    return with_file_system_over(dir, "ramfs", "mode=0700", body);
}

}  // namespace dravlin::test_support
