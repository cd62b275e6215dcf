/* AppRun of the loader's image. It runs the image's system check
 * (usr/lib/ardovane-loader/check-system, a shell script that names what
 * this system lacks), and when the check passes it starts the loader with
 * the arguments and the environment it was given, unchanged: a shell in
 * between would add its own variables (PWD), and the launcher is to see the
 * environment the player started the loader with. Linked statically, so that
 * it runs, and can report, on a system whose C library is too old for the
 * rest of the image. A check that passed is remembered (check_stamp.c), so
 * that later starts on an unchanged system go straight to the loader.
 *
 * A trial start of a downloaded update (first argument --ardovane-trial)
 * always runs the check and neither reads nor writes the remembered verdict:
 * the image is not yet the player's. The loader gets the same arguments. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check_stamp.h"

static const char check_script[] = "usr/lib/ardovane-loader/check-system";
static const char loader[] = "usr/bin/ardovane-loader";

/* A parent that ignores SIGCHLD would make the check's status unreadable
 * (waitpid fails with ECHILD); one that blocks signals would pass that on
 * to the loader. Ignored signals other than SIGCHLD stay ignored (nohup). */
static void reset_inherited_signals(void) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    signal(SIGCHLD, SIG_DFL);
}

int main(int argc, char** argv) {
    reset_inherited_signals();
    bool trial = argc > 1 && strcmp(argv[1], "--ardovane-trial") == 0;
    char root[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", root, sizeof root - 1);
    if (length <= 0) {
        fprintf(stderr, "Ardovane Loader failed to run: cannot find its image (%s)\n", strerror(errno));
        return 1;
    }
    root[length] = '\0';
    *strrchr(root, '/') = '\0';

    char check[PATH_MAX + sizeof check_script], program[PATH_MAX + sizeof loader];
    snprintf(check, sizeof check, "%s/%s", root, check_script);
    snprintf(program, sizeof program, "%s/%s", root, loader);

    /* Skipped while nothing it looks at changed since it last passed. */
    if (!trial && check_stamp_current(check, program))
        goto start;

    /* The check writes its own lines; it exits 1 when something is missing. */
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", check, program, (char*)NULL);
        _exit(127);
    }
    int status = 0;
    pid_t waited = -1;
    while (child > 0 && (waited = waitpid(child, &status, 0)) < 0 && errno == EINTR)
        ;
    if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        fprintf(stderr, "Ardovane Loader failed to run: cannot run the system check %s\n", check);
        return 1;
    }
    if (WEXITSTATUS(status) != 0)
        return 1;
    if (!trial)
        check_stamp_save();

start:
    argv[0] = program;
    execv(program, argv);
    fprintf(stderr, "Ardovane Loader failed to run: cannot start %s (%s)\n", program, strerror(errno));
    return 1;
}
