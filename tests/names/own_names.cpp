// A Linux program with Win32-style names of its own, as much portable code
// has, declared before zel's headers, that also writes `using namespace
// zel;`. zel must clash with none of them, leave none of its macros behind,
// and still work under its own names.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <type_traits>

typedef unsigned long DWORD;
typedef signed char BOOL;
typedef void* HANDLE;

struct FILETIME {
    DWORD ticks;
};

static DWORD slept_ms = 0;

static void Sleep(DWORD ms) {
    slept_ms += ms;
}

static int CloseHandle(HANDLE handle) {
    return handle != nullptr ? 1 : 0;
}

#include <zel/clock.hpp>
#include <zel/counter_value.hpp>
#include <zel/file_time.hpp>
#include <zel/time_provider.hpp>

#ifdef TRUE
#error "zel's headers define TRUE"
#endif
#ifdef FALSE
#error "zel's headers define FALSE"
#endif
#ifdef WINAPI
#error "zel's headers define WINAPI"
#endif
#ifdef CALLBACK
#error "zel's headers define CALLBACK"
#endif

using namespace zel;

static_assert(std::is_same<DWORD, unsigned long>::value && sizeof(::FILETIME) == sizeof(DWORD),
              "the program's names are still its own");
static_assert(!std::is_same<zel::FILETIME, ::FILETIME>::value && sizeof(zel::FILETIME) == 8,
              "zel's names are zel's");

// In another translation unit: zel after C headers' TRUE and FALSE macros.
bool zel_works_beside_c_boolean_macros();

int main() {
    Sleep(5);
    const BOOL mine = 1;
    ::FILETIME own = {7};
    if (slept_ms != 5 || CloseHandle(&own) != 1 || CloseHandle(nullptr) != 0 || mine != 1) {
        std::puts("the program's own functions were not called");
        return 1;
    }

    const zel::counter_value first = zel::counter_value::now();
    if ((zel::counter_value::now() - first).counts < 0) {
        std::puts("the counter ran backwards");
        return 1;
    }
    if (!zel_works_beside_c_boolean_macros()) {
        std::puts("zel failed beside TRUE and FALSE macros");
        return 1;
    }

    zel::FILETIME ft = {0, 0};
    try {
        if (!zel::time_provider::instance().get_file_time(&ft)) {
            std::puts("get_file_time failed");
            return 1;
        }
    } catch (const std::runtime_error& e) {
        std::printf("no live provider on this machine (%s); the names still built\n", e.what());
        return 0;
    }
    // 2020-01-01 UTC in 100 ns units since 1601.
    if (zel::file_time(&ft).units() < 132223104000000000ull) {
        std::puts("the provider's time is before 2020");
        return 1;
    }
    return 0;
}
