#pragma once
// The product version that a program file of this build carries, read from
// the file's bytes without running it.
//
// Every program the build makes is an ELF file with a section named
// ".ardovane.version" of 64 bytes: the version text ("3.4.2"), padded with
// NUL bytes. The plain program has it from its settings unit; an AppImage has
// it in its runtime, the ELF program at the start of the file, filled in when
// the image is packed. All zeros means that no version was written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardovane::updater {

inline constexpr std::string_view version_section_name = ".ardovane.version";

// The text of the version section of the 64-bit little-endian ELF file in
// `bytes`, up to its first NUL byte. Nothing when the bytes are no such ELF
// file, when a table or the section lies outside them, when there is no
// version section, or when it holds no text.
std::optional<std::string> read_version_section(std::span<const std::uint8_t> bytes);

// The same for the file at `path`; nothing also when it cannot be read.
std::optional<std::string> read_program_version(const std::filesystem::path& path);

} // namespace ardovane::updater
