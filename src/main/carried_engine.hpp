#pragma once
// The AppImage carries its own web engine. The image's copy of the engine
// library names the directory of the engine's helper programs relative to the
// image's root (the packaging step rewrites the absolute path compiled into
// it), so a program that carries the engine runs with that root as its
// working directory; see os/start_state.hpp for how the player's
// directory is kept for everything else.
//
// Which engine is loaded is learnt from the loaded library itself (dladdr on
// one of its functions), not from where the program lies: the system's
// engine (in the system's library directory) needs nothing; any other is a
// carried one, and its root must be established, or the engine would resolve
// its helper path against whatever directory the process is in.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ardovane {

// The image root for the engine library at `library` (resolved path):
// none when it lies in `system_directory` (the system's engine); the root
// when it lies in <root>/usr/lib and the image's copy of the build machine's
// engine directory (<root>/usr/lib/<multiarch>/webkit2gtk-4.0) holds the
// helper programs; else an error text that says why the root of
// the carried engine cannot be established.
std::expected<std::optional<std::filesystem::path>, std::string>
carried_engine_root(const std::filesystem::path& library, const std::filesystem::path& system_directory);

// Finds the library that holds `engine_symbol` and moves the process into
// its image root when it is a carried engine. An error text when the library
// cannot be found, its root cannot be established or entered.
std::expected<void, std::string> enter_carried_engine_root(const void* engine_symbol);

} // namespace ardovane
