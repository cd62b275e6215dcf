/* The outcome of the last update attempt (field_report.h). */
#define _GNU_SOURCE
#include "field_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Words of the closed set only: letters, digits and "-", "+", ".". */
static bool plain_word(const char* word) {
    if (word == NULL || *word == '\0' || strlen(word) > 64)
        return false;
    for (const char* at = word; *at != '\0'; ++at) {
        char c = *at;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '+' ||
              c == '.'))
            return false;
    }
    return true;
}

/* Removes the temporary files "<name>.XXXXXX" in `parent` that a writer
   killed before its rename left, and the fixed "<name>.new" of earlier
   releases. One older than a minute is nobody's any more: a write takes
   milliseconds, so another writer's file at work is never touched. */
static void remove_stale_temporaries(const char* parent, const char* name) {
    DIR* directory = opendir(parent);
    if (directory == NULL)
        return;
    size_t length = strlen(name);
    time_t now = time(NULL);
    struct dirent* entry;
    while ((entry = readdir(directory)) != NULL) {
        const char* candidate = entry->d_name;
        if (strncmp(candidate, name, length) != 0 || candidate[length] != '.')
            continue;
        bool legacy = strcmp(candidate + length, ".new") == 0;
        if (!legacy && strlen(candidate) != length + 7)
            continue;
        struct stat status;
        if (fstatat(dirfd(directory), candidate, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            (legacy || status.st_mtime < now - 60))
            unlinkat(dirfd(directory), candidate, 0);
    }
    closedir(directory);
}

int record_field_report(const char* path, const char* event, const char* offered, const char* reason) {
    if (path == NULL || *path == '\0')
        return 0;
    if (!plain_word(event) || !plain_word(offered) || (reason != NULL && !plain_word(reason)))
        return -1;
    char line[field_report_limit];
    int length = snprintf(line, sizeof line, "%s %s %s\n", event, offered, reason != NULL ? reason : "-");
    char temporary[PATH_MAX];
    if (length <= 0 || (size_t)length >= sizeof line ||
        snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >= (int)sizeof temporary)
        return -1;
    /* The cache directory, where it is not there yet. */
    char parent[PATH_MAX];
    snprintf(parent, sizeof parent, "%s", path);
    char* slash = strrchr(parent, '/');
    if (slash != NULL && slash != parent) {
        *slash = '\0';
        mkdir(parent, 0700);
        remove_stale_temporaries(parent, slash + 1);
    }
    /* A name of its own, so that two writers at once (a loader and the
       watch of another start) never write into each other's file: the last
       rename wins whole. */
    int out = mkostemp(temporary, O_CLOEXEC);
    if (out < 0)
        return -1;
    bool written = write(out, line, (size_t)length) == length;
    written = fsync(out) == 0 && written;
    written = close(out) == 0 && written;
    if (!written || rename(temporary, path) != 0) {
        unlink(temporary);
        return -1;
    }
    return 0;
}

void signal_reason(int number, char* out, size_t size) {
    const char* name = sigabbrev_np(number);
    if (name != NULL)
        snprintf(out, size, "SIG%s", name);
    else
        snprintf(out, size, "status-%d", 128 + number);
}
