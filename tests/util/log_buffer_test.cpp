// The in-memory tail of the log: bounded, oldest evicted first, tails oldest first.

#include <gtest/gtest.h>

#include <string>

#include "dravlin/util/log_buffer.hpp"

namespace dravlin::util {
namespace {

LogEntry entry(int i) {
    LogEntry e;
    e.message = std::to_string(i);
    return e;
}

TEST(LogBuffer, EvictsTheOldestAndTailsOldestFirst) {
    auto buf = LogBuffer::with_capacity(kLogBufferCapacity);
    for (int i = 1; i <= 501; ++i) buf->push(entry(i));
    EXPECT_EQ(buf->size(), 500u);

    auto all = buf->tail(1000);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().message, "2");  // the 501st pushed out the first
    EXPECT_EQ(all.back().message, "501");

    EXPECT_TRUE(buf->tail(0).empty());
    auto last3 = buf->tail(3);
    ASSERT_EQ(last3.size(), 3u);
    EXPECT_EQ(last3[0].message, "499");
    EXPECT_EQ(last3[2].message, "501");

    auto small = LogBuffer::with_capacity(2);
    small->push(entry(1));
    EXPECT_EQ(small->tail(5).size(), 1u);
    EXPECT_TRUE(LogBuffer::with_capacity(0)->tail(5).empty());
    auto zero = LogBuffer::with_capacity(0);
    zero->push(entry(1));
    EXPECT_EQ(zero->size(), 0u);
}

}  // namespace
}  // namespace dravlin::util
