// Serves a flat, in-memory FUSE file system whose attribute look-up of one chosen name can be held
// until released. The constructor mounts it with `this` as the FUSE private data and runs a
// multithreaded loop on its own thread; every callback reaches the object through share() and
// works on `files` under `mu`. getattr passes through wait_if_hung first, which counts the look-up
// and blocks on `released_` while `hung_` names the file. The destructor releases before stopping
// the loop, so no callback is left blocked when the loop thread is joined.
#define FUSE_USE_VERSION 314
#include "hanging_share.hpp"

#include <fuse3/fuse.h>

#include <cerrno>
#include <cstring>

namespace dravlin::pipeline::testing {

namespace {

// private_data is the pointer given to fuse_new, which init hands back for every later callback.
HangingShare& share() { return *static_cast<HangingShare*>(fuse_get_context()->private_data); }

// "/name" to "name"; empty for the root and for anything deeper, which the share does not have.
std::string name_of(const char* path) {
    // Drops the leading slash: "/x.dcm" gives "x.dcm", while "/" and "/a/b" both give an empty
    // name that no file has.
    std::string name(path + 1);
    return name.find('/') == std::string::npos ? name : std::string();
}

timespec timespec_of(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Splits nanoseconds into seconds and remainder: 1.5 s gives {1, 500000000}.
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void* init(fuse_conn_info*, fuse_config* cfg) {
    // Every stat goes to the share: nothing the kernel keeps answers for it.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    // The returned pointer becomes private_data for all later callbacks, so it must stay `this`.
    return fuse_get_context()->private_data;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const std::string name = name_of(path);
    HangingShare& s = share();
    // Called before taking `mu`, because wait_if_hung locks `mu` itself and std::mutex is not
    // recursive.
    s.wait_if_hung(name);
    std::lock_guard lock(s.mu);
    auto it = s.files.find(name);
    if (it == s.files.end()) return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(it->second.bytes.size());
    st->st_mtim = st->st_ctim = timespec_of(it->second.mtime);
    return 0;
}

int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    HangingShare& s = share();
    std::lock_guard lock(s.mu);
    for (const auto& [name, file] : s.files) fill(buf, name.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int create(const char* path, mode_t, fuse_file_info*) {
    const std::string name = name_of(path);
    // Root and nested paths are refused; an existing name is replaced by an empty File with a
    // fresh mtime.
    if (name.empty()) return -EACCES;
    HangingShare& s = share();
    std::lock_guard lock(s.mu);
    s.files[name] = HangingShare::File{};
    return 0;
}

int open(const char* path, fuse_file_info* fi) {
    HangingShare& s = share();
    std::lock_guard lock(s.mu);
    auto it = s.files.find(name_of(path));
    if (it == s.files.end()) return -ENOENT;
    // Truncation on open empties the bytes but leaves mtime as it was.
    if (fi->flags & O_TRUNC) it->second.bytes.clear();
    return 0;
}

int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    HangingShare& s = share();
    std::lock_guard lock(s.mu);
    auto it = s.files.find(name_of(path));
    if (it == s.files.end()) return -ENOENT;
    const std::string& bytes = it->second.bytes;
    // An offset at or past the end reads nothing. With 10 bytes, offset 4 and size 100, n is 6.
    if (static_cast<size_t>(offset) >= bytes.size()) return 0;
    const size_t n = std::min(size, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buf, bytes.data() + offset, n);
    return static_cast<int>(n);
}

int write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
    HangingShare& s = share();
    std::lock_guard lock(s.mu);
    auto it = s.files.find(name_of(path));
    if (it == s.files.end()) return -ENOENT;
    std::string& bytes = it->second.bytes;
    // Writing past the end grows with zero bytes: 3 bytes, offset 5, size 2 gives 7 bytes, with
    // bytes 3 and 4 zero.
    if (bytes.size() < static_cast<size_t>(offset) + size) bytes.resize(static_cast<size_t>(offset) + size);
    std::memcpy(bytes.data() + offset, buf, size);
    it->second.mtime = std::chrono::system_clock::now();
    return static_cast<int>(size);
}

int truncate(const char* path, off_t size, fuse_file_info*) {
    HangingShare& s = share();
    std::lock_guard lock(s.mu);
    auto it = s.files.find(name_of(path));
    if (it == s.files.end()) return -ENOENT;
    it->second.bytes.resize(static_cast<size_t>(size));
    it->second.mtime = std::chrono::system_clock::now();
    return 0;
}

// Accepts time changes without storing them, so setting times does not fail.
int utimens(const char*, const timespec*, fuse_file_info*) { return 0; }

int unlink(const char* path) {
    HangingShare& s = share();
    std::lock_guard lock(s.mu);
    return s.files.erase(name_of(path)) ? 0 : -ENOENT;
}

}  // namespace

HangingShare::HangingShare(std::filesystem::path mount_point) : mount_point_(std::move(mount_point)) {
    // Built once and shared by every instance, since fuse_new receives its address.
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = init;
        o.getattr = getattr;
        o.readdir = readdir;
        o.create = create;
        o.open = open;
        o.read = read;
        o.write = write;
        o.truncate = truncate;
        o.utimens = utimens;
        o.unlink = unlink;
        return o;
    }();
    char program[] = "hanging-share";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!fuse_) {
        why_not_ = "fuse_new failed";
        return;
    }
    if (fuse_mount(fuse_, mount_point_.c_str()) != 0) {
        why_not_ = "cannot mount a FUSE file system on " + mount_point_.string();
        // Nulled so the destructor skips the teardown of a file system never mounted.
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return;
    }
    // Captures the fuse pointer rather than `this`; up to 16 workers let other calls proceed while
    // some are held in a hang.
    loop_ = std::thread([f = fuse_] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 16);
        (void)fuse_loop_mt(f, config);
        fuse_loop_cfg_destroy(config);
    });
}

HangingShare::~HangingShare() {
    // Must come before fuse_exit: a getattr still waiting would otherwise keep the loop from
    // ending and join would block.
    release();
    if (!fuse_) return;
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    loop_.join();
    fuse_destroy(fuse_);
}

void HangingShare::hang(const std::string& name) {
    std::lock_guard lock(mu);
    // Only one name hangs at a time; a new call replaces the previous one, which also frees its
    // waiters once notified.
    hung_ = name;
}

void HangingShare::release() {
    {
        std::lock_guard lock(mu);
        hung_.reset();
    }
    released_.notify_all();
}

void HangingShare::wait_if_hung(const std::string& name) {
    std::unique_lock lock(mu);
    // Counted on every look-up, hung or not.
    ++looked_[name];
    if (hung_ != name) return;
    // Atomic, so hanging() reads it without `mu`.
    ++waiting_;
    // The predicate rechecks after spurious wake-ups and frees a waiter once `hung_` names another
    // file or nothing.
    released_.wait(lock, [&] { return hung_ != name; });
    --waiting_;
}

}  // namespace dravlin::pipeline::testing
