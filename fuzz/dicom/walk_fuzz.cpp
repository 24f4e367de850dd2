// The walk that judges a file before DCMTK reads it, against DCMTK's read of the same bytes on a
// thread with a stack large enough for any nesting the input can hold. Aborts where the walk admits
// what DCMTK reads deeper than the nesting bound, or refuses what DCMTK reads whole under the bounds
// (outside the readings only the dictionary would tell, and the meta groups the walk does not
// follow). Inputs are read both as a headerless data set and, with "DICM", as a Part-10 file.
//
// DCMTK reads only within what this process can take, so that nothing but a real difference stops
// a run: an input the walk refused for nesting is read only where the bytes DCMTK parses are the
// input's own (a deflated data set inflates past any stack sized by its input), on a stack sized by
// them; and DCMTK's allocations of a value's declared length, which it makes before it reads any of
// it, fail past 512 MiB as on a machine without the memory (DCMTK asks for them not to throw,
// and fails the read).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include "internal.hpp"
#include "input_file.hpp"
#include "small_stack.hpp"

namespace {

using namespace dravlin::dicom;

constexpr int kMaxNesting = static_cast<int>(detail::kMaxSequenceNesting);
// The stack DCMTK reads on: a level takes its read some 1.5 KB of stack and at least eight bytes of
// the bytes it parses, so this much for each of them, and never less than for 64 KiB of them.
constexpr size_t kStackPerByte = 512;
constexpr size_t kLeastStack = size_t{32} << 20;

// Sequences (pixel data's fragments included) within sequences in what DCMTK read, counted without
// a call for each level (the tree may be as deep as the input is long). A sequence that holds no
// item is no level: its read went no deeper than its first header (empty, or failing on something
// other than an item).
int depth(DcmObject* root) {
    int deepest = 0;
    std::vector<std::pair<DcmObject*, int>> left{{root, 0}};  // an object and the levels above it
    while (!left.empty()) {
        const auto [object, above] = left.back();
        left.pop_back();
        const DcmEVR kind = object->ident();
        if (kind == EVR_SQ || kind == EVR_pixelSQ) {
            auto* sequence = static_cast<DcmSequenceOfItems*>(object);
            if (sequence->card() != 0) deepest = std::max(deepest, above + 1);
            for (unsigned long i = 0; i < sequence->card(); ++i) left.emplace_back(sequence->getItem(i), above + 1);
        } else if (kind == EVR_item || kind == EVR_dataset || kind == EVR_metainfo || kind == EVR_dirRecord) {
            auto* item = static_cast<DcmItem*>(object);
            for (unsigned long i = 0; i < item->card(); ++i) left.emplace_back(item->getElement(i), above);
        } else if (kind == EVR_PixelData && object->getLengthField() == DCM_UndefinedLength) {
            // Encapsulated pixel data holds its fragments as a sequence of its own.
            deepest = std::max(deepest, above + 1);
        }
    }
    return deepest;
}

struct ToolkitRead {
    bool whole = false;  // read to the end without an error
    int depth = 0;
};

// DCMTK's read of the whole file, as the reader would make it with no walk before it. A read DCMTK
// throws out of (as 3.6.7 does on some malformed values) did not read the file whole.
ToolkitRead toolkit_read(const detail::OpenedFile& file, bool part10) try {
    ToolkitRead r;
    const auto stream = detail::file_stream(file, 0, file.stamp.size);
    if (part10) {
        DcmFileFormat ff;
        ff.setReadMode(ERM_fileOnly);
        ff.transferInit();
        const OFCondition cond = ff.read(*stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
        ff.transferEnd();
        r.whole = cond.good();
        r.depth = std::max(depth(ff.getMetaInfo()), depth(ff.getDataset()));
    } else {
        DcmDataset ds;
        ds.transferInit();
        const OFCondition cond = ds.read(*stream, EXS_LittleEndianImplicit, EGL_noChange, DCM_MaxReadLength);
        ds.transferEnd();
        r.whole = cond == EC_Normal && stream->eos();
        r.depth = depth(&ds);
    }
    return r;
} catch (const std::exception&) {
    return ToolkitRead{};
}

void compare(const detail::ElementsJudged& judged, const ToolkitRead& read) {
    if (!judged.refused) {
        if (read.depth > kMaxNesting) std::abort();  // admitted what takes DCMTK deeper than the bound
        return;
    }
    // Refused: only a bound the read passes, or one passed in a reading DCMTK may not take.
    if (judged.guessed || judged.not_followed || !read.whole) return;
    if (read.depth <= kMaxNesting) std::abort();
}

}  // namespace

// Read by the sanitizer at start: an allocation past 512 MiB (the walk's memory bound is 256 MiB in
// all) fails instead of stopping the run.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = detail::open_regular(dravlin::fuzz::input_file(data, size));
    if (!file) std::abort();
    const bool part10 = detail::has_part10_marker(*file);
    const auto judged = part10 ? detail::judge_part10_elements(*file, /*stops_at_pixel_data=*/false)
                               : detail::judge_elements(*file, 0, detail::ElementEncoding{false, false}, false);
    // The other bounds (memory, headers, sorting) are out of reach of inputs this small but for a
    // value DCMTK would load whole behind a deflated stream, which it then allocates: its read is
    // not made.
    if (judged.refused && !judged.refused->starts_with("sequences nested")) return 0;
    // A deflated nest the walk refused may inflate past any stack sized by the input: not read. One
    // it admitted DCMTK reads no deeper than the bound, unless the walk is wrong.
    if (judged.refused && judged.deflated) return 0;
    // Deep enough for a nesting of the whole input.
    ToolkitRead read;
    dravlin::fuzz::run_with_stack(std::max(kLeastStack, size * kStackPerByte),
                                  [&] { read = toolkit_read(*file, part10); });
    compare(judged, read);
    return 0;
}
