#pragma once
// ZIP extraction into a directory: every entry below a private work
// directory, then each top-level entry put in place in one rename (unzip.cpp
// tells the whole procedure). An error is the exact text the page sees.

#include <expected>
#include <string>

namespace ardovane::commands {

// Extracts the ZIP archive at `path` into the directory `output`, creating it
// when nothing exists there.
// Large entries are written by up to three extra threads, one fewer than the
// processors the program may run on; the answer is the same either way.
std::expected<void, std::string> unzip(const std::string& path, const std::string& output);
// The same with exactly `extra_workers` extra threads at most.
std::expected<void, std::string> unzip(const std::string& path, const std::string& output, unsigned extra_workers);

} // namespace ardovane::commands
