/* Start to first paint, seen from outside: starts a program and watches the
 * middle of the X screen until the page's white status text shows there.
 * Prints the milliseconds from the start of the program to that frame, then
 * ends the program. Needs a black root window (Xvfb -br) and the window
 * centred on the screen.
 *
 *   bench_first_paint TIMEOUT_MS PROGRAM [ARGUMENT...]
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec * 1000.0 + time.tv_nsec / 1e6;
}

static void stop(pid_t child) {
    kill(-child, SIGTERM);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (waitpid(child, NULL, WNOHANG) == child)
            return;
        usleep(20000);
    }
    kill(-child, SIGKILL);
    waitpid(child, NULL, 0);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s TIMEOUT_MS PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    double timeout = atof(argv[1]);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no X display\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);
    int width = DisplayWidth(display, DefaultScreen(display));
    int height = DisplayHeight(display, DefaultScreen(display));
    /* The 300 x 252 window, centred. */
    int left = (width - 300) / 2, top = (height - 252) / 2;

    double started = now_ms();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    setpgid(child, child);

    int status = 1;
    while (now_ms() - started < timeout) {
        XImage* image = XGetImage(display, root, left, top, 300, 252, AllPlanes, ZPixmap);
        int white = 0;
        for (int y = 0; image && y < 252; ++y)
            for (int x = 0; x < 300; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                if ((pixel & 0xF0F0F0) == 0xF0F0F0)
                    ++white;
            }
        if (image)
            XDestroyImage(image);
        if (white >= 30) {
            printf("first_paint_ms %.1f\n", now_ms() - started);
            status = 0;
            break;
        }
        if (waitpid(child, NULL, WNOHANG) == child) {
            fprintf(stderr, "the program ended before painting\n");
            return 1;
        }
        usleep(3000);
    }
    if (status != 0)
        fprintf(stderr, "no paint within %.0f ms\n", timeout);
    stop(child);
    XCloseDisplay(display);
    return status;
}
