/* The AppImage runtime: an ELF program followed by a squashfs image that holds
 * the application directory. These functions are shared by its units. */
#ifndef ARDOVANE_RUNTIME_H
#define ARDOVANE_RUNTIME_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "cache_directory.h"

/* Offset of the first byte after the ELF program in the file at `path`, which
 * is where the appended squashfs image begins; -1 when the file cannot be read
 * or is no 64-bit little-endian ELF file. */
long long elf_end_offset(const char* path);

/* Writes the tree of the image at `offset` in `image` below `target`, which is
 * created if missing. Returns 0, or -1 after printing the reason. */
int squashfs_extract(const char* image, size_t offset, const char* target);

/* 1 when every entry of the image at `offset` is below `target` with its
 * type (and, for files, its size), 0 when one is not, -1 when the image
 * cannot be read. */
int squashfs_matches(const char* image, size_t offset, const char* target);

/* Mounts the image read-only at `mountpoint` with FUSE, writes one byte to
 * `ready_fd` once the mount exists, then serves requests until SIGTERM,
 * SIGINT or SIGHUP and unmounts. Returns the exit status for the serving
 * process: 0 after a clean unmount, 1 when the mount failed. */
int squashfs_serve(const char* image, size_t offset, const char* mountpoint, int ready_fd);

/* Takes the lock that marks the runtime directory `directory` as in use and
 * gives its descriptor, which is not closed on exec, or -1 when the lock
 * cannot be had or the directory was removed meanwhile. */
int lock_mount_directory(const char* directory);

/* Whether programs may run from files in `directory` (not mounted noexec). */
bool allows_programs(const char* directory);

/* The kept tree of an image (keep.c): where it is or goes. */
struct kept_tree {
    char name[64];         /* .mount_kept-<place>-<key> */
    char parent[PATH_MAX]; /* the cache directory */
    char path[PATH_MAX];
};

/* How a directory name relates to the kept tree of the running image. */
enum kept_relation {
    not_kept,       /* not a kept tree's name */
    kept_current,   /* the running image's tree */
    kept_replaced,  /* an earlier image's at the same path: goes when unused */
    kept_elsewhere, /* an image at another path: goes when unused for long */
};

/* False when ARDOVANE_IMAGE_KEEP=0. */
bool keeping_enabled(void);

/* Fills `tree` for the image at `offset` in `image`, an AppImage whose path
 * is `file_name`; -1 when the image or the cache directory cannot be had. */
int kept_tree_place(const char* file_name, const char* image, size_t offset, struct kept_tree* tree);

/* `name` against the running image's tree (`tree` may be NULL). */
enum kept_relation kept_relation(const char* name, const struct kept_tree* tree);

/* When the tree is there whole: a descriptor that holds it in use (shared
 * lock, not closed on exec); else -1, after removing a damaged tree that
 * nobody uses. */
int use_kept_tree(const char* image, size_t offset, const struct kept_tree* tree);

/* --appimage-keep-as: makes, in the foreground, the kept tree that a start
 * of this image from `file_name` would use. 0 when it is there whole
 * afterwards, else 1 after one line on standard error. */
int keep_as(const char* image, size_t offset, const char* file_name);

/* Starts the keeper process that makes the tree after a delay; its pid, or
 * -1. `inherited_lock` is closed in the keeper. */
pid_t start_keeper(const char* image, size_t offset, const struct kept_tree* tree, int inherited_lock);

/* Removes the runtime directories directly in `parent` (".mount_*") that
 * belong to this user and that nothing uses any more, and the kept trees
 * that are no longer needed; see stale.c. `tree` (may be NULL) is the running
 * image's, which stays. */
void sweep_stale_directories(const char* parent, const struct kept_tree* tree);

/* Removes `directory` with everything in it, never crossing into a mount. */
void remove_tree(const char* directory);

/* Unmounts the mount at `path` lazily. */
void detach_mount(const char* path);

#endif
