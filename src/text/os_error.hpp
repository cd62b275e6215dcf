#pragma once
// The text of an operating-system error as every part of the loader reports it: the
// C library's message for the number, then " (os error N)".

#include <string>

namespace ardovane {

std::string os_error_text(int error_number);

} // namespace ardovane
