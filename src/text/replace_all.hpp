#pragma once
// Filling placeholders in a text.

#include <string>
#include <string_view>

namespace ardovane {

// `text` with every occurrence of `from` (not empty) replaced by `to`, from
// left to right; what `to` brings in is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

} // namespace ardovane
