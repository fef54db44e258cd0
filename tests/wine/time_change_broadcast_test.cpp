// A time change announced the way Windows announces it, by a WM_TIMECHANGE
// broadcast sent from another process, re-synchronises the running provider
// at once rather than at its next tuning round.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <zel/time_provider.hpp>

#include "system_clock.hpp"

namespace {

constexpr DWORD helper_guard_ms = 120000;  // hang guards only
constexpr auto sample_guard = std::chrono::seconds(30);

// The kinds of the samples heard, in order: 's' a sync point, 'm' a round's
// monitor sample. A round gives "sm"; a re-synchronisation an 's' alone.
class sample_kinds {
public:
    static void on_sync(zel::sync_sample*, void* pv, int reason) {
        static_cast<sample_kinds*>(pv)->add(reason, 's');
    }
    static void on_monitor(zel::monitor_sample*, void* pv, int reason) {
        static_cast<sample_kinds*>(pv)->add(reason, 'm');
    }

    std::string heard() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds;
    }

    // Waits until `pattern` is heard at or after `from`; the time-out only guards a hang.
    bool wait_for(const std::string& pattern, std::size_t from) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, sample_guard,
                                  [&] { return m_kinds.find(pattern, from) != std::string::npos; });
    }

private:
    void add(int reason, char kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (reason == zel::cb_sample) m_kinds += kind;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_kinds;
};

// send_time_change.exe, next to this program.
std::string helper_path() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string self(path, length);
    return self.substr(0, self.find_last_of("\\/") + 1) + "send_time_change.exe";
}

// Runs the helper to its end; its exit code, or a message why there is none.
testing::AssertionResult run_helper() {
    std::string command = "\"" + helper_path() + "\"";
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        return testing::AssertionFailure()
               << "cannot start " << command << ": error " << GetLastError();
    }
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, helper_guard_ms);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    if (waited != WAIT_OBJECT_0) return testing::AssertionFailure() << command << " hung";
    if (code != 0) return testing::AssertionFailure() << command << " exited with " << code;
    return testing::AssertionSuccess();
}

TEST(time_change_broadcast, sent_from_another_process_resynchronises_before_the_next_round) {
    ZEL_REQUIRE_TICK_EDGES();
    static sample_kinds kinds;  // made before the provider, so it outlives its calls
    zel::statistics& stats = zel::time_provider::instance().get_statistics();
    stats.add_sync_callback(&sample_kinds::on_sync, &kinds);
    stats.add_monitor_callback(&sample_kinds::on_monitor, &kinds);

    // After the first round the tuner's window exists and rounds come as "sm".
    ASSERT_TRUE(kinds.wait_for("sm", 0)) << kinds.heard();
    const std::size_t before = kinds.heard().size();
    ASSERT_TRUE(run_helper());

    // The re-synchronisation is an 's' of its own, and the round after it
    // comes 0.5 s later: "ss". A round that was measuring when the broadcast
    // came re-synchronises instead, which leaves its 's' alone too.
    EXPECT_TRUE(kinds.wait_for("ss", before - 1)) << kinds.heard();
}

}  // namespace
