#pragma once
// Fixtures of the updater tests: temporary directories, files, and real
// peers run at test time (minisign for keys and signatures, GNU tar for
// packages).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ardovane::updater::testing {

class TempDirectory {
public:
    explicit TempDirectory(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Bytes that do not compress, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);
mode_t file_mode(const std::filesystem::path& path); // permission bits
std::string base64(std::string_view bytes);
std::vector<std::filesystem::path> directory_entries(const std::filesystem::path& directory);

// Runs a program and returns its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& arguments);

// A minisign key pair made by `minisign -G -W` in `directory`.
class SigningKey {
public:
    explicit SigningKey(const std::filesystem::path& directory);
    // Base64 of the public key file: the form the updater is configured with.
    std::string public_key_text() const;
    // Base64 of the signature file made by `minisign -S` (prehashed "ED") or
    // `minisign -S -l` (legacy "Ed").
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:0\tfile:package.tar.gz") const;
    const std::filesystem::path& public_key_file() const { return public_key_; }
    const std::filesystem::path& secret_key_file() const { return secret_key_; }

private:
    std::filesystem::path public_key_;
    std::filesystem::path secret_key_;
};

// A small 64-bit little-endian ELF file with a section header table: a null
// section, the section names and, when `version` is given, a 64-byte
// ".ardovane.version" section holding it NUL-padded; then `tail` (an
// AppImage's image follows its runtime the same way).
std::string elf_program(std::optional<std::string_view> version, std::string_view tail = {});

// One member of a test package, written to disk and archived in list order.
struct PackageEntry {
    std::string name;    // "dir/", "notes.txt", "Ardovane.AppImage"
    std::string content; // ignored for directories (names ending in "/")
    mode_t mode = 0644;
};

// `tar -czf` (or `-cf` when `gzip` is false) over the entries, in order.
std::string make_package(const std::filesystem::path& directory, const std::vector<PackageEntry>& entries,
                         bool gzip = true);

std::string local_pki(std::string_view file); // <build>/local-pki/<file>

} // namespace ardovane::updater::testing
