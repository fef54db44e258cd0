// A DLL whose static initialiser starts the time provider: LoadLibraryA
// must return, and the provider must tune afterwards. With per_host the
// shared page is refused there, with one message, and the provider keeps a
// calibration of its own.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <zel/time_provider.hpp>

#include "count_of.hpp"
#include "named_case.hpp"
#include "system_clock.hpp"

namespace {

using zel_test::count_of;

constexpr DWORD load_guard_ms = 60000;  // hang guards only
constexpr auto sample_guard = std::chrono::seconds(30);

// What this process says to a debugger. OutputDebugStringA raises
// DBG_PRINTEXCEPTION_C, which a vectored handler sees before the system's
// own handler takes it, on Windows and under Wine alike.
class debugger_output {
public:
    debugger_output() : m_handler(AddVectoredExceptionHandler(1, &on_exception)) {}
    ~debugger_output() {
        if (m_handler) RemoveVectoredExceptionHandler(m_handler);
    }
    debugger_output(const debugger_output&) = delete;
    debugger_output& operator=(const debugger_output&) = delete;

    bool listening() const { return m_handler != nullptr; }

    static std::string text() {
        const std::lock_guard<std::mutex> hold(mutex());
        return said();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& said() {
        static std::string text;
        return text;
    }

    static LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
        const EXCEPTION_RECORD& r = *info->ExceptionRecord;
        if (r.ExceptionCode == DBG_PRINTEXCEPTION_C && r.NumberParameters >= 2 &&
            r.ExceptionInformation[0] > 0) {
            const std::lock_guard<std::mutex> hold(mutex());
            said().append(reinterpret_cast<const char*>(r.ExceptionInformation[1]),
                          r.ExceptionInformation[0] - 1);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    PVOID m_handler;
};

template <class Function>
Function export_of(HMODULE module, const char* name) {
    // Through void(*)(), the one cast between function types GCC accepts.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct load_attempt {
    const char* dll = nullptr;
    HMODULE module = NULL;
    DWORD error = 0;
};

struct dll_case : zel_test::named_case<dll_case> {
    const char* dll;       // next to this program
    std::size_t refusals;  // of the shared page, said to a debugger
    const char* reason;    // what each says
};

DWORD WINAPI load_provider_dll(LPVOID parameter) {
    load_attempt& attempt = *static_cast<load_attempt*>(parameter);
    attempt.module = LoadLibraryA(attempt.dll);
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

class provider_in_a_dll : public ::testing::TestWithParam<dll_case> {};

TEST_P(provider_in_a_dll, started_by_a_static_initialiser_loads_and_then_tunes) {
    ZEL_REQUIRE_TICK_EDGES();
    const dll_case& c = GetParam();
    const char* const provider_dll = c.dll;
    const std::string refused = "is refused (";
    const std::size_t refused_before = count_of(debugger_output::text(), refused);
    debugger_output output;
    ASSERT_TRUE(output.listening());

    // Loaded on a thread of its own, so that a hang fails the test.
    load_attempt attempt;
    attempt.dll = provider_dll;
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

    const std::string said = debugger_output::text();
    EXPECT_EQ(count_of(said, refused) - refused_before, c.refusals) << said;
    if (c.refusals) {
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    settings, provider_in_a_dll,
    ::testing::Values(dll_case{"own_calibration", "zel_provider_dll.dll", 0, ""},
                      // The lock's keeper thread cannot start under the loader lock.
                      dll_case{"per_host", "zel_provider_dll_per_host.dll", 1,
                               "refused (it is opened under the loader lock"}),
    zel_test::case_name());

}  // namespace
