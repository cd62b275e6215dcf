#pragma once
// How an archive entry's stored name becomes a place inside the output
// directory, and the quoted form of a path used in the extraction's texts.

#include <string>
#include <string_view>

namespace ardovane::commands {

// The stored name bytes as text: UTF-8 (invalid sequences as U+FFFD) when the
// entry's UTF-8 flag (general-purpose bit 11) is set, code page 437 otherwise.
std::string decode_entry_name(std::string_view stored, bool utf8_flag);

// The relative path an entry name yields: cut at the first NUL, backslashes
// become slashes, and only ordinary components are kept (a root, empty
// components, "." and ".." are dropped, not resolved). May be empty.
std::string entry_relative_path(std::string_view name);

// `path` between double quotes, with control characters, quotes,
// backslashes, combining marks and invalid bytes escaped.
std::string quoted_path(std::string_view path);

} // namespace ardovane::commands
