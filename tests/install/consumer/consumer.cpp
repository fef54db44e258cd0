// Ordinary system headers on both sides of zel's: the platform layer must
// neither clash with them nor lean on them.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <zel/time_provider.hpp>

// The mode zel was installed in, header-only or compiled, reaches its users.
#if defined(ZEL_EXPECT_COMPILED) != defined(ZEL_COMPILED_LIB)
#error "the consumer is not built in the mode of the zel it found"
#endif

#if !defined(_WIN32)
#include <sys/stat.h>
#include <termios.h>
#endif
#include <cmath>
#include <cstdio>

#if defined(ZEL_CONSUMER_PLUGIN)
bool plugin_file_time(zel::FILETIME* ft);
#endif

int main() {
    // The README's first example, as written.
    zel::FILETIME ft;  // 100 ns units since 1601-01-01 UTC
    bool ok = zel::time_provider::instance().get_file_time(&ft);

    zel::SYSTEMTIME st;  // the same instant as a UTC calendar time
    ok = ok && zel::time_provider::instance().get_system_time(&st);
    if (!ok) return 1;
#if defined(ZEL_CONSUMER_PLUGIN)
    zel::FILETIME from_plugin;
    if (!plugin_file_time(&from_plugin)) return 1;
#endif
    std::printf("%04u-%02u-%02u %02u:%02u:%02u.%03u UTC\n", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
#if defined(_WIN32)
    return st.wYear >= 2024 ? 0 : 1;
#else
    return st.wYear >= 2024 && MSG_PEEK != 0 && WNOHANG != 0 ? 0 : 1;
#endif
}
