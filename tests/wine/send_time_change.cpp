// Tells every top-level window that the system time changed, the way Windows
// does when the time is set: WM_TIMECHANGE broadcast with SendMessageTimeout,
// so it reaches window procedures and never a message queue.
//
// Usage: send_time_change [TIMEOUT_MS]
// TIMEOUT_MS (default 5000) bounds the wait for each window. Prints the
// precise time just before the broadcast and when it returned, to hold
// against the re-synchronisation that the broadcast causes.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reference_clock.hpp"

namespace {

// "YYYY-MM-DD hh:mm:ss.fffffff" UTC, or "(no precise clock)".
void print_time(const char* what) {
    std::uint64_t units = 0;
    SYSTEMTIME st;
    FILETIME ft;
    if (zel_test::precise_system_time(&units)) {
        ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
        ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
        if (FileTimeToSystemTime(&ft, &st)) {
            std::printf("%s %04u-%02u-%02u %02u:%02u:%02u.%07lu UTC\n", what, st.wYear, st.wMonth,
                        st.wDay, st.wHour, st.wMinute, st.wSecond,
                        static_cast<unsigned long>(units % 10000000u));
            return;
        }
    }
    std::printf("%s (no precise clock)\n", what);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long timeout_ms = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    DWORD_PTR result = 0;
    print_time("sending WM_TIMECHANGE at");
    std::fflush(stdout);
    const LRESULT sent = SendMessageTimeoutA(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG,
                                             timeout_ms, &result);
    const DWORD error = GetLastError();
    print_time("returned at");
    if (!sent) {
        std::fprintf(stderr, "SendMessageTimeoutA failed: error %lu\n", error);
        return 1;
    }
    return 0;
}
