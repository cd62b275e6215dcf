/* The user's cache directory, shared by the AppImage runtime (kept trees,
 * runtime directories) and AppRun (the system check's stamp). */
#ifndef ARDOVANE_CACHE_DIRECTORY_H
#define ARDOVANE_CACHE_DIRECTORY_H

#include <limits.h>

/* $XDG_CACHE_HOME when it is absolute, else $HOME/.cache (absolute HOME), not
 * resolved; -1 when neither can be named. */
int cache_directory(char path[PATH_MAX]);

#endif
