/* A death in Wine's teardown on request, for the runner's tests: preloaded
 * into Wine's processes, it ends the process whose command line holds
 * ZEL_TEST_FAULT_IN during exit(), after the program has ended, the way
 * Wine's teardown dies on a loaded machine. ZEL_TEST_FAULT says how: SEGV or
 * KILL (that signal), or EXIT1 (exit status 1, as a "wine client error"
 * ends it). Every other process goes on untouched. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Whether /proc/self/cmdline holds `text`; its NULs are read as spaces. */
static int command_line_has(const char* text) {
    char line[4096];
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t length = read(fd, line, sizeof line - 1);
    close(fd);
    if (length <= 0) return 0;
    for (ssize_t i = 0; i < length; ++i) {
        if (line[i] == '\0') line[i] = ' ';
    }
    line[length] = '\0';
    return strstr(line, text) != NULL;
}

__attribute__((destructor)) static void die_in_teardown(void) {
    const char* how = getenv("ZEL_TEST_FAULT");
    const char* in = getenv("ZEL_TEST_FAULT_IN");
    if (!how || !in || !*in || !command_line_has(in)) return;
    /* Wine's own handler would take the SIGSEGV as an exception of its own. */
    if (strcmp(how, "SEGV") == 0 && signal(SIGSEGV, SIG_DFL) != SIG_ERR) raise(SIGSEGV);
    if (strcmp(how, "KILL") == 0) raise(SIGKILL);
    if (strcmp(how, "EXIT1") == 0) _exit(1);
}
