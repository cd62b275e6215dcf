#include "main/carried_engine.hpp"

#include <unistd.h>

namespace ardovane {

namespace {
constexpr const char* engine_library = "libwebkit2gtk-4.0.so.37";
} // namespace

std::optional<std::filesystem::path> carried_engine_root(const std::filesystem::path& executable) {
    auto bin = executable.parent_path();
    auto usr = bin.parent_path();
    if (bin.filename() != "bin" || usr.filename() != "usr")
        return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(usr / "lib" / engine_library, error))
        return std::nullopt;
    return usr.parent_path();
}

bool enter_carried_engine_root(const std::optional<std::string>& executable) {
    if (!executable)
        return true;
    auto root = carried_engine_root(*executable);
    return !root || chdir(root->c_str()) == 0;
}

} // namespace ardovane
