#pragma once
// Where the running program's file is.

#include <expected>
#include <string>

namespace ardovane::os {

// The path of the running executable as the kernel names it
// (/proc/self/exe), however long; the errno of the failed read otherwise.
std::expected<std::string, int> executable_path();

} // namespace ardovane::os
