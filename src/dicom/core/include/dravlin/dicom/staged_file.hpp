#pragma once
// What a file already at an instance's staged name is to the service, as the caller that keeps the
// records answers it: the DICOM toolkit keeps no records of what it stages, and both the staging
// of files (staging.hpp) and the storage receiver ask through this.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom {

enum class StagedFileUse : uint8_t {
    Recorded,    // an instance row names the file: it is never replaced
    Unrecorded,  // no row names it yet, but it is on its way to one (handed on): never replaced
    Free,        // nothing names it or waits for it: the next copy of an instance takes its place
};

// The records' side of a staged name. Asked (the call) only where a file is at a staged name and
// holds an instance, with that file and the SOP Instance UID it holds. An error says the caller
// could not tell (its records unreadable): the staging then fails, as a failure of the staging
// side (ParseError::in_staging). Told (`replaced`) once a copy has taken the place of a file it
// found Free, before the copy is handed on: whatever the records kept of the file that was there
// belongs to it no more. A failure to take that in fails the placement the same way; the copy
// then stays at the name, handed on to nobody. Empty: nothing is asked, nothing is ever Free.
class StagedFileCheck {
public:
    using Ask = std::function<util::Result<StagedFileUse, std::string>(const std::filesystem::path& staged,
                                                                      std::string_view held_sop_uid)>;
    using Replaced = std::function<util::Result<void, std::string>(const std::filesystem::path& staged)>;

    StagedFileCheck() = default;
    // Asks only; told nothing.
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, StagedFileCheck> &&
                                                      std::is_constructible_v<Ask, F>>>
    StagedFileCheck(F ask) : ask_(std::move(ask)) {}
    StagedFileCheck(Ask ask, Replaced replaced) : ask_(std::move(ask)), replaced_(std::move(replaced)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(ask_); }
    util::Result<StagedFileUse, std::string> operator()(const std::filesystem::path& staged,
                                                        std::string_view held_sop_uid) const {
        return ask_(staged, held_sop_uid);
    }
    util::Result<void, std::string> replaced(const std::filesystem::path& staged) const {
        if (!replaced_) return {};
        return replaced_(staged);
    }

private:
    Ask ask_;
    Replaced replaced_;
};

}  // namespace dravlin::dicom
