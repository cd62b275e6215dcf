/* The system check's verdict, remembered between starts.
 *
 * The check (a shell, getconf, ldconfig and a run of the dynamic linker over
 * the loader and its ~100 libraries) costs a few hundred milliseconds at every
 * start, while what it looks at rarely changes. After a check that passed,
 * AppRun writes a stamp: a description of the image and of everything the
 * check's verdict depends on (the dynamic linker's cache and preload file, the
 * library directories the linker searches and their modification times, the
 * linker's variables). A start whose description equals the stamp skips the
 * check; any change (a package installed or removed, ldconfig run, glibc
 * upgraded, another image, LD_LIBRARY_PATH set) runs it again. A failed check
 * writes nothing, so each refusal is printed at every start.
 *
 * The stamp lives in $XDG_CACHE_HOME/ardovane-loader/system-check (else
 * ~/.cache/...); without a usable cache directory every start runs the check. */
#define _GNU_SOURCE
#include "check_stamp.h"
#include "cache_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { description_limit = 16384 };

struct description {
    char text[description_limit];
    size_t length;
    bool overflow;
};

static void add(struct description* description, const char* format, ...) {
    if (description->overflow)
        return;
    va_list arguments;
    va_start(arguments, format);
    size_t room = sizeof description->text - description->length;
    int written = vsnprintf(description->text + description->length, room, format, arguments);
    va_end(arguments);
    if (written < 0 || (size_t)written >= room)
        description->overflow = true;
    else
        description->length += (size_t)written;
}

/* A file or directory as the check would find it: identity, size, time of
 * the last change of its content. */
static void add_path(struct description* description, const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        add(description, "%s -\n", path);
        return;
    }
    add(description, "%s %llu %llu %llu %lld.%09ld\n", path, (unsigned long long)info.st_dev,
        (unsigned long long)info.st_ino, (unsigned long long)info.st_size, (long long)info.st_mtim.tv_sec,
        info.st_mtim.tv_nsec);
}

/* FNV-1a over the file's bytes: the check script carries the image's
 * requirements (glibc version, the system's libraries). */
static bool add_content_hash(struct description* description, const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t hash = 14695981039346656037ULL;
    unsigned char buffer[8192];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        for (ssize_t index = 0; index < got; ++index)
            hash = (hash ^ buffer[index]) * 1099511628211ULL;
    }
    close(fd);
    if (got < 0)
        return false;
    add(description, "check %016llx\n", (unsigned long long)hash);
    return true;
}

static const char* const linker_files[] = {
    "/etc/ld.so.cache",
    "/etc/ld.so.preload",
    "/lib/x86_64-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
    "/lib64",
    "/usr/lib64",
    "/lib",
    "/usr/lib",
    "/usr/local/lib",
    "/etc/ld.so.conf",
    "/etc/ld.so.conf.d",
};

static bool describe(struct description* description, const char* check, const char* program) {
    description->length = 0;
    description->overflow = false;
    add(description, "ardovane system check 1\n");
    if (!add_content_hash(description, check))
        return false;
    add_path(description, program);
    const char* image = getenv("APPIMAGE");
    if (image != NULL && image[0] != '\0')
        add_path(description, image);
    for (size_t index = 0; index < sizeof linker_files / sizeof linker_files[0]; ++index)
        add_path(description, linker_files[index]);
    const char* names[] = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    for (size_t index = 0; index < 2; ++index) {
        const char* value = getenv(names[index]);
        add(description, "%s=%s\n", names[index], value != NULL ? value : "(unset)");
    }
    /* The directories of LD_LIBRARY_PATH, searched before the cache. */
    const char* search = getenv("LD_LIBRARY_PATH");
    while (search != NULL && *search != '\0') {
        size_t length = strcspn(search, ":;");
        if (length > 0 && length < PATH_MAX) {
            char directory[PATH_MAX];
            memcpy(directory, search, length);
            directory[length] = '\0';
            add_path(description, directory);
        }
        search += length;
        search += strspn(search, ":;");
    }
    return !description->overflow;
}

/* $XDG_CACHE_HOME/ardovane-loader (absolute XDG_CACHE_HOME), else
 * $HOME/.cache/ardovane-loader; false when neither can be named. */
static bool stamp_directory(char directory[PATH_MAX], char parent[PATH_MAX]) {
    if (cache_directory(parent) != 0)
        return false;
    int written = snprintf(directory, PATH_MAX, "%s/ardovane-loader", parent);
    return written > 0 && written < PATH_MAX;
}

/* What this start found, taken before the check runs, so that a change while
 * it runs makes the next start check again. */
static struct description expected;
static bool described;

bool check_stamp_current(const char* check, const char* program) {
    char directory[PATH_MAX], parent[PATH_MAX], path[PATH_MAX + 16];
    described = stamp_directory(directory, parent) && describe(&expected, check, program);
    if (!described)
        return false;
    snprintf(path, sizeof path, "%s/system-check", directory);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    static char stored[description_limit + 1];
    size_t length = 0;
    ssize_t got;
    while (length < sizeof stored &&
           ((got = read(fd, stored + length, sizeof stored - length)) > 0 || (got < 0 && errno == EINTR))) {
        if (got > 0)
            length += (size_t)got;
    }
    close(fd);
    return length == expected.length && memcmp(stored, expected.text, length) == 0;
}

void check_stamp_save(void) {
    char directory[PATH_MAX], parent[PATH_MAX], path[PATH_MAX + 16], temporary[PATH_MAX + 32];
    if (!described || !stamp_directory(directory, parent))
        return;
    mkdir(parent, 0700);
    mkdir(directory, 0700);
    snprintf(path, sizeof path, "%s/system-check", directory);
    snprintf(temporary, sizeof temporary, "%s/.system-check.XXXXXX", directory);
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < expected.length) {
        ssize_t written = write(fd, expected.text + done, expected.length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += (size_t)written;
    }
    if (close(fd) != 0 || done != expected.length || rename(temporary, path) != 0)
        unlink(temporary);
}
