#pragma once
// The waiter program's bytes (src/waiter), carried in the host library.

#include <cstddef>
#include <span>

namespace ardovane::host {

std::span<const unsigned char> waiter_image();

} // namespace ardovane::host
