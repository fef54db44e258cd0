// Console control handlers. The signal-driven cases run in a child process.
#include "win32.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace {

BOOL WINAPI accepts(DWORD) {
    return TRUE;
}

TEST(Console, RemovingAHandlerThatIsNotRegisteredFails) {
    // Clears the last error first, so that a code left by an earlier call cannot satisfy the
    // check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetConsoleCtrlHandler(accepts, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetConsoleCtrlHandler(accepts, TRUE));
    EXPECT_TRUE(SetConsoleCtrlHandler(accepts, FALSE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetConsoleCtrlHandler(accepts, FALSE)) << "removed twice";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

#if !defined(_WIN32)

// Does nothing; its address serves as a recognisable disposition to look for later.
void custom_handler(int) {}

TEST(Console, RemovingTheLastHandlerRestoresThePreviousDispositions) {
    const int signals[] = {SIGINT, SIGHUP, SIGTERM};
    struct sigaction original[3];
    struct sigaction custom = {};
    custom.sa_handler = custom_handler;
    sigemptyset(&custom.sa_mask);
    // Keeps the dispositions found in original, because they belong to the whole test process and
    // are put back at the end.
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &custom, &original[i]);

    const auto handler_of = [](int signal) {
        // A null new action makes sigaction report the current disposition without changing it.
        struct sigaction current = {};
        sigaction(signal, nullptr, &current);
        return current.sa_handler;
    };
    ASSERT_TRUE(SetConsoleCtrlHandler(accepts, TRUE));
    // The same handler is registered twice on purpose: the first removal must leave the signals
    // taken over, and only the second, which empties the list, may bring custom_handler back.
    ASSERT_TRUE(SetConsoleCtrlHandler(accepts, TRUE));
    for (const int signal : signals) EXPECT_NE(handler_of(signal), custom_handler) << signal;
    ASSERT_TRUE(SetConsoleCtrlHandler(accepts, FALSE));
    for (const int signal : signals) EXPECT_NE(handler_of(signal), custom_handler) << signal;
    ASSERT_TRUE(SetConsoleCtrlHandler(accepts, FALSE));
    for (const int signal : signals) EXPECT_EQ(handler_of(signal), custom_handler) << signal;

    for (int i = 0; i < 3; ++i) sigaction(signals[i], &original[i], nullptr);
}

// The console child program, its output read line by line.
class console_child {
public:
    // A failed pipe or spawn leaves m_pid at -1, which started() reports, so tests assert that
    // before using the child.
    explicit console_child(const char* scenario) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe; the read end is of use
        // only to the parent and is closed in the child.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The child starts from the default dispositions and no blocked
        // signals, whatever the test runner left to us (a shell ignores
        // SIGINT for background jobs, for one).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        // The set is still empty here, which means no blocked signals. It is filled afterwards and
        // reused as the list of signals to reset to default.
        posix_spawnattr_setsigmask(&attributes, &signals);
        for (const int signal : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&signals, signal);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        // Without these flags posix_spawn would ignore the mask and the default set stored above.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* const argv[] = {const_cast<char*>(ZEL_CONSOLE_CHILD), const_cast<char*>(scenario),
                              nullptr};
        if (posix_spawn(&m_pid, ZEL_CONSOLE_CHILD, &actions, &attributes, argv, environ) != 0) {
            // After a failed spawn the pid is unspecified, so it is reset to the value that means
            // no child.
            m_pid = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write end, or read would not report the end of output once
        // the child has exited.
        close(out[1]);
        m_out = out[0];
    }
    ~console_child() {
        // Kills and reaps a child that status() has not already collected, so a failed assertion
        // leaves no process behind.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    console_child(const console_child&) = delete;
    console_child& operator=(const console_child&) = delete;

    bool started() const { return m_pid > 0; }
    // Needs a running child: with m_pid at -1, kill would address every process the caller may
    // signal.
    void signal(int number) const { kill(m_pid, number); }

    // The next line of output; empty at the end or after the hang guard.
    std::string line() {
        // One read may bring several lines or part of one. With "ready\nfirst\n" buffered, this
        // call returns "ready" and "first\n" stays for the next; without a newline it reads on.
        for (;;) {
            const auto end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string result = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return result;
            }
            pollfd fd{m_out, POLLIN, 0};
            // The guard applies to each wait for data, not to the whole line. On a timeout, a
            // partial line stays in m_buffer.
            if (poll(&fd, 1, zel_test::hang_guard_ms) <= 0) return "";
            char chunk[256];
            const ssize_t got = read(m_out, chunk, sizeof chunk);
            if (got <= 0) return "";
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads "ready", then waits until the child's main thread sleeps in its
    // wait: ThreadSanitizer drops a signal that meets a thread on its way
    // into a wait.
    bool ready() {
        if (line() != "ready") return false;
        const std::string stat = "/proc/" + std::to_string(m_pid) + "/stat";
        for (DWORD waited = 0; waited < zel_test::hang_guard_ms; ++waited) {
            std::ifstream in(stat);
            std::string fields;
            std::getline(in, fields);
            // The stat line reads pid, name in parentheses, then the state letter. The name may
            // itself contain a parenthesis, so the last one is searched for; "S" after it means
            // sleeping.
            const auto name_end = fields.rfind(')');
            if (name_end != std::string::npos && fields.compare(name_end, 3, ") S") == 0) {
                return true;
            }
            Sleep(1);
        }
        return false;
    }

    // The wait status once the child has ended; it is killed after the hang guard.
    int status() {
        int status = 0;
        for (DWORD waited = 0; waited < zel_test::hang_guard_ms; waited += 10) {
            // WNOHANG returns 0 while the child still runs, so the loop can keep its own time
            // limit.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The child is reaped and its pid may be reused, so the destructor must no longer
                // kill it.
                m_pid = -1;
                return status;
            }
            Sleep(10);
        }
        // Neither exited_with nor killed_by matches -1, so a hang fails the test; m_pid is kept,
        // and the destructor kills the child.
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

// The exit code has a meaning only if the process ended normally, so that is tested first.
bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}
bool killed_by(int status, int signal) {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// Pairs a signal sent to the child with the console event its handlers must receive.
struct signal_case {
    const char* name;
    int signal;
    DWORD event;
};
constexpr signal_case signal_cases[] = {
    {"SIGINT", SIGINT, CTRL_C_EVENT},
    {"SIGHUP", SIGHUP, CTRL_CLOSE_EVENT},
    {"SIGTERM", SIGTERM, CTRL_SHUTDOWN_EVENT},
};

TEST(Console, HandlersRunLastRegisteredFirstUntilOneAccepts) {
    for (const signal_case& c : signal_cases) {
        SCOPED_TRACE(c.name);
        console_child child("chain");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.ready());
        child.signal(c.signal);
        const std::string e = std::to_string(c.event);
        // The child registers first, second, third, so they run in reverse. The two earlier ones
        // return FALSE and pass the event on. The child ends each entry with a space, hence the
        // trailing one.
        EXPECT_EQ(child.line(), "third " + e + " second " + e + " first " + e + " ");
        EXPECT_TRUE(exited_with(child.status(), 0)) << "the accepted event left the process alive";
    }
}

TEST(Console, NoAcceptingHandlerEndsTheProcessByItsSignal) {
    for (const signal_case& c : signal_cases) {
        SCOPED_TRACE(c.name);
        console_child child("unhandled");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.ready());
        child.signal(c.signal);
        EXPECT_EQ(child.line(), "called " + std::to_string(c.event));
        // The parent must see death by the original signal, not an ordinary exit code, even though
        // a handler ran and declined.
        EXPECT_TRUE(killed_by(child.status(), c.signal));
    }
}

TEST(Console, AnEventDuringAnotherEventsHandlerGetsAThreadOfItsOwn) {
    console_child child("concurrent");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.ready());
    child.signal(SIGINT);
    // Waits until the first handler is inside before sending the second SIGINT; two sent together
    // could merge into one pending signal. The first handler returns early only if the second one
    // runs meanwhile, which the child reports as "overlapped".
    ASSERT_EQ(child.line(), "first");
    child.signal(SIGINT);
    EXPECT_EQ(child.line(), "overlapped");
    EXPECT_TRUE(exited_with(child.status(), 0));
}

TEST(Console, ASignalFoundIgnoredStaysIgnored) {
    console_child child("hangup-ignored");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.ready());
    child.signal(SIGHUP);
    // SIGINT follows to end the scenario. Had SIGHUP reached the handler, its event number would
    // appear in the recorded line as well.
    child.signal(SIGINT);
    EXPECT_EQ(child.line(), "first " + std::to_string(CTRL_C_EVENT) + " ");
    EXPECT_TRUE(exited_with(child.status(), 0));
}

TEST(Console, NullHandlerIgnoresCtrlCUntilUndone) {
    struct {
        const char* scenario;
        // The signal that must end the child tells the cases apart: an ignored SIGINT leaves it to
        // SIGTERM, while an undone ignore lets SIGINT end it.
        int dies_by;
    } const cases[] = {
        {"ignore", SIGTERM},
        {"ignore-undone", SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        console_child child(c.scenario);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.ready());
        // An unignored SIGINT is delivered before the SIGTERM that follows it.
        child.signal(SIGINT);
        child.signal(SIGTERM);
        EXPECT_TRUE(killed_by(child.status(), c.dies_by));
    }
}

#endif

}  // namespace
