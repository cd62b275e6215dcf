#ifndef ARDOVANE_END_BY_SIGNAL_H
#define ARDOVANE_END_BY_SIGNAL_H
/* Ending a process by the signal that ended its child, as the shell expects
 * of a program that a signal stopped: the watch (watch.c) and the AppImage
 * runtime (packaging/runtime/main.c) pass their child's end on this way. */

#include <signal.h>
#include <stddef.h>

/* Raises `number` with its default action and unblocked. Returns only when
 * that does not end the process; the caller then ends with 128 + number. */
static inline void raise_by_default(int number) {
    signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(number);
}

#endif
