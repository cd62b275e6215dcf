/* Clean-up helpers. The runtime's directories ($TMPDIR/.mount_*) outlive a
 * runtime that was killed with SIGKILL: a mount whose server died ("Transport
 * endpoint is not connected") or a whole extracted tree. Every start (and
 * every start again on its way out) removes those of this user that nothing
 * uses any more.
 *
 * Only the runtime's own: a directory is removed only when it carries the
 * runtime's mark (a file that the runtime leaves in every directory it makes,
 * right after taking its lock) and its lock is free. A directory is in use
 * while its lock is held: the runtime that made it takes an exclusive flock
 * on it and passes the descriptor on to AppRun (and to the FUSE server), so
 * the lock lasts as long as anything started from the image keeps it open.
 *
 * Mounts are never touched: a stopped FUSE server would block any look at its
 * mount point in the kernel. Which mounts are in a place comes from the mount
 * table, and whether the runtime that made one still lives from the kernel's
 * list of locks (/proc/locks): the directory's inode number, which the place's
 * listing gives without entering the mount, with an exclusive flock on it.
 * A mount of this user whose lock is free lost its server and is detached;
 * then the directory below it is judged like any other.
 *
 * Removal goes by descriptors (openat, unlinkat): a symbolic link planted in a
 * tree is removed, never followed, and nothing crosses into a mount. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime.h"

static const char prefix[] = ".mount_";
static const char kept_prefix[] = ".mount_kept-";
const char runtime_mark[] = ".ardovane-runtime";

int lock_mount_directory(const char* directory) {
    /* Not closed on exec: AppRun and what it starts hold the lock too. */
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat opened, named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0 ||
        fstatat(AT_FDCWD, directory, &named, AT_SYMLINK_NOFOLLOW) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
        /* Another start swept it away between its creation and the lock. */
        close(fd);
        return -1;
    }
    int mark = openat(fd, runtime_mark, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark < 0) {
        close(fd);
        return -1;
    }
    close(mark);
    return fd;
}

bool allows_programs(const char* directory) {
    struct statvfs status;
    return statvfs(directory, &status) == 0 && (status.f_flag & ST_NOEXEC) == 0;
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

/* Empties the directory open at `fd` (which the caller closes). */
static void empty_directory(int fd) {
    struct stat status;
    /* Extracted directories may lack the owner's write bit. */
    if (fstat(fd, &status) == 0 && (status.st_mode & S_IRWXU) != S_IRWXU)
        fchmod(fd, (status.st_mode & 07777) | S_IRWXU);
    int listing_fd = dup(fd);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : NULL;
    if (listing == NULL) {
        if (listing_fd >= 0)
            close(listing_fd);
        return;
    }
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            unlinkat(fd, name, 0);
            continue;
        }
        remove_tree_at(fd, name);
    }
    closedir(listing);
}

/* Removes `name` in `parent`, which is open at `fd`, once emptied. */
static void remove_opened(int parent, const char* name, int fd) {
    empty_directory(fd);
    struct stat opened, named;
    if (fstat(fd, &opened) == 0 && fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
        unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_tree_at(int parent, const char* name) {
    struct stat parent_status, status;
    if (fstat(parent, &parent_status) != 0 || fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    /* A directory on another device is a mount point: left alone. */
    if (status.st_dev != parent_status.st_dev)
        return;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened;
    if (fstat(fd, &opened) == 0 && opened.st_dev == parent_status.st_dev)
        remove_opened(parent, name, fd);
    close(fd);
}

void remove_tree(const char* directory) {
    char parent[PATH_MAX];
    snprintf(parent, sizeof parent, "%s", directory);
    char* slash = strrchr(parent, '/');
    if (slash == NULL || slash[1] == '\0')
        return;
    const char* name = slash + 1;
    if (slash == parent)
        parent[1] = '\0';
    else
        *slash = '\0';
    char name_copy[NAME_MAX + 1];
    snprintf(name_copy, sizeof name_copy, "%s", name);
    int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    remove_tree_at(fd, name_copy);
    close(fd);
}

/* Unmounts `path` lazily: directly as root, else with the FUSE helper that
 * mounted it. */
void detach_mount(const char* path) {
    if (umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execlp("fusermount3", "fusermount3", "-u", "-z", "-q", path, (char*)NULL);
        execlp("fusermount", "fusermount", "-u", "-z", "-q", path, (char*)NULL);
        _exit(127);
    }
    if (pid > 0)
        while (waitpid(pid, NULL, 0) < 0 && errno == EINTR)
            ;
}

/* Mount points in /proc/self/mountinfo escape blanks and backslashes as
 * octal sequences. */
static void unescape(char* text) {
    char* out = text;
    for (const char* in = text; *in; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out = (char)((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

/* A mount directly in the place being swept. */
struct mount_entry {
    char name[NAME_MAX + 1];
    bool ours; /* a FUSE mount of this user */
};

struct mount_list {
    struct mount_entry* entries;
    size_t count;
};

/* The mounts directly in `parent` whose names begin with ".mount_". */
static struct mount_list mounts_in(const char* parent) {
    struct mount_list list = {0};
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == NULL)
        return list;
    char owner[32];
    snprintf(owner, sizeof owner, ",user_id=%u,", (unsigned)getuid());
    size_t parent_length = strlen(parent);
    char* line = NULL;
    size_t capacity = 0;
    while (getline(&line, &capacity, mounts) > 0) {
        /* id parent major:minor root mountpoint options [optional...] - type source super */
        char* fields[5] = {0};
        char* save = NULL;
        char* token = strtok_r(line, " \n", &save);
        for (int index = 0; token != NULL && index < 5; ++index, token = strtok_r(NULL, " \n", &save))
            fields[index] = token;
        while (token != NULL && strcmp(token, "-") != 0)
            token = strtok_r(NULL, " \n", &save);
        char* type = strtok_r(NULL, " \n", &save);
        (void)strtok_r(NULL, " \n", &save);
        char* super = strtok_r(NULL, " \n", &save);
        if (fields[4] == NULL)
            continue;
        char* point = fields[4];
        unescape(point);
        if (strncmp(point, parent, parent_length) != 0 || point[parent_length] != '/')
            continue;
        const char* name = point + parent_length + 1;
        if (strncmp(name, prefix, sizeof prefix - 1) != 0 || strchr(name, '/') != NULL || strlen(name) > NAME_MAX)
            continue;
        struct mount_entry* grown = realloc(list.entries, (list.count + 1) * sizeof *grown);
        if (grown == NULL)
            break;
        list.entries = grown;
        struct mount_entry* entry = &list.entries[list.count++];
        snprintf(entry->name, sizeof entry->name, "%s", name);
        entry->ours = false;
        if (type != NULL && super != NULL && strncmp(type, "fuse", 4) == 0) {
            char options[strlen(super) + 3];
            snprintf(options, sizeof options, ",%s,", super);
            entry->ours = strstr(options, owner) != NULL;
        }
    }
    free(line);
    fclose(mounts);
    return list;
}

static const struct mount_entry* find_mount(const struct mount_list* list, const char* name) {
    for (size_t index = 0; index < list->count; ++index) {
        if (strcmp(list->entries[index].name, name) == 0)
            return &list->entries[index];
    }
    return NULL;
}

/* Whether some process holds a flock on the inode `inode` of `device`,
 * from the kernel's list of locks: "1: FLOCK ADVISORY WRITE 123 00:2a:4567 0 EOF". */
static bool flock_held(dev_t device, ino_t inode) {
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == NULL)
        return true; /* cannot tell: taken as held */
    bool held = false;
    char line[256];
    while (!held && fgets(line, sizeof line, locks) != NULL) {
        unsigned major_number, minor_number;
        unsigned long long number;
        char kind[16];
        /* Lines of blocked waiters ("1: -> FLOCK ...") do not hold. */
        if (strstr(line, "->") != NULL ||
            sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &major_number, &minor_number, &number) != 4)
            continue;
        held = strcmp(kind, "FLOCK") == 0 && major_number == major(device) && minor_number == minor(device) &&
               number == (unsigned long long)inode;
    }
    fclose(locks);
    return held;
}

/* Kept trees of AppImages at other paths (moved, deleted) go after this long
 * without a start from them. */
enum { unused_kept_seconds = 30 * 24 * 60 * 60 };

/* Whether the sweep may take the entry `name` (status `status`). */
static bool wanted(const char* name, const struct stat* status, const struct kept_tree* tree, enum sweep_scope scope) {
    enum kept_relation relation = kept_relation(name, tree);
    if (relation == not_kept)
        return scope != sweep_mounts_only || strncmp(name, kept_prefix, sizeof kept_prefix - 1) != 0;
    if (scope == sweep_mounts_only)
        return false;
    if (relation == kept_current)
        return scope == sweep_image_too;
    if (relation == kept_replaced)
        return true;
    return tree != NULL && time(NULL) - status->st_mtime >= unused_kept_seconds;
}

void sweep_stale_directories(const char* parent, const struct kept_tree* tree, enum sweep_scope scope) {
    DIR* listing = opendir(parent);
    if (listing == NULL)
        return;
    int parent_fd = dirfd(listing);
    struct stat parent_status;
    if (fstat(parent_fd, &parent_status) != 0) {
        closedir(listing);
        return;
    }
    struct mount_list mounts = mounts_in(parent);
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL) {
        const char* name = entry->d_name;
        if (strncmp(name, prefix, sizeof prefix - 1) != 0)
            continue;
        const struct mount_entry* mount = find_mount(&mounts, name);
        if (mount != NULL) {
            /* The listing gives the inode of the directory below the mount,
             * which the runtime that mounted it holds locked while it lives. */
            if (!mount->ours || flock_held(parent_status.st_dev, entry->d_ino))
                continue;
            char path[strlen(parent) + strlen(name) + 2];
            snprintf(path, sizeof path, "%s/%s", parent, name);
            detach_mount(path);
            /* Still mounted (several mounts stacked, or the detach failed):
             * left for a later start. */
            struct mount_list again = mounts_in(parent);
            bool mounted = find_mount(&again, name) != NULL;
            free(again.entries);
            if (mounted)
                continue;
        }
        struct stat status;
        if (fstatat(parent_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid() || status.st_dev != parent_status.st_dev || !wanted(name, &status, tree, scope))
            continue;
        int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened, mark;
        bool own = fstat(fd, &opened) == 0 && opened.st_ino == status.st_ino && opened.st_dev == status.st_dev &&
                   ((fstatat(fd, runtime_mark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
                     mark.st_uid == geteuid()) ||
                    strncmp(name, kept_prefix, sizeof kept_prefix - 1) == 0);
        if (own && flock(fd, LOCK_EX | LOCK_NB) == 0)
            remove_opened(parent_fd, name, fd);
        close(fd);
    }
    free(mounts.entries);
    closedir(listing);
}
