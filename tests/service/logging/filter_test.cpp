/*
 * Checks LogFilter, which turns an environment value listing directives into per-target levels. A
 * parameterized table of environment value, level, target and expected answer covers the default,
 * the fallback on unparsable values, bare levels, longest-prefix matching and off. A second test
 * checks max_level and the inputs parse rejects.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "dravlin/service/logging/filter.hpp"

namespace dravlin::service {
namespace {

using util::log::Level;

// One row: an environment value, a record's level and target, and whether it should be enabled.
struct Case {
    const char* env;  // nullptr: unset
    Level level;
    const char* target;
    bool enabled;
};

// Lets gtest print a failing row by its fields instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "{env=" << (c.env ? c.env : "<unset>") << ", level=" << util::log::level_name(c.level)
        << ", target=" << c.target << ", enabled=" << c.enabled << "}";
}

class FilterCases : public ::testing::TestWithParam<Case> {};

TEST_P(FilterCases, DecidesByLongestMatchingTarget) {
    const Case& c = GetParam();
    // An unset value gives the default filter; the table shows unparsable values giving the same.
    auto f = LogFilter::from_env_value(c.env ? std::optional<std::string>(c.env) : std::nullopt);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "env=" << (c.env ? c.env : "<unset>") << " target=" << c.target << " level=" << int(c.level);
}

// Each Values entry is one instance of the test above.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterCases,
    ::testing::Values(
        // The default: our crates at info, everything else at warn.
        Case{nullptr, Level::Info, "dravlin_service::daemon", true},
        Case{nullptr, Level::Debug, "dravlin_service::daemon", false},
        Case{nullptr, Level::Info, "dravlin_dicom::scp", true},
        Case{nullptr, Level::Info, "dravlin_ipc", true},
        Case{nullptr, Level::Info, "hyper::client", false},
        Case{nullptr, Level::Warn, "hyper::client", true},
        Case{nullptr, Level::Info, "dravlin_tasks", false},
        // Unparsable values fall back to the default.
        Case{"verbose", Level::Info, "dravlin_service", true},
        Case{"verbose", Level::Debug, "dravlin_service", false},
        Case{"dravlin_service=loud", Level::Info, "other", false},
        Case{"=debug", Level::Info, "dravlin_cloud", true},
        Case{"", Level::Info, "dravlin_cloud", true},
        Case{"\xff", Level::Info, "dravlin_cloud", true},
        // A bare level applies everywhere.
        Case{"debug", Level::Debug, "dravlin_service::daemon", true},
        Case{"debug", Level::Debug, "anything", true},
        Case{"debug", Level::Trace, "anything", false},
        Case{"DEBUG", Level::Debug, "anything", true},
        // Prefix match, longest target wins, whatever the order.
        Case{"dravlin_dicom=debug,dravlin_dicom::scp=error,info", Level::Debug, "dravlin_dicom::parser", true},
        Case{"dravlin_dicom=debug,dravlin_dicom::scp=error,info", Level::Warn, "dravlin_dicom::scp", false},
        Case{"dravlin_dicom::scp=error,dravlin_dicom=debug,info", Level::Warn, "dravlin_dicom::scp", false},
        Case{"dravlin_dicom::scp=error,dravlin_dicom=debug,info", Level::Debug, "dravlin_cloud", false},
        Case{"dravlin_dicom::scp=error,dravlin_dicom=debug,info", Level::Info, "dravlin_cloud", true},
        // Plain text prefix, as the directive says.
        Case{"dravlin_dicom=trace", Level::Trace, "dravlin_dicomx", true},
        // No bare level: targets without a directive are off.
        Case{"dravlin_cloud=debug", Level::Error, "dravlin_service", false},
        // "off" silences, also under a broader directive.
        Case{"trace,dravlin_ipc=off", Level::Error, "dravlin_ipc::server", false},
        Case{"trace,dravlin_ipc=off", Level::Trace, "dravlin_ipcx", false},
        Case{" warn , dravlin_ipc = debug ,", Level::Debug, "dravlin_ipc", true}));

// The default's maximum is Info; "warn,a=trace" reaches Trace; "off" enables nothing, so there is
// no maximum.
TEST(LogFilter, MaxLevelIsTheMostVerboseEnabled) {
    EXPECT_EQ(LogFilter().max_level(), Level::Info);
    EXPECT_EQ(LogFilter::parse("warn,a=trace")->max_level(), Level::Trace);
    EXPECT_EQ(LogFilter::parse("off")->max_level(), std::nullopt);
    // parse rejects these, while from_env_value falls back to the default on input like them.
    EXPECT_FALSE(LogFilter::parse("a=b=c").has_value());
    EXPECT_FALSE(LogFilter::parse(",,").has_value());
}

}  // namespace
}  // namespace dravlin::service
