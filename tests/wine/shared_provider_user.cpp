// One of two DLLs of a program that both use zel, compiled, from its DLL:
// each hands out the provider it sees, and the time it gives.
#include <windows.h>

#include <cstdint>

#include <zel/time_provider.hpp>

#define ZEL_USER_EXPORT extern "C" __declspec(dllexport)
#define ZEL_USER_NAME2(user, what) zel_user_##user##_##what
#define ZEL_USER_NAME(user, what) ZEL_USER_NAME2(user, what)

ZEL_USER_EXPORT const void* ZEL_USER_NAME(ZEL_TEST_USER, provider)() {
    return &zel::time_provider::instance();
}

ZEL_USER_EXPORT std::uint64_t ZEL_USER_NAME(ZEL_TEST_USER, now)() {
    FILETIME ft = {0, 0};
    zel::time_provider::instance().get_file_time(&ft);
    return zel::file_time(&ft).units();
}
