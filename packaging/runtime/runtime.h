/* The AppImage runtime: an ELF program followed by a squashfs image that holds
 * the application directory. These functions are shared by its units, which
 * call one way: the start (main.c) uses the keeper (keep.c), and both use the
 * clean-up helpers (stale.c) and the image (squashfs.c, elf.c), which call
 * nothing of the others. The image is always read through the descriptor
 * that the start opened (`image`), never by its path: an update may put
 * another file there meanwhile. */
#ifndef ARDOVANE_RUNTIME_H
#define ARDOVANE_RUNTIME_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "cache_directory.h"

/* ---- the image (elf.c, squashfs.c) ------------------------------------------- */

/* Offset of the first byte after the ELF program in the file open at `image`,
 * which is where the appended squashfs image begins; -1 when the file cannot
 * be read or is no 64-bit little-endian ELF file. */
long long elf_end_offset(int image);

/* Asked between the entries of an extraction: false stops it. */
typedef bool (*extract_check)(void* context);

/* Writes the tree of the image at `offset` below `target`, which is created
 * if missing. `go_on` (may be NULL) is asked before each entry. Returns 0, or
 * -1 after printing the reason (errno tells ENOSPC apart; ECANCELED when
 * `go_on` stopped it). */
int squashfs_extract(int image, size_t offset, const char* target, extract_check go_on, void* context);

/* 1 when every entry of the image is below the directory `tree` with its
 * type, its permissions (directories: at least the owner's) and, for files,
 * its size; 0 when one is not; -1 when the image cannot be read. */
int squashfs_matches(int image, size_t offset, int tree);

/* Bytes that the image's tree takes when unpacked: its files rounded up to
 * 4 KiB blocks and a block for every other entry; 0 when unreadable. */
uint64_t squashfs_unpacked_size(int image, size_t offset);

/* Mounts the image read-only at `mountpoint` with FUSE, writes one byte to
 * `ready_fd` once the mount exists, then serves requests until SIGTERM,
 * SIGINT or SIGHUP and unmounts. Returns the exit status for the serving
 * process: 0 after a clean unmount, 1 when the mount failed. */
int squashfs_serve(int image, size_t offset, const char* mountpoint, int ready_fd);

/* ---- clean-up helpers (stale.c) ------------------------------------------------ */

/* Every directory the runtime makes carries this file: the sweep removes
 * nothing else (kept trees' names aside, which older runtimes did not mark). */
extern const char runtime_mark[];

/* Takes the lock that marks the runtime directory `directory` as in use,
 * then leaves the mark in it; gives the lock's descriptor, which is not closed
 * on exec, or -1 when the lock cannot be had or the directory was removed
 * meanwhile. */
int lock_mount_directory(const char* directory);

/* Whether programs may run from files in `directory` (not mounted noexec). */
bool allows_programs(const char* directory);

/* The kept tree of an image (keep.c): where it is or goes. */
struct kept_tree {
    char name[64];         /* .mount_kept-<place>-<key> */
    char parent[PATH_MAX]; /* the cache directory */
    char path[PATH_MAX];
    int parent_fd; /* the cache directory, checked (keep.c), or -1 */
};

/* How a directory name relates to the kept tree of the running image. */
enum kept_relation {
    not_kept,       /* not a kept tree's name */
    kept_current,   /* the running image's tree */
    kept_replaced,  /* an earlier image's at the same path: goes when unused */
    kept_elsewhere, /* an image at another path: goes when unused for long */
};

/* `name` against the running image's tree (`tree` may be NULL). */
enum kept_relation kept_relation(const char* name, const struct kept_tree* tree);

/* What a sweep of one place may remove besides leftovers. */
enum sweep_scope {
    sweep_leftovers,  /* runtime directories nobody holds, old kept trees */
    sweep_image_too,  /* and this image's own unheld trees (ARDOVANE_IMAGE_KEEP=0) */
    sweep_mounts_only /* no kept tree at all */
};

/* Removes the runtime directories directly in `parent` (".mount_*") that
 * this user's runtime made and that nothing holds, and the kept trees that
 * are no longer needed; see stale.c. `tree` (may be NULL) is the running
 * image's. Never touches a mount point (mounts are judged from the mount
 * table and the locks) and never follows a symbolic link. */
void sweep_stale_directories(const char* parent, const struct kept_tree* tree, enum sweep_scope scope);

/* Removes the directory `name` in the directory `parent` with everything in
 * it, by descriptors: it follows no symbolic link and crosses no mount. */
void remove_tree_at(int parent, const char* name);

/* The same by path (the parent directory is looked up once). */
void remove_tree(const char* directory);

/* Unmounts the mount at `path` lazily. */
void detach_mount(const char* path);

/* ---- the kept tree (keep.c) ------------------------------------------------------ */

/* False when ARDOVANE_IMAGE_KEEP=0. */
bool keeping_enabled(void);

/* Fills `tree` for the image at `offset` in `image`, an AppImage whose path
 * is `file_name`, and opens the cache directory (made when missing) if it is
 * fit for a tree (owned by this user and writable by nobody else, and so is
 * every directory on its way). -1 when the image cannot be read or the cache
 * directory cannot be named; `tree->parent_fd` is -1 when it is not fit, and
 * `why` (may be NULL) then says why. */
int kept_tree_place(const char* file_name, int image, size_t offset, struct kept_tree* tree, const char** why);

/* What a start found at the tree's name. */
enum kept_state {
    tree_usable,  /* there whole; held by the returned descriptor */
    tree_missing, /* nothing there (or a damaged tree, which went) */
    tree_busy,    /* a damaged tree that is still in use, or a keeper at work */
    tree_blocked, /* something that is no tree of this user's: never made */
};

/* The tree when it is there whole: `*held` is a descriptor of it that holds
 * it in use (shared lock, not closed on exec). A damaged one that nobody
 * uses is removed. */
enum kept_state use_kept_tree(int image, size_t offset, const struct kept_tree* tree, int* held);

/* A blocked name: one line on standard error the first time, remembered in
 * the keeper's record so that later starts say nothing and unpack nothing. */
void report_blocked_tree(const struct kept_tree* tree);

/* A start from the tree `held` failed: the tree goes (now, or by the sweep
 * once its last user ended) and AppRun's remembered system check with it. */
void discard_kept_tree(const struct kept_tree* tree, int held);

/* --appimage-keep-as: makes, in the foreground, the kept tree that a start
 * of this image from `file_name` would use. 0 when it is there whole
 * afterwards, else 1 after one line on standard error. */
int keep_as(int image, size_t offset, const char* file_name);

/* Starts the keeper process that makes the tree after a delay; its pid, or
 * -1. `inherited_lock` is closed in the keeper. */
pid_t start_keeper(int image, size_t offset, const struct kept_tree* tree, int inherited_lock);

#endif
