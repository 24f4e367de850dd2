#include "read_cost.hpp"

#include <algorithm>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcobject.h>

namespace dravlin::dicom::detail {
namespace {

// What DCMTK's read of a data set holds in memory, counted apart for its structure and its values.
// Each element it keeps takes some 180 to 260 bytes, by its VR (measured with DCMTK 3.6.7 as built
// here, the allocator's own overhead included: 176 for an empty US, 193 for an OB or one read in
// Implicit VR as UN, 224 for an LO or a DS, 257 for an SQ), counted as 224; each item 257, and
// each list DCMTK keeps beside them (a private creator's entry, the fragments of encapsulated
// pixel data, a directory record's records below it), counted as 256; each value it loads (those
// up to DCM_MaxReadLength; behind a deflated stream, all of them) its length. A CT whose sequence
// names 50,000 images takes some 40 MB, a structure set of 200 ROIs of 500 contours of 64 points
// some 350 MiB, a sequence of 1,000,000 empty items 246 MiB.
constexpr uint64_t kMemoryPerElement = 224;
constexpr uint64_t kMemoryPerItem = 256;
// What a read may hold for the bytes it reads: past its first 64 MiB, 16 times as many bytes as it
// parses (the file; behind a deflated stream, what it inflates to). Real files stay far below:
// an image's pixel data holds most of its bytes and little of its memory, a structure set's
// contours take 2.6 times their bytes, a directory of many images or an enhanced image's
// per-frame groups, the most elements for their bytes that real files hold, some 12 to 18 times,
// and those come to more than 64 MiB only with their pixel data or with hundreds of thousands of
// records. What costs more is built to: an empty item of 8 bytes takes 256, an empty element 224,
// and a CT of 24 MB whose sequence holds 3,000,000 of them would take 768 MiB, which the service's
// whole read budget would hold and every other read wait for. It is refused as the file's fault at
// once, as a deflated stream that inflates too far is, rather than read or waited for.
constexpr uint64_t kMemoryAllowance = uint64_t{64} << 20;
constexpr uint64_t kMaxMemoryRatio = 16;
// An encoded copy of the data set (Explicit or Implicit VR, every length written out): each element
// at most a header of 12 bytes and a delimiter of 8 for a sequence of undefined length, each item
// a header and a delimiter of 8 bytes each, and each value its length, padded to an even one.
constexpr uint64_t kEncodedPerElement = 20;
constexpr uint64_t kEncodedPerItem = 16;
// The work of DCMTK's read, in the instructions it runs (counted with callgrind, DCMTK 3.6.7 as
// built here, over files of 20,000 to 1,000,000 elements of one kind each), which it runs at some
// 6 to 11 a nanosecond reading headers (reading memory it has just allocated, a virtual machine
// may make that several times slower; the memory a read takes is bounded apart). Every header it
// reads, each item and each element it drops as a repeat included, takes some 3,400 to 3,900
// (kHeaderWork); a delimiter some 1,800; an element it keeps 1,000 to 3,000 more (4,700 in all
// for an empty one of a known tag in Implicit VR, 5,700 in Explicit VR, 6,700 for a tag no
// dictionary knows). A private element takes some 3,500 more, looking its creator up, and some 25
// more for each byte of the creator's text, which it copies a few times over; an element of a VR
// that is not a standard one some 9,000 more, for the warning DCMTK writes out before it asks
// whether anyone logs it.
constexpr uint64_t kHeaderWork = 3'700;
constexpr uint64_t kDelimiterWork = 2'000;
constexpr uint64_t kKeptElementWork = 3'000;
constexpr uint64_t kPrivateElementWork = 3'500;
constexpr uint64_t kCreatorByteWork = 25;
constexpr uint64_t kNonStandardVrWork = 9'000;
// Through a deflated stream each header takes some 2,900 to 4,300 more (an empty element of tag
// zero 12,800 more: 16,100 in all against 3,400 read plain), and each byte inflated some 5 (a
// stream of long repeats) to 14 (a structure set's contours, deflated 3:1).
constexpr uint64_t kInflatedHeaderWork = 4'500;
constexpr uint64_t kInflatedZeroHeaderWork = 12'800;
constexpr uint64_t kInflatedByteWork = 15;
// Each byte of a value it loads: copied, into memory the system first clears.
constexpr uint64_t kLoadedByteWork = 2;
// Each step of the walks below (filing an element in, looking a creator or an element up): 28.
constexpr uint64_t kStepWork = 28;
// The work a file may take: a second or two. The largest real files take some 4e9 (a structure
// set of 200 ROIs of 500 contours of 64 points: 3.8e9 plain, 9.8e9 deflated; estimated here at
// 5.3e9 and 12.2e9); 1,000,000 empty items 3.7e9; 30 MiB of zero bytes deflated 63e9.
constexpr uint64_t kMaxReadWork = 16'000'000'000;
// DCMTK files an element into its data set by walking back from the last one: an element with a
// lower tag than the one before walks back over up to all of them. It looks up the creator of a
// private element by going through the private creators noted in its data set one by one, and
// reading Implicit VR, the element that settles the VR of a few others by going through the
// elements of their data set. Steps of those walks DCMTK may take for one file, besides the work.
constexpr uint64_t kMaxInsertSteps = 64'000'000;

std::string mib_count(uint64_t bytes) { return std::to_string(bytes >> 20); }

std::string at_position(uint64_t at) { return " at byte " + std::to_string(at); }

std::optional<std::string> memory_over(uint64_t memory, uint64_t cap, uint64_t bytes) {
    if (memory > cap) return "elements and items that would take more than " + mib_count(cap) + " MiB to read";
    if (memory > kMemoryAllowance + kMaxMemoryRatio * bytes)
        return "elements and items that would take more than " + std::to_string(kMaxMemoryRatio) +
               " times their size to read (" + mib_count(memory) + " MiB of " + std::to_string(bytes) + " bytes)";
    return std::nullopt;
}

}  // namespace

bool CostModel::loads(uint64_t length) const { return length <= DCM_MaxReadLength || inflated_; }

void CostModel::element_header(Costs& c, bool standard_vr) const {
    c.work += kHeaderWork + (inflated_ ? kInflatedHeaderWork : 0) + (standard_vr ? 0 : kNonStandardVrWork);
}

void CostModel::item_header(Costs& c) const { c.work += kHeaderWork + (inflated_ ? kInflatedHeaderWork : 0); }

void CostModel::delimiter(Costs& c) const { c.work += kDelimiterWork + (inflated_ ? kInflatedHeaderWork : 0); }

void CostModel::zero_headers(Costs& c, uint64_t run) const {
    // Through a deflated stream DCMTK takes several times as long over each of them.
    c.work += run * (kHeaderWork + (inflated_ ? kInflatedZeroHeaderWork : 0));
}

void CostModel::private_element(Costs& c, uint32_t creators, uint32_t longest_creator) const {
    c.lookup_steps += creators;
    c.work += kPrivateElementWork + kCreatorByteWork * uint64_t{longest_creator};
}

void CostModel::vr_looked_up(Costs& c, uint32_t elements) const { c.lookup_steps += elements; }

void CostModel::element_kept(Costs& c, uint32_t walked_back, uint32_t creator_text) const {
    c.work += kKeptElementWork;
    c.structure += kMemoryPerElement + creator_text;
    c.encoded += kEncodedPerElement;
    c.insert_steps += walked_back;
}

void CostModel::creator_noted(Costs& c, uint32_t longest_creator) const {
    c.structure += kMemoryPerItem + longest_creator;
}

void CostModel::item(Costs& c, bool directory_record) const {
    c.structure += kMemoryPerItem * (directory_record ? 2 : 1);
    c.encoded += kEncodedPerItem;
}

void CostModel::fragment_list(Costs& c) const { c.structure += kMemoryPerItem; }

void CostModel::value(Costs& c, uint64_t length, bool loaded) const {
    c.encoded += length + (length & 1);
    if (!loaded) {
        c.values_left += length;
        return;
    }
    c.values += length;
    c.work += length * (kLoadedByteWork + (inflated_ ? kInflatedByteWork : 0));
}

void CostModel::value_dropped(Costs& c, uint64_t length) const {
    Costs held = c;
    value(held, length, true);
    c.work = held.work;
    if (held.memory() > memory_cap_) c = held;
}

uint64_t CostModel::work(const Costs& c) { return c.work + kStepWork * (c.insert_steps + c.lookup_steps); }

std::optional<std::string> CostModel::over_bound(const Costs& c, uint64_t bytes, uint64_t at) const {
    if (auto memory = memory_over(c.memory(), memory_cap_, bytes)) return *memory + at_position(at);
    if (work(c) > kMaxReadWork) return "elements and items that take too long to read" + at_position(at);
    if (c.insert_steps > kMaxInsertSteps) return "elements too far out of order to be sorted in" + at_position(at);
    // Steps of the same kind and cost.
    if (c.insert_steps + c.lookup_steps > kMaxInsertSteps)
        return "elements that take too long to look up" + at_position(at);
    return std::nullopt;
}

std::optional<std::string> CostModel::over_bound(const ReadCost& worst, uint64_t bytes) const {
    return memory_over(worst.structure + worst.values, memory_cap_, bytes);
}

void CostModel::note_worst(ReadCost& worst, const Costs& c) {
    const uint64_t with_left =
        std::max(worst.structure + worst.values + worst.values_left, c.memory() + c.values_left);
    if (c.memory() > worst.structure + worst.values) {
        worst.structure = c.structure;
        worst.values = c.values;
    }
    worst.values_left = with_left - worst.structure - worst.values;
    worst.encoded = std::max(worst.encoded, c.encoded);
    worst.work = std::max(worst.work, work(c));
}

}  // namespace dravlin::dicom::detail
