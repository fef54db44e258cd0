// The accuracy harness's bookkeeping: backward steps of a clock read back to
// back, and the largest |error| of each source in each minute of a run. Kept
// apart from the threads and clocks so that a synthetic source can drive the
// very same code (zel_accuracy --self-check).
#pragma once

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

}  // namespace accuracy
