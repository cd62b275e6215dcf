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
 * A tree is used only when every entry of the image is there with its type,
 * permissions and size; a tree that is not is removed (when nobody uses it)
 * and made anew. Users hold a shared flock on the tree while anything started
 * from it runs; removal takes the exclusive lock, so a tree in use stays.
 *
 * Whose: no tree is made, used or removed in a cache directory that is not
 * the running user's or that others can write, nor below a directory on its
 * way that others could change (see open_cache). Past that check the tree is
 * reached through the cache directory's descriptor, never by a path again.
 *
 * Space: the keeper unpacks only when the file system keeps the tree's size
 * plus a margin (2 % of its size, at least 64 MiB, at most 1 GiB) free, and
 * stops when, while it unpacks, the free space falls to the margin; one
 * keeper of this user works at a time (a lock on its record); a tree that did
 * not fit is not tried again before the free space grew or a day passed.
 * The record (<cache>/.ardovane-keeper) also remembers tree names that are
 * blocked (something else there), which are reported once.
 *
 *   ARDOVANE_IMAGE_KEEP=0        neither use nor make a kept tree, and remove
 *                                this image's unheld trees
 *   ARDOVANE_IMAGE_KEEP_DELAY=N  seconds before the keeper starts (20) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "runtime.h"

enum {
    default_delay_seconds = 20,
    superblock_size = 96,
    metadata_limit = 64 << 20,
    retry_seconds = 24 * 60 * 60,
};

static const char kept_prefix[] = ".mount_kept-";
static const char record_name[] = ".ardovane-keeper";
static const char stamp_directory[] = "ardovane-loader";
static const char stamp_name[] = "system-check";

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
static int image_key(int image, size_t offset, uint64_t* key) {
    unsigned char superblock[superblock_size];
    if (pread(image, superblock, sizeof superblock, (off_t)offset) != (ssize_t)sizeof superblock ||
        memcmp(superblock, "hsqs", 4) != 0)
        return -1;
    uint64_t bytes_used = little_endian64(superblock + 40);
    uint64_t inode_table = little_endian64(superblock + 64);
    if (inode_table >= bytes_used || bytes_used - inode_table > metadata_limit)
        return -1;
    uint64_t hash = fnv1a(0xcbf29ce484222325ULL, superblock, sizeof superblock);
    static unsigned char buffer[1 << 16];
    for (uint64_t position = inode_table; position < bytes_used;) {
        size_t want = bytes_used - position < sizeof buffer ? (size_t)(bytes_used - position) : sizeof buffer;
        ssize_t got = pread(image, buffer, want, (off_t)(offset + position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        hash = fnv1a(hash, buffer, (size_t)got);
        position += (uint64_t)got;
    }
    *key = hash;
    return 0;
}

/* ---- whose cache directory --------------------------------------------------------- */

static char refusal[PATH_MAX * 2 + 256];

/* Whether the directory `path` (status `status`) may lie on the way to a
 * tree: at the user's home and below it, the user's own, writable by nobody
 * else (the group only when it is the user's own group); above the home,
 * root's or the user's, and writable by others only with the sticky bit
 * (/tmp), which keeps them from renaming what is not theirs. The cache
 * directory itself is always the user's own. */
static bool fit_on_way(const char* path, const struct stat* status, bool at_home, bool last) {
    bool others_write =
        (status->st_mode & S_IWOTH) != 0 || ((status->st_mode & S_IWGRP) != 0 && status->st_gid != getegid());
    bool fit;
    if (at_home || last)
        fit = status->st_uid == geteuid() && !others_write;
    else
        fit =
            (status->st_uid == 0 || status->st_uid == geteuid()) && (!others_write || (status->st_mode & S_ISVTX) != 0);
    if (!fit)
        snprintf(refusal, sizeof refusal,
                 "%s is not this user's own or others can write it: no kept tree is made or used below it", path);
    return fit;
}

/* Opens the cache directory `cache` (made when missing), walking from the
 * root one directory at a time without following a symbolic link and
 * checking each (fit_on_way); -1 with `refusal` set when one is unfit. */
static int open_cache(const char* cache) {
    /* The resolved form of the part that exists, then the missing rest. */
    char existing[PATH_MAX], resolved[PATH_MAX], missing[PATH_MAX] = "";
    snprintf(existing, sizeof existing, "%s", cache);
    while (realpath(existing, resolved) == NULL) {
        char* slash = strrchr(existing, '/');
        if (errno != ENOENT || slash == NULL || slash == existing) {
            snprintf(refusal, sizeof refusal, "cannot resolve the cache directory %s: %s", cache, strerror(errno));
            return -1;
        }
        char tail[PATH_MAX];
        snprintf(tail, sizeof tail, "%s%s", slash, missing);
        snprintf(missing, sizeof missing, "%s", tail);
        *slash = '\0';
    }
    char full[PATH_MAX * 2];
    snprintf(full, sizeof full, "%s%s", strcmp(resolved, "/") == 0 ? "" : resolved, missing);
    char home[PATH_MAX] = "";
    const char* home_variable = getenv("HOME");
    if (home_variable == NULL || home_variable[0] != '/' || realpath(home_variable, home) == NULL)
        home[0] = '\0';
    size_t home_length = strlen(home);

    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !fit_on_way("/", &status, false, full[0] == '\0')) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    size_t missing_from = strlen(full) - strlen(missing);
    for (char* component = full + 1; *component != '\0';) {
        char* end = strchr(component, '/');
        size_t length = end != NULL ? (size_t)(end - component) : strlen(component);
        char name[NAME_MAX + 1];
        if (length == 0 || length > NAME_MAX) {
            close(fd);
            snprintf(refusal, sizeof refusal, "cannot use the cache directory %s", cache);
            return -1;
        }
        memcpy(name, component, length);
        name[length] = '\0';
        if ((size_t)(component - full) >= missing_from && mkdirat(fd, name, 0700) != 0 && errno != EEXIST) {
            snprintf(refusal, sizeof refusal, "cannot make the cache directory %s: %s", cache, strerror(errno));
            close(fd);
            return -1;
        }
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        char path[PATH_MAX * 2];
        snprintf(path, sizeof path, "%.*s", (int)(component - full + (ptrdiff_t)length), full);
        bool last = end == NULL || end[1] == '\0';
        bool at_home = home_length > 0 && strncmp(path, home, home_length) == 0 &&
                       (path[home_length] == '\0' || path[home_length] == '/');
        if (fd < 0) {
            snprintf(refusal, sizeof refusal, "cannot open %s without following a link: %s", path, strerror(errno));
            return -1;
        }
        if (fstat(fd, &status) != 0 || !fit_on_way(path, &status, at_home, last)) {
            close(fd);
            return -1;
        }
        component += length;
        while (*component == '/')
            ++component;
    }
    return fd;
}

int kept_tree_place(const char* file_name, int image, size_t offset, struct kept_tree* tree, const char** why) {
    uint64_t key;
    char cache[PATH_MAX];
    tree->parent_fd = -1;
    if (image_key(image, offset, &key) != 0 || cache_directory(cache) != 0) {
        if (why != NULL)
            *why = "cannot name the kept tree: no cache directory (HOME or XDG_CACHE_HOME) or an unreadable image";
        return -1;
    }
    uint64_t place = fnv1a(0xcbf29ce484222325ULL, (const unsigned char*)file_name, strlen(file_name)) & 0xffffffffULL;
    snprintf(tree->name, sizeof tree->name, "%s%08llx-%016llx", kept_prefix, (unsigned long long)place,
             (unsigned long long)key);
    tree->parent_fd = open_cache(cache);
    if (tree->parent_fd < 0 && why != NULL)
        *why = refusal;
    char resolved[PATH_MAX];
    const char* parent = realpath(cache, resolved) != NULL ? resolved : cache;
    snprintf(tree->parent, sizeof tree->parent, "%s", parent);
    int written = snprintf(tree->path, sizeof tree->path, "%s/%s", parent, tree->name);
    return written > 0 && written < (int)sizeof tree->path ? 0 : -1;
}

/* ---- the keeper's record ---------------------------------------------------------------
 * Lines "nospace <tree> <free bytes> <time>" (a tree that did not fit) and
 * "blocked <tree>" (reported once). Its exclusive flock is also the keeper's
 * lock: one keeper of this user at a time. */

struct record {
    int fd;
    char text[4096];
};

/* Opens and locks the record; false when another keeper holds it. */
static bool open_record(const struct kept_tree* tree, struct record* record) {
    record->fd = openat(tree->parent_fd, record_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat status;
    if (record->fd < 0 || fstat(record->fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        flock(record->fd, LOCK_EX | LOCK_NB) != 0) {
        if (record->fd >= 0)
            close(record->fd);
        record->fd = -1;
        return false;
    }
    ssize_t got = pread(record->fd, record->text, sizeof record->text - 1, 0);
    record->text[got > 0 ? got : 0] = '\0';
    return true;
}

/* The line of `kind` about `tree`, or NULL. */
static const char* record_line(const struct record* record, const char* kind, const struct kept_tree* tree) {
    char start[128];
    snprintf(start, sizeof start, "%s %s", kind, tree->name);
    size_t length = strlen(start);
    for (const char* line = record->text; *line != '\0';) {
        if (strncmp(line, start, length) == 0 && (line[length] == ' ' || line[length] == '\n'))
            return line;
        const char* next = strchr(line, '\n');
        if (next == NULL)
            break;
        line = next + 1;
    }
    return NULL;
}

/* Replaces the lines about `tree` with `line` (none when NULL), writes the
 * record and closes it. */
static void close_record(struct record* record, const struct kept_tree* tree, const char* line) {
    char text[sizeof record->text + 256];
    size_t length = 0;
    for (const char* cursor = record->text; *cursor != '\0';) {
        const char* next = strchr(cursor, '\n');
        size_t size = next != NULL ? (size_t)(next - cursor) + 1 : strlen(cursor);
        const char* space = memchr(cursor, ' ', size);
        bool about = space != NULL && strncmp(space + 1, tree->name, strlen(tree->name)) == 0;
        if (!about && length + size < sizeof record->text - 256) {
            memcpy(text + length, cursor, size);
            length += size;
        }
        cursor += size;
    }
    if (line != NULL)
        length += (size_t)snprintf(text + length, sizeof text - length, "%s\n", line);
    if (length != strlen(record->text) || memcmp(text, record->text, length) != 0) {
        if (pwrite(record->fd, text, length, 0) == (ssize_t)length)
            (void)ftruncate(record->fd, (off_t)length);
    }
    close(record->fd);
    record->fd = -1;
}

void report_blocked_tree(const struct kept_tree* tree) {
    struct record record;
    if (tree->parent_fd < 0 || !open_record(tree, &record))
        return;
    if (record_line(&record, "blocked", tree) != NULL) {
        close(record.fd);
        return;
    }
    fprintf(stderr,
            "appimage: %s is taken by something else (not a directory of this user's), so the image is mounted "
            "at every start; remove it to let the image be kept there\n",
            tree->path);
    char line[128];
    snprintf(line, sizeof line, "blocked %s", tree->name);
    close_record(&record, tree, line);
}

/* ---- using a tree ----------------------------------------------------------------------- */

enum kept_state use_kept_tree(int image, size_t offset, const struct kept_tree* tree, int* held) {
    *held = -1;
    struct stat named, opened;
    if (fstatat(tree->parent_fd, tree->name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? tree_missing : tree_blocked;
    if (!S_ISDIR(named.st_mode) || named.st_uid != geteuid() || (named.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return tree_blocked;
    /* From here on the tree is this descriptor: what AppRun runs from, what
     * is checked and what is locked. */
    int fd = openat(tree->parent_fd, tree->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return tree_busy;
    struct statvfs file_system;
    /* A shared lock: other starts may use the tree at the same time; one that
     * is being removed (exclusive lock) is not used. */
    if (fstat(fd, &opened) != 0 || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev ||
        flock(fd, LOCK_SH | LOCK_NB) != 0 || fstatvfs(fd, &file_system) != 0 || (file_system.f_flag & ST_NOEXEC) != 0) {
        close(fd);
        return tree_busy;
    }
    if (squashfs_matches(image, offset, fd) != 1) {
        /* Damaged or cut down since it was made: removed unless in use. */
        enum kept_state state = tree_busy;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_tree_at(tree->parent_fd, tree->name);
            state = tree_missing;
        }
        close(fd);
        return state;
    }
    /* Its time of last use, by which trees of AppImages that are gone age. */
    futimens(fd, NULL);
    *held = fd;
    return tree_usable;
}

void discard_kept_tree(const struct kept_tree* tree, int held) {
    /* Out of the way at once under a part directory's name, which the sweep
     * removes once nobody holds it, so that a keeper can make the tree anew. */
    char name[sizeof tree->name + 32];
    snprintf(name, sizeof name, "%s.part-%06x", tree->name, (unsigned)(getpid() ^ time(NULL)) & 0xffffffu);
    if (renameat2(tree->parent_fd, tree->name, tree->parent_fd, name, RENAME_NOREPLACE) == 0 &&
        flock(held, LOCK_EX | LOCK_NB) == 0)
        remove_tree_at(tree->parent_fd, name);
    close(held);
    /* AppRun's remembered verdict may rest on what was damaged. */
    int stamps = openat(tree->parent_fd, stamp_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (stamps >= 0) {
        unlinkat(stamps, stamp_name, 0);
        close(stamps);
    }
}

/* ---- making a tree ------------------------------------------------------------------------ */

static unsigned keep_delay(void) {
    const char* value = getenv("ARDOVANE_IMAGE_KEEP_DELAY");
    if (value == NULL || value[0] < '0' || value[0] > '9')
        return default_delay_seconds;
    unsigned long seconds = strtoul(value, NULL, 10);
    return seconds > 86400 ? 86400 : (unsigned)seconds;
}

/* The free space left to others while and after the keeper writes. */
static uint64_t margin_bytes(const struct statvfs* file_system) {
    uint64_t size = (uint64_t)file_system->f_blocks * file_system->f_frsize;
    uint64_t margin = size / 50;
    if (margin < (64ULL << 20))
        margin = 64ULL << 20;
    return margin > (1ULL << 30) ? 1ULL << 30 : margin;
}

static uint64_t free_bytes(const struct statvfs* file_system) {
    return (uint64_t)file_system->f_bavail * file_system->f_frsize;
}

struct budget {
    int directory;
    uint64_t margin;
};

/* Goes on while the file system keeps more than the margin free. */
static bool within_budget(void* context) {
    const struct budget* budget = context;
    struct statvfs file_system;
    return fstatvfs(budget->directory, &file_system) == 0 && free_bytes(&file_system) > budget->margin;
}

static const char* mebibytes(uint64_t bytes, char buffer[32]) {
    snprintf(buffer, 32, "%llu MiB", (unsigned long long)((bytes + (1 << 20) - 1) >> 20));
    return buffer;
}

/* The keeper's work: makes the tree, whole or not at all. In the background
 * (`foreground` false) it also honours the record: a tree that did not fit
 * waits for more free space or a day. Returns 0 when the tree is there
 * whole, else 1 after one line on standard error that says why. */
static int keep(int image, size_t offset, const struct kept_tree* tree, bool foreground) {
    if (tree->parent_fd < 0) {
        fprintf(stderr, "appimage: %s\n", refusal);
        return 1;
    }
    struct statvfs file_system;
    if (fstatvfs(tree->parent_fd, &file_system) != 0 || (file_system.f_flag & ST_NOEXEC) != 0) {
        fprintf(stderr, "appimage: the cache directory %s does not allow running programs (mounted noexec)\n",
                tree->parent);
        return 1;
    }
    struct record record;
    if (!open_record(tree, &record)) {
        fprintf(stderr, "appimage: another start is making a kept tree in %s now\n", tree->parent);
        return 1;
    }
    int held = -1;
    enum kept_state state = use_kept_tree(image, offset, tree, &held);
    if (state == tree_usable) {
        close(held);
        close_record(&record, tree, NULL);
        return 0;
    }
    if (state != tree_missing) {
        fprintf(stderr, "appimage: %s is %s\n", tree->path,
                state == tree_blocked ? "taken by something that is no kept tree of this user's"
                                      : "a damaged tree still in use");
        close(record.fd);
        return 1;
    }
    uint64_t needed = squashfs_unpacked_size(image, offset);
    uint64_t margin = margin_bytes(&file_system);
    uint64_t available = free_bytes(&file_system);
    const char* last = record_line(&record, "nospace", tree);
    unsigned long long last_free = 0;
    long long last_time = 0;
    if (!foreground && last != NULL &&
        sscanf(last + strlen("nospace ") + strlen(tree->name), " %llu %lld", &last_free, &last_time) == 2 &&
        available <= last_free && time(NULL) - last_time < retry_seconds && time(NULL) >= last_time) {
        close(record.fd);
        return 1;
    }
    char line[160], size_text[32], margin_text[32], free_text[32];
    snprintf(line, sizeof line, "nospace %s %llu %lld", tree->name, (unsigned long long)available,
             (long long)time(NULL));
    if (needed == 0 || available < needed + margin) {
        fprintf(stderr,
                "appimage: no space for the kept tree in %s: it needs %s and %s are to stay free, %s are free\n",
                tree->parent, mebibytes(needed, size_text), mebibytes(margin, margin_text),
                mebibytes(available, free_text));
        close_record(&record, tree, line);
        return 1;
    }
    char part[PATH_MAX];
    int written = snprintf(part, sizeof part, "%s.part-XXXXXX", tree->path);
    if (written <= 0 || written >= (int)sizeof part || mkdtemp(part) == NULL) {
        fprintf(stderr, "appimage: cannot make a directory in %s: %s\n", tree->parent, strerror(errno));
        close(record.fd);
        return 1;
    }
    const char* part_name = strrchr(part, '/') + 1;
    int lock = lock_mount_directory(part);
    if (lock < 0) {
        fprintf(stderr, "appimage: %s was removed while it was being made\n", part);
        unlinkat(tree->parent_fd, part_name, AT_REMOVEDIR);
        close(record.fd);
        return 1;
    }
    struct budget budget = {.directory = lock, .margin = margin};
    int status = 1;
    bool full = false;
    /* The tree reaches the disk before its name says that it is whole. */
    if (squashfs_extract(image, offset, part, within_budget, &budget) != 0) {
        full = errno == ENOSPC || errno == EDQUOT || errno == ECANCELED;
        if (errno == ECANCELED)
            fprintf(stderr, "appimage: stopped making the kept tree: less than %s left free in %s\n",
                    mebibytes(margin, margin_text), tree->parent);
    } else if (syncfs(lock) != 0) {
        fprintf(stderr, "appimage: cannot write %s to the disk: %s\n", part, strerror(errno));
    } else if (renameat2(tree->parent_fd, part_name, tree->parent_fd, tree->name, RENAME_NOREPLACE) != 0) {
        fprintf(stderr, "appimage: cannot put the kept tree at %s: %s\n", tree->path, strerror(errno));
    } else {
        fsync(tree->parent_fd);
        status = 0;
    }
    if (status != 0)
        remove_tree_at(tree->parent_fd, part_name);
    close(lock);
    close_record(&record, tree, full ? line : NULL);
    return status;
}

int keep_as(int image, size_t offset, const char* file_name) {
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
    const char* why = NULL;
    if (written <= 0 || written >= (int)sizeof place || kept_tree_place(place, image, offset, &tree, &why) != 0) {
        fprintf(stderr, "appimage: %s\n", why != NULL ? why : "cannot name the kept tree");
        return 1;
    }
    int status = keep(image, offset, &tree, true);
    if (tree.parent_fd >= 0)
        close(tree.parent_fd);
    return status;
}

pid_t start_keeper(int image, size_t offset, const struct kept_tree* tree, int inherited_lock) {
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
    _exit(keep(image, offset, tree, false));
}
