/*
 * Finds the version text that an ELF program carries in a named section. read_program_version maps
 * a regular file read-only and hands the mapping to read_version_section, which goes from the ELF
 * header to the section header table, then to the section name table, then to the section with the
 * wanted name. Offsets and sizes taken from the file are checked against the byte span before they
 * are used. A failed check gives nullopt, with no reason attached.
 */
#include "release/program_version.hpp"

#include <bit>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ardovane::updater {
namespace {

// The headers are copied out of the bytes as the host lays them out, which
// is the file's little-endian order on the only host the loader runs on.
static_assert(std::endian::native == std::endian::little);

using Bytes = std::span<const std::uint8_t>;

// `length` bytes at `offset`, when they lie inside `bytes`.
std::optional<Bytes> slice(Bytes bytes, std::uint64_t offset, std::uint64_t length) {
    // Written as a subtraction because offset + length could wrap: offset 2^64-8 with length 16
    // would add up to 8 and seem to fit. The first test keeps the subtraction from going below
    // zero. With 100 bytes, offset 90 and length 20 fail, since only 10 bytes are left.
    if (offset > bytes.size() || length > bytes.size() - offset)
        return std::nullopt;
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

template <typename Header>
std::optional<Header> read_header(Bytes bytes, std::uint64_t offset) {
    auto place = slice(bytes, offset, sizeof(Header));
    if (!place)
        return std::nullopt;
    Header header;
    // Copied, not cast in place, because an offset named by the file need not be aligned for
    // Header.
    std::memcpy(&header, place->data(), sizeof header);
    return header;
}

// The section header table: where it starts, how many entries, how far apart.
struct SectionTable {
    Bytes file;
    std::uint64_t offset;
    std::uint64_t entry_size;
    std::uint64_t count;

    std::optional<Elf64_Shdr> section(std::uint64_t index) const {
        if (index >= count)
            return std::nullopt;
        // The product cannot wrap, since section_table accepts a count only when that many entries
        // fit behind the offset.
        return read_header<Elf64_Shdr>(file, offset + index * entry_size);
    }

    std::optional<Bytes> contents(const Elf64_Shdr& section) const {
        // A NOBITS section takes no room in the file, so its offset and size describe no bytes
        // here.
        if (section.sh_type == SHT_NOBITS)
            return std::nullopt;
        return slice(file, section.sh_offset, section.sh_size);
    }
};

std::optional<SectionTable> section_table(Bytes bytes, const Elf64_Ehdr& header) {
    // The size test also keeps zero out of the division below. Entries larger than Elf64_Shdr are
    // accepted; entry_size is then the stride and the extra bytes are not read.
    if (header.e_shoff == 0 || header.e_shentsize < sizeof(Elf64_Shdr))
        return std::nullopt;
    SectionTable table{bytes, header.e_shoff, header.e_shentsize, header.e_shnum};
    // With 0xff00 sections or more, e_shnum is 0 and section 0 holds the count.
    if (table.count == 0) {
        auto first = read_header<Elf64_Shdr>(bytes, table.offset);
        if (!first)
            return std::nullopt;
        table.count = first->sh_size;
    }
    // Divides so that count * entry_size is never formed before it is known to fit. In a 1000-byte
    // file with the table at 800 and entries of 64 bytes, 200 / 64 allows 3 entries, and a count
    // of 4 fails.
    if (table.offset > bytes.size() || table.count > (bytes.size() - table.offset) / table.entry_size)
        return std::nullopt;
    return table;
}

// The NUL-terminated name at `offset` in the section name table.
std::optional<std::string_view> name_at(Bytes names, std::uint64_t offset) {
    if (offset >= names.size())
        return std::nullopt;
    auto rest = names.subspan(static_cast<std::size_t>(offset));
    const void* end = std::memchr(rest.data(), '\0', rest.size());
    if (!end)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(rest.data()),
                            static_cast<const std::uint8_t*>(end) - rest.data());
}

} // namespace

std::optional<std::string> read_version_section(Bytes bytes) {
    auto header = read_header<Elf64_Ehdr>(bytes, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    auto table = section_table(bytes, *header);
    if (!table)
        return std::nullopt;
    std::uint64_t names_index = header->e_shstrndx;
    // e_shstrndx has only 16 bits; an index too large for it is kept in the sh_link of section 0.
    if (names_index == SHN_XINDEX) {
        auto first = table->section(0);
        if (!first)
            return std::nullopt;
        names_index = first->sh_link;
    }
    auto names_section = table->section(names_index);
    auto names = names_section ? table->contents(*names_section) : std::nullopt;
    if (!names)
        return std::nullopt;

    for (std::uint64_t index = 0; index < table->count; ++index) {
        auto section = table->section(index);
        // An unreadable name is an empty optional, which compares unequal, so that section is
        // skipped and the search goes on. The first match decides: if its contents cannot be used,
        // no later section is tried.
        if (!section || name_at(*names, section->sh_name) != version_section_name)
            continue;
        auto contents = table->contents(*section);
        if (!contents)
            return std::nullopt;
        std::string_view text(reinterpret_cast<const char*>(contents->data()), contents->size());
        // Without a NUL, find gives npos and the whole section is the text.
        text = text.substr(0, text.find('\0'));
        if (text.empty())
            return std::nullopt;
        // The text must be copied, as read_program_version unmaps the bytes before it returns the
        // result.
        return std::string(text);
    }
    return std::nullopt;
}

std::optional<std::string> read_program_version(const std::filesystem::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    struct stat status {};
    // An empty file is turned away here because mmap refuses a length of zero.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    auto size = static_cast<std::size_t>(status.st_size);
    // The mapping outlives the descriptor, which can therefore be closed at once, whether mmap
    // succeeded or not.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapped == MAP_FAILED)
        return std::nullopt;
    auto version = read_version_section({static_cast<const std::uint8_t*>(mapped), size});
    munmap(mapped, size);
    return version;
}

} // namespace ardovane::updater
