/*
 * Tests LogBufferLayer by feeding records built with rec through on_event or make_entry and
 * checking the entry each produces, both its members and its JSON form. A FakeClock fixes the
 * time. The entries show that time cut to milliseconds, so …042117Z becomes …042Z. The layer is
 * given its own LogFilter, so what it keeps is decided apart from the other sinks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dravlin/service/logging/log_buffer.hpp"
#include "test_support.hpp"

namespace dravlin::service {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeClock;
using testing::rec;
using util::log::Field;
using util::log::Level;
using util::log::Record;
using util::log::Value;

TEST(LogBufferLayer, BuildsEntriesFromEvents) {
    // The clock carries microseconds so the test can see that the entry drops the last three
    // digits.
    FakeClock clock("2025-01-31T08:05:09.042117Z");
    auto buf = LogBuffer::with_capacity(10);
    LogBufferLayer layer(buf, LogFilter(), clock.clock());

    layer.on_event(rec(Level::Info, "dravlin_service::daemon", "Job submitted",
                       {Field("correlation_id", "abc-1"), Field("series", 3), Field("ok", true),
                        Field("big", uint64_t{18446744073709551615ull}), Field("ratio", 0.25),
                        Field("nan", std::nan("")), Field("inf", std::numeric_limits<double>::infinity()),
                        util::log::fmt_field("modality", "Some(\"CT\")")}));
    // With one event in a buffer of capacity 10, tail(1) yields exactly that entry.
    auto e = buf->tail(1).at(0);
    EXPECT_EQ(e.timestamp, "2025-01-31T08:05:09.042Z");
    EXPECT_EQ(e.level, "INFO");
    EXPECT_EQ(e.target, "dravlin_service::daemon");
    EXPECT_EQ(e.message, "Job submitted");
    EXPECT_EQ(e.correlation_id, "abc-1");
    // Key order is timestamp, level, target, message, correlation_id, then the remaining fields in
    // call order. The text correlation_id is lifted out of fields, NaN and infinity become null,
    // and the largest uint64 keeps all its digits.
    EXPECT_EQ(e.to_json().dump(),
              R"j({"timestamp":"2025-01-31T08:05:09.042Z","level":"INFO","target":"dravlin_service::daemon",)j"
              R"j("message":"Job submitted","correlation_id":"abc-1","fields":{"series":3,"ok":true,)j"
              R"j("big":18446744073709551615,"ratio":0.25,"nan":null,"inf":null,"modality":"Some(\"CT\")"}})j");
}

TEST(LogBufferLayer, MessageAndCorrelationIdRules) {
    // 23:59:59.999999 is truncated to .999 rather than rounded up into the next day.
    FakeClock clock("2025-01-31T23:59:59.999999Z");
    auto buf = LogBuffer::with_capacity(10);
    LogBufferLayer layer(buf, LogFilter(), clock.clock());

    // No message: empty text; a numeric correlation id stays among the fields.
    auto a = layer.make_entry(rec(Level::Warn, "x", "", {Field("correlation_id", 7)}));
    EXPECT_EQ(a.message, "");
    EXPECT_EQ(a.correlation_id, std::nullopt);
    EXPECT_EQ(a.fields.dump(), R"j({"correlation_id":7})j");
    // With no text correlation id the key is left out of to_json entirely rather than written as
    // null.
    EXPECT_EQ(a.to_json().dump(),
              R"j({"timestamp":"2025-01-31T23:59:59.999Z","level":"WARN","target":"x","message":"","fields":{"correlation_id":7}})j");

    // A text "message" field replaces the message; a number named "message" is a plain field.
    auto b = layer.make_entry(rec(Level::Error, "x", "first", {Field("message", "second"), Field("n", 1)}));
    EXPECT_EQ(b.message, "second");
    EXPECT_EQ(b.fields.dump(), R"j({"n":1})j");
    auto c = layer.make_entry(rec(Level::Debug, "x", "m", {Field("message", 5)}));
    EXPECT_EQ(c.message, "m");
    EXPECT_EQ(c.fields.dump(), R"j({"message":5})j");

    // A repeated name keeps its first position with the later value.
    auto d = layer.make_entry(rec(Level::Trace, "x", "m", {Field("a", 1), Field("b", 2), Field("a", "z")}));
    EXPECT_EQ(d.fields.dump(), R"j({"a":"z","b":2})j");
    EXPECT_EQ(d.level, "TRACE");

    // Invalid UTF-8 (a Latin-1 patient name) is replaced, so any later dump is safe.
    auto e = layer.make_entry(rec(Level::Info, "x", "Jos\xe9", {Field("patient", "M\xfcller")}));
    EXPECT_EQ(e.message, "Jos\xef\xbf\xbd");
    EXPECT_NO_THROW(e.to_json().dump());
    EXPECT_EQ(e.fields["patient"], "M\xef\xbf\xbdller");
}

TEST(LogBufferLayer, UsesItsOwnFilter) {
    auto buf = LogBuffer::with_capacity(10);
    // No clock is passed, since enabled only consults the filter. "dravlin_ipc=debug" enables
    // DEBUG under dravlin_ipc, while dravlin_cloud, which no directive names, is off even at
    // ERROR.
    LogBufferLayer layer(buf, *LogFilter::parse("dravlin_ipc=debug"));
    EXPECT_TRUE(layer.enabled(Level::Debug, "dravlin_ipc::server"));
    EXPECT_FALSE(layer.enabled(Level::Error, "dravlin_cloud"));
}

}  // namespace
}  // namespace dravlin::service
