// A child process for the console handler tests: it sets up the handlers of
// one scenario, says "ready", and waits for the test's signals.
#include <zel/win32.hpp>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr DWORD hang_guard_ms = 10000;

HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
HANDLE second_entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
std::atomic<int> entered{0};
std::atomic<bool> overlapped{false};
std::mutex calls_lock;
std::string calls;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void record(const char* name, DWORD event) {
    std::lock_guard<std::mutex> guard(calls_lock);
    calls += name;
    calls += ' ';
    calls += std::to_string(event);
    calls += ' ';
}

BOOL WINAPI first(DWORD event) {
    record("first", event);
    SetEvent(stop);
    return TRUE;
}
BOOL WINAPI second(DWORD event) {
    record("second", event);
    return FALSE;
}
BOOL WINAPI third(DWORD event) {
    record("third", event);
    return FALSE;
}

BOOL WINAPI declines(DWORD event) {
    std::printf("called %lu\n", static_cast<unsigned long>(event));
    std::fflush(stdout);
    return FALSE;
}

// The first event's handler stays until the second event's handler has run.
BOOL WINAPI waits_for_the_next(DWORD) {
    if (++entered == 1) {
        say("first");
        overlapped = WaitForSingleObject(second_entered, hang_guard_ms) == WAIT_OBJECT_0;
        SetEvent(stop);
    } else {
        SetEvent(second_entered);
    }
    return TRUE;
}

// Waits for the end of the scenario; a hang ends with exit code 3.
int wait_for_stop() {
    return WaitForSingleObject(stop, hang_guard_ms) == WAIT_OBJECT_0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "chain" || scenario == "hangup-ignored") {
        if (scenario == "chain") {
            SetConsoleCtrlHandler(first, TRUE);
            SetConsoleCtrlHandler(second, TRUE);
            SetConsoleCtrlHandler(third, TRUE);
        } else {
            // As under nohup: the process starts with SIGHUP ignored.
            signal(SIGHUP, SIG_IGN);
            SetConsoleCtrlHandler(first, TRUE);
        }
        say("ready");
        const int code = wait_for_stop();
        std::lock_guard<std::mutex> guard(calls_lock);
        say(calls.c_str());
        return code;
    }
    if (scenario == "unhandled") {
        SetConsoleCtrlHandler(declines, TRUE);
    } else if (scenario == "concurrent") {
        SetConsoleCtrlHandler(waits_for_the_next, TRUE);
        say("ready");
        const int code = wait_for_stop();
        say(overlapped ? "overlapped" : "serialised");
        return code;
    } else if (scenario == "ignore") {
        SetConsoleCtrlHandler(nullptr, TRUE);
    } else if (scenario == "ignore-undone") {
        SetConsoleCtrlHandler(nullptr, TRUE);
        SetConsoleCtrlHandler(nullptr, FALSE);
    } else {
        return 2;
    }
    say("ready");
    return wait_for_stop();
}
