/* The exit record for the Linux processes of Wine, 32-bit or 64-bit, loaded
 * with LD_PRELOAD by cmake/wine-run.sh.
 *
 * Wine ends a Windows process by calling the C library's exit() with the
 * program's exit status, once every line of the program has run: main has
 * returned, the static destructors and the DLLs' detach have run, and the
 * wineserver has taken the status. What follows is Wine's own teardown on
 * the Linux side (its libraries' destructors, its other threads going away),
 * and on a loaded machine that teardown sometimes dies: of SIGSEGV, of the
 * wineserver's SIGKILL for a process that is slow to go, or of a
 * "wine client error" in a thread that outlived the server connection.
 *
 * So that the runner can tell such a death from a failing program, exit()
 * first appends "PID STATUS\n" to the file that ZEL_WINE_EXIT_RECORD names,
 * then goes on as before. Without that variable it only goes on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef void exit_fn(int);

static void record(int status) {
    const char* path = getenv("ZEL_WINE_EXIT_RECORD");
    if (!path || !*path) return;
    char line[48];
    const int length = snprintf(line, sizeof line, "%ld %d\n", (long)getpid(), status);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    /* One short write with O_APPEND: the lines of several processes never mix. */
    if (write(fd, line, (size_t)length) != length) {
        /* Nothing to be done: without its line the run is judged by its status. */
    }
    close(fd);
}

void exit(int status) {
    record(status);
    exit_fn* real = (exit_fn*)dlsym(RTLD_NEXT, "exit");
    if (real) real(status);
    _exit(status);
}
