/* Where the ELF program ends and the appended image begins. */
#define _GNU_SOURCE
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "runtime.h"

static int read_exact(int fd, void* buffer, size_t size, uint64_t offset) {
    return pread(fd, buffer, size, (off_t)offset) == (ssize_t)size ? 0 : -1;
}

static uint64_t larger(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

/* The end of the program is the largest end among its ELF header, program
 * header table, section header table and segment contents. Linkers put the
 * section header table last; the segments count as well so that a file whose
 * section headers were stripped still yields the right offset. */
long long elf_end_offset(int fd) {
    long long result = -1;
    Elf64_Ehdr header;
    if (read_exact(fd, &header, sizeof header, 0) != 0)
        goto done;
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        goto done;
    uint64_t end = header.e_ehsize;
    end = larger(end, header.e_phoff + (uint64_t)header.e_phentsize * header.e_phnum);
    end = larger(end, header.e_shoff + (uint64_t)header.e_shentsize * header.e_shnum);
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment;
        if (read_exact(fd, &segment, sizeof segment, header.e_phoff + (uint64_t)index * header.e_phentsize) != 0)
            goto done;
        end = larger(end, segment.p_offset + segment.p_filesz);
    }
    result = (long long)end;
done:
    return result;
}

/* The product version of the image, where the loader's updater and the
 * release tools read it from the file's bytes: 64 bytes, the version text
 * padded with NUL bytes. The runtime is built once for every image, so the
 * section stays zero here and pack-appimage writes the version into it. */
__attribute__((used, section(".ardovane.version"))) static const char image_version[64] = {0};
