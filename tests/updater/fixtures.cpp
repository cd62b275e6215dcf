/*
 * Builds the inputs of the updater tests on disk and in memory: scratch directories, files,
 * minisign keys and signatures, minimal ELF programs and tar packages. Signing and packaging go
 * through run_program, which starts the real tools, and their output files are read back with
 * read_file. Keys and signatures are then handed out as base64 text. A failing tool throws, so a
 * test does not go on with half-made input.
 */
#include "updater/fixtures.hpp"

#include <cstring>
#include <elf.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

namespace ardovane::updater::testing {

TempDirectory::TempDirectory(const std::filesystem::path& parent) {
    std::string pattern = (parent / "ardovane-updater-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so the pattern must be a writable
    // string, and path_ is taken from it only afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed in " + parent.string());
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    // The overload with an error code does not report a failed removal by throwing, which matters
    // inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // Each byte is the low eight bits of one draw. The standard fixes the output sequence of
    // mt19937, so a seed gives the same bytes with every library.
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    // A file that cannot be opened yields an empty string, just like an empty file; callers that
    // care must check for existence themselves.
    content << stream.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    {
        // The inner block closes the stream, and so flushes the content, before the mode is
        // changed and the caller reads the file.
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // Set explicitly because the mode of a newly created file is subject to the umask, and an
    // overwritten file keeps its old one.
    chmod(path.c_str(), mode);
}

mode_t file_mode(const std::filesystem::path& path) {
    struct stat status {};
    // A missing file gives 0, the same as a file without permission bits.
    if (stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

std::string base64(std::string_view bytes) {
    // The encoded length counts a terminating NUL: three bytes need 5 characters here, cut to 4
    // below.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

std::vector<std::filesystem::path> directory_entries(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    // On an error the iterator equals the end iterator, so a directory that does not exist gives
    // an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        entries.push_back(entry.path());
    return entries;
}

int run_program(const std::vector<std::string>& arguments) {
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // The caller sees 127 when execvp fails; -1 is left for a failed fork or wait and for a
        // child ended by a signal. _exit skips the exit handlers and stream buffers copied from
        // the parent.
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

SigningKey::SigningKey(const std::filesystem::path& directory)
    : public_key_(directory / "minisign.pub"), secret_key_(directory / "minisign.key") {
    std::filesystem::create_directories(directory);
    // With -W the key has no password, so later signing does not stop at a prompt; -f replaces an
    // existing pair. The shell is there to discard the standard output.
    if (run_program(
            {"sh", "-c",
             "minisign -G -W -f -p '" + public_key_.string() + "' -s '" + secret_key_.string() + "' >/dev/null"}) != 0)
        throw std::runtime_error("minisign -G failed");
}

std::string SigningKey::public_key_text() const {
    return base64(read_file(public_key_));
}

std::string SigningKey::sign(const std::filesystem::path& file, bool legacy, const std::string& trusted_comment) const {
    // The two kinds get different suffixes, so a legacy and a prehashed signature of one file can
    // lie side by side.
    std::filesystem::path signature = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> arguments{"minisign", "-S"};
    if (legacy)
        arguments.push_back("-l");
    // These go to execvp without a shell, so the tab in a trusted comment arrives unchanged.
    for (const std::string& argument : {std::string("-s"), secret_key_.string(), std::string("-m"), file.string(),
                                        std::string("-x"), signature.string(), std::string("-t"), trusted_comment})
        arguments.push_back(argument);
    if (run_program(arguments) != 0)
        throw std::runtime_error("minisign -S failed");
    return base64(read_file(signature));
}

std::string elf_program(std::optional<std::string_view> version, std::string_view tail) {
    // The length is explicit because the literal contains NULs: 1 + 9 + 1 + 17 + 1 = 29. The names
    // start at offsets 1 and 11, which the sh_name values below must match.
    const std::string names = std::string("\0.shstrtab\0.ardovane.version\0", 29);
    std::string field(64, '\0');
    if (version)
        field.replace(0, version->size(), *version);
    // With a 64-byte header the names start at 64, the field at 64 + 29 = 93 and the table at 93 +
    // 64 = 157. The pieces must be appended below in this same order.
    const std::size_t names_offset = sizeof(Elf64_Ehdr);
    const std::size_t field_offset = names_offset + names.size();
    const std::size_t table_offset = field_offset + field.size();
    // Without a version the 64 zero bytes are still written, but no section refers to them, so the
    // offsets stay the same in both forms.
    const std::size_t sections = version ? 3 : 2;

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_shoff = table_offset;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = static_cast<Elf64_Half>(sections);
    header.e_shstrndx = 1;
    // Entry 0 stays zeroed as the null section that ELF requires. Entry 2 is filled in either way
    // but left out of the file when there is no version.
    Elf64_Shdr table[3]{};
    table[1] = Elf64_Shdr{.sh_name = 1, .sh_type = SHT_STRTAB, .sh_offset = names_offset, .sh_size = names.size()};
    table[2] = Elf64_Shdr{.sh_name = 11,
                          .sh_type = SHT_PROGBITS,
                          .sh_flags = SHF_ALLOC,
                          .sh_offset = field_offset,
                          .sh_size = field.size()};

    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file += names;
    file += field;
    file.append(reinterpret_cast<const char*>(table), sections * sizeof(Elf64_Shdr));
    file += tail;
    return file;
}

std::string make_package(const std::filesystem::path& directory, const std::vector<PackageEntry>& entries, bool gzip) {
    std::filesystem::path staging = directory / "staging";
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    // Without recursion a directory entry adds only itself, so files below it are not archived
    // twice and the list order holds. The archive has this name even when it is not compressed.
    std::vector<std::string> arguments{
        "tar", gzip ? "-czf" : "-cf", (directory / "package.tar.gz").string(), "--no-recursion",
        "-C",  staging.string()};
    for (const PackageEntry& entry : entries) {
        std::filesystem::path path = staging / entry.name;
        if (entry.name.ends_with('/')) {
            std::filesystem::create_directories(path);
            // The owner keeps full access so that later entries can be written inside; a mode of
            // 0555 is therefore archived as 0755.
            chmod(path.c_str(), entry.mode | 0700);
        } else {
            // Parent directories that are not listed are created on disk but get no archive member
            // of their own.
            write_file(path, entry.content, entry.mode);
        }
        arguments.push_back(entry.name);
    }
    if (run_program(arguments) != 0)
        throw std::runtime_error("tar failed");
    // The archive stays in the directory after the call, so that a test can sign it there.
    std::string package = read_file(directory / "package.tar.gz");
    std::filesystem::remove_all(staging);
    return package;
}

std::string local_pki(std::string_view file) {
    return std::string(ARDOVANE_LOCAL_PKI) + "/" + std::string(file);
}

} // namespace ardovane::updater::testing
