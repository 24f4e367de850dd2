#pragma once
// What a run of the fault road does, drawn from one seed: the series that arrive at each door (four
// watch folders on the share, one plain watch folder, the receiver), how their writers copy each
// file (pieces, pauses, a pause before the pixel data, a rewrite in place), a few files that are
// not DICOM at all, and the faults, each kind at its own random times for random lengths. The same
// seed and length give the same plan, which is printed at the start of a run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace dravlin::e2e::testing {

inline constexpr size_t kShareFolders = 4;
// The doors: share folders 0-3, then the plain folder, then the receiver.
inline constexpr size_t kPlainDoor = kShareFolders;
inline constexpr size_t kReceiverDoor = kShareFolders + 1;
inline constexpr size_t kDoors = kShareFolders + 2;

inline std::string door_name(size_t door) {
    if (door < kShareFolders) return "share/f" + std::to_string(door);
    return door == kPlainDoor ? "plain" : "receiver";
}

// Draws from a seed the same way on every machine (splitmix64): the plan must not depend on how a
// standard library implements its distributions.
class Draw {
public:
    explicit Draw(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // In [lo, hi).
    double real(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // In [lo, hi].
    size_t integer(size_t lo, size_t hi) { return lo + static_cast<size_t>(next() % (hi - lo + 1)); }
    bool chance(double p) { return real(0, 1) < p; }

private:
    uint64_t state_;
};

// How a writer copies one file into its folder.
struct FileWrite {
    size_t pieces = 1;                // how many writes the file takes
    std::vector<int> pause_ms;        // after each piece but the last
    int pixel_pause_ms = 0;           // > 0: the file is cut before its pixel data for this long
    int rewrite_after_ms = -1;        // >= 0: rewritten in place (another version) this long after
};

struct SeriesPlan {
    size_t door = 0;
    size_t number = 0;     // across the whole plan
    double start = 0;      // seconds after the road opens
    size_t slices = 3;
    bool part10 = true;    // folders only: false writes bare data sets
    std::vector<FileWrite> files;  // folders only
    int gap_ms = 0;        // folders: before each file after the first
};

struct JunkPlan {
    size_t door = 0;  // a folder
    double start = 0;
};

enum class FaultKind { ShareRead, ShareList, ShareStat, StagingFull, StagingReadOnly, DatabaseLock, Kill };
inline constexpr FaultKind kFaultKinds[] = {FaultKind::ShareRead,   FaultKind::ShareList,      FaultKind::ShareStat,
                                            FaultKind::StagingFull, FaultKind::StagingReadOnly, FaultKind::DatabaseLock,
                                            FaultKind::Kill};

inline const char* kind_name(FaultKind k) {
    switch (k) {
        case FaultKind::ShareRead: return "share reads";
        case FaultKind::ShareList: return "share listings";
        case FaultKind::ShareStat: return "share stats";
        case FaultKind::StagingFull: return "staging full";
        case FaultKind::StagingReadOnly: return "staging read-only";
        case FaultKind::DatabaseLock: return "database locked";
        case FaultKind::Kill: return "kill -9 and restart";
    }
    return "?";
}

inline bool on_share(FaultKind k) {
    return k == FaultKind::ShareRead || k == FaultKind::ShareList || k == FaultKind::ShareStat;
}

enum class ShareMode { Hang, Eio, Estale, Slow };
inline const char* mode_name(ShareMode m) {
    switch (m) {
        case ShareMode::Hang: return "hang";
        case ShareMode::Eio: return "EIO";
        case ShareMode::Estale: return "ESTALE";
        case ShareMode::Slow: return "slow";
    }
    return "?";
}

// What a fault of the share acts on.
enum class ShareTarget { WholeShare, Folder, File };

struct FaultPlan {
    FaultKind kind = FaultKind::Kill;
    double start = 0;   // seconds after the road opens
    double length = 0;  // 0 for a kill
    // Faults of the share.
    ShareTarget target = ShareTarget::WholeShare;
    size_t folder = 0;  // Folder and File: which share folder (File: the file its writer is on then)
    ShareMode mode = ShareMode::Hang;
    int delay_ms = 0;   // Slow

    double end() const { return start + length; }
    std::string describe() const {
        std::ostringstream o;
        o.setf(std::ios::fixed);
        o.precision(1);
        o << kind_name(kind) << " at +" << start << " s";
        if (kind != FaultKind::Kill) o << " for " << length << " s";
        if (on_share(kind)) {
            o << ", " << mode_name(mode);
            if (mode == ShareMode::Slow) o << " (" << delay_ms << " ms)";
            if (target == ShareTarget::WholeShare) o << ", whole share";
            if (target == ShareTarget::Folder) o << ", folder f" << folder;
            if (target == ShareTarget::File) o << ", the file being written in f" << folder;
        }
        return o.str();
    }
};

struct RoadPlan {
    uint64_t seed = 0;
    double length = 0;     // seconds during which series arrive and faults come
    uint64_t idle_secs = 8;
    std::vector<SeriesPlan> series;
    std::vector<JunkPlan> junk;
    std::vector<FaultPlan> faults;

    std::string describe() const {
        std::ostringstream o;
        o << "fault road: seed " << seed << ", " << length << " s, idle timeout " << idle_secs << " s, "
          << series.size() << " series, " << junk.size() << " files that are not DICOM\n";
        for (const auto& f : faults) o << "  " << f.describe() << "\n";
        return o.str();
    }
    // Every series and how its files are written.
    std::string describe_series() const {
        std::ostringstream o;
        o.setf(std::ios::fixed);
        o.precision(1);
        for (const auto& s : series) {
            o << "s" << s.number << " " << door_name(s.door) << " at +" << s.start << " s, " << s.slices << " slices";
            if (s.door != kReceiverDoor)
                o << (s.part10 ? ", Part-10" : ", bare data sets") << ", gap " << s.gap_ms << " ms";
            o << "\n";
            for (size_t i = 0; i < s.files.size(); ++i) {
                const FileWrite& w = s.files[i];
                o << "  " << i << ": " << w.pieces << " pieces";
                if (w.pixel_pause_ms > 0) o << ", " << w.pixel_pause_ms << " ms before the pixel data";
                if (w.rewrite_after_ms >= 0) o << ", rewritten " << w.rewrite_after_ms << " ms after";
                o << "\n";
            }
        }
        for (const auto& j : junk) o << "not DICOM: " << door_name(j.door) << " at +" << j.start << " s\n";
        return o.str();
    }
};

// The plan of a run of `length` seconds. Writers pause inside a file for less than the idle
// timeout less the watcher's quiet time, so a series never splits on its writer's account; the
// faults are as long as three idle timeouts.
inline RoadPlan make_road_plan(uint64_t seed, double length) {
    RoadPlan plan;
    plan.seed = seed;
    plan.length = length;
    Draw draw(seed);
    const double idle = static_cast<double>(plan.idle_secs);
    size_t number = 0;

    // Folder writers: one series after another, each folder's own, until the end.
    for (size_t door = 0; door <= kPlainDoor; ++door) {
        double at = draw.real(0, 3);
        while (at < length - 6) {
            SeriesPlan s;
            s.door = door;
            s.number = number++;
            s.start = at;
            s.slices = draw.integer(3, 6);
            s.part10 = draw.chance(0.55);
            s.gap_ms = static_cast<int>(draw.integer(0, 700));
            double spent = 0;
            for (size_t i = 0; i < s.slices; ++i) {
                FileWrite w;
                w.pieces = draw.integer(1, 4);
                for (size_t p = 0; p + 1 < w.pieces; ++p) {
                    w.pause_ms.push_back(static_cast<int>(draw.integer(10, 350)));
                    spent += w.pause_ms.back() / 1000.0;
                }
                // Longer than the watcher's quiet time: the part before the pixel data is read
                // on its own first.
                if (draw.chance(0.12)) {
                    w.pixel_pause_ms = static_cast<int>(draw.integer(2600, 4000));
                    spent += w.pixel_pause_ms / 1000.0;
                }
                if (draw.chance(0.12)) {
                    w.rewrite_after_ms = static_cast<int>(draw.integer(200, 2000));
                    spent += w.rewrite_after_ms / 1000.0 + 0.5;
                }
                s.files.push_back(w);
                spent += s.gap_ms / 1000.0;
            }
            plan.series.push_back(std::move(s));
            at += spent + draw.real(0.5, 3.0);
        }
    }
    // The receiver: small groups of series sent at once, each on an association of its own.
    for (double at = draw.real(0, 2); at < length - 4; at += draw.real(2.5, 6)) {
        const size_t group = draw.integer(1, 3);
        for (size_t g = 0; g < group; ++g) {
            SeriesPlan s;
            s.door = kReceiverDoor;
            s.number = number++;
            s.start = at;
            s.slices = draw.integer(3, 8);
            plan.series.push_back(std::move(s));
        }
    }
    // Files that are not DICOM: dropped for their own fault.
    for (size_t n = 0, count = std::max<size_t>(1, static_cast<size_t>(length / 60)); n < count; ++n)
        plan.junk.push_back(JunkPlan{draw.integer(0, kPlainDoor), draw.real(1, length - 2)});

    // The faults: each kind about once every 45 s, at a random time in its own stretch of the run
    // (so those of one kind never overlap), for 1.5 s to three idle timeouts.
    const size_t per_kind = std::max<size_t>(1, static_cast<size_t>(length / 45 + 0.5));
    const double stretch = (length - 2) / static_cast<double>(per_kind);
    for (const FaultKind kind : kFaultKinds) {
        for (size_t n = 0; n < per_kind; ++n) {
            FaultPlan f;
            f.kind = kind;
            const double from = 1 + stretch * static_cast<double>(n), to = from + stretch;
            if (kind == FaultKind::Kill) {
                f.start = draw.real(from + 2, to - 2);
            } else {
                f.length = std::min(draw.real(1.5, 3 * idle), stretch - 1.5);
                f.start = draw.real(from, to - f.length);
            }
            if (on_share(kind)) {
                const double t = draw.real(0, 1);
                f.target = t < 0.35 ? ShareTarget::WholeShare : t < 0.75 ? ShareTarget::Folder : ShareTarget::File;
                f.folder = draw.integer(0, kShareFolders - 1);
                const double m = draw.real(0, 1);
                f.mode = m < 0.4    ? ShareMode::Hang
                         : m < 0.6  ? ShareMode::Eio
                         : m < 0.75 ? ShareMode::Estale
                                    : ShareMode::Slow;
                f.delay_ms = static_cast<int>(draw.integer(50, 800));
            }
            plan.faults.push_back(f);
        }
    }
    std::sort(plan.faults.begin(), plan.faults.end(),
              [](const FaultPlan& a, const FaultPlan& b) { return a.start < b.start; });
    return plan;
}

}  // namespace dravlin::e2e::testing
