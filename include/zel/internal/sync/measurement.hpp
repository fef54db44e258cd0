// The measuring instrument: brackets a step of the system file time between
// two performance-counter readings, so that the counter is known at the one
// instant when the file time is known to better than a tick.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "../../calibration_error.hpp"
#include "../failure.hpp"
#include "../numeric.hpp"
#include "../platform/platform.hpp"
#include "../publication/sync_point.hpp"
#include "thread_guards.hpp"

namespace zel {
namespace internal {

// How long one measurement may look for a usable tick edge. A working clock
// needs one or two ticks (tens of milliseconds); without a tick-based system
// clock, or with a threshold no bracket can meet, the search would never end.
// The first sync point may take its time; the tuner's are kept short, as a
// tuner that finds no edge retries them again and again.
//
// Only time in which the measuring thread ran counts: a process stopped (by
// a debugger, Ctrl-Z, a suspended virtual machine) or starved of the
// processor has not looked for an edge meanwhile. A gap between two polls
// longer than poll_gap_seconds is such time; a poll takes well under a
// microsecond. Time on the wall still has a ceiling, well above the budget,
// for the construction as a whole (the calibration and the first point) and
// for each of the tuner's measurements.
constexpr int first_sync_budget_seconds = 3;
constexpr int tuner_sync_budget_seconds = 1;
constexpr double poll_gap_seconds = 1e-3;
constexpr int construction_wall_seconds = 60;
constexpr int upkeep_wall_seconds = 10;

// A message with numbers in it, written into a buffer rather than built of
// strings: every file that takes a timestamp compiles these errors.
struct error_text {
    char text[256];
};

// The system clock has no edge a measurement could use.
class no_tick_edge_error : public calibration_error {
public:
    explicit no_tick_edge_error(int budget_seconds)
        : calibration_error(message(budget_seconds).text) {}

private:
    static error_text message(int budget_seconds) noexcept {
        error_text m;
        std::snprintf(m.text, sizeof m.text,
                      "No tick edge of the system clock could be measured within %d s: the "
                      "system file time never stepped by one tick increment inside a narrow "
                      "enough bracket",
                      budget_seconds);
        return m;
    }
};

// The measuring thread hardly ran: the machine, not its clock, is the cause.
class no_processor_error : public calibration_error {
public:
    no_processor_error(double wall_seconds, double running_seconds)
        : calibration_error(message(wall_seconds, running_seconds).text) {}

private:
    static error_text message(double wall_seconds, double running_seconds) noexcept {
        error_text m;
        std::snprintf(m.text, sizeof m.text,
                      "No tick edge of the system clock could be measured within %d s: the "
                      "process got the processor for only %d ms of them, too little to look "
                      "for one (a stopped or overloaded machine)",
                      static_cast<int>(wall_seconds + 0.5),
                      static_cast<int>(running_seconds * 1000.0 + 0.5));
        return m;
    }
};

// The running time the measurements of one start (the calibration and the
// first sync point, sharing its ceiling) have had so far on this thread, so
// that a start that gives up names all of it.
struct start_running_time {
    std::int64_t give_up_at;
    double counts;
};

inline start_running_time& running_time_of_start() noexcept {
    static thread_local start_running_time shared = {0, 0.0};
    return shared;
}

// The step the system adds to the file time at each tick. Asked afresh on
// every call, so a changed tick rate or adjustment shows at the next one.
template <class Platform = native::platform>
std::uint64_t current_tick_increment() {
    return Platform::system_time_adjustment().step();
}

// What one measurement took: polls of the file time over all its attempts,
// and attempts, the successful one included.
struct measurement_loops {
    int inner = 0;
    int outer = 0;
};

// Every this many too-wide brackets, the limit widens by its first value
// over the divisor, and by at least one count.
constexpr int sync_widening_period = 4;
constexpr std::int64_t sync_widening_divisor = 4;

// Why a measurement found no sync point: no usable tick edge within its
// budget of running time, or the counter passed its ceiling on the wall
// first (the process hardly ran).
struct measurement_failure {
    enum kind { none, no_tick_edge, no_processor } what = none;
    int budget_seconds = 0;
    double wall_seconds = 0.0;
    double running_seconds = 0.0;
};

// Told at every attempt of a measurement: the measuring thread is alive,
// though it may poll for a long time on a busy machine.
struct measurement_progress {
    void (*alive)(void* context);
    void* context;
};

// Raises a failure as its error (with exceptions), or reports it and ends
// the program (without).
[[noreturn]] inline void raise(const measurement_failure& failure) {
    if (failure.what == measurement_failure::no_processor) {
        fail<no_processor_error>(failure.wall_seconds, failure.running_seconds);
    }
    fail<no_tick_edge_error>(failure.budget_seconds);
}

// Polls the file time until it steps, and accepts the step when it is one
// tick increment and the bracket around it is at first at most twice the
// threshold wide, i.e. its accuracy is no worse than the threshold. Returns
// the guaranteed accuracy, also stored in the point, or -1 with `failed`
// saying why: no such step within the budget of running time, or the
// counter passed `give_up_at` first: the ceiling of a start,
// construction_wall_seconds after it began, or 0 for upkeep_wall_seconds
// from this measurement's start. What it took goes to `loops`, if given;
// the measurement reports nothing itself, so no observer runs between its
// readings. `progress`, if given, hears of every attempt.
template <class Platform = native::platform>
std::int64_t try_measure_sync_point(const std::int64_t& threshold, sync_point& point,
                                    measurement_loops* loops, int boost_period, int budget_seconds,
                                    std::int64_t give_up_at, measurement_failure* failed,
                                    const measurement_progress* progress = nullptr) {
    // The threshold was calibrated once, on the machine as it was then. When
    // it is busier now (a loaded core, a slower clock speed, a shared host),
    // every poll takes longer and a fixed limit could refuse every bracket
    // for as long as that lasts. So every four too-wide brackets (a sixteenth
    // of a second at the default tick) widen the limit by a quarter of its
    // first value; the point keeps the accuracy it really has. A coarse
    // counter (10 MHz, as current Windows reports) often calibrates to a
    // threshold of 0, so the limit grows by at least one count.
    const std::int64_t first_limit = 2 * threshold;
    const std::int64_t widening =
        first_limit > sync_widening_divisor
            ? (first_limit + sync_widening_divisor - 1) / sync_widening_divisor
            : 1;
    std::int64_t limit = first_limit;
    int too_wide = 0;
    priority_booster<Platform> current_priority;
    int outer_loops = 0;
    int inner_loops = 0;

    const double frequency = static_cast<double>(Platform::counter_frequency());
    const double budget_counts = frequency * static_cast<double>(budget_seconds);
    const double gap_counts = frequency * poll_gap_seconds;
    bool started = false;
    std::int64_t start = 0;
    std::int64_t last_poll = 0;
    double running_counts = 0.0;
    // A start's give-up names the wall and running time of the whole start.
    const bool part_of_a_start = give_up_at != 0;
    start_running_time& start_so_far = running_time_of_start();
    if (part_of_a_start && start_so_far.give_up_at != give_up_at) {
        start_so_far = start_running_time{give_up_at, 0.0};
    }
    const double earlier_counts = part_of_a_start ? start_so_far.counts : 0.0;
    // Counts the time since the last poll as running unless it was a gap,
    // and gives up when either budget is spent.
    measurement_failure failure;
    const auto spend = [&](std::int64_t now) {
        const auto since = static_cast<double>(counter_difference(now, last_poll));
        last_poll = now;
        if (since <= gap_counts) running_counts += since;
        if (running_counts > budget_counts) {
            failure.what = measurement_failure::no_tick_edge;
            failure.budget_seconds = budget_seconds;
            return false;
        }
        if (counter_difference(now, give_up_at) > 0) {
            const std::int64_t began =
                part_of_a_start
                    ? give_up_at - static_cast<std::int64_t>(frequency * construction_wall_seconds)
                    : start;
            failure.what = measurement_failure::no_processor;
            failure.wall_seconds = static_cast<double>(counter_difference(now, began)) / frequency;
            failure.running_seconds = (earlier_counts + running_counts) / frequency;
            return false;
        }
        return true;
    };
    const auto give_up = [&] {
        if (failed) *failed = failure;
        return std::int64_t{-1};
    };

    for (;;) {
        ++outer_loops;
        if (outer_loops % boost_period == 0) current_priority++;
        if (progress) progress->alive(progress->context);

        std::int64_t previous_delta = 0;
        std::int64_t counter0 = Platform::counter();
        const std::uint64_t filetime0 = Platform::system_file_time();
        if (!started) {
            start = last_poll = counter0;
            if (give_up_at == 0) {
                give_up_at = start + static_cast<std::int64_t>(frequency * upkeep_wall_seconds);
            }
            started = true;
        }

        // The hot loop: one file-time read and one counter read back to back.
        std::uint64_t filetime1;
        std::int64_t counter1;
        for (;;) {
            ++inner_loops;
            filetime1 = Platform::system_file_time();
            counter1 = Platform::counter();
            if (filetime1 != filetime0) break;
            previous_delta = counter_difference(counter1, counter0);
            counter0 = counter1;
            if (!spend(counter1)) return give_up();
        }

        const std::uint64_t step = filetime1 - filetime0;
        // The edge lies after the counter reading that preceded the last read
        // still showing filetime0, and before counter1.
        const std::int64_t width = counter_difference(counter1, counter0) + previous_delta;
        // A bracket passes when it is no wider than the limit. Widths come in
        // steps of the polling loop's period, so on a machine whose brackets
        // are all alike the calibrated width itself must pass, and so must a
        // width of 0 on a coarse counter calibrated to 0.
        const bool tick_step = step == current_tick_increment<Platform>();
        if (!tick_step || width > limit) {
            if (tick_step && ++too_wide % sync_widening_period == 0) limit += widening;
            if (!spend(counter1)) return give_up();
            continue;
        }

        const std::int64_t guaranteed_accuracy =
            static_cast<std::int64_t>(static_cast<double>(width) / 2.0 + 0.5);
        point.set_counter(counter1 - guaranteed_accuracy);
        point.set_filetime(filetime1);
        point.set_accuracy(guaranteed_accuracy);
        point.set_tick_increment(step);

        if (part_of_a_start) start_so_far.counts = earlier_counts + running_counts;
        if (loops) *loops = measurement_loops{inner_loops, outer_loops};
        return guaranteed_accuracy;
    }
}

// The same, raising its failure: no_tick_edge_error or no_processor_error.
template <class Platform = native::platform>
std::int64_t measure_sync_point(const std::int64_t& threshold, sync_point& point,
                                measurement_loops* loops, int boost_period,
                                int budget_seconds = first_sync_budget_seconds,
                                std::int64_t give_up_at = 0) {
    measurement_failure failure;
    const std::int64_t accuracy = try_measure_sync_point<Platform>(
        threshold, point, loops, boost_period, budget_seconds, give_up_at, &failure);
    if (accuracy < 0) raise(failure);
    return accuracy;
}

// The calibration measures this many brackets at the highest priority and
// takes the one at this rank (the 12th smallest, one below the median): a
// bracket that about half of the measurements meet.
constexpr int calibration_measurements = 25;
constexpr int calibration_rank = 12;

// How narrow a bracket this machine achieves at the highest priority. Its
// measurements give up together when the counter passes `give_up_at`.
template <class Platform = native::platform>
std::int64_t calibrate_accuracy(std::int64_t give_up_at) {
    const std::int64_t unused_accuracy = Platform::counter_frequency() / 1000;
    sync_point unused_ref_pt(0, 0, 0, 0);
    std::int64_t execution_times[calibration_measurements];

    // The calibration begins a start: nothing is carried from an earlier one.
    running_time_of_start() = start_running_time{give_up_at, 0.0};
    priority_class_guard<Platform> spc(realtime_priority_class);
    priority_guard<Platform> stp(priority_time_critical);
    for (std::int64_t& accuracy : execution_times) {
        accuracy = measure_sync_point<Platform>(unused_accuracy, unused_ref_pt, nullptr, 2,
                                                first_sync_budget_seconds, give_up_at);
    }
    // The smallest values in ascending order up to the rank, by selection:
    // a partial sort of 25 values.
    for (int i = 0; i < calibration_rank; ++i) {
        for (int j = i + 1; j < calibration_measurements; ++j) {
            if (execution_times[j] < execution_times[i]) {
                const std::int64_t smaller_one = execution_times[j];
                execution_times[j] = execution_times[i];
                execution_times[i] = smaller_one;
            }
        }
    }
    const std::int64_t threshold = execution_times[calibration_rank - 1];
    stp.restore();
    spc.restore();
    return threshold;
}

}  // namespace internal
}  // namespace zel
