#pragma once
// Small UTF-8 helpers for texts that come from the kernel or from archives as
// raw bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace ardovane {

// One step of decoding at the start of `bytes` (which must not be empty).
// When `valid` is false, `length` is the longest prefix that could have begun
// a valid sequence (at least one byte), and `value` is meaningless.
struct DecodedCharacter {
    char32_t value;
    std::size_t length;
    bool valid;
};
DecodedCharacter decode_utf8_character(std::string_view bytes);

void append_utf8(std::string& text, char32_t value);

// `bytes` as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A well-formed UTF-8 text: no stray continuation bytes, no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

} // namespace ardovane
