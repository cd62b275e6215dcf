/*
 * Builds the path as text from the environment without creating or checking the directory; a
 * relative or empty variable counts as unset, and a truncated result fails.
 */
#include "cache_directory.h"

#include <stdio.h>
#include <stdlib.h>

int cache_directory(char path[PATH_MAX]) {
    const char* cache_home = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    int written;
    if (cache_home != NULL && cache_home[0] == '/')
        written = snprintf(path, PATH_MAX, "%s", cache_home);
    else if (home != NULL && home[0] == '/')
        written = snprintf(path, PATH_MAX, "%s/.cache", home);
    else
        return -1;
    return written > 0 && written < PATH_MAX ? 0 : -1;
}
