// Update package reading and the install of its AppImage entry: the input is
// the package (gzip + tar). The program file lives in a fresh directory that
// is also the temporary directory of the install. Afterwards that directory
// must hold the program file alone (no work directory, no backup), whole:
// the old content after a failure, a regular file after a success.
#include "fuzz_support.hpp"
#include "install/linux_install.hpp"

#include <sys/stat.h>

namespace {
constexpr std::string_view old_content = "the running program";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FreshDirectory scratch("package");
    static const bool environment_set = setenv("TMPDIR", (fuzzing::scratch_root() / "package").c_str(), 1) == 0;
    fuzzing::require(environment_set, "set TMPDIR");
    auto program = scratch.path() / "Ardovane.AppImage";
    fuzzing::write_bytes(program, {reinterpret_cast<const std::uint8_t*>(old_content.data()), old_content.size()});

    auto installed = ardovane::updater::install_appimage({data, size}, program);

    auto names = fuzzing::entry_names(scratch.path());
    fuzzing::require(names.size() == 1 && names.front() == "Ardovane.AppImage",
                     "only the program file is left in its directory");
    struct stat metadata {};
    fuzzing::require(lstat(program.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode),
                     "the program file is a regular file");
    if (!installed)
        fuzzing::require(fuzzing::read_text(program) == old_content, "a failed install leaves the program file whole");
    return 0;
}
