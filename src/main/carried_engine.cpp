/*
 * Finds out which web engine library the process has loaded and, if it comes from an image, makes
 * that image's root the working directory. enter_carried_engine_root resolves the library's path,
 * and carried_engine_root judges it by its location alone, without changing the process.
 */
#include "main/carried_engine.hpp"

#include <cerrno>
#include <dlfcn.h>
#include <unistd.h>

#include "text/os_error.hpp"

namespace ardovane {

namespace {
#ifdef ARDOVANE_ENGINE_LIBDIR
// Serves twice: as the place of the system's engine and, below an image root, as the place of the
// carried helpers.
constexpr const char* system_library_directory = ARDOVANE_ENGINE_LIBDIR;
#else
constexpr const char* system_library_directory = "/usr/lib/x86_64-linux-gnu";
#endif
constexpr const char* helper_program = "WebKitWebProcess";
} // namespace

std::expected<std::optional<std::filesystem::path>, std::string>
carried_engine_root(const std::filesystem::path& library, const std::filesystem::path& system_directory) {
    auto directory = library.parent_path();
    std::error_code error;
    // Compares the directories themselves, not their spelling, so a symlinked path still matches.
    // A failed comparison gives false and falls through to the image checks.
    if (std::filesystem::equivalent(directory, system_directory, error))
        return std::nullopt;
    auto usr = directory.parent_path();
    if (directory.filename() != "lib" || usr.filename() != "usr")
        return std::unexpected("the web engine " + library.string() + " lies neither in " + system_directory.string() +
                               " nor in an image's usr/lib");
    auto root = usr.parent_path();
    // The image keeps the engine's files where the build machine has them.
    auto helpers = root / std::filesystem::path(system_library_directory).relative_path() / "webkit2gtk-4.0";
    if (!std::filesystem::is_regular_file(helpers / helper_program, error))
        return std::unexpected("the web engine " + library.string() + " has no helper programs in " + helpers.string());
    return root;
}

std::expected<void, std::string> enter_carried_engine_root(const void* engine_symbol) {
    Dl_info info{};
    if (dladdr(engine_symbol, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return std::unexpected(std::string("cannot find the loaded web engine library"));
    std::error_code error;
    auto library = std::filesystem::canonical(info.dli_fname, error);
    if (error)
        return std::unexpected("cannot resolve the web engine library " + std::string(info.dli_fname) + ": " +
                               os_error_text(error.value()));
    auto root = carried_engine_root(library, system_library_directory);
    if (!root)
        return std::unexpected(root.error());
    // An empty optional means the system's engine, and the working directory stays as it is.
    if (*root && chdir((*root)->c_str()) != 0)
        return std::unexpected("cannot enter the directory of the application image " + (*root)->string() + ": " +
                               os_error_text(errno));
    return {};
}

} // namespace ardovane
