/*
 * Tests bytes for well-formed UTF-8 and repairs text that is not. Both public functions walk the
 * input by the length valid_sequence_length returns: is_valid_utf8 stops at the first 0, while
 * utf8_lossy puts in a replacement and goes on.
 */
#include "updater/utf8.hpp"

#include <cstdint>

namespace ardovane::updater {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the valid sequence that starts at `offset`, or 0 when it is no
// valid sequence (overlong forms, surrogates and values past U+10FFFF count
// as invalid).
std::size_t valid_sequence_length(std::string_view bytes, std::size_t offset) {
    auto at = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    std::uint8_t lead = at(offset);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // These bounds apply to the second byte only. Narrowing them rejects E0 80 80 (overlong) and
    // ED A0 80 (the surrogate U+D800).
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads below: a sequence cut off by the end of the text is invalid.
    if (offset + length > bytes.size())
        return 0;
    if (at(offset + 1) < low || at(offset + 1) > high)
        return 0;
    for (std::size_t index = 2; index < length; ++index) {
        if (at(offset + index) < 0x80 || at(offset + index) > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t offset = 0; offset < bytes.size();) {
        std::size_t length = valid_sequence_length(bytes, offset);
        if (length == 0)
            return false;
        offset += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        std::size_t length = valid_sequence_length(bytes, offset);
        if (length == 0) {
            result += replacement_character;
            // Skips one byte, not the announced length, so valid text after a broken lead
            // survives: E2 82 41 gives two replacements and then "A".
            ++offset;
            continue;
        }
        result += bytes.substr(offset, length);
        offset += length;
    }
    return result;
}

} // namespace ardovane::updater
