// A DLL that started the provider from its static initialiser may be freed
// again, at once or after its provider tuned, without a hang. FreeLibrary
// would run the provider's destructor under the loader lock, where the tuner
// thread can neither start nor finish; so the provider pins the DLL, which
// stays loaded, with its provider running, until the process exits.
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "system_clock.hpp"

namespace {

const char provider_dll[] = "zel_provider_dll.dll";  // next to this program
constexpr DWORD guard_ms = 60000;                    // a hang guard only

struct unload_case {
    const char* name;
    DWORD loaded_ms;  // how long the DLL stays loaded
};

struct attempt {
    DWORD loaded_ms;
    HMODULE module;
    BOOL freed;
};

DWORD WINAPI load_and_free(LPVOID parameter) {
    attempt& a = *static_cast<attempt*>(parameter);
    a.module = LoadLibraryA(provider_dll);
    if (!a.module) return GetLastError();
    Sleep(a.loaded_ms);
    a.freed = FreeLibrary(a.module);
    return 0;
}

TEST(provider_in_a_dll, can_be_freed_again) {
    ZEL_REQUIRE_TICK_EDGES();
    // The provider's first round comes 0.5 s after its thread starts.
    const unload_case cases[] = {{"after its first rounds", 2000}, {"at once", 0}};
    for (const unload_case& c : cases) {
        attempt a = {c.loaded_ms, NULL, FALSE};
        HANDLE worker = CreateThread(NULL, 0, &load_and_free, &a, 0, NULL);
        ASSERT_NE(worker, HANDLE(NULL));
        if (WaitForSingleObject(worker, guard_ms) != WAIT_OBJECT_0) {
            std::printf("[  FAILED  ] loading and freeing %s %s did not end within %lu s\n",
                        provider_dll, c.name, guard_ms / 1000);
            std::fflush(stdout);
            // The loader lock is still held, and a normal exit needs it.
            TerminateProcess(GetCurrentProcess(), 1);
        }
        CloseHandle(worker);
        ASSERT_NE(a.module, HMODULE(NULL)) << c.name;
        EXPECT_TRUE(a.freed) << c.name;
        EXPECT_EQ(GetModuleHandleA(provider_dll), a.module) << c.name << ": still loaded";
    }
}

}  // namespace
