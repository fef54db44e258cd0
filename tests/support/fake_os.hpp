// A scripted machine for the synchronizer's tests.
//
// `fake_api` has the static interface of zel::internal::os_api and forwards
// every call to the fake_os object that is alive at the time. By default the
// fake is a simulated machine: a virtual clock that every counter or file-time
// read advances by a small, jittered cost, a performance counter that may run
// off its nominal rate, and a system file time that steps by the tick
// increment at tick edges. Tests can instead script the exact readings, make
// platform calls fail, and drive the tuner thread's waits and messages. The
// thread calls are recorded, never real: no thread is started.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zel/file_time.hpp>
#include <zel/internal/platform/os_api.hpp>
#include <zel/win32.hpp>

#include "time_constants.hpp"

namespace zel_test {

// Thrown when a test's scripted readings run out, so that a fault in the
// code under test fails the test instead of spinning for ever.
struct script_exhausted : std::logic_error {
    explicit script_exhausted(const char* what) : std::logic_error(what) {}
};

class fake_os {
public:
    // The simulated clock. Times are in nanoseconds of true time since the
    // start of the simulation.
    struct clock_settings {
        std::uint64_t start_filetime = 134100000000000000ull + 12345;  // late 2025, mid-tick
        std::int64_t counter_start = 1000000000;
        std::int64_t nominal_frequency = 1000000000;  // what QueryPerformanceFrequency says
        double counter_skew = 0.0;          // relative: the true rate is nominal * (1 + skew)
        std::int64_t read_cost_ns = 200;    // per counter or file-time read
        std::int64_t read_jitter_ns = 100;  // added at random, 0..jitter
        DWORD time_increment = default_tick_increment;
        DWORD time_adjustment = default_tick_increment;
        BOOL adjustment_disabled = TRUE;
        bool frozen_file_time = false;  // the file time never changes
        // The system time was set: the file time shows this much more than
        // the true time, in 100-ns units. Tick edges stay where they were.
        std::int64_t step_units = 0;
        // Reads cost this many times more outside the realtime priority
        // class, as when other work preempts the polling loop.
        std::int64_t slowdown_outside_realtime = 1;
    };

    fake_os() : m_previous(current_slot()) { current_slot() = this; }
    virtual ~fake_os() { current_slot() = m_previous; }
    fake_os(const fake_os&) = delete;
    fake_os& operator=(const fake_os&) = delete;

    static fake_os& current() {
        if (!current_slot()) throw std::logic_error("no fake_os is alive");
        return *current_slot();
    }

    // ---- The clock ----

    clock_settings clock;
    std::int64_t true_ns = 0;

    // Scripted readings take precedence over the simulation while scripting.
    bool scripted = false;
    std::deque<std::int64_t> counter_script;
    std::deque<std::uint64_t> filetime_script;
    std::vector<int> priority_at_counter_reads;  // while scripting

    void advance(double seconds) { true_ns += static_cast<std::int64_t>(seconds * 1e9); }

    std::int64_t true_counter() const {
        const double rate =
            static_cast<double>(clock.nominal_frequency) * (1.0 + clock.counter_skew);
        return clock.counter_start +
               static_cast<std::int64_t>(static_cast<double>(true_ns) * rate / 1e9);
    }

    std::uint64_t true_filetime() const {
        return clock.start_filetime + static_cast<std::uint64_t>(true_ns / 100);
    }

    // The system file time at true_ns: whole ticks since the simulation began,
    // each adding the increment (or the adjustment, when one is in force).
    std::uint64_t tick_filetime() const {
        if (clock.frozen_file_time) return clock.start_filetime;
        const std::uint64_t elapsed =
            static_cast<std::uint64_t>(true_ns / 100) + clock.start_filetime % clock.time_increment;
        const std::uint64_t ticks = elapsed / clock.time_increment;
        const std::uint64_t step =
            clock.adjustment_disabled ? clock.time_increment : clock.time_adjustment;
        return clock.start_filetime - clock.start_filetime % clock.time_increment + ticks * step +
               static_cast<std::uint64_t>(clock.step_units);
    }

    // What the system clock shows at true_ns, at full resolution.
    std::uint64_t system_filetime() const {
        return true_filetime() + static_cast<std::uint64_t>(clock.step_units);
    }

    // The true counter reading at the tick edge where the file time (with no
    // adjustment in force) became `filetime`.
    std::int64_t true_counter_at_edge(std::uint64_t filetime) const {
        const std::uint64_t base =
            clock.start_filetime - clock.start_filetime % clock.time_increment;
        const std::int64_t units =
            static_cast<std::int64_t>(filetime - static_cast<std::uint64_t>(clock.step_units) -
                                      base - clock.start_filetime % clock.time_increment);
        const double rate =
            static_cast<double>(clock.nominal_frequency) * (1.0 + clock.counter_skew);
        return clock.counter_start +
               static_cast<std::int64_t>(static_cast<double>(units) * 100.0 * rate / 1e9);
    }

    virtual BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
        if (scripted) {
            if (counter_script.empty()) throw script_exhausted("counter readings ran out");
            priority_at_counter_reads.push_back(thread_priority);
            count->QuadPart = counter_script.front();
            counter_script.pop_front();
            return TRUE;
        }
        pay_read();
        count->QuadPart = true_counter();
        return TRUE;
    }

    virtual BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
        frequency->QuadPart = clock.nominal_frequency;
        return TRUE;
    }

    virtual void GetSystemTimeAsFileTime(FILETIME* ft) {
        std::uint64_t value;
        if (scripted) {
            if (filetime_script.empty()) throw script_exhausted("file-time readings ran out");
            value = filetime_script.front();
            filetime_script.pop_front();
        } else {
            pay_read();
            value = tick_filetime();
        }
        *ft = zel::file_time(value).filetime();
    }

    bool adjustment_query_fails = false;  // fails and leaves the outputs alone

    virtual BOOL GetSystemTimeAdjustment(DWORD* adjustment, DWORD* increment, BOOL* disabled) {
        if (adjustment_query_fails) return FALSE;
        *adjustment = clock.time_adjustment;
        *increment = clock.time_increment;
        *disabled = clock.adjustment_disabled;
        return TRUE;
    }

    virtual DWORD GetTickCount() { return static_cast<DWORD>(true_ns / 1000000); }

    // ---- Priorities and affinity ----

    int thread_priority = THREAD_PRIORITY_NORMAL;
    DWORD priority_class = NORMAL_PRIORITY_CLASS;
    // Every change, in order: "thread 15", "class 256", "affinity 0x6".
    std::vector<std::string> changes;
    std::function<bool(int)> refuse_priority;  // true: SetThreadPriority fails
    DWORD_PTR process_mask = 0x7;
    DWORD_PTR thread_mask = 0x7;
    bool process_mask_unreadable = false;
    bool refuse_affinity = false;
    std::vector<std::string> debug_output;

    virtual HANDLE GetCurrentThread() {
        return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
    }
    virtual HANDLE GetCurrentProcess() {
        return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
    }
    virtual int GetThreadPriority(HANDLE) { return thread_priority; }
    virtual BOOL SetThreadPriority(HANDLE, int priority) {
        if (refuse_priority && refuse_priority(priority)) return FALSE;
        thread_priority = priority;
        changes.push_back("thread " + std::to_string(priority));
        return TRUE;
    }
    virtual DWORD GetPriorityClass(HANDLE) { return priority_class; }
    virtual BOOL SetPriorityClass(HANDLE, DWORD new_class) {
        priority_class = new_class;
        changes.push_back("class " + std::to_string(new_class));
        return TRUE;
    }
    virtual BOOL GetProcessAffinityMask(HANDLE, DWORD_PTR* process, DWORD_PTR* system) {
        if (process_mask_unreadable) return FALSE;
        *process = process_mask;
        *system = process_mask;
        return TRUE;
    }
    virtual DWORD_PTR SetThreadAffinityMask(HANDLE, DWORD_PTR mask) {
        if (refuse_affinity || (mask & process_mask) == 0) return 0;
        const DWORD_PTR previous = thread_mask;
        thread_mask = mask & process_mask;
        changes.push_back("affinity " + hex(thread_mask));
        return previous;
    }
    virtual void OutputDebugStringA(LPCSTR text) { debug_output.push_back(text); }

    // ---- Handles, threads, timers ----

    struct timer_arming {
        HANDLE timer;
        LONGLONG due;
        LONG period_ms;
        std::int64_t at_ns;  // true time of the arming
    };

    bool fail_events = false;
    bool fail_timers = false;
    bool fail_thread = false;
    std::vector<std::string> handle_names;  // by creation order
    std::vector<std::string> closed;        // names, in closing order
    std::vector<timer_arming> armings;
    std::vector<std::string> set_events;
    LPTHREAD_START_ROUTINE thread_start = nullptr;
    LPVOID thread_parameter = nullptr;
    DWORD tuner_thread_id = 4242;
    DWORD current_thread_id = 1;  // the test thread, until it plays the tuner
    bool tuner_queue_alive = false;

    std::string name_of(HANDLE h) const {
        const std::size_t index =
            static_cast<std::size_t>(reinterpret_cast<UINT_PTR>(h)) - first_handle;
        return index < handle_names.size() ? handle_names[index] : "?";
    }
    HANDLE handle_named(const std::string& name) const {
        for (std::size_t i = 0; i < handle_names.size(); ++i) {
            if (handle_names[i] == name) return make_handle(i);
        }
        return NULL;
    }

    virtual HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL, LPCSTR) {
        if (fail_events) return NULL;
        return new_handle(std::string(manual ? "event:manual#" : "event:auto#") +
                          std::to_string(handle_names.size()));
    }
    virtual BOOL SetEvent(HANDLE h) {
        set_events.push_back(name_of(h));
        return TRUE;
    }
    virtual HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manual, LPCSTR) {
        if (fail_timers) return NULL;
        return new_handle(manual ? "timer:manual" : "timer:auto");
    }
    virtual BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due, LONG period,
                                  PTIMERAPCROUTINE, LPVOID, BOOL) {
        armings.push_back(timer_arming{timer, due->QuadPart, period, true_ns});
        return TRUE;
    }
    virtual DWORD WaitForSingleObject(HANDLE, DWORD) { return WAIT_OBJECT_0; }

    // Events count as set once SetEvent named them. The tuner "thread" only
    // ever runs inside run_tuner_thread, on the test's own thread, so to any
    // other wait it has ended (or never started, as after ExitProcess).
    std::vector<std::vector<std::string>> multiple_waits;  // the names waited for

    virtual DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL, DWORD) {
        std::vector<std::string> names;
        for (DWORD i = 0; i < count; ++i) names.push_back(name_of(handles[i]));
        multiple_waits.push_back(names);
        for (DWORD i = 0; i < count; ++i) {
            if (names[i] == "thread" ||
                std::find(set_events.begin(), set_events.end(), names[i]) != set_events.end()) {
                return WAIT_OBJECT_0 + i;
            }
        }
        return WAIT_TIMEOUT;
    }
    virtual BOOL CloseHandle(HANDLE h) {
        closed.push_back(name_of(h));
        return TRUE;
    }
    virtual DWORD GetLastError() { return 0; }
    virtual HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                                LPVOID parameter, DWORD, DWORD* id) {
        if (fail_thread) return NULL;
        thread_start = start;
        thread_parameter = parameter;
        *id = tuner_thread_id;
        return new_handle("thread");
    }
    virtual DWORD GetCurrentThreadId() { return current_thread_id; }

    // Runs the recorded thread procedure on the calling thread, as the tuner.
    DWORD run_tuner_thread() {
        if (!thread_start) throw std::logic_error("no thread was created");
        const DWORD saved = current_thread_id;
        current_thread_id = tuner_thread_id;
        const DWORD result = thread_start(thread_parameter);
        current_thread_id = saved;
        tuner_queue_alive = false;  // the thread has ended
        return result;
    }

    // ---- Windows and messages ----

    // Each wait of the tuner loop takes the next step; when none is left,
    // the loop is told to quit, so a test can never hang in it.
    std::deque<std::function<DWORD()>> wait_steps;
    int waits = 0;
    std::deque<MSG> queue;
    std::vector<std::string> registered_classes;
    std::vector<std::string> unregistered_classes;
    WNDPROC window_procedure = nullptr;  // of the last class registered
    std::vector<UINT> dispatched;
    int windows_created = 0;
    int windows_destroyed = 0;

    void post(UINT message) {
        MSG msg = {};
        msg.message = message;
        queue.push_back(msg);
    }

    std::vector<DWORD> module_pins;  // the flags of every GetModuleHandleExA
    virtual BOOL GetModuleHandleExA(DWORD flags, LPCSTR, HMODULE* module) {
        module_pins.push_back(flags);
        *module = reinterpret_cast<HMODULE>(static_cast<UINT_PTR>(0x400000));
        return TRUE;
    }
    virtual HMODULE GetModuleHandleA(LPCSTR) {
        return reinterpret_cast<HMODULE>(static_cast<UINT_PTR>(0x400000));
    }
    virtual ATOM RegisterClassA(const WNDCLASSA* wc) {
        registered_classes.push_back(wc->lpszClassName);
        window_procedure = wc->lpfnWndProc;
        return static_cast<ATOM>(0xC000 + registered_classes.size());
    }
    virtual HWND CreateWindowExA(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                 HINSTANCE, LPVOID) {
        ++windows_created;
        tuner_queue_alive = true;
        return reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x5000 + windows_created));
    }
    virtual BOOL DestroyWindow(HWND) {
        ++windows_destroyed;
        return TRUE;
    }
    virtual BOOL UnregisterClassA(LPCSTR name, HINSTANCE) {
        unregistered_classes.push_back(name);
        return TRUE;
    }

    // The system sends a message to the tuner's window, as Windows does with
    // WM_TIMECHANGE: straight to its procedure, on the tuner thread.
    LRESULT send_to_window(UINT message) {
        if (!window_procedure) throw std::logic_error("no window class was registered");
        return window_procedure(reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x5001)), message, 0,
                                0);
    }
    virtual LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }
    // Called for every wait once the scripted steps are used up, if set.
    std::function<DWORD()> on_wait;

    virtual DWORD MsgWaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD, DWORD) {
        ++waits;
        if (wait_steps.empty() && on_wait) return on_wait();
        if (wait_steps.empty()) {
            post(WM_QUIT);
            return WAIT_OBJECT_0 + 2;
        }
        const std::function<DWORD()> step = wait_steps.front();
        wait_steps.pop_front();
        return step();
    }
    virtual BOOL PeekMessageA(MSG* msg, HWND, UINT, UINT, UINT remove) {
        tuner_queue_alive = true;
        if (queue.empty()) return FALSE;
        *msg = queue.front();
        if (remove & PM_REMOVE) queue.pop_front();
        return TRUE;
    }
    virtual BOOL TranslateMessage(const MSG*) { return FALSE; }
    virtual LRESULT DispatchMessageA(const MSG* msg) {
        dispatched.push_back(msg->message);
        return 0;
    }
    virtual BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM, LPARAM) {
        if (thread_id != tuner_thread_id || !tuner_queue_alive) return FALSE;
        post(message);
        return TRUE;
    }

    static std::string hex(DWORD_PTR value) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        do {
            text.insert(text.begin(), digits[value & 0xF]);
            value >>= 4;
        } while (value);
        return "0x" + text;
    }

private:
    static constexpr std::size_t first_handle = 0x100;

    static fake_os*& current_slot() {
        static fake_os* slot = nullptr;
        return slot;
    }

    static HANDLE make_handle(std::size_t index) {
        return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(first_handle + index));
    }

    HANDLE new_handle(const std::string& name) {
        handle_names.push_back(name);
        return make_handle(handle_names.size() - 1);
    }

    void pay_read() {
        // xorshift: deterministic jitter, so brackets vary as on real hardware.
        m_random ^= m_random << 13;
        m_random ^= m_random >> 7;
        m_random ^= m_random << 17;
        const std::int64_t jitter =
            clock.read_jitter_ns > 0
                ? static_cast<std::int64_t>(m_random %
                                            static_cast<std::uint64_t>(clock.read_jitter_ns + 1))
                : 0;
        const std::int64_t slowdown =
            priority_class == REALTIME_PRIORITY_CLASS ? 1 : clock.slowdown_outside_realtime;
        true_ns += (clock.read_cost_ns + jitter) * slowdown;
    }

    fake_os* m_previous;
    std::uint64_t m_random = 0x9E3779B97F4A7C15ull;
};

// The static face of the fake, in the shape of zel::internal::os_api.
struct fake_api {
    static BOOL QueryPerformanceCounter(LARGE_INTEGER* c) {
        return fake_os::current().QueryPerformanceCounter(c);
    }
    static BOOL QueryPerformanceFrequency(LARGE_INTEGER* f) {
        return fake_os::current().QueryPerformanceFrequency(f);
    }
    static void GetSystemTimeAsFileTime(FILETIME* ft) {
        fake_os::current().GetSystemTimeAsFileTime(ft);
    }
    static BOOL GetSystemTimeAdjustment(DWORD* a, DWORD* i, BOOL* d) {
        return fake_os::current().GetSystemTimeAdjustment(a, i, d);
    }
    static DWORD GetTickCount() { return fake_os::current().GetTickCount(); }
    static HANDLE GetCurrentThread() { return fake_os::current().GetCurrentThread(); }
    static HANDLE GetCurrentProcess() { return fake_os::current().GetCurrentProcess(); }
    static int GetThreadPriority(HANDLE t) { return fake_os::current().GetThreadPriority(t); }
    static BOOL SetThreadPriority(HANDLE t, int p) {
        return fake_os::current().SetThreadPriority(t, p);
    }
    static DWORD GetPriorityClass(HANDLE p) { return fake_os::current().GetPriorityClass(p); }
    static BOOL SetPriorityClass(HANDLE p, DWORD c) {
        return fake_os::current().SetPriorityClass(p, c);
    }
    static BOOL GetProcessAffinityMask(HANDLE p, DWORD_PTR* pm, DWORD_PTR* sm) {
        return fake_os::current().GetProcessAffinityMask(p, pm, sm);
    }
    static DWORD_PTR SetThreadAffinityMask(HANDLE t, DWORD_PTR m) {
        return fake_os::current().SetThreadAffinityMask(t, m);
    }
    static void OutputDebugStringA(LPCSTR s) { fake_os::current().OutputDebugStringA(s); }
    static HANDLE CreateThread(LPSECURITY_ATTRIBUTES a, SIZE_T s, LPTHREAD_START_ROUTINE r,
                               LPVOID p, DWORD f, DWORD* id) {
        return fake_os::current().CreateThread(a, s, r, p, f, id);
    }
    static DWORD GetCurrentThreadId() { return fake_os::current().GetCurrentThreadId(); }
    static HANDLE CreateEventA(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL i, LPCSTR n) {
        return fake_os::current().CreateEventA(a, m, i, n);
    }
    static BOOL SetEvent(HANDLE e) { return fake_os::current().SetEvent(e); }
    static HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES a, BOOL m, LPCSTR n) {
        return fake_os::current().CreateWaitableTimerA(a, m, n);
    }
    static BOOL SetWaitableTimer(HANDLE t, const LARGE_INTEGER* d, LONG p, PTIMERAPCROUTINE c,
                                 LPVOID a, BOOL r) {
        return fake_os::current().SetWaitableTimer(t, d, p, c, a, r);
    }
    static DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
        return fake_os::current().WaitForSingleObject(h, ms);
    }
    static DWORD WaitForMultipleObjects(DWORD n, const HANDLE* h, BOOL all, DWORD ms) {
        return fake_os::current().WaitForMultipleObjects(n, h, all, ms);
    }
    static BOOL CloseHandle(HANDLE h) { return fake_os::current().CloseHandle(h); }
    static DWORD GetLastError() { return fake_os::current().GetLastError(); }
    template <class... Args>
    static int wsprintfA(LPSTR buffer, LPCSTR format, Args... args) {
        return ::wsprintfA(buffer, format, args...);
    }
    static HMODULE GetModuleHandleA(LPCSTR n) { return fake_os::current().GetModuleHandleA(n); }
    static BOOL GetModuleHandleExA(DWORD f, LPCSTR n, HMODULE* m) {
        return fake_os::current().GetModuleHandleExA(f, n, m);
    }
    static ATOM RegisterClassA(const WNDCLASSA* wc) {
        return fake_os::current().RegisterClassA(wc);
    }
    static HWND CreateWindowExA(DWORD ex, LPCSTR c, LPCSTR n, DWORD s, int x, int y, int w, int h,
                                HWND p, HMENU m, HINSTANCE i, LPVOID v) {
        return fake_os::current().CreateWindowExA(ex, c, n, s, x, y, w, h, p, m, i, v);
    }
    static BOOL DestroyWindow(HWND w) { return fake_os::current().DestroyWindow(w); }
    static BOOL UnregisterClassA(LPCSTR n, HINSTANCE i) {
        return fake_os::current().UnregisterClassA(n, i);
    }
    static LRESULT DefWindowProcA(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        return fake_os::current().DefWindowProcA(w, m, wp, lp);
    }
    static DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE* h, BOOL a, DWORD ms, DWORD mask) {
        return fake_os::current().MsgWaitForMultipleObjects(n, h, a, ms, mask);
    }
    static BOOL PeekMessageA(MSG* m, HWND w, UINT lo, UINT hi, UINT r) {
        return fake_os::current().PeekMessageA(m, w, lo, hi, r);
    }
    static BOOL TranslateMessage(const MSG* m) { return fake_os::current().TranslateMessage(m); }
    static LRESULT DispatchMessageA(const MSG* m) { return fake_os::current().DispatchMessageA(m); }
    static BOOL PostThreadMessageA(DWORD t, UINT m, WPARAM w, LPARAM l) {
        return fake_os::current().PostThreadMessageA(t, m, w, l);
    }
};

}  // namespace zel_test
