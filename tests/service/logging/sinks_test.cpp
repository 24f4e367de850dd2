/*
 * Tests the sinks: format_json_line and format_console render one record at a given time,
 * ConsoleSink writes to a descriptor, and FileSink hands lines to a FileWriter. A FileWriter is
 * opened for a UTC date and start runs its writer thread. A LogWriterGuard built on it drains the
 * queue and stops the thread when destroyed, which is why each file check reads only after the
 * guard's scope closes. Files are named dravlin-service.log. followed by the date.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dravlin/service/logging/sinks.hpp"
#include "dravlin/util/files.hpp"
#include "test_support.hpp"

namespace dravlin::service {
namespace {

using testing::FakeClock;
using testing::rec;
using testing::read_lines;
using util::log::Field;
using util::log::Level;
using util::log::Record;

// Covers each kind of value the formats must render: positive and negative integers, a double, a
// boolean, a string with quotes to escape, and a fmt_field whose text is written as is.
std::vector<Field> sample_fields() {
    return {Field("count", 3),     Field("neg", -2),       Field("ratio", 1.5),
            Field("ok", true),     Field("name", "Jo \"x\""), util::log::fmt_field("modality", "Some(\"CT\")")};
}

TEST(JsonLine, LayoutAndKeyOrder) {
    auto t = *util::parse_rfc3339("2025-01-31T08:05:09.042117Z");
    auto line = format_json_line(rec(Level::Info, "dravlin_service::daemon", "Dravlin Service starting", sample_fields()), t);
    // In the file line the message leads the "fields" object and target comes last, unlike the
    // buffer entry. The timestamp keeps all six microsecond digits.
    EXPECT_EQ(line,
              R"j({"timestamp":"2025-01-31T08:05:09.042117Z","level":"INFO","fields":{"message":"Dravlin Service starting",)j"
              R"j("count":3,"neg":-2,"ratio":1.5,"ok":true,"name":"Jo \"x\"","modality":"Some(\"CT\")"},)j"
              R"j("target":"dravlin_service::daemon"})j"
              "\n");

    // No message: "fields" holds only the fields; a later text "message" field still leads.
    EXPECT_EQ(format_json_line(rec(Level::Warn, "t", "", {Field("a", 1)}), t),
              R"j({"timestamp":"2025-01-31T08:05:09.042117Z","level":"WARN","fields":{"a":1},"target":"t"})j" "\n");
    // Although it is added after "a", the text message field is placed first within fields.
    EXPECT_EQ(format_json_line(rec(Level::Warn, "t", "", {Field("a", 1), Field("message", "m")}), t),
              R"j({"timestamp":"2025-01-31T08:05:09.042117Z","level":"WARN","fields":{"message":"m","a":1},"target":"t"})j" "\n");

    // Invalid UTF-8 and control characters never break the line.
    auto bad = format_json_line(rec(Level::Error, "t", "line1\nM\xfcller\x1b[31m", {Field("p", "\xc3")}), t);
    // The only newline is the terminator, so the embedded one is escaped and the line stays a
    // single record, and no raw escape byte survives. After parsing, the lone 0xfc byte reads as
    // the replacement sequence while the newline and the escape come back intact.
    EXPECT_EQ(bad.find('\n'), bad.size() - 1);
    EXPECT_EQ(bad.find('\x1b'), std::string::npos);
    auto j = nlohmann::ordered_json::parse(bad);
    EXPECT_EQ(j["fields"]["message"], "line1\nM\xef\xbf\xbdller\x1b[31m");
}

TEST(ConsoleText, PlainLayout) {
    auto t = *util::parse_rfc3339("2025-01-31T08:05:09.042117Z");
    auto r = rec(Level::Info, "dravlin_service::daemon", "Dravlin Service starting", sample_fields());
    // Plain layout is two spaces, the timestamp, the level right-aligned in five columns (" INFO",
    // "ERROR"), the target and a colon, the message, then name: value pairs joined by ", ".
    // Strings are quoted with their inner quotes escaped, fmt_field text is not, and each event
    // ends with a blank line.
    EXPECT_EQ(format_console(r, t, false),
              "  2025-01-31T08:05:09.042117Z  INFO dravlin_service::daemon: Dravlin Service starting, count: 3, "
              "neg: -2, ratio: 1.5, ok: true, name: \"Jo \\\"x\\\"\", modality: Some(\"CT\")\n\n");

    // Setting file and line adds an "at file:line" line. With the fields cleared, nothing follows
    // the message.
    r.file = "src/service/daemon/src/run.cpp";
    r.line = 42;
    r.level = Level::Error;
    r.fields.clear();
    EXPECT_EQ(format_console(r, t, false),
              "  2025-01-31T08:05:09.042117Z ERROR dravlin_service::daemon: Dravlin Service starting\n"
              "    at src/service/daemon/src/run.cpp:42\n\n");

    // With an empty message the first field comes straight after the target's colon, without a
    // leading comma.
    EXPECT_EQ(format_console(rec(Level::Warn, "t", "", {Field("a", 1), Field("b", "x")}), t, false),
              "  2025-01-31T08:05:09.042117Z  WARN t: a: 1, b: \"x\"\n\n");
}

TEST(ConsoleText, ColoursUnlessNoColorIsNonEmpty) {
    auto t = *util::parse_rfc3339("2025-01-31T08:05:09Z");
    auto coloured = format_console(rec(Level::Warn, "dravlin_cloud", "slow", {Field("ms", 900)}), t, true);
    // In colour the level, the target and the timestamp each get their own escape sequence, and
    // each is closed by a reset.
    EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[1mdravlin_cloud:\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[2m2025-01-31T08:05:09.000000Z\x1b[0m"), std::string::npos);

    // Colour is on when the variable is unset or empty. Any non-empty value, even "false", turns
    // it off.
    EXPECT_TRUE(console_color_from_env_value(nullptr));
    EXPECT_TRUE(console_color_from_env_value(""));
    EXPECT_FALSE(console_color_from_env_value("1"));
    EXPECT_FALSE(console_color_from_env_value("false"));
}

TEST(ConsoleSink, OneWritePerEventOnItsDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FakeClock clock("2025-01-31T08:05:09Z");
    ConsoleSink sink(fds[1], LogFilter(), false, clock.clock());
    // The default LogFilter leaves DEBUG off for this target.
    EXPECT_FALSE(sink.enabled(Level::Debug, "dravlin_service"));
    sink.on_record(rec(Level::Info, "dravlin_service", "hello"));
    ::close(fds[1]);
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "  2025-01-31T08:05:09.000000Z  INFO dravlin_service: hello\n\n");
}

TEST(FileSink, RollsOverAtUtcMidnightAndAppendsOnRestart) {
    util::TempDir dir("logtest");
    FakeClock clock("2025-01-31T23:59:59.999999Z");
    {
        auto writer = std::make_shared<FileWriter>(dir.path());
        // The first file is chosen from the UTC date of the fake time.
        ASSERT_TRUE(writer->open(util::utc_date(clock.now())));
        writer->start();
        LogWriterGuard guard(writer);
        FileSink sink(writer, LogFilter(), clock.clock());
        sink.on_record(rec(Level::Info, "dravlin_service", "before midnight"));
        // One microsecond past UTC midnight: the next record's date differs, so the writer moves
        // on to the new day's file.
        clock.set("2025-02-01T00:00:00.000001Z");
        sink.on_record(rec(Level::Info, "dravlin_service", "after midnight"));
    }  // dropping the guard writes everything queued

    auto day1 = read_lines((dir / "dravlin-service.log.2025-01-31").string());
    auto day2 = read_lines((dir / "dravlin-service.log.2025-02-01").string());
    ASSERT_EQ(day1.size(), 1u);
    ASSERT_EQ(day2.size(), 1u);
    EXPECT_NE(day1[0].find("\"before midnight\""), std::string::npos);
    // Each day's file holds only its own line, and the timestamp keeps its microsecond.
    EXPECT_NE(day2[0].find("\"timestamp\":\"2025-02-01T00:00:00.000001Z\""), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat((dir / "dravlin-service.log.2025-02-01").c_str(), &st), 0);
    // New log files are created with mode 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A restart on the same day continues that day's file.
    {
        auto writer = std::make_shared<FileWriter>(dir.path());
        // Opening an existing day's file appends to it, so the restarted run adds a second line
        // after the first.
        ASSERT_TRUE(writer->open("2025-02-01"));
        writer->start();
        LogWriterGuard guard(writer);
        FileSink sink(writer, LogFilter(), clock.clock());
        sink.on_record(rec(Level::Info, "dravlin_service", "restarted"));
        EXPECT_EQ(writer->current_path(), dir / "dravlin-service.log.2025-02-01");
    }
    auto again = read_lines((dir / "dravlin-service.log.2025-02-01").string());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[1].find("\"restarted\""), std::string::npos);
}

TEST(FileSink, FullQueueDropsTheNewestLines) {
    util::TempDir dir("logtest");
    FakeClock clock("2025-01-31T10:00:00Z");
    // The second argument caps the queue at 3 lines.
    auto writer = std::make_shared<FileWriter>(dir.path(), 3);
    ASSERT_TRUE(writer->open("2025-01-31"));
    // The writer thread is not started yet, so nothing leaves the queue.
    FileSink sink(writer, LogFilter(), clock.clock());
    for (int i = 1; i <= 5; ++i) sink.on_record(rec(Level::Info, "dravlin_service", "line " + std::to_string(i)));
    EXPECT_EQ(writer->dropped(), 2u);
    writer->start();
    { LogWriterGuard g(writer); }  // dropping it drains the queue and stops the thread

    auto lines = read_lines((dir / "dravlin-service.log.2025-01-31").string());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"line 1\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"line 3\""), std::string::npos);

    // After the guard is gone, lines are refused rather than queued forever.
    EXPECT_FALSE(writer->enqueue("2025-01-31", "late\n"));
}

TEST(FileWriter, OpenFailsWhereTheFileCannotBeWritten) {
    util::TempDir dir("logtest");
    // A directory where the day's file should be.
    ASSERT_EQ(::mkdir((dir / "dravlin-service.log.2025-01-31").c_str(), 0750), 0);
    FileWriter w(dir.path());
    auto r = w.open("2025-01-31");
    ASSERT_FALSE(r);
    // open reports failure with the errno it met, here EISDIR.
    EXPECT_EQ(r.error().code, EISDIR);

    // A planted link is not followed.
    util::TempDir other("logtest");
    ASSERT_EQ(::symlink((other / "target").c_str(), (dir / "dravlin-service.log.2025-02-01").c_str()), 0);
    auto r2 = w.open("2025-02-01");
    ASSERT_FALSE(r2);
    // ELOOP shows that the open does not follow a symlink in the final component, and the link's
    // target is never created.
    EXPECT_EQ(r2.error().code, ELOOP);
    EXPECT_FALSE(std::filesystem::exists(other / "target"));
}

TEST(FileWriter, ReportsTheActiveFile) {
    util::TempDir dir("logtest");
    auto writer = std::make_shared<FileWriter>(dir.path());
    ASSERT_TRUE(writer->open("2025-01-31"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "dravlin-service.log.2025-01-31").c_str(), &st), 0);
    // is_active matches a device and inode pair against the open file. A different inode on the
    // same device does not match.
    EXPECT_TRUE(writer->is_active(st.st_dev, st.st_ino));
    EXPECT_FALSE(writer->is_active(st.st_dev, st.st_ino + 1));
}

}  // namespace
}  // namespace dravlin::service
