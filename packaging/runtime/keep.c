/* The kept tree: the image unpacked once into the cache directory and started
 * from there afterwards.
 *
 * A FUSE mount is new at every start, so the kernel's page cache of the last
 * start is gone and every page the engine touches is decompressed again
 * (about 0.5 s of CPU and 0.8 s of waiting per start). A start from a kept
 * tree reads plain files that the page cache keeps, like the unpacked program.
 *
 * The tree is <cache>/.mount_kept-<place>-<key> (<cache>: $XDG_CACHE_HOME,
 * else ~/.cache): <place> is a hash of the AppImage's path, <key> one of the
 * image's superblock and metadata tables, which hold every file's size and
 * the size of each of its compressed blocks. So an update, which puts a new
 * image at the same path, gets a new tree and the old one goes. The name
 * begins with ".mount_", as every runtime directory does.
 *
 * A start whose tree is missing runs from a FUSE mount as before and starts
 * a keeper: after a delay (the application has shown its window and started
 * what it starts by then) it unpacks the image at idle CPU and I/O priority
 * into <tree>.part-XXXXXX, flushes it to the disk and renames it into place,
 * so a tree is there whole or not at all. The keeper ends with the runtime:
 * an application that ends first leaves no tree and nothing half written
 * (the next start sweeps an unlocked part directory away).
 *
 * A tree is used only when every entry of the image is there with its type
 * and size; a tree that is not is removed (when nobody uses it) and made
 * anew. Users hold a shared flock on the tree while anything started from
 * it runs; removal takes the exclusive lock, so a tree in use stays.
 *
 *   ARDOVANE_IMAGE_KEEP=0        neither use nor make a kept tree
 *   ARDOVANE_IMAGE_KEEP_DELAY=N  seconds before the keeper starts (20) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "runtime.h"

enum { default_delay_seconds = 20, superblock_size = 96, metadata_limit = 64 << 20 };

static const char kept_prefix[] = ".mount_kept-";

bool keeping_enabled(void) {
    const char* value = getenv("ARDOVANE_IMAGE_KEEP");
    return value == NULL || strcmp(value, "0") != 0;
}

static uint64_t fnv1a(uint64_t hash, const unsigned char* data, size_t size) {
    for (size_t index = 0; index < size; ++index) {
        hash ^= data[index];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

static uint64_t little_endian64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int index = 7; index >= 0; --index)
        value = value << 8 | bytes[index];
    return value;
}

/* Hash of the superblock and of the metadata tables after the data (inodes,
 * directories, fragments, ids, export and xattr tables). */
static int image_key(const char* image, size_t offset, uint64_t* key) {
    int fd = open(image, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char superblock[superblock_size];
    int result = -1;
    if (pread(fd, superblock, sizeof superblock, (off_t)offset) != (ssize_t)sizeof superblock ||
        memcmp(superblock, "hsqs", 4) != 0)
        goto done;
    uint64_t bytes_used = little_endian64(superblock + 40);
    uint64_t inode_table = little_endian64(superblock + 64);
    if (inode_table >= bytes_used || bytes_used - inode_table > metadata_limit)
        goto done;
    uint64_t hash = fnv1a(0xcbf29ce484222325ULL, superblock, sizeof superblock);
    static unsigned char buffer[1 << 16];
    for (uint64_t position = inode_table; position < bytes_used;) {
        size_t want = bytes_used - position < sizeof buffer ? (size_t)(bytes_used - position) : sizeof buffer;
        ssize_t got = pread(fd, buffer, want, (off_t)(offset + position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            goto done;
        hash = fnv1a(hash, buffer, (size_t)got);
        position += (uint64_t)got;
    }
    *key = hash;
    result = 0;
done:
    close(fd);
    return result;
}

int kept_tree_place(const char* file_name, const char* image, size_t offset, struct kept_tree* tree) {
    uint64_t key;
    char cache[PATH_MAX];
    if (image_key(image, offset, &key) != 0 || cache_directory(cache) != 0)
        return -1;
    uint64_t place = fnv1a(0xcbf29ce484222325ULL, (const unsigned char*)file_name, strlen(file_name)) & 0xffffffffULL;
    snprintf(tree->name, sizeof tree->name, "%s%08llx-%016llx", kept_prefix, (unsigned long long)place,
             (unsigned long long)key);
    /* The cache may not exist yet; the tree's path is then made below it as
     * the cache directory is spelled. */
    char resolved[PATH_MAX];
    const char* parent = realpath(cache, resolved) != NULL ? resolved : cache;
    snprintf(tree->parent, sizeof tree->parent, "%s", parent);
    int written = snprintf(tree->path, sizeof tree->path, "%s/%s", parent, tree->name);
    return written > 0 && written < (int)sizeof tree->path ? 0 : -1;
}

enum kept_relation kept_relation(const char* name, const struct kept_tree* tree) {
    size_t prefix_length = sizeof kept_prefix - 1;
    if (strncmp(name, kept_prefix, prefix_length) != 0 || strlen(name) != prefix_length + 8 + 1 + 16)
        return not_kept;
    for (size_t index = prefix_length; name[index] != '\0'; ++index) {
        bool hex = (name[index] >= '0' && name[index] <= '9') || (name[index] >= 'a' && name[index] <= 'f');
        if (index == prefix_length + 8 ? name[index] != '-' : !hex)
            return not_kept;
    }
    if (tree == NULL)
        return kept_elsewhere;
    if (strcmp(name, tree->name) == 0)
        return kept_current;
    return strncmp(name, tree->name, prefix_length + 8) == 0 ? kept_replaced : kept_elsewhere;
}

int use_kept_tree(const char* image, size_t offset, const struct kept_tree* tree) {
    int fd = open(tree->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat opened, named;
    /* A shared lock: other starts may use the tree at the same time; one that
     * is being removed (exclusive lock) is not used. */
    if (fstat(fd, &opened) != 0 || opened.st_uid != geteuid() || flock(fd, LOCK_SH | LOCK_NB) != 0 ||
        stat(tree->path, &named) != 0 || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev ||
        !allows_programs(tree->path)) {
        close(fd);
        return -1;
    }
    if (squashfs_matches(image, offset, tree->path) != 1) {
        /* Damaged or cut down since it was made: removed unless in use. */
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            remove_tree(tree->path);
        close(fd);
        return -1;
    }
    /* Its time of last use, by which trees of AppImages that are gone age. */
    futimens(fd, NULL);
    return fd;
}

static unsigned keep_delay(void) {
    const char* value = getenv("ARDOVANE_IMAGE_KEEP_DELAY");
    if (value == NULL || value[0] < '0' || value[0] > '9')
        return default_delay_seconds;
    unsigned long seconds = strtoul(value, NULL, 10);
    return seconds > 86400 ? 86400 : (unsigned)seconds;
}

static int make_directories(const char* path) {
    if (mkdir(path, 0700) == 0 || errno == EEXIST)
        return 0;
    if (errno != ENOENT)
        return -1;
    char parent[PATH_MAX];
    snprintf(parent, sizeof parent, "%s", path);
    char* slash = strrchr(parent, '/');
    if (slash == NULL || slash == parent)
        return -1;
    *slash = '\0';
    if (make_directories(parent) != 0)
        return -1;
    return mkdir(path, 0700) == 0 || errno == EEXIST ? 0 : -1;
}

/* The keeper's work: makes the tree, whole or not at all. Returns 0, or 1
 * after one line on standard error that says why. */
static int keep(const char* image, size_t offset, const struct kept_tree* tree) {
    if (make_directories(tree->parent) != 0) {
        fprintf(stderr, "appimage: cannot make the cache directory %s: %s\n", tree->parent, strerror(errno));
        return 1;
    }
    if (!allows_programs(tree->parent)) {
        fprintf(stderr, "appimage: the cache directory %s does not allow running programs (mounted noexec)\n",
                tree->parent);
        return 1;
    }
    char part[PATH_MAX];
    int written = snprintf(part, sizeof part, "%s.part-XXXXXX", tree->path);
    if (written <= 0 || written >= (int)sizeof part || mkdtemp(part) == NULL) {
        fprintf(stderr, "appimage: cannot make a directory in %s: %s\n", tree->parent, strerror(errno));
        return 1;
    }
    int lock = lock_mount_directory(part);
    if (lock < 0) {
        fprintf(stderr, "appimage: %s was removed while it was being made\n", part);
        rmdir(part);
        return 1;
    }
    int status = 1;
    /* The tree reaches the disk before its name says that it is whole. */
    if (squashfs_extract(image, offset, part) != 0) {
        /* squashfs_extract said why */
    } else if (syncfs(lock) != 0) {
        fprintf(stderr, "appimage: cannot write %s to the disk: %s\n", part, strerror(errno));
    } else if (rename(part, tree->path) != 0) {
        fprintf(stderr, "appimage: cannot put the kept tree at %s: %s\n", tree->path, strerror(errno));
    } else {
        int parent = open(tree->parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent >= 0) {
            fsync(parent);
            close(parent);
        }
        status = 0;
    }
    if (status != 0)
        remove_tree(part);
    close(lock);
    return status;
}

int keep_as(const char* image, size_t offset, const char* file_name) {
    /* The start at `file_name` names its tree after the path that
     * /proc/self/exe gives: the file's directory resolved, then its name. */
    char directory[PATH_MAX], name[PATH_MAX], resolved[PATH_MAX], place[PATH_MAX];
    snprintf(directory, sizeof directory, "%s", file_name);
    snprintf(name, sizeof name, "%s", file_name);
    const char* base = basename(name);
    if (base[0] == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0 || strcmp(base, "/") == 0) {
        fprintf(stderr, "appimage: --appimage-keep-as needs the path of an AppImage file, not %s\n", file_name);
        return 1;
    }
    if (realpath(dirname(directory), resolved) == NULL) {
        fprintf(stderr, "appimage: cannot resolve the directory of %s: %s\n", file_name, strerror(errno));
        return 1;
    }
    int written = snprintf(place, sizeof place, "%s/%s", strcmp(resolved, "/") == 0 ? "" : resolved, base);
    struct kept_tree tree;
    if (written <= 0 || written >= (int)sizeof place || kept_tree_place(place, image, offset, &tree) != 0) {
        fprintf(stderr, "appimage: cannot name the kept tree: no cache directory (HOME or XDG_CACHE_HOME) or an "
                        "unreadable image\n");
        return 1;
    }
    int held = use_kept_tree(image, offset, &tree);
    if (held < 0 && keep(image, offset, &tree) != 0) {
        /* Another keeper may have put the same tree in place meanwhile. */
        held = use_kept_tree(image, offset, &tree);
        if (held < 0)
            return 1;
    }
    if (held >= 0)
        close(held);
    return 0;
}

pid_t start_keeper(const char* image, size_t offset, const struct kept_tree* tree, int inherited_lock) {
    pid_t runtime = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (inherited_lock >= 0)
        close(inherited_lock);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP)
            signal(number, SIG_DFL);
    }
    setpgid(0, 0); /* a terminal's Ctrl+C is the application's business */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runtime)
        _exit(1);
    /* It says nothing: a tree that cannot be made is made at a later start,
     * and until then the image is mounted as before. */
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
        _exit(1);
    struct timespec rest = {.tv_sec = keep_delay()};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    struct sched_param idle = {0};
    sched_setscheduler(0, SCHED_IDLE, &idle);
    /* I/O priority class "idle" (3) for this process (who 1, id 0). */
    syscall(SYS_ioprio_set, 1, 0, 3 << 13);
    _exit(keep(image, offset, tree));
}
