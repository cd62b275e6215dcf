#include "text/percent_decode.hpp"

#include <gtest/gtest.h>

namespace ardovane {
namespace {

TEST(PercentDecoding, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string_view encoded;
        std::string_view decoded;
    };
    const std::string_view fffd = "\uFFFD";
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%41%42", "AB"},
        {"100%", "100%"},     // no digits after "%"
        {"%4", "%4"},         // one digit
        {"%zz%4g", "%zz%4g"}, // not hex
        {"a%zzb%4", "a%zzb%4"},
        {"%25%41", "%A"}, // a decoded "%" is not decoded again
        {"%C3%A9", "\u00e9"},
        {"%F0%9F%98%80", "\U0001F600"},
        {"%C3", fffd},    // lead byte without continuation
        {"%E2%82", fffd}, // truncated sequence: one replacement
        {"%E2%82A", "\uFFFDA"},
        {"%FF%FE", "\uFFFD\uFFFD"},                   // bytes that never occur
        {"%C0%AF", "\uFFFD\uFFFD"},                   // overlong form
        {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},          // surrogate
        {"%F4%90%80%80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"%80x", "\uFFFDx"},                          // lone continuation byte
    };
    for (const Case& each : cases)
        EXPECT_EQ(percent_decode_lossy(each.encoded), each.decoded) << each.encoded;
}

} // namespace
} // namespace ardovane
