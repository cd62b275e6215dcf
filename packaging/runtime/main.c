/* AppImage runtime of Ardovane Loader.
 *
 * The file is this program followed by a squashfs image of the application
 * directory. A normal start mounts the image read-only with FUSE at
 * $TMPDIR/.mount_<name><6 random> (TMPDIR unset: /tmp), or, when FUSE cannot
 * be used, extracts it into such a directory; then it runs AppRun with the
 * arguments, waits for it, cleans up and ends with AppRun's status.
 *
 *   --appimage-offset    print the offset of the image and exit
 *   --appimage-extract   unpack the image into ./squashfs-root and exit
 *   --appimage-keep-as PATH
 *                        make the kept tree that a start of this image from
 *                        PATH would use (the update install, before it puts
 *                        the image at PATH), in the foreground
 *   --ardovane-trial     a trial start of a downloaded update: mounted (or
 *                        extracted) as always, but no kept tree is used or
 *                        made and the cache directory is not swept; the
 *                        option goes on to AppRun with the other arguments
 *
 * APPIMAGE_EXTRACT_AND_RUN=1 in the environment skips the FUSE attempt.
 *
 * The directory lies in the first of $TMPDIR, $XDG_RUNTIME_DIR and the cache
 * directory where it can be made; an extracted tree needs one that allows
 * running programs (not mounted noexec). Each start first removes what
 * earlier runs of this user left there after a SIGKILL (stale.c).
 *
 * Once the image has been unpacked into the cache directory (the kept tree,
 * keep.c, made while an earlier start's application ran), a start runs
 * AppRun from there instead, with no mount at all. A start from the tree
 * whose program cannot run (exec refused, the dynamic linker's failure, a
 * crash within its first seconds) is started again from the image, once, and
 * the tree goes, to be made anew.
 *
 * The image is read through the descriptor of /proc/self/exe opened first
 * of all: the FUSE server, the extraction and the keeper read the file this
 * process runs even when an update renames another file over its path. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "end_by_signal.h"
#include "runtime.h"

static void remove_mount_directory(const char* directory);

static volatile pid_t application_pid;
static volatile sig_atomic_t setup_interrupted;

static int usage_error(const char* option) {
    fprintf(stderr,
            "appimage: unknown option %s (known: --appimage-offset, --appimage-extract, --appimage-keep-as PATH)\n",
            option);
    return 1;
}

static int run_option(const char* option, const char* argument, int image, long long offset) {
    if (strcmp(option, "--appimage-offset") == 0) {
        printf("%lld\n", offset);
        return 0;
    }
    if (strcmp(option, "--appimage-extract") == 0)
        return squashfs_extract(image, (size_t)offset, "squashfs-root", NULL, NULL) == 0 ? 0 : 1;
    if (strcmp(option, "--appimage-keep-as") == 0) {
        if (argument == NULL || argument[0] == '\0') {
            fprintf(stderr, "appimage: --appimage-keep-as needs the path of the AppImage file\n");
            return 1;
        }
        return keep_as(image, (size_t)offset, argument);
    }
    return usage_error(option);
}

static const char* temporary_directory(void) {
    const char* value = getenv("TMPDIR");
    return value != NULL && value[0] != '\0' ? value : "/tmp";
}

enum { parent_count = 3 };

/* The directories that may hold the runtime directory, in their canonical
 * form, in this order: $TMPDIR (else /tmp), $XDG_RUNTIME_DIR, the cache
 * directory ($XDG_CACHE_HOME, else ~/.cache; left out with `with_cache`
 * false). Missing ones are left out. */
static int mount_parents(char parents[parent_count][PATH_MAX], bool with_cache) {
    char cache[PATH_MAX] = "";
    if (!with_cache || cache_directory(cache) != 0)
        cache[0] = '\0';
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const char* candidates[parent_count] = {temporary_directory(), runtime != NULL && runtime[0] == '/' ? runtime : "",
                                            cache};
    int count = 0;
    for (int index = 0; index < parent_count; ++index) {
        if (candidates[index][0] == '\0' || realpath(candidates[index], parents[count]) == NULL)
            continue;
        bool seen = false;
        for (int other = 0; other < count; ++other)
            seen = seen || strcmp(parents[other], parents[count]) == 0;
        if (!seen)
            ++count;
    }
    return count;
}

/* Creates <parent>/.mount_<first 6 characters of the file name><6 random> in
 * the first parent that takes it (and, with `runnable`, allows running
 * programs), locks it, and gives its path in `directory` and the lock's
 * descriptor. */
static int make_mount_directory(const char* self, bool runnable, char directory[PATH_MAX], int* lock) {
    char copy[PATH_MAX];
    snprintf(copy, sizeof copy, "%s", self);
    const char* name = basename(copy);
    char parents[parent_count][PATH_MAX];
    int count = mount_parents(parents, true);
    for (int index = 0; index < count; ++index) {
        if (runnable && !allows_programs(parents[index]))
            continue;
        for (int attempt = 0; attempt < 8; ++attempt) {
            int written = snprintf(directory, PATH_MAX, "%s/.mount_%.6sXXXXXX", parents[index], name);
            if (written < 0 || written >= PATH_MAX || mkdtemp(directory) == NULL)
                break;
            if ((*lock = lock_mount_directory(directory)) >= 0)
                return 0;
            remove_mount_directory(directory);
        }
    }
    const char* temporary = temporary_directory();
    if (runnable)
        fprintf(stderr,
                "appimage: cannot run the image: FUSE is not usable here, and none of TMPDIR (%s), "
                "XDG_RUNTIME_DIR and the cache directory is a writable directory that allows running programs "
                "(mounted without noexec). Set TMPDIR to such a directory, or make FUSE available.\n",
                temporary);
    else
        fprintf(stderr,
                "appimage: cannot create a directory for the image in TMPDIR (%s), XDG_RUNTIME_DIR or the cache "
                "directory; set TMPDIR to a writable directory\n",
                temporary);
    return -1;
}

/* Removes what earlier runs left in the places of runtime directories; the
 * cache directory only `with_cache`, where kept trees go by `cache_scope`. */
static void sweep_places(const struct kept_tree* tree, bool with_cache, enum sweep_scope cache_scope) {
    char parents[parent_count][PATH_MAX];
    int count = mount_parents(parents, with_cache);
    for (int index = 0; index < count; ++index) {
        bool cache = tree != NULL && strcmp(parents[index], tree->parent) == 0;
        sweep_stale_directories(parents[index], tree, cache ? cache_scope : sweep_mounts_only);
    }
}

/* Removes an empty runtime directory but for its mark, which is visible
 * again once nothing is mounted over it. */
static void remove_mount_directory(const char* directory) {
    char mark[PATH_MAX + 32];
    snprintf(mark, sizeof mark, "%s/%s", directory, runtime_mark);
    unlink(mark);
    rmdir(directory);
}

/* Gives up the runtime directory of a FUSE mount that could not be made. */
static void release_mount_directory(const char* directory, int lock) {
    close(lock);
    remove_mount_directory(directory);
}

static pid_t wait_child(pid_t pid, int* status) {
    pid_t result;
    do
        result = waitpid(pid, status, 0);
    while (result < 0 && errno == EINTR);
    return result;
}

/* Before AppRun runs, a signal stops the start once the directory is ready
 * to be cleaned up. Afterwards a signal sent by another process (kill, a
 * supervisor) goes on to the application; one that the terminal sent reached
 * its process group already. */
static void forward_signal(int number, siginfo_t* info, void* context) {
    (void)context;
    if (application_pid == 0)
        setup_interrupted = number;
    else if (info->si_code <= 0)
        kill(application_pid, number);
}

static const int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/* A signal that the parent ignores stays ignored (nohup): AppRun and the
 * application inherit that across exec, which a handler would undo. */
static void forward_signals(void) {
    struct sigaction action = {.sa_sigaction = forward_signal, .sa_flags = SA_SIGINFO | SA_RESTART};
    sigemptyset(&action.sa_mask);
    for (size_t index = 0; index < sizeof handled_signals / sizeof handled_signals[0]; ++index) {
        struct sigaction current;
        if (sigaction(handled_signals[index], NULL, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(handled_signals[index], &action, NULL);
    }
}

/* What the parent may pass on and this process cannot work with: blocked
 * signals (a blocked SIGTERM would never stop the FUSE server, nor SIGKILL
 * of this process reach it as the server's parent-death signal), and an
 * ignored SIGCHLD, with which no child can be waited for. AppRun inherits
 * both settings, cleared. */
static void reset_inherited_signals(void) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    signal(SIGCHLD, SIG_DFL);
}

/* For a child process: the default actions again, so that the FUSE server
 * installs its own handlers (it does only over default actions). */
static void default_signals(void) {
    for (size_t index = 0; index < sizeof handled_signals / sizeof handled_signals[0]; ++index)
        signal(handled_signals[index], SIG_DFL);
}

/* Starts the FUSE server as a child process. It runs in its own process
 * group, so that a terminal's Ctrl+C reaches the application but not the
 * server, and it ends with this process at the latest. Returns its pid, or
 * -1 when the image could not be mounted. */
static pid_t start_server(int image, long long offset, const char* mountpoint) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t runtime = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        default_signals();
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != runtime)
            _exit(1);
        if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout))
            _exit(1);
        int status = squashfs_serve(image, (size_t)offset, mountpoint, ready[1]);
        /* The runtime was killed: nobody else removes the directory. */
        if (getppid() != runtime)
            remove_mount_directory(mountpoint);
        _exit(status);
    }
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        return -1;
    }
    char byte;
    ssize_t got;
    do
        got = read(ready[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (got == 1)
        return pid;
    wait_child(pid, NULL);
    return -1;
}

/* Stops the server and removes the mount directory. A server that died
 * (killed) leaves a dead mount behind, which is detached first. */
static void stop_server(pid_t pid, const char* mountpoint) {
    kill(pid, SIGTERM);
    wait_child(pid, NULL);
    if (rmdir(mountpoint) != 0 && errno == EBUSY)
        detach_mount(mountpoint);
    remove_mount_directory(mountpoint);
}

static void set_environment(const char* self, const char* appdir, const char* argv0) {
    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", appdir, 1);
    setenv("ARGV0", argv0, 1);
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof directory) != NULL)
        setenv("OWD", directory, 1);
}

/* How AppRun ended: its wait status, and whether it could not even be
 * started (exec refused). */
struct apprun_end {
    int status; /* -1: not started */
    bool exec_failed;
    double seconds; /* from the start to its end */
};

static double now(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec + (double)time.tv_nsec / 1e9;
}

/* Runs AppRun, `directory` (a descriptor, not closed on exec) with the name
 * AppRun in it, or the path `appdir`/AppRun when `directory` is -1. */
static struct apprun_end run_apprun(const char* appdir, int directory, char** argv) {
    struct apprun_end end = {.status = -1};
    char apprun[PATH_MAX + 8];
    snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);
    argv[0] = apprun;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return end;
    double started = now();
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (directory >= 0)
            execveat(directory, "AppRun", argv, environ, AT_SYMLINK_NOFOLLOW);
        else
            execv(apprun, argv);
        int error = errno;
        fprintf(stderr, "appimage: cannot run %s: %s\n", apprun, strerror(error));
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return end;
    }
    application_pid = pid;
    int error;
    ssize_t got;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    end.exec_failed = got == (ssize_t)sizeof error;
    int status = 0;
    if (wait_child(pid, &status) >= 0)
        end.status = status;
    end.seconds = now() - started;
    return end;
}

/* Ends this process by the signal `number`, as the shell expects of a program
 * that a signal stopped. */
static int end_by_signal(int number) {
    raise_by_default(number);
    return 128 + number;
}

/* Ends this process the way AppRun ended. */
static int pass_status(int status) {
    if (status < 0)
        return 127;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return end_by_signal(WTERMSIG(status));
}

static bool extraction_requested(void) {
    const char* value = getenv("APPIMAGE_EXTRACT_AND_RUN");
    return value != NULL && strcmp(value, "1") == 0;
}

/* A start from the kept tree that failed in a way that a damaged tree
 * explains: AppRun could not be run, or it or the loader ended within the
 * first seconds with the status of a program that could not be run (126,
 * 127: the dynamic linker's failure, an exec that AppRun could not make) or
 * by a crash. */
enum { heal_window_seconds = 10 };

static bool failed_to_start(const struct apprun_end* end) {
    if (end->exec_failed || end->status < 0)
        return true;
    if (end->seconds > heal_window_seconds)
        return false;
    if (WIFEXITED(end->status))
        return WEXITSTATUS(end->status) == 126 || WEXITSTATUS(end->status) == 127;
    int number = WTERMSIG(end->status);
    return number == SIGSEGV || number == SIGBUS || number == SIGILL || number == SIGABRT || number == SIGFPE ||
           number == SIGSYS || number == SIGTRAP;
}

/* Runs AppRun from the kept tree, which `held` holds in use and names: AppRun
 * is found below that descriptor, which the tree's check went through, not by
 * its path again. Returns true when the start failed (failed_to_start): the
 * tree is discarded then, and the caller starts from the image. */
static bool run_kept(const char* self, const struct kept_tree* tree, int held, char** argv, int* result) {
    set_environment(self, tree->path, argv[0]);
    struct apprun_end end = {.status = 0};
    if (!setup_interrupted)
        end = run_apprun(tree->path, held, argv);
    if (!setup_interrupted && failed_to_start(&end)) {
        fprintf(stderr,
                "appimage: the program in the kept tree %s did not start; starting it from the image, "
                "and the tree is made anew\n",
                tree->path);
        discard_kept_tree(tree, held);
        application_pid = 0;
        return true;
    }
    close(held);
    if (application_pid == 0 && setup_interrupted)
        *result = end_by_signal(setup_interrupted);
    else
        *result = pass_status(end.status);
    return false;
}

/* Stops a keeper that is still at work; its part directory goes with the
 * next sweep, which follows at once. */
static void stop_keeper(pid_t keeper, const struct kept_tree* tree) {
    if (keeper <= 0)
        return;
    kill(keeper, SIGKILL);
    wait_child(keeper, NULL);
    char parent[PATH_MAX];
    if (realpath(tree->parent, parent) != NULL && tree->parent_fd >= 0)
        sweep_stale_directories(parent, tree, sweep_leftovers);
}

/* A trial start (--ardovane-trial) neither uses nor makes a kept tree and
 * leaves the cache directory alone: it tries an image that is not yet at the
 * player's path, and writes nothing of the player's. */
static int run_application(const char* self, int image, long long offset, char** argv, bool trial) {
    char appdir[PATH_MAX];
    int lock = -1;
    bool extract = extraction_requested();
    bool keeping = keeping_enabled() && !trial;
    forward_signals();
    /* The place of the tree is needed to use it, and to remove it when
     * keeping is off; only a cache directory fit for trees is touched. */
    struct kept_tree tree;
    bool placed = !trial && kept_tree_place(self, image, (size_t)offset, &tree, NULL) == 0 && tree.parent_fd >= 0;
    keeping = keeping && placed;
    enum sweep_scope cache_scope = !placed ? sweep_mounts_only : keeping ? sweep_leftovers : sweep_image_too;
    const struct kept_tree* known = placed ? &tree : NULL;
    sweep_places(known, !trial, cache_scope);
    bool may_keep = keeping;
    if (keeping) {
        int held = -1;
        enum kept_state state = use_kept_tree(image, (size_t)offset, &tree, &held);
        if (state == tree_usable) {
            int result = 0;
            if (!run_kept(self, &tree, held, argv, &result)) {
                sweep_places(known, true, cache_scope);
                return result;
            }
        } else if (state == tree_blocked) {
            report_blocked_tree(&tree);
            may_keep = false;
        } else if (state == tree_busy) {
            may_keep = false;
        }
    }
    if (make_mount_directory(self, extract, appdir, &lock) != 0)
        return 1;
    pid_t server = extract ? -1 : start_server(image, offset, appdir);
    if (server < 0 && !extract && !allows_programs(appdir)) {
        release_mount_directory(appdir, lock);
        if (make_mount_directory(self, true, appdir, &lock) != 0)
            return 1;
    }
    if (server < 0 && squashfs_extract(image, (size_t)offset, appdir, NULL, NULL) != 0) {
        close(lock);
        remove_tree(appdir);
        return 1;
    }
    /* Sleeps first: it unpacks while the application runs, not while it starts. */
    pid_t keeper = may_keep && !setup_interrupted ? start_keeper(image, (size_t)offset, &tree, lock) : -1;
    set_environment(self, appdir, argv[0]);
    struct apprun_end end = {.status = 0};
    if (!setup_interrupted)
        end = run_apprun(appdir, -1, argv);
    close(lock);
    if (keeper > 0)
        stop_keeper(keeper, &tree);
    if (server > 0)
        stop_server(server, appdir);
    else
        remove_tree(appdir);
    /* Once more on the way out: what a killed start's last processes held a
     * moment ago at this start's beginning is free by now. */
    sweep_places(known, !trial, cache_scope);
    if (application_pid == 0 && setup_interrupted)
        return end_by_signal(setup_interrupted);
    return pass_status(end.status);
}

int main(int argc, char** argv) {
    reset_inherited_signals();
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "appimage: cannot find the program file: %s\n", strerror(errno));
        return 1;
    }
    self[length] = '\0';
    /* Everything reads this file, not the path (an update may replace it). */
    int image = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    long long offset = image >= 0 ? elf_end_offset(image) : -1;
    if (offset < 0) {
        fprintf(stderr, "appimage: %s is no readable 64-bit ELF file\n", self);
        return 1;
    }
    if (argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0)
        return run_option(argv[1], argc > 2 ? argv[2] : NULL, image, offset);
    return run_application(self, image, offset, argv, argc > 1 && strcmp(argv[1], "--ardovane-trial") == 0);
}
