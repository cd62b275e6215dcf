/* Access to the appended squashfs image through libsquashfuse: extraction to a
 * directory and a read-only FUSE mount. The library's configuration header
 * chooses the FUSE API version, so it comes before any other header. */
#define _GNU_SOURCE
#include <squashfuse/ll.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime.h"

enum { copy_block = 1 << 16 };

static int fail(const char* what, const char* path) {
    fprintf(stderr, "appimage: %s %s: %s\n", what, path, strerror(errno));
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

int squashfs_extract(const char* image, size_t offset, const char* target) {
    int fd = open(image, O_RDONLY);
    if (fd < 0)
        return fail("cannot open", image);
    sqfs fs;
    if (sqfs_init(&fs, fd, offset) != SQFS_OK) {
        fprintf(stderr, "appimage: %s holds no readable squashfs image at offset %zu\n", image, offset);
        close(fd);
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
            if (!walk.dir_end)
                result = extract_entry(&fs, &walk, target);
        }
        if (result == 0 && error != SQFS_OK) {
            fprintf(stderr, "appimage: the image's directory tree is damaged\n");
            result = -1;
        }
        sqfs_traverse_close(&walk);
    }
    sqfs_destroy(&fs);
    close(fd);
    return result;
}

/* The library reports mount failures itself; the caller falls back to
 * extraction then, so they are not shown. */
static void quiet_log(enum fuse_log_level level, const char* format, va_list arguments) {
    (void)level;
    (void)format;
    (void)arguments;
}

int squashfs_serve(const char* image, size_t offset, const char* mountpoint, int ready_fd) {
    fuse_set_log_func(quiet_log);
    sqfs_ll* ll = sqfs_ll_open(image, offset);
    if (ll == NULL)
        return 1;
    struct fuse_lowlevel_ops operations = {
        .getattr = sqfs_ll_op_getattr,
        .opendir = sqfs_ll_op_opendir,
        .releasedir = sqfs_ll_op_releasedir,
        .readdir = sqfs_ll_op_readdir,
        .lookup = sqfs_ll_op_lookup,
        .open = sqfs_ll_op_open,
        .create = sqfs_ll_op_create,
        .release = sqfs_ll_op_release,
        .read = sqfs_ll_op_read,
        .readlink = sqfs_ll_op_readlink,
        .listxattr = sqfs_ll_op_listxattr,
        .getxattr = sqfs_ll_op_getxattr,
        .forget = sqfs_ll_op_forget,
        .statfs = stfs_ll_op_statfs,
    };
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
    fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return 0;
}
