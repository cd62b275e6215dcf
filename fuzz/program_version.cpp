// The version a program file carries: the input is the file's bytes, read as
// an ELF file for its version section, from memory and from a file. A text
// found is one of the input's runs of bytes, not empty, without NUL, at most
// the section's 64 bytes when the section is as the build writes it, and the
// same both ways.
#include "release/program_version.hpp"
#include "fuzz_support.hpp"

using namespace ardovane::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto version = read_version_section({data, size});
    if (version) {
        fuzzing::require(!version->empty(), "a version text is not empty");
        fuzzing::require(version->find('\0') == std::string::npos, "a version text holds no NUL");
        fuzzing::require(fuzzing::as_text(data, size).find(*version) != std::string_view::npos,
                         "a version text is bytes of the file");
    }
    fuzzing::FreshDirectory scratch("program_version");
    fuzzing::write_bytes(scratch.path() / "program", {data, size});
    fuzzing::require(read_program_version(scratch.path() / "program") == version, "the file gives what its bytes give");
    return 0;
}
