#include "commands/local.hpp"

#include <cstring>

namespace ardovane::commands {

std::string os_error_text(int error_number)
{
    char buffer[256];
    // The GNU form: the answer may point into `buffer` or at a static text.
    const char* message = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace ardovane::commands
