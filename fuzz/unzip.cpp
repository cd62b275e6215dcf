// ZIP extraction: the input is the archive. It is extracted into "out" inside
// a fresh parent directory; afterwards the parent must hold nothing but "out",
// and "out" nothing but plain directories and regular files, whatever names
// the archive carries.
#include "archive/unzip.hpp"
#include "fuzz_support.hpp"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// A few KB of bzip2 can stand for gigabytes; the scratch directory is in
// memory, so every file the extraction writes is capped (a longer write
// fails with EFBIG, which the command reports like any write error).
bool cap_file_size() {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{32ul << 20, 32ul << 20};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool capped = cap_file_size();
    fuzzing::require(capped, "cap the file size");
    fuzzing::FreshDirectory scratch("unzip");
    auto archive = scratch.path() / "archive.zip";
    fuzzing::write_bytes(archive, {data, size});
    auto parent = scratch.path() / "parent";
    std::filesystem::create_directory(parent);
    auto output = parent / "out";

    auto result = ardovane::commands::unzip(archive.string(), output.string());

    for (const auto& name : fuzzing::entry_names(parent))
        fuzzing::require(name == "out", "nothing is written beside the output directory");
    auto names = fuzzing::entry_names(scratch.path());
    fuzzing::require(names.size() == 2, "nothing is written beside the archive");
    if (result)
        fuzzing::require(std::filesystem::is_directory(output), "a successful extraction leaves the output directory");
    if (std::filesystem::exists(output)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(output)) {
            struct stat metadata {};
            fuzzing::require(lstat(entry.path().c_str(), &metadata) == 0, "every extracted path can be read");
            fuzzing::require(S_ISDIR(metadata.st_mode) || S_ISREG(metadata.st_mode),
                             "only directories and regular files are created");
        }
    }
    return 0;
}
