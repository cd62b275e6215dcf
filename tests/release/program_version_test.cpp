/*
 * Checks that a program's version can be read from a section of its ELF file without running it,
 * and that a file in which it can't be found gives nullopt. The reader has to go from the ELF
 * header to the section table, from there to the section names, and by name to the version text.
 * Most damaged cases take the small valid file of elf_program and change one header field, so a
 * failure points to one step of that path. The last tests read from disk, up to the programs of
 * this build.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>

#include "release/program_version.hpp"
#include "updater/fixtures.hpp"

namespace ardovane::updater {
namespace {

using testing::elf_program;
using testing::TempDirectory;
using testing::write_file;

// Passes a view of the string's bytes, not a copy, so the string has to live until the call
// returns; a temporary in the same expression does.
std::optional<std::string> version_of(const std::string& file) {
    return read_version_section({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
}

// The fixture's file with its ELF header or one section header changed.
std::string with_header(const std::function<void(Elf64_Ehdr&)>& change) {
    std::string file = elf_program("3.4.2");
    Elf64_Ehdr header;
    // Copied out and back with memcpy, because the string's buffer promises no alignment for an
    // Elf64_Ehdr and access through a cast pointer would be undefined.
    std::memcpy(&header, file.data(), sizeof header);
    change(header);
    std::memcpy(file.data(), &header, sizeof header);
    return file;
}

// In the fixture's file section 1 holds the section names and section 2 the version text. A
// section header is 64 bytes long, so index 2 starts 128 bytes after e_shoff.
std::string with_section(std::size_t index, const std::function<void(Elf64_Shdr&)>& change) {
    std::string file = elf_program("3.4.2");
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    Elf64_Shdr section;
    std::size_t at = header.e_shoff + index * sizeof section;
    std::memcpy(&section, file.data() + at, sizeof section);
    change(section);
    std::memcpy(file.data() + at, &section, sizeof section);
    return file;
}

TEST(ProgramVersion, ReadsTheSectionText) {
    EXPECT_EQ(version_of(elf_program("3.4.2")), "3.4.2");
    EXPECT_EQ(version_of(elf_program("3.5.0-rc.1+7", std::string(100000, 'x'))), "3.5.0-rc.1+7");
    // All 64 bytes, when no NUL ends the text.
    EXPECT_EQ(version_of(elf_program(std::string(64, '9'))), std::string(64, '9'));
}

TEST(ProgramVersion, NothingWhenNoVersionCanBeRead) {
    // One TiB is far past the end of the files made here, yet adding a small size to it does not
    // overflow. Overflow is left to the cases near UINT64_MAX: a table of three entries takes 192
    // bytes, and UINT64_MAX - 8 + 192 wraps to 183, which would pass a check that only compares
    // the sum with the file's size.
    const std::uint64_t past_end = 1ULL << 40;
    const std::pair<const char*, std::string> cases[] = {
        {"no version section", elf_program(std::nullopt)},
        {"an unfilled section", elf_program("")},
        {"not ELF", "#!/bin/sh\n" + std::string(300, ' ')},
        {"empty", ""},
        {"the ELF header cut short", elf_program("3.4.2").substr(0, 40)},
        {"the section table cut short", elf_program("3.4.2").substr(0, elf_program("3.4.2").size() - 10)},
        {"32-bit", with_header([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; })},
        {"big-endian", with_header([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; })},
        {"no section table", with_header([](Elf64_Ehdr& h) { h.e_shoff = 0; })},
        {"section table past the end", with_header([=](Elf64_Ehdr& h) { h.e_shoff = past_end; })},
        {"section table offset wraps", with_header([](Elf64_Ehdr& h) { h.e_shoff = UINT64_MAX - 8; })},
        {"entries too small", with_header([](Elf64_Ehdr& h) { h.e_shentsize = 32; })},
        {"more sections than the file holds", with_header([](Elf64_Ehdr& h) { h.e_shnum = 0xfeff; })},
        {"extended count of zero", with_header([](Elf64_Ehdr& h) { h.e_shnum = 0; })}, // section 0's size is 0
        {"names index out of range", with_header([](Elf64_Ehdr& h) { h.e_shstrndx = 7; })},
        {"extended names index out of range", with_header([](Elf64_Ehdr& h) { h.e_shstrndx = SHN_XINDEX; })},
        {"names past the end", with_section(1, [=](Elf64_Shdr& s) { s.sh_size = past_end; })},
        {"names offset wraps", with_section(1, [](Elf64_Shdr& s) { s.sh_offset = UINT64_MAX; })},
        {"name offset past the names", with_section(2, [](Elf64_Shdr& s) { s.sh_name = 1000; })},
        {"name without its NUL", with_section(1, [](Elf64_Shdr& s) { s.sh_size = 20; })},
        {"version section past the end", with_section(2, [=](Elf64_Shdr& s) { s.sh_offset = past_end; })},
        {"version section size wraps", with_section(2, [](Elf64_Shdr& s) { s.sh_size = UINT64_MAX; })},
        {"version section without bytes", with_section(2, [](Elf64_Shdr& s) { s.sh_type = SHT_NOBITS; })},
    };
    for (const auto& [name, file] : cases)
        EXPECT_EQ(version_of(file), std::nullopt) << name;
}

TEST(ProgramVersion, ExtendedSectionNumbering) {
    // 0 sections in the header: the count is section 0's size, and the names
    // index SHN_XINDEX means section 0's link.
    std::string file = with_header([](Elf64_Ehdr& h) {
        h.e_shnum = 0;
        h.e_shstrndx = SHN_XINDEX;
    });
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    Elf64_Shdr first{};
    // The fixture has three sections and keeps their names in section 1, so these are the values
    // the header itself held before they were moved here.
    first.sh_size = 3;
    first.sh_link = 1;
    // Section 0 is the first entry of the table and so lies at e_shoff itself.
    std::memcpy(file.data() + header.e_shoff, &first, sizeof first);
    EXPECT_EQ(version_of(file), "3.4.2");
}

TEST(ProgramVersion, FromFiles) {
    TempDirectory directory;
    write_file(directory / "app.AppImage", elf_program("3.4.2", "image"), 0755);
    write_file(directory / "empty", "");
    EXPECT_EQ(read_program_version(directory / "app.AppImage"), "3.4.2");
    EXPECT_EQ(read_program_version(directory / "empty"), std::nullopt);
    EXPECT_EQ(read_program_version(directory / "missing"), std::nullopt);
    // A directory exists, but it can't be read like a file; it has to end in nullopt like the
    // missing path.
    EXPECT_EQ(read_program_version(directory.path()), std::nullopt);
}

// The build's own programs and AppImages carry the versions they were built
// with (the AppImage's in its runtime, written when it was packed).
TEST(ProgramVersion, TheBuildsProgramsCarryTheirVersions) {
    const std::filesystem::path build = ARDOVANE_BINARY_DIR;
    const std::pair<std::string, std::string> files[] = {
        {"ardovane-loader-local", ARDOVANE_TEST_VERSION},
        {"ardovane-loader-local-next", ARDOVANE_TEST_NEXT_VERSION},
        {"Ardovane_Loader-local-" ARDOVANE_TEST_VERSION "-x86_64.AppImage", ARDOVANE_TEST_VERSION},
        {"Ardovane_Loader-local-" ARDOVANE_TEST_NEXT_VERSION "-x86_64.AppImage", ARDOVANE_TEST_NEXT_VERSION},
    };
    int found = 0;
    for (const auto& [name, version] : files) {
        // A build need not have all four files, so a missing one is passed over, while each one
        // present has to match.
        if (!std::filesystem::exists(build / name))
            continue;
        ++found;
        EXPECT_EQ(read_program_version(build / name), version) << name;
    }
    // With no file compared, a pass would prove nothing, so the test reports itself as skipped.
    if (found == 0)
        GTEST_SKIP() << "this build has no program variants or AppImages (a build without the page)";
}

} // namespace
} // namespace ardovane::updater
