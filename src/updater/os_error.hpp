#pragma once
// The operating-system error as the loader reports it: the C library's
// message, then " (os error N)".

#include <cstring>
#include <string>

namespace ardovane::updater {

inline std::string os_error_text(int number) {
    return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

} // namespace ardovane::updater
