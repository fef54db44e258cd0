// The accuracy harness's bookkeeping: backward steps of a clock read back to
// back or handed between threads, the brackets a sample is kept for, the
// largest |error| of each source in each minute of a run, and how each phase
// of a slew went. Kept apart from the threads and clocks so that a synthetic
// source can drive the very same code (zel_accuracy --self-check).
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace accuracy {

constexpr double seconds_per_minute = 60.0;

// Minutes a run of `seconds` touches; a reading a little past the end still
// counts in the last one.
inline std::size_t minutes_in(double seconds) {
    const double whole = std::ceil(seconds / seconds_per_minute);
    return whole < 1 ? 1 : static_cast<std::size_t>(whole);
}

inline std::size_t minute_of(double at, std::size_t minutes) {
    if (!(at > 0)) return 0;
    return std::min(static_cast<std::size_t>(at / seconds_per_minute), minutes - 1);
}

// Every time a reading came out below the one before it, how far, and when.
// All storage is made up front: recording a step allocates nothing, so the
// reader's loop stays as cheap with steps as without.
class backward_steps {
public:
    // Upper bounds of the size classes, in ns; one class more holds the rest.
    static constexpr std::int64_t size_bounds_ns[] = {100, 1000, 10000, 100000};
    static constexpr std::size_t size_classes =
        sizeof size_bounds_ns / sizeof size_bounds_ns[0] + 1;

    explicit backward_steps(double run_seconds)
        : m_per_minute(minutes_in(run_seconds)), m_largest_per_minute(m_per_minute.size()) {}

    void add(double at, std::int64_t size_ns) {
        ++m_count;
        m_largest_ns = std::max(m_largest_ns, size_ns);
        std::size_t size_class = 0;
        while (size_class + 1 < size_classes && size_ns > size_bounds_ns[size_class]) ++size_class;
        ++m_by_size[size_class];
        const std::size_t minute = minute_of(at, m_per_minute.size());
        ++m_per_minute[minute];
        m_largest_per_minute[minute] = std::max(m_largest_per_minute[minute], size_ns);
    }

    void add_reads(std::int64_t reads) { m_reads += reads; }

    std::int64_t count() const { return m_count; }
    std::int64_t largest_ns() const { return m_largest_ns; }
    std::int64_t reads() const { return m_reads; }
    std::int64_t of_size_class(std::size_t size_class) const { return m_by_size[size_class]; }
    std::size_t minutes() const { return m_per_minute.size(); }
    std::int64_t in_minute(std::size_t minute) const { return m_per_minute[minute]; }
    std::int64_t largest_in_minute_ns(std::size_t minute) const {
        return m_largest_per_minute[minute];
    }

private:
    std::int64_t m_count = 0;
    std::int64_t m_largest_ns = 0;
    std::int64_t m_reads = 0;
    std::int64_t m_by_size[size_classes] = {};
    std::vector<std::int64_t> m_per_minute;
    std::vector<std::int64_t> m_largest_per_minute;
};

// Reads `read` (ns) back to back until `now` (s since the start) reaches
// `until`, and records every backward step. The clock is looked at only
// between blocks of reads and when a step is seen, so that almost every
// iteration is one read and one comparison.
template <class Read, class Now>
void watch_backward_steps(Read read, Now now, double until, backward_steps& steps) {
    constexpr int block = 4096;
    std::int64_t previous = read();
    for (;;) {
        for (int i = 0; i < block; ++i) {
            const std::int64_t value = read();
            if (value < previous) steps.add(now(), previous - value);
            previous = value;
        }
        steps.add_reads(block);
        if (now() >= until) break;
        sched_yield();
    }
}

// A reading handed around a ring of `threads` threads: each one waits for its
// turn (an acquire load of the sequence), reads right away and compares with
// the value handed to it, then hands its own reading on (a release store).
// Whatever the previous thread read happened before this read, so a reading
// below it is a step back across processors, which one thread alone cannot
// show. Turns are strictly in order, so `read`, `now` and `steps` are only
// ever used by one thread at a time. `started(i)` runs first on thread i.
template <class Read, class Now, class Started>
void watch_hand_overs(Read read, Now now, double until, int threads, Started started,
                      backward_steps& steps) {
    constexpr std::uint64_t block = 1024;
    const std::uint64_t ring = static_cast<std::uint64_t>(std::max(threads, 2));
    alignas(64) std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::int64_t> handed{0};
    std::atomic<bool> done{false};
    auto run = [&](std::uint64_t self) {
        started(static_cast<int>(self));
        for (std::uint64_t turn = self;; turn += ring) {
            int spins = 0;
            while (sequence.load(std::memory_order_acquire) != turn) {
                if (done.load(std::memory_order_relaxed)) return;
                // Lets a ring share processors, if it must.
                if (++spins % 4096 == 0) std::this_thread::yield();
            }
            const std::int64_t value = read();
            if (turn > 0) {
                const std::int64_t before = handed.load(std::memory_order_relaxed);
                if (value < before) steps.add(now(), before - value);
                steps.add_reads(1);
                if (turn % block == 0 && now() >= until) {
                    done.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            handed.store(value, std::memory_order_relaxed);
            sequence.store(turn + 1, std::memory_order_release);
        }
    };
    std::vector<std::thread> ring_threads;
    for (std::uint64_t t = 1; t < ring; ++t) ring_threads.emplace_back(run, t);
    run(0);
    for (std::thread& t : ring_threads) t.join();
}

// A sample is a reading between two reads of the reference clock. A bracket
// wider than `widest_ns` means the thread was held up between the reads
// (preempted, or the virtual machine was), and one that runs backwards that
// the reference stepped: either says little about the clock, and the sample
// is dropped. Otherwise the error is taken against the bracket's middle, and
// is uncertain by at most half the width.
inline bool bracketed_error(std::int64_t before, std::int64_t value, std::int64_t after,
                            std::int64_t widest_ns, double& error_ns) {
    const std::int64_t width = after - before;
    if (width < 0 || width > widest_ns) return false;
    error_ns = static_cast<double>(value - before) - static_cast<double>(width) / 2;
    return true;
}

// The largest |error| of each source in each minute; NAN where a source had
// no sample in a minute.
class minute_maxima {
public:
    minute_maxima(double run_seconds, int sources)
        : m_sources(static_cast<std::size_t>(sources)),
          m_largest(minutes_in(run_seconds) * m_sources, NAN) {}

    void add(double at, int source, double abs_error) {
        double& largest =
            m_largest[minute_of(at, minutes()) * m_sources + static_cast<std::size_t>(source)];
        if (std::isnan(largest) || abs_error > largest) largest = abs_error;
    }

    std::size_t minutes() const { return m_largest.size() / m_sources; }
    double largest(std::size_t minute, int source) const {
        return m_largest[minute * m_sources + static_cast<std::size_t>(source)];
    }

private:
    std::size_t m_sources;
    std::vector<double> m_largest;
};

// The smallest value that at least a fraction p of `sorted` does not exceed.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return NAN;
    const double rank = std::ceil(p * static_cast<double>(sorted.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// How one source fared over one phase of a slew.
struct phase_errors {
    std::size_t samples = 0;
    double largest = NAN;  // |error|
    double p99 = NAN;
    // From the phase's start to the first sample after the last one at or
    // over the bound: from then on the error stayed under it. NAN when the
    // phase ended over the bound (or had no samples).
    double settled_after = NAN;
};

// `errors` holds (seconds since the run's start, |error|) of the phase's
// samples, in any order; the phase began at `from`.
inline phase_errors summarize_phase(std::vector<std::pair<double, double>> errors, double from,
                                    double bound) {
    phase_errors out;
    out.samples = errors.size();
    if (errors.empty()) return out;
    std::sort(errors.begin(), errors.end());
    std::size_t first_good = 0;
    std::vector<double> sizes;
    sizes.reserve(errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (errors[i].second >= bound) first_good = i + 1;
        sizes.push_back(errors[i].second);
    }
    if (first_good == 0) {
        out.settled_after = 0;
    } else if (first_good < errors.size()) {
        out.settled_after = errors[first_good].first - from;
    }
    std::sort(sizes.begin(), sizes.end());
    out.largest = sizes.back();
    out.p99 = percentile(sizes, 0.99);
    return out;
}

}  // namespace accuracy
