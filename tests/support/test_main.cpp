// The main of every test binary: the process is isolated from the machine first (while it has one
// thread), then GoogleTest runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "isolation.hpp"

int main(int argc, char** argv) {
    dravlin::test_support::isolate_test_process();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
