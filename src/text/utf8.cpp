/*
 * Decodes, checks, repairs and writes UTF-8. decode_utf8_character does one step: shape_of tells
 * from the lead byte how many bytes follow and which second bytes are allowed, and the loop
 * gathers six bits from each. utf8_lossy and is_valid_utf8 repeat that step and cut off the
 * reported length, which is at least 1, so their loops end.
 */
#include "text/utf8.hpp"

namespace ardovane {

namespace {

struct SequenceShape {
    std::size_t continuation_count;
    unsigned char second_low;  // allowed range of the second byte, which
    unsigned char second_high; // rules out overlong forms and surrogates
};

// The shape that a lead byte announces; continuation_count 0 for a byte
// that cannot start a multi-byte sequence.
SequenceShape shape_of(unsigned char lead) {
    // C0 and C1 are left out because they could only encode values below 0x80, which take a single
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF)
        return {1, 0x80, 0xBF};
    if (lead == 0xE0)
        return {2, 0xA0, 0xBF};
    // Must precede the E1-EF test, whose range contains ED; a second byte above 9F would give a
    // surrogate, U+D800 or higher.
    if (lead == 0xED)
        return {2, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {2, 0x80, 0xBF};
    if (lead == 0xF0)
        return {3, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {3, 0x80, 0xBF};
    if (lead == 0xF4)
        return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

char32_t lead_bits(unsigned char lead, std::size_t continuation_count) {
    if (continuation_count == 1)
        return lead & 0x1F;
    if (continuation_count == 2)
        return lead & 0x0F;
    return lead & 0x07;
}

} // namespace

DecodedCharacter decode_utf8_character(std::string_view bytes) {
    auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return {lead, 1, true};
    auto shape = shape_of(lead);
    if (shape.continuation_count == 0)
        return {0, 1, false};
    // For E2 82 AC the lead gives 0x2, the next byte makes it 0x82 and the last one 0x20AC.
    char32_t value = lead_bits(lead, shape.continuation_count);
    for (std::size_t index = 1; index <= shape.continuation_count; ++index) {
        if (index >= bytes.size())
            return {0, index, false};
        auto byte = static_cast<unsigned char>(bytes[index]);
        unsigned char low = index == 1 ? shape.second_low : 0x80;
        unsigned char high = index == 1 ? shape.second_high : 0xBF;
        // The offending byte is not counted, so the next step starts at it: E2 82 41 gives length
        // 2, and 41 is then read as "A".
        if (byte < low || byte > high)
            return {0, index, false};
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, shape.continuation_count + 1, true};
}

void append_utf8(std::string& text, char32_t value) {
    if (value < 0x80) {
        text.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (value >> 6)));
        text.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (value >> 12)));
        text.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (value >> 18)));
        text.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    // Only a first estimate: U+FFFD takes three bytes and may replace a single one, so the text
    // can outgrow it.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        auto character = decode_utf8_character(bytes);
        if (character.valid)
            text.append(bytes.substr(0, character.length));
        else
            append_utf8(text, U'\uFFFD');
        bytes.remove_prefix(character.length);
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        auto character = decode_utf8_character(bytes);
        if (!character.valid)
            return false;
        bytes.remove_prefix(character.length);
    }
    return true;
}

} // namespace ardovane
