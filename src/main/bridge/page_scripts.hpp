#pragma once
// The script texts that go into the page.

#include <cstdint>
#include <string>
#include <vector>

#include "main/bridge/json.hpp"

namespace ardovane {

// The script that hands `value` to the page callback `_<id>`, or writes the
// console warning when the page has no such function.
std::string answer_script(std::uint32_t callback, const Json& value);

// One text that runs `scripts` in order, each in its own try block: a script
// that throws (a page listener, a dispatch function the page lacks) is written
// to the page's console, and the scripts after it still run.
std::string isolated_scripts(const std::vector<std::string>& scripts);

} // namespace ardovane
