// Runs a piece of a test in a forked child and tells how the child ended.
// Linux only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

// ThreadSanitizer cannot follow a forked child that starts threads.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS() \
    GTEST_SKIP() << "ThreadSanitizer does not support threads in a forked child"
#else
#define SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS() static_cast<void>(0)
#endif

// AddressSanitizer as Debian's gcc 12 and clang 14 ship it does not hold its
// allocator's locks across fork: a child forked while a parent thread
// allocates finds that size class locked for good, and its first thread to
// allocate there hangs. A child forked beside busy threads cannot be judged.
#if defined(__SANITIZE_ADDRESS__)
#define ZEL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(ZEL_TEST_UNDER_ASAN)
#define SKIP_WHERE_A_FORK_BESIDE_BUSY_THREADS_CAN_HANG() \
    GTEST_SKIP() << "AddressSanitizer's allocator locks are not held across fork here"
#else
#define SKIP_WHERE_A_FORK_BESIDE_BUSY_THREADS_CAN_HANG() static_cast<void>(0)
#endif

namespace zel_test {

enum class child_exit {
    quick,    // _exit: nothing more runs in the child
    by_exit,  // std::exit: static destructors and atexit handlers run, as after main
};

// Forks; the child runs `body` and ends with its result as exit status, the
// way `how` says; an exception ends it with 100. Returns "exited with N",
// "killed by signal N", or, when the child has not ended within `guard`,
// "still running" (it is killed then).
inline std::string run_in_forked_child(const std::function<int()>& body, child_exit how,
                                       std::chrono::seconds guard = std::chrono::seconds(20)) {
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            _exit(100);
        }
        if (how == child_exit::by_exit) std::exit(code);
        _exit(code);
    }
    const auto give_up = std::chrono::steady_clock::now() + guard;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return "lost the child";
        if (std::chrono::steady_clock::now() > give_up) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return "still running";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended oddly";
}

}  // namespace zel_test
