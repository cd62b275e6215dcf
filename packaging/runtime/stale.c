/* The runtime's directories ($TMPDIR/.mount_*) outlive a runtime that was
 * killed with SIGKILL: a mount whose server died ("Transport endpoint is not
 * connected") or a whole extracted tree. Every start removes those of this
 * user that nothing uses any more.
 *
 * A directory is in use while its lock is held: the runtime that made it
 * takes an exclusive flock on it and passes the descriptor on to AppRun, so
 * the lock lasts as long as anything started from the image keeps it open.
 * A live FUSE mount covers its directory and is left alone; a dead one is
 * detached first, and then the directory below it is judged by its lock. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime.h"

static const char prefix[] = ".mount_";

int lock_mount_directory(const char* directory) {
    /* Not closed on exec: AppRun and what it starts hold the lock too. */
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat opened, named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0 || stat(directory, &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
        /* Another start swept it away between its creation and the lock. */
        close(fd);
        return -1;
    }
    return fd;
}

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* walk) {
    (void)info;
    (void)walk;
    if (type == FTW_D || type == FTW_DP || type == FTW_DNR)
        chmod(path, S_IRWXU); /* extracted directories may lack the owner's write bit */
    remove(path);
    return 0;
}

void remove_tree(const char* directory) {
    chmod(directory, S_IRWXU);
    nftw(directory, remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

/* Unmounts `path` lazily: directly as root, else with the FUSE helper that
 * mounted it. */
void detach_mount(const char* path) {
    if (umount2(path, MNT_DETACH) == 0)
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

/* Detaches the FUSE mounts of this user directly in `parent` whose server is
 * gone. A mount that still answers belongs to a running image. */
static void detach_dead_mounts(const char* parent) {
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == NULL)
        return;
    char owner[32];
    snprintf(owner, sizeof owner, "user_id=%u", (unsigned)getuid());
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
        if (fields[4] == NULL || type == NULL || super == NULL || strncmp(type, "fuse", 4) != 0)
            continue;
        char* point = fields[4];
        unescape(point);
        if (strncmp(point, parent, parent_length) != 0 || point[parent_length] != '/')
            continue;
        const char* name = point + parent_length + 1;
        if (strncmp(name, prefix, sizeof prefix - 1) != 0 || strchr(name, '/') != NULL)
            continue;
        char options[strlen(super) + 3];
        snprintf(options, sizeof options, ",%s,", super);
        char wanted[sizeof owner + 2];
        snprintf(wanted, sizeof wanted, ",%s,", owner);
        if (strstr(options, wanted) == NULL)
            continue;
        struct stat status;
        if (stat(point, &status) != 0 && errno == ENOTCONN)
            detach_mount(point);
    }
    free(line);
    fclose(mounts);
}

/* Kept trees of AppImages at other paths (moved, deleted) go after this long
 * without a start from them. */
enum { unused_kept_seconds = 30 * 24 * 60 * 60 };

void sweep_stale_directories(const char* parent, const struct kept_tree* tree) {
    detach_dead_mounts(parent);
    DIR* listing = opendir(parent);
    if (listing == NULL)
        return;
    struct stat parent_status;
    if (fstat(dirfd(listing), &parent_status) != 0) {
        closedir(listing);
        return;
    }
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL) {
        if (strncmp(entry->d_name, prefix, sizeof prefix - 1) != 0)
            continue;
        struct stat status;
        /* A live mount shows its image's root here: another device. */
        if (fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid() || status.st_dev != parent_status.st_dev)
            continue;
        enum kept_relation relation = kept_relation(entry->d_name, tree);
        if (relation == kept_current ||
            (relation == kept_elsewhere && (tree == NULL || time(NULL) - status.st_mtime < unused_kept_seconds)))
            continue;
        int fd = openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            char path[strlen(parent) + strlen(entry->d_name) + 2];
            snprintf(path, sizeof path, "%s/%s", parent, entry->d_name);
            remove_tree(path);
        }
        close(fd);
    }
    closedir(listing);
}
