/*
 * Helpers shared by the logging tests. rec builds a Record the way a call site would, FakeClock
 * provides a settable wall time for code that takes a WallClock, and read_lines reads a file back
 * line by line.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dravlin/util/log.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service::testing {

// A log record as a call site makes it; targets are string literals there too.
inline util::log::Record rec(util::log::Level level, std::string_view target, std::string message,
                             std::vector<util::log::Field> fields = {}) {
    util::log::Record r;
    r.level = level;
    r.target = target;
    r.message = std::move(message);
    r.fields = std::move(fields);
    return r;
}

// A wall clock the test moves by hand.
struct FakeClock {
    // Nanoseconds since the epoch, kept atomic so a writer thread can read it while the test moves
    // it.
    std::atomic<int64_t> ns;
    explicit FakeClock(std::string_view rfc3339) { set(rfc3339); }
    void set(std::string_view rfc3339) {
        // The parse result is dereferenced without a check, so only valid timestamps may be
        // passed.
        ns = std::chrono::duration_cast<std::chrono::nanoseconds>(util::parse_rfc3339(rfc3339)->time_since_epoch())
                 .count();
    }
    util::SystemTime now() const {
        // If SystemTime's duration is coarser than nanoseconds, this conversion truncates.
        return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(std::chrono::nanoseconds(ns.load())));
    }
    util::WallClock clock() {
        // The returned clock captures this, so the FakeClock must outlive every sink that uses it.
        return [this] { return now(); };
    }
};

inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    // getline strips each newline, and a missing file yields an empty vector.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace dravlin::service::testing
