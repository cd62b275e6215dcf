#pragma once
// UTF-8 checks for texts that arrive as bytes (decoded Base64, decoded
// percent-escapes).

#include <string>
#include <string_view>

namespace ardovane::updater {

bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace ardovane::updater
