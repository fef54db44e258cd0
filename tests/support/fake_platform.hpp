// A scripted machine for the synchronizer's tests.
//
// `fake_platform` has the static interface of zel::internal::native::platform
// and forwards every call to the fake_machine that is alive at the time. By
// default the machine is simulated: a virtual clock that every counter or
// file-time read advances by a small, jittered cost, a counter that may run
// off its nominal rate, and a system file time that steps by the tick
// increment at tick edges. Tests can instead script the exact readings, make
// platform calls fail, and drive the tuner thread's waits. No thread is
// started: run_tuner_thread() runs the tuner's body on the calling thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <zel/internal/clock_error/clock_error_reading.hpp>
#include <zel/internal/failure.hpp>
#include <zel/internal/platform/platform_types.hpp>

#include "time_constants.hpp"

namespace zel_test {

using zel::internal::tuner_event;

// Thrown when a test's scripted readings run out, so that a fault in the
// code under test fails the test instead of spinning for ever.
struct script_exhausted : std::logic_error {
    explicit script_exhausted(const char* what) : std::logic_error(what) {}
};

class fake_machine {
public:
    // The simulated clock. Times are in nanoseconds of true time since the
    // start of the simulation.
    struct clock_settings {
        std::uint64_t start_filetime = 134100000000000000ull + 12345;  // late 2025, mid-tick
        std::int64_t counter_start = 1000000000;
        std::int64_t nominal_frequency = 1000000000;  // what the platform states
        double counter_skew = 0.0;          // relative: the true rate is nominal * (1 + skew)
        std::int64_t read_cost_ns = 200;    // per counter or file-time read
        std::int64_t read_jitter_ns = 100;  // added at random, 0..jitter
        std::uint32_t time_increment = default_tick_increment;
        std::uint32_t time_adjustment = default_tick_increment;
        bool adjustment_disabled = true;
        bool frozen_file_time = false;  // the file time never changes
        // The system time was set: the file time shows this much more than
        // the true time, in 100-ns units. On Windows the tick edges stay
        // where they were and the values move off their grid; with
        // steps_move_edges, as on Linux, the values stay on the grid of
        // whole increments and the edges move instead.
        std::int64_t step_units = 0;
        bool steps_move_edges = false;
        // Reads cost this many times more outside the realtime priority
        // class, as when other work preempts the polling loop.
        std::int64_t slowdown_outside_realtime = 1;
        // The process is stopped for this long once true time reaches
        // pause_at_ns (a debugger, Ctrl-Z, a suspended virtual machine).
        std::int64_t pause_at_ns = 0;
        std::int64_t pause_ns = 0;
        // When not 0, the process gets the processor for only this long in
        // each second (a tight CPU quota).
        std::int64_t runs_ns_per_second = 0;
    };

    fake_machine() : m_previous(current_slot()) { current_slot() = this; }
    virtual ~fake_machine() { current_slot() = m_previous; }
    fake_machine(const fake_machine&) = delete;
    fake_machine& operator=(const fake_machine&) = delete;

    static fake_machine& current() {
        if (!current_slot()) zel::internal::fail<std::logic_error>("no fake_machine is alive");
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

    double counter_rate() const {
        return static_cast<double>(clock.nominal_frequency) * (1.0 + clock.counter_skew);
    }

    std::int64_t true_counter() const {
        return clock.counter_start +
               static_cast<std::int64_t>(static_cast<double>(true_ns) * counter_rate() / 1e9);
    }

    std::uint64_t true_filetime() const {
        return clock.start_filetime + static_cast<std::uint64_t>(true_ns / 100);
    }

    // The system file time at true_ns: whole ticks since the simulation began,
    // each adding the increment (or the adjustment, when one is in force).
    std::uint64_t tick_filetime() const {
        if (clock.frozen_file_time) return clock.start_filetime;
        const std::int64_t moved = clock.steps_move_edges ? clock.step_units : 0;
        const std::int64_t elapsed =
            true_ns / 100 + static_cast<std::int64_t>(clock.start_filetime % clock.time_increment) +
            moved;
        const std::int64_t increment = clock.time_increment;
        const std::uint64_t ticks = static_cast<std::uint64_t>(
            elapsed >= 0 ? elapsed / increment : -((-elapsed + increment - 1) / increment));
        const std::uint64_t step =
            clock.adjustment_disabled ? clock.time_increment : clock.time_adjustment;
        return clock.start_filetime - clock.start_filetime % clock.time_increment + ticks * step +
               static_cast<std::uint64_t>(clock.step_units - moved);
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
        return clock.counter_start +
               static_cast<std::int64_t>(static_cast<double>(units) * 100.0 * counter_rate() / 1e9);
    }

    virtual std::int64_t counter() {
        if (scripted) {
            if (counter_script.empty())
                zel::internal::fail<script_exhausted>("counter readings ran out");
            priority_at_counter_reads.push_back(thread_priority);
            const std::int64_t reading = counter_script.front();
            counter_script.pop_front();
            return reading;
        }
        pay_read();
        return true_counter();
    }

    virtual std::int64_t counter_frequency() { return clock.nominal_frequency; }

    virtual std::uint64_t system_file_time() {
        if (scripted) {
            if (filetime_script.empty())
                zel::internal::fail<script_exhausted>("file-time readings ran out");
            const std::uint64_t value = filetime_script.front();
            filetime_script.pop_front();
            return value;
        }
        pay_read();
        return tick_filetime();
    }

    // The system time at full resolution, as Linux's CLOCK_REALTIME or
    // Windows' precise file time shows it; none when has_precise_time is
    // false. A slew makes the system clock run off true time at
    // slew_rate (relative) from slew_from_ns to slew_to_ns, without a step;
    // either may lie ahead of true_ns.
    bool has_precise_time = true;
    double slew_rate = 0.0;
    std::int64_t slew_from_ns = 0;
    std::int64_t slew_to_ns = std::numeric_limits<std::int64_t>::max();
    std::int64_t precise_reads = 0;

    // How far the system clock is ahead of the start of the simulation at
    // true_ns, in nanoseconds: true time, the step and the slew so far.
    std::int64_t system_ns_since_start() const {
        double ns = static_cast<double>(true_ns) + static_cast<double>(clock.step_units) * 100.0;
        const std::int64_t slewed_to = true_ns < slew_to_ns ? true_ns : slew_to_ns;
        if (slew_rate != 0.0 && slewed_to > slew_from_ns) {
            ns += static_cast<double>(slewed_to - slew_from_ns) * slew_rate;
        }
        return static_cast<std::int64_t>(ns);
    }

    virtual bool precise_time(zel::internal::precise_instant* now) {
        if (!has_precise_time) return false;
        pay_read();
        ++precise_reads;
        const std::int64_t ns = system_ns_since_start();
        now->file_time = clock.start_filetime + static_cast<std::uint64_t>(ns / 100);
        now->extra_ns = static_cast<std::uint32_t>(ns % 100);
        return true;
    }

    // A failed query leaves its outputs as they were preset: no increment.
    bool adjustment_query_fails = false;

    virtual zel::internal::time_adjustment system_time_adjustment() {
        if (adjustment_query_fails) return zel::internal::time_adjustment{false, true, 0, 0};
        return zel::internal::time_adjustment{true, clock.adjustment_disabled,
                                              clock.time_adjustment, clock.time_increment};
    }

    // ---- Priorities and affinity ----

    int thread_priority = zel::internal::priority_normal;
    std::uint32_t priority_class = zel::internal::normal_priority_class;
    // What the source of the system clock's error says, how often it was
    // asked, and what it was last told.
    zel::internal::clock_error_reading clock_error;
    int clock_error_reads = 0;
    zel::internal::clock_error_request clock_error_asked;
    // Every change, in order: "thread 15", "class 256", "affinity 0x6".
    std::vector<std::string> changes;
    std::function<bool(int)> refuse_priority;  // true: the change fails
    std::uintptr_t process_mask = 0x7;
    std::uintptr_t thread_mask = 0x7;
    bool process_mask_unreadable = false;
    bool refuse_affinity = false;
    std::vector<std::string> tell_user;

    virtual bool set_thread_priority(int priority) {
        if (refuse_priority && refuse_priority(priority)) return false;
        thread_priority = priority;
        changes.push_back("thread " + std::to_string(priority));
        return true;
    }
    virtual bool set_priority_class(std::uint32_t new_class) {
        priority_class = new_class;
        changes.push_back("class " + std::to_string(new_class));
        return true;
    }
    // An unreadable mask reads as 0, as Windows leaves its preset outputs.
    virtual bool process_affinity(std::uintptr_t* mask) {
        *mask = process_mask_unreadable ? 0 : process_mask;
        return !process_mask_unreadable;
    }
    virtual std::uintptr_t set_thread_affinity(std::uintptr_t mask) {
        if (refuse_affinity || (mask & process_mask) == 0) return 0;
        const std::uintptr_t previous = thread_mask;
        thread_mask = mask & process_mask;
        changes.push_back("affinity " + hex(thread_mask));
        return previous;
    }

    // ---- The tuner thread and its upkeep ----

    struct arming {
        std::string timer;   // "check" or "round"
        double delay;        // seconds
        std::int64_t at_ns;  // true time of the arming
    };

    bool fail_events = false;
    bool fail_timers = false;
    bool fail_thread = false;
    std::vector<arming> armings;
    void (*thread_run)(void*) = nullptr;
    void* thread_context = nullptr;
    int upkeeps_made = 0;
    int stops = 0;

    // What the system has queued for the tuner: a time change and the quit
    // stay pending until a wait (or, for the change, a round) takes them.
    bool time_change_pending = false;
    bool quit_pending = false;

    // Each wait takes the next step, once nothing is pending; when none is
    // left, on_wait decides if set, else the loop is told to quit, so that
    // a test can never hang in it.
    std::deque<std::function<tuner_event()>> wait_steps;
    std::function<tuner_event()> on_wait;
    int waits = 0;

    // Runs the recorded thread body on the calling thread, as the tuner.
    void run_tuner_thread() {
        if (!thread_run) zel::internal::fail<std::logic_error>("no thread was started");
        thread_run(thread_context);
    }

    // The arming of "check" or "round" that is in force.
    const arming* last_arming(const char* timer) const {
        for (auto a = armings.rbegin(); a != armings.rend(); ++a) {
            if (a->timer == timer) return &*a;
        }
        return nullptr;
    }

    tuner_event wait() {
        ++waits;
        if (time_change_pending) {
            time_change_pending = false;
            return tuner_event::time_changed;
        }
        if (quit_pending) return tuner_event::quit;
        if (!wait_steps.empty()) {
            const std::function<tuner_event()> step = wait_steps.front();
            wait_steps.pop_front();
            return step();
        }
        if (on_wait) return on_wait();
        quit_pending = true;
        return tuner_event::quit;
    }

    bool take_time_change() {
        const bool changed = time_change_pending;
        time_change_pending = false;
        return changed;
    }

    static std::string hex(std::uintptr_t value) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        do {
            text.insert(text.begin(), digits[value & 0xF]);
            value >>= 4;
        } while (value);
        return "0x" + text;
    }

private:
    static fake_machine*& current_slot() {
        static fake_machine* slot = nullptr;
        return slot;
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
        const std::int64_t slowdown = priority_class == zel::internal::realtime_priority_class
                                          ? 1
                                          : clock.slowdown_outside_realtime;
        true_ns += (clock.read_cost_ns + jitter) * slowdown;
        if (clock.pause_ns != 0 && true_ns >= clock.pause_at_ns) {
            true_ns += clock.pause_ns;
            clock.pause_ns = 0;
        }
        if (clock.runs_ns_per_second != 0 && true_ns % 1000000000 >= clock.runs_ns_per_second) {
            true_ns += 1000000000 - true_ns % 1000000000;
        }
    }

    fake_machine* m_previous;
    std::uint64_t m_random = 0x9E3779B97F4A7C15ull;
};

// The static face of the machine, in the shape of the native platform.
struct fake_platform {
    static fake_machine& m() { return fake_machine::current(); }

    static std::int64_t counter() { return m().counter(); }
    static const char* counter_name() noexcept { return "tsc"; }
    static std::int64_t counter_frequency() { return m().counter_frequency(); }
    static std::uint64_t system_file_time() { return m().system_file_time(); }
    static bool precise_time(zel::internal::precise_instant* now) { return m().precise_time(now); }
    static zel::internal::time_adjustment system_time_adjustment() {
        return m().system_time_adjustment();
    }

    static int thread_priority() { return m().thread_priority; }
    static bool set_thread_priority(int priority) { return m().set_thread_priority(priority); }
    static std::uint32_t priority_class() { return m().priority_class; }
    static bool set_priority_class(std::uint32_t c) { return m().set_priority_class(c); }
    static bool process_affinity(std::uintptr_t* mask) { return m().process_affinity(mask); }
    static std::uintptr_t set_thread_affinity(std::uintptr_t mask) {
        return m().set_thread_affinity(mask);
    }
    static void tell_user(const char* text) { m().tell_user.push_back(text); }
    // The spin after it keeps the simulated time, read by read.
    static void pause_for(double) {}
    static zel::internal::clock_error_reading read_clock_error(
        const zel::internal::clock_error_request& q) {
        ++m().clock_error_reads;
        m().clock_error_asked = q;
        return m().clock_error;
    }

    class tuner_thread {
    public:
        tuner_thread() { ++m().upkeeps_made; }
        tuner_thread(const tuner_thread&) = delete;
        tuner_thread& operator=(const tuner_thread&) = delete;

        const char* creation_failure() const {
            if (m().fail_events) return "Failed to create event";
            if (m().fail_timers) return "Failed to create timers";
            return nullptr;
        }
        bool start(void (*run)(void*), void* context) {
            if (m().fail_thread) return false;
            m().thread_run = run;
            m().thread_context = context;
            return true;
        }
        void stop() { ++m().stops; }
        void arm_check(double delay) { m().armings.push_back({"check", delay, m().true_ns}); }
        void arm_round(double delay) { m().armings.push_back({"round", delay, m().true_ns}); }
        tuner_event wait() { return m().wait(); }
        bool take_time_change() { return m().take_time_change(); }
    };
};

}  // namespace zel_test
