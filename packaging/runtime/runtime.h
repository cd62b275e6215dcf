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

/* Takes the lock that marks the runtime directory `directory` as in use and
 * gives its descriptor, which is not closed on exec, or -1 when the lock
 * cannot be had or the directory was removed meanwhile. */
int lock_mount_directory(const char* directory);

/* Removes the runtime directories directly in `parent` (".mount_*") that
 * belong to this user and that nothing uses any more; see stale.c. */
void sweep_stale_directories(const char* parent);

/* Removes `directory` with everything in it, never crossing into a mount. */
void remove_tree(const char* directory);

/* Unmounts the mount at `path` lazily. */
void detach_mount(const char* path);

#endif
