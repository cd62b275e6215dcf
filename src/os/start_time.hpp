#pragma once
// How long ago the kernel started this process (the exec, dynamic linking
// included), for the timestamped diagnostics of the start-up.

#include <optional>
#include <string_view>

namespace ardovane::os {

// The start time, in clock ticks after boot, from the text of
// /proc/<pid>/stat (field 22; the program name before it may hold spaces and
// parentheses). None when the text has no such field.
std::optional<unsigned long long> start_ticks_from_stat(std::string_view stat);

// Seconds since this process started, or none when /proc is unreadable.
std::optional<double> seconds_since_start();

} // namespace ardovane::os
