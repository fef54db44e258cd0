// zel_accuracy --self-check: drives the harness's bookkeeping with a scripted
// clock that steps back on purpose, at known moments and by known amounts, and
// compares what it counted with the script. Runs in well under a second.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "accuracy_tally.hpp"

namespace accuracy {

// Advances 1 us a read, and 1 ms of run time a read, so that a few hundred
// thousand reads span minutes. A scripted read instead goes back by the given
// amount (0: the same reading again, which is no step).
class scripted_clock {
public:
    explicit scripted_clock(std::map<std::int64_t, std::int64_t> back_at_read)
        : m_back_at_read(std::move(back_at_read)) {}

    std::int64_t read() {
        ++m_reads;
        const auto scripted = m_back_at_read.find(m_reads);
        m_value += scripted == m_back_at_read.end() ? 1000 : -scripted->second;
        return m_value;
    }
    double now() const { return static_cast<double>(m_reads) * 1e-3; }
    std::int64_t reads() const { return m_reads; }

private:
    std::map<std::int64_t, std::int64_t> m_back_at_read;
    std::int64_t m_reads = 0;
    std::int64_t m_value = 0;
};

class self_check {
public:
    void expect(bool ok, const char* what) {
        ++m_checks;
        if (!ok) {
            ++m_failures;
            std::fprintf(stderr, "self-check FAILED: %s\n", what);
        }
    }
    int result() const {
        if (m_failures == 0) std::printf("self-check: all %d checks passed\n", m_checks);
        return m_failures == 0 ? 0 : 1;
    }

private:
    int m_checks = 0;
    int m_failures = 0;
};

inline void check_backward_steps(self_check& check) {
    // read number -> ns back; run time is reads / 1000 s
    scripted_clock clock({
        {5000, 100},     // 5 s: one 100 ns unit
        {5001, 0},       // a repeated reading
        {70000, 37500},  // 70 s: a whole drift tolerance
        {130000, 1000},  // on a class bound: the lower class
        {130500, 150000},
        {131000, 1001},
        {200500, 500},  // after the end, while the last block finishes
    });
    const double run_seconds = 200;
    backward_steps steps(run_seconds);
    watch_backward_steps([&] { return clock.read(); }, [&] { return clock.now(); }, run_seconds,
                         steps);

    check.expect(steps.count() == 6, "six backward steps, the repeated reading not among them");
    check.expect(steps.largest_ns() == 150000, "the largest step is 150 us");
    check.expect(steps.reads() + 1 == clock.reads(), "every read but the first is compared");
    check.expect(clock.now() >= run_seconds && clock.now() < run_seconds + 4.096 + 1e-9,
                 "the reads stop within a block of the end");
    const std::int64_t by_size[backward_steps::size_classes] = {1, 2, 1, 1, 1};
    for (std::size_t c = 0; c < backward_steps::size_classes; ++c) {
        check.expect(steps.of_size_class(c) == by_size[c], "steps in each size class");
    }
    check.expect(steps.minutes() == 4, "a 200 s run has four minutes");
    const std::int64_t per_minute[] = {1, 1, 3, 1};
    const std::int64_t largest_per_minute[] = {100, 37500, 150000, 500};
    for (std::size_t m = 0; m < 4; ++m) {
        check.expect(steps.in_minute(m) == per_minute[m], "steps in each minute");
        check.expect(steps.largest_in_minute_ns(m) == largest_per_minute[m],
                     "largest step in each minute");
    }
}

inline void check_minute_maxima(self_check& check) {
    minute_maxima maxima(125, 2);
    maxima.add(0.5, 0, 1.0);
    maxima.add(59.9, 0, 3.0);
    maxima.add(60.0, 0, 2.0);
    maxima.add(61.0, 1, 5.0);
    maxima.add(130.0, 0, 4.0);  // past the end: the last minute
    check.expect(maxima.minutes() == 3, "a 125 s run has three minutes");
    check.expect(maxima.largest(0, 0) == 3.0, "the largest of a minute, not its last");
    check.expect(std::isnan(maxima.largest(0, 1)), "a minute without samples has no maximum");
    check.expect(maxima.largest(1, 0) == 2.0 && maxima.largest(1, 1) == 5.0,
                 "60 s begins the second minute; sources apart");
    check.expect(maxima.largest(2, 0) == 4.0, "a sample past the end counts in the last minute");
}

inline void check_percentiles(self_check& check) {
    std::vector<double> sorted;
    for (int i = 1; i <= 1000; ++i) sorted.push_back(i);
    check.expect(percentile(sorted, 0.5) == 500 && percentile(sorted, 0.99) == 990 &&
                     percentile(sorted, 0.999) == 999 && percentile(sorted, 1.0) == 1000,
                 "percentiles of 1..1000");
    check.expect(std::isnan(percentile({}, 0.5)), "no percentile of nothing");
}

inline int run_self_check() {
    self_check check;
    check_backward_steps(check);
    check_minute_maxima(check);
    check_percentiles(check);
    return check.result();
}

}  // namespace accuracy
