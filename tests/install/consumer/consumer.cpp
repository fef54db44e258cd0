// Ordinary system headers on both sides of zel's: the platform layer must
// neither clash with them nor lean on them.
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

#include <zel/time_provider.hpp>

// The mode zel was installed in, header-only or compiled, reaches its users.
#if defined(ZEL_EXPECT_COMPILED) != defined(ZEL_COMPILED_LIB)
#error "the consumer is not built in the mode of the zel it found"
#endif

#include <sys/stat.h>
#include <termios.h>
#include <cmath>
#include <cstdio>

int main() {
    zel::FILETIME ft;
    if (!zel::time_provider::instance().get_file_time(&ft)) return 1;
    zel::SYSTEMTIME st;
    if (!zel::time_provider::instance().get_system_time(&st)) return 1;
    std::printf("%04u-%02u-%02u %02u:%02u:%02u.%03u UTC\n", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
    return st.wYear >= 2024 && MSG_PEEK != 0 && WNOHANG != 0 ? 0 : 1;
}
