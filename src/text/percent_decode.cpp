/*
 * Decodes percent escapes in a single pass, so "%2541" becomes "%41" and is not decoded again.
 */
#include "text/percent_decode.hpp"

#include <optional>

#include "text/utf8.hpp"

namespace ardovane {

namespace {

std::optional<int> hex_value(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return std::nullopt;
}

} // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size()) {
            auto high = hex_value(text[index + 1]);
            auto low = hex_value(text[index + 2]);
            if (high && low) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash.
                bytes.push_back(static_cast<char>(*high * 16 + *low));
                index += 2;
                continue;
            }
        }
        bytes.push_back(text[index]);
    }
    // Done once all bytes are there, because one character may span several escapes, as "%C3%A9"
    // does.
    return utf8_lossy(bytes);
}

} // namespace ardovane
