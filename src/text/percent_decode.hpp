#pragma once
// Percent decoding of addresses.

#include <string>
#include <string_view>

namespace ardovane {

// Every "%XY" (two hex digits, either case) becomes the byte XY; a "%"
// without two hex digits stays as it is. The bytes are then read as UTF-8,
// each invalid sequence becoming U+FFFD.
std::string percent_decode_lossy(std::string_view text);

} // namespace ardovane
