#pragma once
// The text of an operating-system error as the host services report it: the
// C library's message for the number, then " (os error N)".

#include <string>

namespace ardovane::host {

std::string os_error_text(int error_number);

} // namespace ardovane::host
