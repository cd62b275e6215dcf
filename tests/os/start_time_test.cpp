#include "os/start_time.hpp"

#include <gtest/gtest.h>

namespace ardovane::os {
namespace {

// /proc/<pid>/stat as the kernel writes it: the start time is field 22, and
// the name in parentheses may itself hold spaces and parentheses.
TEST(StartTime, ReadsField22AfterTheLastParenthesis) {
    struct Case {
        const char* stat;
        std::optional<unsigned long long> ticks;
    };
    const Case cases[] = {
        {"32326 (cat) R 32324 32324 17696 0 -1 4194304 98 0 0 0 0 0 0 0 20 0 1 0 991095 3133440 376 "
         "18446744073709551615 0\n",
         991095},
        {"41 (a) (b) c) S 1 41 41 0 -1 4194560 5 0 0 0 0 0 0 0 20 0 1 0 12 4096 1 0\n", 12},
        {"41 (x) S 1 41 41 0 -1 4194560 5 0 0 0 0 0 0 0 20 0 1 0 777", 777},
        {"41 (x) S 1 41 41 0 -1 4194560 5 0 0 0 0 0 0 0 20 0 1 0\n", std::nullopt},
        {"41 (x) S 1 41 41 0 -1 4194560 5 0 0 0 0 0 0 0 20 0 1 0 -5 4096\n", std::nullopt},
        {"41 x S 1 41 41 0 -1 4194560 5 0 0 0 0 0 0 0 20 0 1 0 12 4096\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.stat);
        EXPECT_EQ(start_ticks_from_stat(test.stat), test.ticks);
    }
}

TEST(StartTime, ThisProcessStartedBeforeNow) {
    auto elapsed = seconds_since_start();
    ASSERT_TRUE(elapsed.has_value());
    EXPECT_GE(*elapsed, 0.0);
}

} // namespace
} // namespace ardovane::os
