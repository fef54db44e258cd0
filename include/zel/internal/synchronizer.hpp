// The synchronizer owns the calibration that turns counter readings into file
// times, publishes it lock-free, and keeps it true from a tuner thread.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "../counter_value.hpp"
#include "../file_time.hpp"
#include "filters.hpp"
#include "numeric.hpp"
#include "owned_handle.hpp"
#include "platform/os_api.hpp"
#include "statistics.hpp"
#include "sync_measurement.hpp"
#include "sync_point.hpp"
#include "thread_guards.hpp"
#include "time_data.hpp"
#include "time_data_slot.hpp"
#include "tuner_timers.hpp"

namespace zel {
namespace internal {

template <class Api = os_api>
class basic_synchronizer {
public:
    // Throws std::runtime_error when the machine cannot be calibrated; see
    // the checks below for the messages and their order.
    basic_synchronizer(int tolerance_us, int sync_priority, double min_rate_error,
                       int max_interval_ms, int min_interval_ms, DWORD_PTR affinity_mask)
        : m_frequency(performance_frequency<Api>()),
          m_tolerance(us_to_seconds(tolerance_us) * 0.75),
          m_sync_priority(sync_priority),
          m_min_rate_error(min_rate_error),
          m_max_interval(ms_to_seconds(max_interval_ms)),
          m_min_interval(ms_to_seconds(min_interval_ms)),
          m_tuner_done(Api::CreateEventA(NULL, TRUE, FALSE, NULL)),
          m_tuner_ready(Api::CreateEventA(NULL, TRUE, FALSE, NULL)),
          m_tuner_thread_id(0),
          m_selector(0),
          m_ptd(&m_time_data[0]),
          m_filter(new median_filter(3)),
          m_accuracy_threshold(0),
          m_check_timer(Api::CreateWaitableTimerA(NULL, FALSE, NULL)),
          m_tune_timer(Api::CreateWaitableTimerA(NULL, TRUE, NULL)),
          m_sync_point(0, 0, 0, 0),
          m_affinity_mask(affinity_mask != 0 ? affinity_mask : default_affinity_mask()),
          m_statistics() {
        std::unique_ptr<iir_filter> smoother(new iir_filter(0.6));
        m_filter.add_filter(smoother.get());
        smoother.release();

        check_affinity_mask();
        if (!m_tuner_done || !m_tuner_ready) throw std::runtime_error("Failed to create event");
        if (!m_check_timer || !m_tune_timer) throw std::runtime_error("Failed to create timers");
        // Without a counter every conversion would divide by zero.
        if (m_frequency <= 0) {
            throw std::runtime_error(
                "No high-resolution performance counter: its frequency is not positive");
        }

        affinity_guard<Api> affinity(m_affinity_mask);
        m_accuracy_threshold = calibrate_accuracy<Api>();
        affinity.restore();

        const double frequency = first_frequency();
        const sync_point first_point = take_sync_point();
        publish(frequency, first_point);
        start_tuner_thread();
    }

    // Stops the tuner thread and waits for it before anything it uses goes.
    ~basic_synchronizer() {
        if (Api::PostThreadMessageA(m_tuner_thread_id, WM_QUIT, 0, 0)) {
            Api::WaitForSingleObject(m_tuner_done.get(), INFINITE);
        }
        m_tuner_done.close();
        m_check_timer.close();
        m_tune_timer.close();
        m_tuner_ready.close();
    }

    basic_synchronizer(const basic_synchronizer&) = delete;
    basic_synchronizer& operator=(const basic_synchronizer&) = delete;

    counter_value get_counter() const { return counter_value::now<Api>(); }

    // Any thread, lock-free: a copy of the calibration that was current when
    // the copy began. A reader only ever retries when it was held up across
    // two publications and its buffer was rewritten under it.
    time_data& get_time_data(time_data& td) const noexcept {
        while (!current_time_data()->try_load(td)) {
        }
        return td;
    }

    // The tuner thread's own view of what it last published.
    double current_frequency() const noexcept { return current_time_data()->frequency(); }

    statistics& get_statistics() noexcept { return m_statistics; }

    // Makes sp, with the given frequency, the calibration every reader sees
    // from now on, and restarts the drift filter against that new reference.
    void publish(double frequency, const sync_point& sp) {
        time_data_slot* p = inactive_time_data();
        time_data td;
        td.point = sp;
        td.set_frequency(frequency);
        p->store(td);
        m_filter.reset();
        m_sync_point = sp;
        swap_time_data(p);
    }

    // Replaces the sync point without a measured drift. A changed tick
    // increment rescales the frequency: counts per second of system time
    // fall when the clock advances more per tick.
    void resync(const sync_point& sp) {
        double f = current_frequency();
        if (sp.tick_increment() != m_sync_point.tick_increment()) {
            f = f * (static_cast<double>(m_sync_point.tick_increment()) /
                     static_cast<double>(sp.tick_increment()));
        }
        publish(f, sp);
    }

    double resync_on_time_change() {
        resync(take_sync_point());
        return default_delay();
    }

    double resync_on_increment_change() {
        resync(take_sync_point());
        return default_delay();
    }

    static double default_delay() noexcept { return ms_to_seconds(500); }

    // Every processor of the process except processor 0, which takes most
    // interrupts; processor 0 only when it is the process's only one.
    static DWORD_PTR default_affinity_mask() noexcept {
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        Api::GetProcessAffinityMask(Api::GetCurrentProcess(), &process_mask, &system_mask);
        if (process_mask == 1) return 1;
        return process_mask & ~static_cast<DWORD_PTR>(1);
    }

    void check_affinity_mask() const {
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        if (!Api::GetProcessAffinityMask(Api::GetCurrentProcess(), &process_mask, &system_mask) ||
            (process_mask & m_affinity_mask) == 0) {
            throw std::runtime_error("Invalid affinity mask specified for synchronization thread");
        }
    }

protected:
    sync_point take_sync_point() {
        priority_guard<Api> stp(m_sync_priority);
        sync_point ref_pt(0, 0, 0, 0);
        measure_sync_point<Api>(m_accuracy_threshold, ref_pt, &m_statistics, 2);
        return ref_pt;
    }

    // The nominal frequency, corrected when the system adds an adjustment
    // instead of the increment to its clock at each tick.
    double first_frequency() const noexcept {
        double f = static_cast<double>(m_frequency);
        DWORD time_adjustment = 0;
        DWORD time_increment = 0;
        BOOL adjustment_disabled = TRUE;
        if (Api::GetSystemTimeAdjustment(&time_adjustment, &time_increment, &adjustment_disabled) &&
            !adjustment_disabled) {
            f = (static_cast<double>(time_increment) / static_cast<double>(time_adjustment)) * f;
        }
        return f;
    }

    // ---- The double buffer ----

    const time_data_slot* current_time_data() const noexcept {
        // Acquire pairs with the exchange in swap_time_data: the buffer's
        // contents are visible before the pointer to it.
        const time_data_slot* ptd = m_ptd.load(std::memory_order_acquire);
        assert(0 != ptd);
        return ptd;
    }

    time_data_slot* inactive_time_data() noexcept {
        return m_selector == 1 ? &m_time_data[0] : &m_time_data[1];
    }

    void swap_time_data(time_data_slot* p) noexcept {
        m_ptd.exchange(p, std::memory_order_seq_cst);
        m_selector = m_selector == 0 ? 1 : 0;
    }

    // ---- The tuner thread ----

    void start_tuner_thread() {
        HANDLE hTuner = Api::CreateThread(NULL, 0, &tuner_thread_proc, this, 0, &m_tuner_thread_id);
        assert(NULL != hTuner);
        if (NULL == hTuner) throw std::runtime_error("Failed to start tuner thread");
        // A quit can only be posted once the thread has its message queue.
        // Returning before that would let a destructor miss the thread and
        // close handles under it.
        Api::WaitForSingleObject(m_tuner_ready.get(), INFINITE);
        Api::CloseHandle(hTuner);
    }

    static DWORD WINAPI tuner_thread_proc(LPVOID parameter) {
        return static_cast<basic_synchronizer*>(parameter)->run_tuner_thread();
    }

    static LRESULT CALLBACK tuner_window_proc(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
        return Api::DefWindowProcA(window, message, wparam, lparam);
    }

    DWORD run_tuner_thread() noexcept {
        // A class of its own for every synchronizer and every run.
        char szWndClass[255];
        Api::wsprintfA(szWndClass, "synchronizer_window:%lu:%p", Api::GetTickCount(),
                       static_cast<void*>(this));

        WNDCLASSA wc;
        wc.style = 0;
        wc.lpfnWndProc = &tuner_window_proc;
        wc.cbClsExtra = 0;
        wc.cbWndExtra = 0;
        wc.hInstance = Api::GetModuleHandleA(NULL);
        wc.hIcon = NULL;
        wc.hCursor = NULL;
        wc.hbrBackground = NULL;
        wc.lpszMenuName = NULL;
        wc.lpszClassName = szWndClass;

        // Hidden and top-level, so that messages for top-level windows, such
        // as WM_TIMECHANGE, reach this thread.
        const ATOM window_class = Api::RegisterClassA(&wc);
        HWND hTunerWnd = Api::CreateWindowExA(
            0, MAKEINTATOM(window_class), "synchronizer_window", 0, CW_USEDEFAULT, CW_USEDEFAULT,
            CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL, Api::GetModuleHandleA(NULL), this);
        assert(NULL != hTunerWnd);

        // The queue exists from the thread's first message call; make sure of
        // it even without a window, then let the constructor return.
        MSG msg;
        Api::PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
        Api::SetEvent(m_tuner_ready.get());

        DWORD result = ERROR_SUCCESS;
        try {
            result = tuner_loop();
        } catch (...) {
            // Nothing may end the process from here: the calibration stays as
            // last published, and the destructor still finds the thread done.
            result = Api::GetLastError();
        }
        // The last touch of *this: the destructor may free it right after.
        Api::SetEvent(m_tuner_done.get());
        if (NULL != hTunerWnd) Api::DestroyWindow(hTunerWnd);
        return result;
    }

    DWORD tuner_loop() {
        bool running = true;
        const HANDLE timer_handles[2] = {m_check_timer.get(), m_tune_timer.get()};
        affinity_guard<Api> affinity(m_affinity_mask);

        arm_periodic_timer<Api>(m_check_timer.get(), ms_to_seconds(100));
        arm_one_shot_timer<Api>(m_tune_timer.get(), default_delay());

        MSG msg;
        while (running) {
            const DWORD wait_result =
                Api::MsgWaitForMultipleObjects(2, timer_handles, FALSE, 100, 0xFF);
            switch (wait_result) {
                case WAIT_OBJECT_0:  // the check timer; it re-arms itself
                    if (m_sync_point.tick_increment() != current_tick_increment<Api>()) {
                        arm_one_shot_timer<Api>(
                            m_tune_timer.get(),
                            guarded(&basic_synchronizer::resync_on_increment_change));
                    }
                    break;
                case WAIT_OBJECT_0 + 1:  // the tuning timer
                    arm_one_shot_timer<Api>(m_tune_timer.get(), guarded(&basic_synchronizer::tune));
                    break;
                case WAIT_OBJECT_0 + 2:  // the message queue
                    // A quit ends the loop only after everything queued
                    // behind it, a time change included, has been handled.
                    while (Api::PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
                        if (msg.message == WM_QUIT) {
                            running = false;
                        } else if (msg.message == WM_TIMECHANGE) {
                            arm_one_shot_timer<Api>(
                                m_tune_timer.get(),
                                guarded(&basic_synchronizer::resync_on_time_change));
                        } else {
                            Api::TranslateMessage(&msg);
                            Api::DispatchMessageA(&msg);
                        }
                    }
                    break;
                case WAIT_TIMEOUT:
                    // The time-out equals the check timer's period, so under
                    // load the timer can come just after it: wait again.
                    break;
                default:
                    assert(!"Unexpected wait result");
                    running = false;
                    break;
            }
        }
        return Api::GetLastError();
    }

    // Runs one round of upkeep and returns the delay until the next round. A
    // round that fails (no tick edge found, an allocation) publishes nothing
    // and is tried again after the default delay.
    double guarded(double (basic_synchronizer::*action)()) noexcept {
        try {
            return (this->*action)();
        } catch (...) {
            return default_delay();
        }
    }

    // ---- The tuning round ----

    static double max_rate_correction() noexcept { return 1e-5; }

    bool out_of_tolerance(double value) const noexcept {
        return !strictly_between(-m_tolerance, value, m_tolerance);
    }

    double rate_correction(double error) const noexcept {
        double abs_error = absolute(error);
        if (m_min_rate_error > abs_error) return 0.0;
        abs_error = smaller(abs_error, max_rate_correction());
        return error < 0 ? -abs_error : abs_error;
    }

    double corrected_frequency(double error) const noexcept {
        return (1.0 + rate_correction(error)) * current_frequency();
    }

    // Looks for a system time change in the thread's queue. A quit found on
    // the way is posted again, so the loop's next wait still sees it.
    bool check_messages() noexcept {
        MSG msg;
        while (Api::PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                Api::PostThreadMessageA(Api::GetCurrentThreadId(), WM_QUIT, 0, 0);
                return false;
            }
            if (msg.message == WM_TIMECHANGE) return true;
            Api::TranslateMessage(&msg);
            Api::DispatchMessageA(&msg);
        }
        return false;
    }

    // Measures the drift of the counter-based clock since the reference sync
    // point, corrects the frequency when the filtered drift reaches the
    // tolerance, and otherwise predicts when it will.
    double tune() {
        const double delay = default_delay();
        const sync_point ref_pt = take_sync_point();
        const double f = current_frequency();

        if (check_messages() || ref_pt.tick_increment() != m_sync_point.tick_increment()) {
            resync(ref_pt);
            return default_delay();
        }

        const counter_interval ts =
            counter_value(ref_pt.counter()) - counter_value(m_sync_point.counter());
        const double counter_elapsed = static_cast<double>(ts.counts) / f;
        const double elapsed = static_cast<double>(ref_pt.filetime() - m_sync_point.filetime()) /
                               static_cast<double>(file_time_units_per_second);

        if (counter_elapsed < 0.0) {
            publish(f, ref_pt);
            return default_delay();
        }

        // Positive when the counter-based clock ran ahead: f is too low.
        const double raw_diff = counter_elapsed - elapsed;
        m_filter.filter(raw_diff);
        const double filtered_diff = m_filter.value();
        const double error = filtered_diff / elapsed;

        if (out_of_tolerance(filtered_diff)) {
            m_statistics.report_monitor(elapsed, filtered_diff, raw_diff, error, f, 0.0, 0.0);
            publish(corrected_frequency(error), ref_pt);
            return delay;
        }

        // When would the raw and the filtered drift, growing at their present
        // rates, reach the tolerance? The earlier of the two wins.
        const double raw_rate = raw_diff / elapsed;
        double raw_next = (m_tolerance - absolute(raw_diff)) / absolute(raw_rate);
        raw_next = larger(m_min_interval, raw_next);
        double next =
            error == 0.0 ? 0.0 : (m_tolerance - absolute(filtered_diff)) / absolute(error);
        next = larger(m_min_interval, next);
        m_statistics.report_monitor(elapsed, filtered_diff, raw_diff, error, f, next, raw_next);

        const double worst_case_tune = smaller(raw_next, next);
        if (worst_case_tune < delay) return worst_case_tune;
        return smaller(worst_case_tune, m_max_interval);
    }

    // ---- State, in the order of initialisation ----

    std::int64_t m_frequency;
    double m_tolerance;
    int m_sync_priority;
    double m_min_rate_error;
    double m_max_interval;
    double m_min_interval;
    owned_handle<Api> m_tuner_done;
    owned_handle<Api> m_tuner_ready;
    DWORD m_tuner_thread_id;
    time_data_slot m_time_data[2];
    std::int32_t m_selector;  // 0: the next publication writes the second buffer
    std::atomic<time_data_slot*> m_ptd;
    multi_filter m_filter;
    std::int64_t m_accuracy_threshold;
    owned_handle<Api> m_check_timer;
    owned_handle<Api> m_tune_timer;
    sync_point m_sync_point;
    DWORD_PTR m_affinity_mask;
    statistics m_statistics;
};

using synchronizer = basic_synchronizer<>;

}  // namespace internal
}  // namespace zel
