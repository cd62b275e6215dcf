/* The watch over a relaunched program after an update.
 *
 * The loader that installed an update starts the new program as its child,
 * in a process group of its own, with the writing end of a pipe, and then
 * becomes this watch (the waiter program in its place, so the engine and the
 * old image go). The new program writes "page" once its page asked to show
 * its window and "ready" once it reached the launcher start or its own
 * up-to-date path. The previous program waits in a work directory that the
 * watch holds locked.
 *
 *   "ready", or an exit with status 0 first: the new program has proved
 *   itself. The previous program and its directory go; the watch waits for
 *   the new program and ends as it ends.
 *
 *   an end by a signal or with another status before that, no "page"
 *   within `page_seconds`, or no "ready" (nor an end) within
 *   `proof_seconds` after "page": the new program's process group is ended,
 *   the previous program is renamed back over the player's path (one atomic
 *   step: the path holds one whole program at every instant), the version is
 *   written to the record of versions that failed here, and the previous
 *   program is started in this process, which goes on to the launcher.
 *
 *   An end by SIGKILL or SIGTERM that the watch did not pass on (the
 *   system's out-of-memory killer, a force quit) and a program that could
 *   not be started are recorded as transient failures: the version is tried
 *   once more a day later. Every other failure is final.
 *
 * Either way the outcome is written to `report` (field_report.h): "installed"
 * once the new program has proved itself, else "rolled-back" with the
 * reason ("SIGSEGV", "status-1", "not-started", "no-page", "deadline").
 *
 * A signal that the watch gets (the player ends the loader) goes on to the
 * new program's group and does not count against the new program. */
#ifndef ARDOVANE_WATCH_H
#define ARDOVANE_WATCH_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct relaunch_watch {
    int proof;   /* reading end of the new program's report pipe */
    int lock;    /* holds the work directory of the previous program, or -1 */
    pid_t child; /* the new program; 0 when it could not be started */
    unsigned page_seconds;
    unsigned proof_seconds; /* from "page" to "ready" or the end */
    const char* program;    /* the player's path, which holds the new program */
    const char* previous;   /* the previous program */
    const char* failed;     /* the record of versions that failed here */
    const char* version;    /* the new program's version */
    const char* report;     /* the outcome for the next update check, or NULL */
};

/* The record of versions that failed here, one a line, the newest 16 kept:
 *
 *   VERSION KIND TIME CAUSE
 *
 * KIND "final" or "transient", TIME the failure's time in seconds since the
 * epoch, CAUSE a short text to the line's end. A line of the version alone
 * (as older loaders wrote it) is a final failure of unknown cause. */
enum { failed_record_retry_seconds = 24 * 60 * 60, failed_record_cause_limit = 160 };

/* Adds a failure of `version` at `now` through a new file renamed over the
 * old one. A version recorded as final stays as it is; one recorded as
 * transient becomes final, whatever the new failure (its second). 0, or -1. */
int record_failed_version(const char* path, const char* version, int transient, const char* cause, long long now);

/* Never returns: it ends the process, or execs the previous program. */
void watch_relaunch(const struct relaunch_watch* watch) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
