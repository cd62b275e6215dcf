#include "text/replace_all.hpp"

#include <gtest/gtest.h>

namespace ardovane {
namespace {

TEST(ReplaceAll, EveryOccurrenceOnceFromLeftToRight) {
    struct Case {
        std::string_view text, from, to, replaced;
    };
    const Case cases[] = {
        {"@A@-@A@", "@A@", "x", "x-x"},   {"no placeholder", "@A@", "x", "no placeholder"},
        {"@A@", "@A@", "[@A@]", "[@A@]"}, // what comes in is not searched again
        {"aaa", "aa", "b", "ba"},         // occurrences do not overlap
        {"@A@@A@", "@A@", "", ""},
    };
    for (const Case& each : cases)
        EXPECT_EQ(replace_all(std::string(each.text), each.from, each.to), each.replaced) << each.text;
}

} // namespace
} // namespace ardovane
