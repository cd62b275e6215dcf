/*
 * Turns the raw name bytes of an archive entry into text, the text into a slash-separated relative
 * path, and a path into a quoted form for messages. Separators, NUL and dots are ASCII, which both
 * decodings keep as they are, so splitting into components works the same on either result. Path
 * building collects one component at a time and keeps it only if it names something below the
 * current place. Quoting walks the path character by character and falls back to single bytes
 * where the UTF-8 is invalid. The functions share no mutable state.
 */
#include "archive/zip_name.hpp"

#include "text/utf8.hpp"

#include <array>
#include <cstdio>

namespace ardovane::commands {

namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> code_page_437_upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string decode_code_page_437(std::string_view stored) {
    std::string text;
    text.reserve(stored.size());
    for (char byte : stored) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
        // and be taken for ASCII. Byte 0x81 gives table index 1, U+00FC, which takes two bytes in
        // UTF-8, so the reserved size is only a lower bound.
        auto value = static_cast<unsigned char>(byte);
        if (value < 0x80)
            text.push_back(byte);
        else
            append_utf8(text, code_page_437_upper[value - 0x80]);
    }
    return text;
}

// Compares the whole component, so "..." and ".profile" count as ordinary names.
bool is_ordinary_component(std::string_view component) {
    return !component.empty() && component != "." && component != "..";
}

// Shown as \u{...} in the quoted form: control characters, the combining
// mark blocks, and the invisible format characters (zero-width, direction
// marks and overrides, byte order mark, line and paragraph separators).
bool is_escaped_character(char32_t value) {
    if (value < 0x20 || (value >= 0x7F && value <= 0x9F))
        return true;
    if (value == 0x00AD || value == 0x061C || value == 0xFEFF)
        return true;
    if ((value >= 0x0300 && value <= 0x036F) || (value >= 0x1AB0 && value <= 0x1AFF) ||
        (value >= 0x1DC0 && value <= 0x1DFF) || (value >= 0x20D0 && value <= 0x20FF) ||
        (value >= 0xFE20 && value <= 0xFE2F))
        return true;
    if ((value >= 0x200B && value <= 0x200F) || (value >= 0x2028 && value <= 0x202E) ||
        (value >= 0x2060 && value <= 0x206F) || (value >= 0xFE00 && value <= 0xFE0F) ||
        (value >= 0xFFF9 && value <= 0xFFFB))
        return true;
    return value >= 0xE0000 && value <= 0xE0FFF;
}

std::string hexadecimal(unsigned value, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void append_quoted_character(std::string& text, char32_t value, std::string_view bytes) {
    switch (value) {
    case U'\0': text += "\\0"; return;
    case U'\t': text += "\\t"; return;
    case U'\n': text += "\\n"; return;
    case U'\r': text += "\\r"; return;
    case U'\\': text += "\\\\"; return;
    case U'"': text += "\\\""; return;
    case U'\'': text += "\\'"; return;
    default: break;
    }
    if (is_escaped_character(value))
        text += hexadecimal(value, "\\u{%x}");
    else
        text.append(bytes);
}

} // namespace

std::string decode_entry_name(std::string_view stored, bool utf8_flag) {
    return utf8_flag ? utf8_lossy(stored) : decode_code_page_437(stored);
}

std::string entry_relative_path(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    std::string path;
    std::string component;
    // Ends the current component. For "/a//../b\c.txt" the empty pieces and ".." are dropped
    // without removing "a", which gives "a/b/c.txt". The slash is added only before a second or
    // later component, so the result never starts with one.
    auto flush = [&] {
        if (!is_ordinary_component(component)) {
            component.clear();
            return;
        }
        if (!path.empty())
            path.push_back('/');
        path += component;
        component.clear();
    };
    for (char character : name) {
        if (character == '/' || character == '\\')
            flush();
        else
            component.push_back(character);
    }
    // The last component has no separator after it and would be lost without this call.
    flush();
    return path;
}

std::string quoted_path(std::string_view path) {
    std::string text = "\"";
    while (!path.empty()) {
        auto character = decode_utf8_character(path);
        // An invalid byte is written alone, 0xFF as \xFF, and exactly one byte is skipped, so the
        // loop advances and decoding resumes at the very next byte.
        if (!character.valid) {
            text += hexadecimal(static_cast<unsigned char>(path[0]), "\\x%02X");
            path.remove_prefix(1);
            continue;
        }
        append_quoted_character(text, character.value, path.substr(0, character.length));
        path.remove_prefix(character.length);
    }
    text += "\"";
    return text;
}

} // namespace ardovane::commands
