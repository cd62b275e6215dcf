/* The waiter: what the loader becomes once its page has nothing more to show.
 *
 * The loader execs this program in its own process, so the process id, the
 * parent and the launcher (the process's child) stay as they were; the
 * window, the web engine and every library of the loader end with the old
 * image. The waiter waits for the launcher and exits with status 0 whatever
 * the launcher's status, as the loader would have.
 *
 * It reads from its environment:
 *   ARDOVANE_WAITER_PID      the launcher's process id (decimal);
 *   ARDOVANE_WAITER_NAME     the process name to keep (what ps shows);
 *   ARDOVANE_WAITER_SIGNALS  "IGNORED BLOCKED": the signals that were ignored
 *                            and blocked when the loader started, as two
 *                            hexadecimal masks (bit N-1 for signal N).
 *   ARDOVANE_WAITER_LAUNCHER_LOCK  the descriptor of the launcher lock the
 *                            loader held (an flock beside the jar), when it
 *                            held one: kept open until the waiter ends, so
 *                            that no other loader renews the jar or starts a
 *                            second launcher meanwhile.
 * Its arguments are the loader's own, unchanged, for ps; it reads none.
 *
 * After an update it is the watch over the relaunched program instead
 * (watch.h), when the environment also has:
 *   ARDOVANE_WAITER_WATCH     "PROOF LOCK SECONDS READY": the report pipe's and
 *                             the work directory lock's descriptors (LOCK -1:
 *                             none), the seconds the new program has to show
 *                             its page and those it then has to report
 *                             "ready"; ARDOVANE_WAITER_PID is then the new
 *                             program;
 *   ARDOVANE_WAITER_PROGRAM   the player's path;
 *   ARDOVANE_WAITER_PREVIOUS  the previous program;
 *   ARDOVANE_WAITER_FAILED    the record of versions that failed here;
 *   ARDOVANE_WAITER_VERSION   the new program's version;
 *   ARDOVANE_WAITER_REPORT    where the outcome goes for the next update
 *                             check (unset: nowhere);
 *   ARDOVANE_WAITER_DIRECTORY the directory the player started the loader
 *                             in, where the previous program starts again.
 *
 * Linked statically: it needs nothing from the file system, not even the
 * image the loader came from. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "watch.h"

/* Parses a decimal or hexadecimal number that fills the whole text up to
 * `end` (a space or the end); -1 when there is none. */
static int parse_number(const char* text, int base, unsigned long long* value, const char** end) {
    char* stop = NULL;
    errno = 0;
    *value = strtoull(text, &stop, base);
    if (errno != 0 || stop == text || (*stop != '\0' && *stop != ' '))
        return -1;
    *end = stop;
    return 0;
}

/* The signal actions and mask the loader started with: everything the loader
 * set for itself (SIGPIPE ignored, masks of its threads) is undone. SIGCHLD
 * keeps its default action, which waiting needs. */
static void restore_signals(const char* description) {
    unsigned long long ignored = 0, blocked = 0;
    const char* rest = NULL;
    if (description == NULL || parse_number(description, 16, &ignored, &rest) != 0 || *rest != ' ' ||
        parse_number(rest + 1, 16, &blocked, &rest) != 0 || *rest != '\0')
        ignored = blocked = 0;
    for (int number = 1; number < 65; ++number) {
        if (number == SIGKILL || number == SIGSTOP || number == SIGCHLD)
            continue;
        /* The C library refuses the two signals it keeps for itself; exec
         * has put them back to their defaults anyway. */
        signal(number, (ignored >> (number - 1)) & 1 ? SIG_IGN : SIG_DFL);
    }
    signal(SIGCHLD, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    for (int number = 1; number < 65; ++number)
        if ((blocked >> (number - 1)) & 1)
            sigaddset(&mask, number);
    sigprocmask(SIG_SETMASK, &mask, NULL);
}

static void close_range_of(unsigned first, unsigned last) {
    if (first > last)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0U) == 0)
        return;
#endif
    struct rlimit limit;
    unsigned long highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? (unsigned long)limit.rlim_cur
                                : 65536;
    for (unsigned long descriptor = first; descriptor <= last && descriptor < highest; ++descriptor)
        close((int)descriptor);
}

/* Descriptors the old image left open (a socket of the web engine's
 * connection, the display's) would keep their other ends waiting; only the
 * standard streams, which the launcher shares, stay, and the `count`
 * descriptors of `keep` (-1 for none): the watch's two and the launcher
 * lock. */
static void close_inherited_descriptors(int* keep, int count) {
    for (int sorted = 1; sorted < count; ++sorted)
        for (int at = sorted; at > 0 && keep[at - 1] > keep[at]; --at) {
            int swap = keep[at];
            keep[at] = keep[at - 1];
            keep[at - 1] = swap;
        }
    unsigned next = 3;
    for (int kept = 0; kept < count; ++kept) {
        int descriptor = keep[kept];
        if (descriptor < (int)next)
            continue;
        close_range_of(next, (unsigned)descriptor - 1);
        next = (unsigned)descriptor + 1;
    }
    close_range_of(next, ~0U);
}

/* ARDOVANE_WAITER_LAUNCHER_LOCK; -1 when there is none. */
static int read_launcher_lock(void) {
    unsigned long long descriptor = 0;
    const char* text = getenv("ARDOVANE_WAITER_LAUNCHER_LOCK");
    const char* rest = NULL;
    if (text == NULL || parse_number(text, 10, &descriptor, &rest) != 0 || *rest != '\0' || descriptor < 3 ||
        descriptor > 65535)
        return -1;
    return (int)descriptor;
}

/* ARDOVANE_WAITER_WATCH and its companions; 0 when they are all there. */
static int read_watch(struct relaunch_watch* watch) {
    const char* text = getenv("ARDOVANE_WAITER_WATCH");
    unsigned long long proof = 0, seconds = 0, ready_seconds = 0;
    long long lock = -1;
    char* stop = NULL;
    if (text == NULL)
        return -1;
    errno = 0;
    proof = strtoull(text, &stop, 10);
    if (errno != 0 || *stop != ' ')
        return -1;
    lock = strtoll(stop + 1, &stop, 10);
    if (errno != 0 || *stop != ' ')
        return -1;
    seconds = strtoull(stop + 1, &stop, 10);
    if (errno != 0 || *stop != ' ')
        return -1;
    ready_seconds = strtoull(stop + 1, &stop, 10);
    if (errno != 0 || *stop != '\0' || proof < 3 || proof > 65535 || lock > 65535 || seconds > 86400 ||
        ready_seconds > 86400)
        return -1;
    watch->proof = (int)proof;
    watch->lock = lock < 0 ? -1 : (int)lock;
    watch->page_seconds = (unsigned)seconds;
    watch->proof_seconds = (unsigned)ready_seconds;
    watch->program = getenv("ARDOVANE_WAITER_PROGRAM");
    watch->previous = getenv("ARDOVANE_WAITER_PREVIOUS");
    watch->failed = getenv("ARDOVANE_WAITER_FAILED");
    watch->version = getenv("ARDOVANE_WAITER_VERSION");
    watch->report = getenv("ARDOVANE_WAITER_REPORT");
    return watch->program && watch->previous && watch->failed && watch->version ? 0 : -1;
}

int main(void) {
    /* First, so that the name the exec gave (the memory file's) shows as
     * briefly as can be. */
    const char* name = getenv("ARDOVANE_WAITER_NAME");
    if (name != NULL && *name != '\0')
        prctl(PR_SET_NAME, name, 0, 0, 0);
    restore_signals(getenv("ARDOVANE_WAITER_SIGNALS"));
    struct relaunch_watch watch = {.proof = -1, .lock = -1};
    bool watching = read_watch(&watch) == 0;
    int launcher_lock = read_launcher_lock();
    int keep[3] = {watching ? watch.proof : -1, watching ? watch.lock : -1, launcher_lock};
    close_inherited_descriptors(keep, 3);
    /* The lock is this process's alone: nothing the waiter starts (the
     * watch's previous program) holds it. */
    if (launcher_lock >= 0)
        fcntl(launcher_lock, F_SETFD, FD_CLOEXEC);
    /* Holds no directory, so the image's mount or a removable disk is never
     * kept busy by the waiter. */
    if (chdir("/") != 0) {
        /* Nothing to do: waiting works from anywhere. */
    }

    unsigned long long launcher = 0;
    const char* text = getenv("ARDOVANE_WAITER_PID");
    const char* rest = NULL;
    if (text == NULL || parse_number(text, 10, &launcher, &rest) != 0 || *rest != '\0')
        launcher = 0;
    if (watching) {
        watch.child = (pid_t)launcher;
        watch_relaunch(&watch);
    }

    /* Every child is waited for, so that the old image's helper processes,
     * as they end, leave no zombie behind; the launcher's end, or the lack of
     * any child left to wait for (the launcher ended just before the exec and
     * was waited for by the old image), ends the waiter. */
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, __WALL);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended < 0 || (launcher != 0 && (unsigned long long)ended == launcher))
            return 0;
    }
}
