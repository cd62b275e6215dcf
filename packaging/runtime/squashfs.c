/* Access to the appended squashfs image through libsquashfuse: extraction to a
 * directory and a read-only FUSE mount. The library's configuration header
 * chooses the FUSE API version, so it comes before any other header. */
#define _GNU_SOURCE
#include <squashfuse/ll.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime.h"

enum { copy_block = 1 << 16 };

static int fail(const char* what, const char* path) {
    int saved = errno;
    fprintf(stderr, "appimage: %s %s: %s\n", what, path, strerror(saved));
    errno = saved;
    return -1;
}

static int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        data += written;
        size -= (size_t)written;
    }
    return 0;
}

/* Removes whatever a previous extraction left at `path`, except a directory. */
static int clear_path(const char* path) {
    struct stat existing;
    if (lstat(path, &existing) != 0)
        return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(existing.st_mode))
        return 0;
    return unlink(path);
}

static int extract_file(sqfs* fs, sqfs_inode* inode, const char* path, mode_t permissions) {
    if (clear_path(path) != 0)
        return fail("cannot replace", path);
    int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (out < 0)
        return fail("cannot create", path);
    static char buffer[copy_block];
    uint64_t size = inode->xtra.reg.file_size;
    uint64_t done = 0;
    int result = 0;
    while (done < size && result == 0) {
        sqfs_off_t chunk = (sqfs_off_t)(size - done < copy_block ? size - done : copy_block);
        if (sqfs_read_range(fs, inode, (sqfs_off_t)done, &chunk, buffer) != SQFS_OK || chunk <= 0) {
            fprintf(stderr, "appimage: cannot read %s from the image\n", path);
            result = -1;
        } else if (write_all(out, buffer, (size_t)chunk) != 0) {
            result = fail("cannot write", path);
        }
        done += (uint64_t)chunk;
    }
    if (result == 0 && fchmod(out, permissions) != 0)
        result = fail("cannot set the mode of", path);
    if (close(out) != 0 && result == 0)
        result = fail("cannot write", path);
    return result;
}

static int extract_symlink(sqfs* fs, sqfs_inode* inode, const char* path) {
    size_t size = 0;
    if (sqfs_readlink(fs, inode, NULL, &size) != SQFS_OK)
        return fail("cannot read the link", path);
    size += 1;
    char* target = malloc(size);
    if (target == NULL)
        return fail("out of memory at", path);
    int result = 0;
    if (sqfs_readlink(fs, inode, target, &size) != SQFS_OK)
        result = fail("cannot read the link", path);
    else if (clear_path(path) != 0 || symlink(target, path) != 0)
        result = fail("cannot create the link", path);
    free(target);
    return result;
}

static int extract_directory(const char* path, mode_t permissions) {
    /* The owner keeps write access so that the entries can be written. */
    if (mkdir(path, permissions | S_IRWXU) == 0)
        return 0;
    struct stat existing;
    if (errno == EEXIST && lstat(path, &existing) == 0 && S_ISDIR(existing.st_mode))
        return 0;
    return fail("cannot create the directory", path);
}

static int extract_entry(sqfs* fs, sqfs_traverse* walk, const char* target) {
    const char* name = sqfs_dentry_name(&walk->entry);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL) {
        fprintf(stderr, "appimage: refusing the entry name %s\n", name);
        return -1;
    }
    sqfs_inode inode;
    if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&walk->entry)) != SQFS_OK) {
        fprintf(stderr, "appimage: cannot read the inode of %s\n", walk->path);
        return -1;
    }
    size_t length = strlen(target) + strlen(walk->path) + 2;
    char* path = malloc(length);
    if (path == NULL)
        return -1;
    snprintf(path, length, "%s/%s", target, walk->path);
    mode_t permissions = inode.base.mode & 07777;
    int result = 0;
    switch (sqfs_mode(inode.base.inode_type) & S_IFMT) {
    case S_IFDIR: result = extract_directory(path, permissions); break;
    case S_IFREG: result = extract_file(fs, &inode, path, permissions); break;
    case S_IFLNK: result = extract_symlink(fs, &inode, path); break;
    case S_IFIFO:
        if (clear_path(path) != 0 || mkfifo(path, permissions) != 0)
            result = fail("cannot create the pipe", path);
        break;
    default: break; /* device nodes and sockets have no place in an application directory */
    }
    free(path);
    return result;
}

int squashfs_extract(int image, size_t offset, const char* target, extract_check go_on, void* context) {
    sqfs fs;
    if (sqfs_init(&fs, image, offset) != SQFS_OK) {
        fprintf(stderr, "appimage: the file holds no readable squashfs image at offset %zu\n", offset);
        errno = EINVAL;
        return -1;
    }
    int result = extract_directory(target, 0755);
    sqfs_traverse walk;
    if (result == 0 && sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
        fprintf(stderr, "appimage: cannot read the root directory of the image\n");
        result = -1;
    } else if (result == 0) {
        sqfs_err error = SQFS_OK;
        while (result == 0 && sqfs_traverse_next(&walk, &error)) {
            if (walk.dir_end)
                continue;
            if (go_on != NULL && !go_on(context)) {
                errno = ECANCELED;
                result = -1;
            } else {
                result = extract_entry(&fs, &walk, target);
            }
        }
        if (result == 0 && error != SQFS_OK) {
            fprintf(stderr, "appimage: the image's directory tree is damaged\n");
            errno = EIO;
            result = -1;
        }
        int saved = errno;
        sqfs_traverse_close(&walk);
        errno = saved;
    }
    int saved = errno;
    sqfs_destroy(&fs);
    errno = saved;
    return result;
}

/* The entry of `walk` in the tree open at `tree`: there with the image's
 * type, permissions and size? The tree's own entries are looked up below its
 * descriptor without following a symbolic link at the end. */
static bool entry_present(sqfs* fs, sqfs_traverse* walk, int tree) {
    sqfs_inode inode;
    if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&walk->entry)) != SQFS_OK)
        return false;
    struct stat status;
    if (fstatat(tree, walk->path, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    mode_t type = sqfs_mode(inode.base.inode_type) & S_IFMT;
    mode_t permissions = inode.base.mode & 07777;
    switch (type) {
    case S_IFREG:
        return S_ISREG(status.st_mode) && (uint64_t)status.st_size == inode.xtra.reg.file_size &&
               (status.st_mode & 07777) == permissions;
    case S_IFDIR:
        /* made with the owner's rights added (extract_directory) */
        return S_ISDIR(status.st_mode) && (status.st_mode & 07777) == (permissions | S_IRWXU);
    case S_IFIFO: return S_ISFIFO(status.st_mode) && (status.st_mode & 07777) == permissions;
    case S_IFLNK: return S_ISLNK(status.st_mode);
    default: return true; /* not extracted */
    }
}

/* Calls `visit` for every entry of the image until it returns false; 1 when
 * all were visited, 0 when `visit` stopped, -1 when the image is unreadable. */
static int walk_image(int image, size_t offset, bool (*visit)(sqfs*, sqfs_traverse*, void*), void* context) {
    sqfs fs;
    if (sqfs_init(&fs, image, offset) != SQFS_OK)
        return -1;
    int result = -1;
    sqfs_traverse walk;
    if (sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) == SQFS_OK) {
        sqfs_err error = SQFS_OK;
        result = 1;
        while (result == 1 && sqfs_traverse_next(&walk, &error)) {
            if (!walk.dir_end && !visit(&fs, &walk, context))
                result = 0;
        }
        if (result == 1 && error != SQFS_OK)
            result = -1;
        sqfs_traverse_close(&walk);
    }
    sqfs_destroy(&fs);
    return result;
}

static bool visit_present(sqfs* fs, sqfs_traverse* walk, void* tree) {
    return entry_present(fs, walk, *(int*)tree);
}

int squashfs_matches(int image, size_t offset, int tree) {
    return walk_image(image, offset, visit_present, &tree);
}

static bool visit_size(sqfs* fs, sqfs_traverse* walk, void* total) {
    sqfs_inode inode;
    uint64_t size = 4096;
    if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&walk->entry)) == SQFS_OK &&
        S_ISREG(sqfs_mode(inode.base.inode_type)))
        size = (inode.xtra.reg.file_size + 4095) / 4096 * 4096;
    *(uint64_t*)total += size;
    return true;
}

uint64_t squashfs_unpacked_size(int image, size_t offset) {
    uint64_t total = 4096;
    return walk_image(image, offset, visit_size, &total) == 1 ? total : 0;
}

/* The library reports mount failures itself; the caller falls back to
 * extraction then, so they are not shown. */
static void quiet_log(enum fuse_log_level level, const char* format, va_list arguments) {
    (void)level;
    (void)format;
    (void)arguments;
}

/* ---- the FUSE server's requests, on several threads ------------------------
 * At start the engine's processes fault their libraries in at the same time,
 * so the server answers on several threads (fuse_session_loop_mt). The
 * library's image state (inode table, metadata and block caches) is not made
 * for threads: every request except file reads runs under `library_lock`.
 * Reads, where the time goes (decompression), run in parallel on a pool of
 * readers, each an image handle with caches of its own. An open file keeps
 * its inode in the file handle, and the kernel keeps a file's pages across
 * opens (keep_cache: the image never changes while mounted), so the loader and
 * the engine's processes decompress each block of a shared library once. */

enum { reader_count = 4 };

struct reader {
    pthread_mutex_t lock;
    bool ready;
    sqfs fs;
};

static pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;
static struct reader readers[reader_count];
static int served_image = -1;
static size_t served_offset;

/* A free reader, else waits for one; the caller unlocks it. Reads of one file
 * go to the same reader while it is free, whose block cache then holds the
 * block that the last read ended in. All readers read the file the start
 * opened (pread, which keeps no position). NULL when the image is unreadable. */
static struct reader* take_reader(fuse_ino_t file) {
    unsigned start = (unsigned)(file % reader_count);
    struct reader* reader = NULL;
    for (unsigned index = 0; index < reader_count && reader == NULL; ++index) {
        struct reader* candidate = &readers[(start + index) % reader_count];
        if (pthread_mutex_trylock(&candidate->lock) == 0)
            reader = candidate;
    }
    if (reader == NULL) {
        reader = &readers[start];
        pthread_mutex_lock(&reader->lock);
    }
    if (!reader->ready) {
        if (sqfs_init(&reader->fs, served_image, served_offset) != SQFS_OK) {
            pthread_mutex_unlock(&reader->lock);
            return NULL;
        }
        reader->ready = true;
    }
    return reader;
}

static void close_readers(void) {
    for (size_t index = 0; index < reader_count; ++index) {
        if (readers[index].ready) {
            sqfs_destroy(&readers[index].fs);
            readers[index].ready = false;
        }
    }
}

static void serve_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    sqfs_inode* inode = malloc(sizeof *inode);
    if (inode == NULL) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    pthread_mutex_lock(&library_lock);
    sqfs_err found = sqfs_ll_inode(fuse_req_userdata(req), inode, ino);
    pthread_mutex_unlock(&library_lock);
    if (found != SQFS_OK || !S_ISREG(sqfs_mode(inode->base.inode_type))) {
        free(inode);
        fuse_reply_err(req, found != SQFS_OK ? ENOENT : EINVAL);
        return;
    }
    fi->fh = (uint64_t)(uintptr_t)inode;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0)
        free(inode); /* the opener was interrupted; no release follows */
}

static void serve_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    free((void*)(uintptr_t)fi->fh);
    fuse_reply_err(req, 0);
}

static void serve_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    sqfs_inode* inode = (sqfs_inode*)(uintptr_t)fi->fh;
    uint64_t file_size = inode->xtra.reg.file_size;
    if (offset < 0 || (uint64_t)offset >= file_size || size == 0) {
        fuse_reply_buf(req, NULL, 0);
        return;
    }
    if (size > file_size - (uint64_t)offset)
        size = (size_t)(file_size - (uint64_t)offset);
    char* buffer = malloc(size);
    struct reader* reader = buffer != NULL ? take_reader(ino) : NULL;
    if (reader == NULL) {
        free(buffer);
        fuse_reply_err(req, buffer == NULL ? ENOMEM : EIO);
        return;
    }
    sqfs_off_t length = (sqfs_off_t)size;
    sqfs_err result = sqfs_read_range(&reader->fs, inode, (sqfs_off_t)offset, &length, buffer);
    pthread_mutex_unlock(&reader->lock);
    if (result != SQFS_OK)
        fuse_reply_err(req, EIO);
    else
        fuse_reply_buf(req, buffer, (size_t)length);
    free(buffer);
}

/* The library's own handlers, one at a time. */
#define LOCKED(name, parameters, arguments)                                                                            \
    static void locked_##name parameters {                                                                             \
        pthread_mutex_lock(&library_lock);                                                                             \
        sqfs_ll_op_##name arguments;                                                                                   \
        pthread_mutex_unlock(&library_lock);                                                                           \
    }
LOCKED(getattr, (fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi), (req, ino, fi))
LOCKED(opendir, (fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi), (req, ino, fi))
LOCKED(releasedir, (fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi), (req, ino, fi))
LOCKED(readdir, (fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi),
       (req, ino, size, off, fi))
LOCKED(lookup, (fuse_req_t req, fuse_ino_t parent, const char* name), (req, parent, name))
LOCKED(create, (fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi),
       (req, parent, name, mode, fi))
LOCKED(readlink, (fuse_req_t req, fuse_ino_t ino), (req, ino))
LOCKED(listxattr, (fuse_req_t req, fuse_ino_t ino, size_t size), (req, ino, size))
LOCKED(getxattr, (fuse_req_t req, fuse_ino_t ino, const char* name, size_t size), (req, ino, name, size))
LOCKED(forget, (fuse_req_t req, fuse_ino_t ino, unsigned long nlookup), (req, ino, nlookup))
#undef LOCKED

static void locked_statfs(fuse_req_t req, fuse_ino_t ino) {
    pthread_mutex_lock(&library_lock);
    stfs_ll_op_statfs(req, ino);
    pthread_mutex_unlock(&library_lock);
}

static const struct fuse_lowlevel_ops served_operations = {
    .getattr = locked_getattr,
    .opendir = locked_opendir,
    .releasedir = locked_releasedir,
    .readdir = locked_readdir,
    .lookup = locked_lookup,
    .open = serve_open,
    .create = locked_create,
    .release = serve_release,
    .read = serve_read,
    .readlink = locked_readlink,
    .listxattr = locked_listxattr,
    .getxattr = locked_getxattr,
    .forget = locked_forget,
    .statfs = locked_statfs,
};

/* Serves until the session ends; threads are added while all are busy. */
static void serve_requests(struct fuse_session* session, int image, size_t offset) {
    served_image = image;
    served_offset = offset;
    for (size_t index = 0; index < reader_count; ++index)
        pthread_mutex_init(&readers[index].lock, NULL);
    struct fuse_loop_config config = {.clone_fd = 0, .max_idle_threads = reader_count};
    fuse_session_loop_mt(session, &config);
    close_readers();
}

int squashfs_serve(int image, size_t offset, const char* mountpoint, int ready_fd) {
    fuse_set_log_func(quiet_log);
    /* What sqfs_ll_open does, on the descriptor instead of a path. */
    sqfs_ll* ll = calloc(1, sizeof *ll);
    if (ll == NULL || sqfs_init(&ll->fs, image, offset) != SQFS_OK)
        return 1;
    if (sqfs_ll_init(ll) != SQFS_OK)
        return 1;
    struct fuse_lowlevel_ops operations = served_operations;
    char* argv[] = {"appimage", "-o", "ro,nodev,nosuid,subtype=appimage", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    struct fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, ll);
    if (session == NULL)
        return 1;
    if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, mountpoint) != 0) {
        fuse_session_destroy(session);
        return 1;
    }
    if (write_all(ready_fd, "1", 1) != 0) {
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        return 1;
    }
    close(ready_fd);
    serve_requests(session, image, offset);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return 0;
}
