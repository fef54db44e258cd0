// A DLL whose static initialiser starts the time provider: LoadLibraryA
// must return, and the provider must tune afterwards.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include <zel/time_provider.hpp>

#include "system_clock.hpp"

namespace {

const char provider_dll[] = "zel_provider_dll.dll";  // next to this program
constexpr DWORD load_guard_ms = 60000;               // hang guards only
constexpr auto sample_guard = std::chrono::seconds(30);

template <class Function>
Function export_of(HMODULE module, const char* name) {
    // Through void(*)(), the one cast between function types GCC accepts.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct load_attempt {
    HMODULE module = NULL;
    DWORD error = 0;
};

DWORD WINAPI load_provider_dll(LPVOID parameter) {
    load_attempt& attempt = *static_cast<load_attempt*>(parameter);
    attempt.module = LoadLibraryA(provider_dll);
    attempt.error = GetLastError();
    return 0;
}

struct sample_counter {
    std::mutex mutex;
    std::condition_variable arrived;
    int samples = 0;

    static void on_sync(zel::sync_sample*, void* pv, int reason) {
        sample_counter& self = *static_cast<sample_counter*>(pv);
        std::lock_guard<std::mutex> lock(self.mutex);
        if (reason == zel::cb_sample) ++self.samples;
        self.arrived.notify_all();
    }
};

TEST(provider_in_a_dll, started_by_a_static_initialiser_loads_and_then_tunes) {
    ZEL_REQUIRE_TICK_EDGES();

    // Loaded on a thread of its own, so that a hang fails the test.
    load_attempt attempt;
    HANDLE loader = CreateThread(NULL, 0, &load_provider_dll, &attempt, 0, NULL);
    ASSERT_NE(loader, HANDLE(NULL));
    if (WaitForSingleObject(loader, load_guard_ms) != WAIT_OBJECT_0) {
        std::printf("[  FAILED  ] LoadLibraryA(\"%s\") did not return within %lu s\n", provider_dll,
                    load_guard_ms / 1000);
        std::fflush(stdout);
        // The loader still holds the loader lock, which a normal exit waits for.
        TerminateProcess(GetCurrentProcess(), 1);
    }
    CloseHandle(loader);
    ASSERT_NE(attempt.module, HMODULE(NULL)) << "LoadLibraryA failed, error " << attempt.error;

    using failure_fn = const char* (*)();
    using add_fn = zel::cb_id_type (*)(zel::sync_callback_type, void*);
    using remove_fn = bool (*)(zel::cb_id_type);
    const auto start_failure = export_of<failure_fn>(attempt.module, "zel_dll_start_failure");
    const auto add_sync_callback = export_of<add_fn>(attempt.module, "zel_dll_add_sync_callback");
    const auto remove_sync_callback =
        export_of<remove_fn>(attempt.module, "zel_dll_remove_sync_callback");
    ASSERT_TRUE(start_failure && add_sync_callback && remove_sync_callback);
    const char* failure = start_failure();
    ASSERT_EQ(failure, nullptr) << failure;

    // The tuner thread started once the loader let go; its rounds report.
    sample_counter counter;
    const zel::cb_id_type id = add_sync_callback(&sample_counter::on_sync, &counter);
    {
        std::unique_lock<std::mutex> lock(counter.mutex);
        EXPECT_TRUE(
            counter.arrived.wait_for(lock, sample_guard, [&] { return counter.samples > 0; }))
            << "no sync point within " << sample_guard.count() << " s of the load";
    }
    EXPECT_TRUE(remove_sync_callback(id));
}

}  // namespace
