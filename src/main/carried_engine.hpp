#pragma once
// The AppImage carries its own web engine. The image's copy of the engine
// library names the directory of the engine's helper programs relative to the
// image's root (the packaging step rewrites the absolute path compiled into
// it), so a program that carries the engine runs with that root as its
// working directory; see os/start_state.hpp for how the player's
// directory is kept for everything else.

#include <filesystem>
#include <optional>

namespace ardovane {

// The image root of a program at `executable` (<root>/usr/bin/<program>)
// whose engine library lies beside it in <root>/usr/lib; none otherwise.
std::optional<std::filesystem::path> carried_engine_root(const std::filesystem::path& executable);

// Moves the process into the image root when the program carries its engine.
// False when it carries one but the root cannot be entered.
bool enter_carried_engine_root(const std::optional<std::string>& executable);

} // namespace ardovane
