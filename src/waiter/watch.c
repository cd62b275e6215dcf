/* The watch over a relaunched program (watch.h). */
#define _GNU_SOURCE
#include "watch.h"

#include "end_by_signal.h"
#include "field_report.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { tick_milliseconds = 200, record_limit = 4096, versions_kept = 16 };

static volatile pid_t watched_group;
static volatile sig_atomic_t forwarded;

static void forward(int number) {
    forwarded = number;
    if (watched_group > 0)
        kill(-watched_group, number);
}

/* The player's Ctrl+C or a supervisor's SIGTERM is meant for the program,
 * now the new one. A signal ignored since the start stays ignored. */
static void forward_signals(pid_t group) {
    static const int numbers[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    watched_group = group;
    for (size_t index = 0; index < sizeof numbers / sizeof numbers[0]; ++index) {
        struct sigaction current;
        if (sigaction(numbers[index], NULL, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {.sa_handler = forward};
        sigemptyset(&action.sa_mask);
        sigaction(numbers[index], &action, NULL);
    }
}

static double seconds_since(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static int make_parents(const char* path) {
    char copy[PATH_MAX];
    if (snprintf(copy, sizeof copy, "%s", path) >= (int)sizeof copy)
        return -1;
    for (char* slash = strchr(copy + 1, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        if (mkdir(copy, 0700) != 0 && errno != EEXIST)
            return -1;
        *slash = '/';
    }
    return 0;
}

/* Whether `line` is the record line of `version`: the version, then the
 * line's end or a space. */
static bool names_version(const char* line, const char* version) {
    size_t length = strlen(version);
    return strncmp(line, version, length) == 0 && (line[length] == '\0' || line[length] == ' ');
}

static bool is_transient_line(const char* line) {
    const char* space = strchr(line, ' ');
    return space != NULL && strncmp(space + 1, "transient ", 10) == 0;
}

/* The cause as one line of bounded length, cut between two characters. */
static void one_line(char* out, size_t size, const char* cause) {
    size_t length = 0;
    for (const char* at = cause != NULL ? cause : ""; *at != '\0' && length + 1 < size; ++at, ++length)
        out[length] = (*at == '\n' || *at == '\r' || *at == '\t') ? ' ' : *at;
    if (cause != NULL)
        while (length > 0 && ((unsigned char)cause[length] & 0xC0) == 0x80)
            --length;
    out[length] = '\0';
}

int record_failed_version(const char* path, const char* version, int transient, const char* cause, long long now) {
    char text[record_limit + 1] = "";
    size_t length = 0;
    int file = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file >= 0) {
        ssize_t got = read(file, text, record_limit);
        length = got > 0 ? (size_t)got : 0;
        close(file);
    }
    text[length] = '\0';
    /* The lines as they are, without the version's own, then the version's
     * new line, of which the newest 16. */
    const char* lines[versions_kept + record_limit / 2];
    size_t count = 0;
    for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        if (names_version(line, version)) {
            if (!is_transient_line(line))
                return 0;  /* final already */
            transient = 0; /* its second failure */
            continue;
        }
        lines[count++] = line;
    }
    char short_cause[failed_record_cause_limit + 1];
    one_line(short_cause, sizeof short_cause, cause);
    char added[record_limit / 4];
    snprintf(added, sizeof added, "%s %s %lld %s", version, transient ? "transient" : "final", now,
             short_cause[0] != '\0' ? short_cause : "-");
    lines[count++] = added;
    size_t first = count > versions_kept ? count - versions_kept : 0;

    /* One fixed name beside the record: what a kill leaves there is emptied
     * and reused by the next write instead of piling up. */
    char temporary[PATH_MAX];
    if (make_parents(path) != 0 || snprintf(temporary, sizeof temporary, "%s.new", path) >= (int)sizeof temporary)
        return -1;
    int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    bool written = true;
    for (size_t index = first; index < count && written; ++index)
        written = dprintf(out, "%s\n", lines[index]) > 0;
    written = written && fsync(out) == 0;
    written = close(out) == 0 && written;
    if (!written || rename(temporary, path) != 0) {
        unlink(temporary);
        return -1;
    }
    return 0;
}

static void sync_parent(const char* path) {
    char copy[PATH_MAX];
    snprintf(copy, sizeof copy, "%s", path);
    char* slash = strrchr(copy, '/');
    if (slash == NULL)
        return;
    *slash = '\0';
    int directory = open(slash == copy ? "/" : copy, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
}

static void remove_previous(const struct relaunch_watch* watch) {
    unlink(watch->previous);
    char directory[PATH_MAX];
    snprintf(directory, sizeof directory, "%s", watch->previous);
    char* slash = strrchr(directory, '/');
    if (slash != NULL && slash != directory) {
        *slash = '\0';
        rmdir(directory);
    }
    if (watch->lock >= 0)
        close(watch->lock);
}

/* The environment without the waiter's own variables. */
static char** clean_environment(void) {
    size_t count = 0;
    while (environ != NULL && environ[count] != NULL)
        ++count;
    char** cleaned = calloc(count + 1, sizeof *cleaned);
    if (cleaned == NULL)
        return environ;
    size_t kept = 0;
    for (size_t index = 0; index < count; ++index)
        if (strncmp(environ[index], "ARDOVANE_WAITER_", 16) != 0)
            cleaned[kept++] = environ[index];
    return cleaned;
}

static void end_like(int status) __attribute__((noreturn));
static void end_like(int status) {
    if (WIFSIGNALED(status)) {
        int number = WTERMSIG(status);
        raise_by_default(number);
        _exit(128 + number);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

/* `field` is the reason as the next update check reports it. */
static void restore(const struct relaunch_watch* watch, const char* reason, const char* field, bool transient)
    __attribute__((noreturn));
static void restore(const struct relaunch_watch* watch, const char* reason, const char* field, bool transient) {
    fprintf(stderr, "Ardovane Loader: version %s %s; the previous version is put back\n", watch->version, reason);
    if (watch->child > 0)
        kill(-watch->child, SIGKILL);
    if (rename(watch->previous, watch->program) != 0) {
        fprintf(stderr, "Ardovane Loader: cannot put the previous version back at %s: %s\n", watch->program,
                strerror(errno));
        _exit(1);
    }
    sync_parent(watch->program);
    remove_previous(watch);
    char cause[160];
    snprintf(cause, sizeof cause, "its first run: %s", reason);
    record_failed_version(watch->failed, watch->version, transient, cause, (long long)time(NULL));
    record_field_report(watch->report, "rolled-back", watch->version, field);
    /* The previous program takes this process over, as the relaunch did
     * before the update; it does not take the failed version again. */
    char* arguments[] = {(char*)watch->program, NULL};
    const char* directory = getenv("ARDOVANE_WAITER_DIRECTORY");
    if (directory != NULL && chdir(directory) != 0) {
        /* It starts from "/" then, as a program started from a menu does. */
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execve(watch->program, arguments, clean_environment());
    fprintf(stderr, "Ardovane Loader: cannot start %s: %s\n", watch->program, strerror(errno));
    _exit(1);
}

/* Reads the reports that are there; false once the pipe has ended. */
static bool read_reports(int proof, bool* page, bool* ready) {
    char buffer[256];
    ssize_t got = read(proof, buffer, sizeof buffer - 1);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    buffer[got] = '\0';
    /* Reports are whole lines of a few bytes, each written at once. */
    for (char* line = strtok(buffer, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        if (strcmp(line, "page") == 0)
            *page = true;
        else if (strcmp(line, "ready") == 0)
            *page = *ready = true;
    }
    return true;
}

void watch_relaunch(const struct relaunch_watch* watch) {
    if (watch->child <= 0)
        restore(watch, "could not be started", "not-started", true);
    forward_signals(watch->child);
    struct timespec start, page_time;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int proof = watch->proof;
    bool page = false, ready = false, page_seen = false;
    int status = 0;
    bool ended = false;
    while (!ready && !ended) {
        pid_t reaped;
        int reaped_status = 0;
        while ((reaped = waitpid(-1, &reaped_status, WNOHANG | __WALL)) > 0) {
            if (reaped == watch->child) {
                ended = true;
                status = reaped_status;
            }
        }
        if (ended)
            break;
        if (reaped < 0 && errno == ECHILD) {
            /* Gone without a status to read: nothing to judge it by. */
            ended = true;
            status = 0;
            break;
        }
        if (!page && seconds_since(&start) >= watch->page_seconds) {
            char reason[64];
            snprintf(reason, sizeof reason, "showed no page within %u s", watch->page_seconds);
            restore(watch, reason, "no-page", false);
        }
        if (page && !page_seen) {
            page_seen = true;
            clock_gettime(CLOCK_MONOTONIC, &page_time);
        }
        /* A page that shows and then stands still (its web process hangs,
         * the launcher start never comes) is a failure too. */
        if (page_seen && seconds_since(&page_time) >= watch->proof_seconds) {
            char reason[96];
            snprintf(reason, sizeof reason, "did not reach the launcher within %u s after its page",
                     watch->proof_seconds);
            restore(watch, reason, "deadline", false);
        }
        if (proof >= 0) {
            struct pollfd watched = {.fd = proof, .events = POLLIN};
            if (poll(&watched, 1, tick_milliseconds) > 0 && !read_reports(proof, &page, &ready)) {
                close(proof);
                proof = -1;
            }
        } else {
            struct timespec rest = {.tv_sec = 0, .tv_nsec = tick_milliseconds * 1000000L};
            nanosleep(&rest, NULL);
        }
    }
    /* What it reported just before it ended counts: read to the end of what
     * is in the pipe. */
    if (proof >= 0) {
        fcntl(proof, F_SETFL, O_NONBLOCK);
        struct pollfd waiting = {.fd = proof, .events = POLLIN};
        while (!ready && poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) && read_reports(proof, &page, &ready)) {
        }
        close(proof);
    }
    if (ended && !ready && !forwarded && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        char reason[64], field[32];
        if (WIFSIGNALED(status)) {
            snprintf(reason, sizeof reason, "ended by signal %d before it reached the launcher", WTERMSIG(status));
            signal_reason(WTERMSIG(status), field, sizeof field);
        } else {
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            snprintf(reason, sizeof reason, "ended with status %d before it reached the launcher", code);
            snprintf(field, sizeof field, "status-%d", code);
        }
        /* Killed from outside (the out-of-memory killer, a force quit): the
         * machine's state more than the program's fault. */
        bool transient = WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM);
        restore(watch, reason, field, transient);
    }
    /* Proved (or ended by the player): the previous program goes. */
    if (ready || (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0))
        record_field_report(watch->report, "installed", watch->version, NULL);
    remove_previous(watch);
    while (!ended) {
        int reaped_status = 0;
        pid_t reaped = waitpid(-1, &reaped_status, __WALL);
        if (reaped < 0 && errno == EINTR)
            continue;
        if (reaped < 0)
            _exit(0);
        if (reaped == watch->child) {
            ended = true;
            status = reaped_status;
        }
    }
    end_like(status);
}
