#pragma once
// What DCMTK's read of a data set costs, as the walk of its element headers reports what it goes
// through (headers, elements kept, items, values): the memory DCMTK keeps, counted apart for the
// structure and the values, the bytes an encoded copy of the data set takes, and the instructions
// it runs. The walk follows DCMTK's reader; what each step costs is measured here, and only here,
// so the calibration changes without the walk. Shared by the sources of dravlin_dicom; not part of
// its interface.

#include <cstdint>
#include <optional>
#include <string>

namespace dravlin::dicom::detail {

// What the walk itself holds while it judges a file: the ways it keeps to take later (some hundred
// bytes each, with the containers kept with them, 2^17 of them at most, in vectors that grow by
// doubling) and its blocks. A read's room is taken at this first, before anything is counted.
inline constexpr uint64_t kWalkMemory = uint64_t{32} << 20;

// What one reading of the bytes has cost DCMTK so far.
struct Costs {
    uint64_t structure = 0;    // bytes of the elements and items it keeps
    uint64_t values = 0;       // bytes of the values it loads as it reads
    uint64_t values_left = 0;  // bytes of the values it leaves in the file, to be loaded when asked
    uint64_t encoded = 0;      // bytes of the data set written out again, at most
    uint64_t work = 0;         // instructions
    uint64_t insert_steps = 0;
    uint64_t lookup_steps = 0;  // creators and elements gone through looking them up

    uint64_t memory() const { return structure + values; }
};

// What DCMTK's read of a file holds in memory (its elements and items, the values it loads as it
// reads, and apart those it leaves in the file until asked for all of them), what an encoded copy
// of its data set takes, and the instructions it runs, at worst over the readings the walk took:
// the structure and the values of the reading that holds the most, the values left of the reading
// that holds the most with them, and the largest copy and work of any.
struct ReadCost {
    uint64_t structure = 0;
    uint64_t values = 0;
    uint64_t values_left = 0;
    uint64_t encoded = 0;
    uint64_t work = 0;

    // The room a read takes: what DCMTK holds (with `every_value`, the values it left in the file
    // too: the object is to load them all), and beside it `encoded_copies` encoded copies of the
    // data set that its reader makes.
    uint64_t room(bool every_value, unsigned encoded_copies) const {
        return structure + values + (every_value ? values_left : 0) + uint64_t{encoded_copies} * encoded;
    }
};

// The costs of DCMTK's read, step by step, of bytes read plain from the file or as a deflated
// stream inflates (where every value is loaded, and each header and byte costs more).
class CostModel {
public:
    // `memory_cap`: what a read may hold in all (the service's read budget).
    explicit CostModel(uint64_t memory_cap) : memory_cap_(memory_cap) {}

    void set_inflated(bool inflated) { inflated_ = inflated; }
    bool inflated() const { return inflated_; }

    // Whether DCMTK loads a value of `length` as it reads it, rather than leave it in the file.
    bool loads(uint64_t length) const;

    // Headers read: an element's (of a VR DCMTK takes for a standard one or not), an item's, a
    // delimiter's.
    void element_header(Costs& c, bool standard_vr) const;
    void item_header(Costs& c) const;
    void delimiter(Costs& c) const;
    // `run` empty elements of tag zero read one after another (zero bytes), all but the first dropped.
    void zero_headers(Costs& c, uint64_t run) const;
    // A private element, its creator looked up among `creators` of which the longest holds
    // `longest_creator` bytes of text.
    void private_element(Costs& c, uint32_t creators, uint32_t longest_creator) const;
    // An element whose VR DCMTK settles by looking up another among the `elements` of its data set.
    void vr_looked_up(Costs& c, uint32_t elements) const;
    // An element kept in its data set: filed in by walking back over `walked_back` elements, a
    // private one with a copy of its creator's `creator_text` bytes.
    void element_kept(Costs& c, uint32_t walked_back, uint32_t creator_text) const;
    // A private creator noted in its data set's list of them, which holds the longest text so far.
    void creator_noted(Costs& c, uint32_t longest_creator) const;
    // An item kept (a directory record's with a list of its own for the records below it).
    void item(Costs& c, bool directory_record) const;
    // The list an encapsulated value's fragments are held in.
    void fragment_list(Costs& c) const;
    // A value of `length`: held and its bytes copied when `loaded`, otherwise left in the file.
    void value(Costs& c, uint64_t length, bool loaded) const;
    // A value loaded and then dropped with its repeated element: its work stays; its memory only
    // while it is read, which counts where that alone passes the cap.
    void value_dropped(Costs& c, uint64_t length) const;

    // The work of a reading, the walks of its lookups and insertions included.
    static uint64_t work(const Costs& c);
    // The bound a reading that has cost `c` passes, if any: more memory than a read may hold, or
    // than its bytes (`bytes`, as DCMTK parses them) justify, more work than a second or two,
    // elements too far out of order or too many lookups. Named with where it is (byte `at`). Asked
    // after every header: nothing is made unless a bound is passed.
    std::optional<std::string> over_bound(const Costs& c, uint64_t bytes, uint64_t at) const;
    // The same for what a read of `bytes` holds at worst, once the walk is through.
    std::optional<std::string> over_bound(const ReadCost& worst, uint64_t bytes) const;
    // Takes `c` into `worst`: a reading that may be DCMTK's has come to an end.
    static void note_worst(ReadCost& worst, const Costs& c);

private:
    uint64_t memory_cap_;
    bool inflated_ = false;
};

}  // namespace dravlin::dicom::detail
