#include "text/os_error.hpp"

#include <cstring>

namespace ardovane {

namespace {

// strerror_r comes in two shapes; both overloads below pick the message.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* message_of(const char* result, const char*) {
    return result;
}

} // namespace

std::string os_error_text(int error_number) {
    char buffer[256] = {};
    const char* message = message_of(strerror_r(error_number, buffer, sizeof buffer), buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace ardovane
