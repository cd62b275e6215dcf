/* The AppImage runtime: an ELF program followed by a squashfs image that holds
 * the application directory. These functions are shared by its units. */
#ifndef ARDOVANE_RUNTIME_H
#define ARDOVANE_RUNTIME_H

#include <stddef.h>

/* Offset of the first byte after the ELF program in the file at `path`, which
 * is where the appended squashfs image begins; -1 when the file cannot be read
 * or is no 64-bit little-endian ELF file. */
long long elf_end_offset(const char* path);

/* Writes the tree of the image at `offset` in `image` below `target`, which is
 * created if missing. Returns 0, or -1 after printing the reason. */
int squashfs_extract(const char* image, size_t offset, const char* target);

/* Mounts the image read-only at `mountpoint` with FUSE, writes one byte to
 * `ready_fd` once the mount exists, then serves requests until SIGTERM,
 * SIGINT or SIGHUP and unmounts. Returns the exit status for the serving
 * process: 0 after a clean unmount, 1 when the mount failed. */
int squashfs_serve(const char* image, size_t offset, const char* mountpoint, int ready_fd);

#endif
