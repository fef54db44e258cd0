// What the bound must know of the system clock's moves against zel's time:
// how far the clock is from it now, and how many times it was set. A set
// makes the source's figure stale until the source has measured afresh; a
// slew a daemon makes does not, but it takes the clock beyond the
// tolerance between rounds, by a distance the tuner measures at each wake.
//
// Algorithm: the distance is one precise reading of the system time
// between two counter readings, against the calibration in force. A move
// of the clock counts as a set where the system announced one, or where
// the distance changed, under the same calibration, by more than a slew at
// the kernel's rate explains since it was last measured.
#pragma once

#include <cstdint>

#include "../../counter_value.hpp"
#include "../numeric.hpp"
#include "../platform/platform_types.hpp"
#include "../publication/time_data.hpp"

namespace zel {
namespace internal {

// The kernel slews the system clock at up to this rate (adjtime, and
// adjtimex's frequency): a move that such a slew explains is no set.
constexpr double kernel_slew_rate = 500e-6;

template <class Platform>
class clock_moves {
public:
    // The sets seen so far.
    std::uint64_t sets() const noexcept { return m_sets; }

    // Before a re-anchor at `fresh`: zel's time moves onto the system
    // clock's. `slack` is what the tolerance and the measurement's accuracy
    // let the distance wander by without a move.
    void re_anchoring(const time_data& td, const sync_point& fresh, bool announced,
                      double slack) noexcept {
        std::uint64_t ours = 0;
        if (announced || !file_time_at(td, counter_value(fresh.counter()), &ours) ||
            !slew_explains(
                td, fresh.counter(),
                static_cast<double>(static_cast<std::int64_t>(fresh.filetime() - ours)) * 1e-7,
                slack)) {
            ++m_sets;
        }
    }

    // At a wake of the tuner: the system clock's distance from zel's time
    // under `td` now, with the bracket it was read in, in seconds; 0 where
    // the system gives no precise time. A jump since the last look under
    // the same calibration counts as a set, though no round has seen it.
    double look(const time_data& td, double slack) noexcept {
        double ahead = 0.0, spread = 0.0;
        if (!distance_from_system_clock(td, ahead, spread)) return 0.0;
        const std::int64_t now = Platform::counter();
        if (m_at != 0 && same_calibration(td, m_under) && !slew_explains(td, now, ahead, slack)) {
            ++m_sets;
        }
        m_ahead = ahead;
        m_at = now;
        m_under = td;
        return absolute(ahead) + spread;
    }

private:
    // Whether the lead `ahead` at counter `at` follows from the last one
    // measured under the same calibration by a slew at the kernel's rate.
    bool slew_explains(const time_data& td, std::int64_t at, double ahead,
                       double slack) const noexcept {
        if (m_at == 0 || !same_calibration(td, m_under)) return false;
        const double since = static_cast<double>(at - m_at) / td.frequency;
        return absolute(ahead - m_ahead) <= kernel_slew_rate * larger(0.0, since) + slack;
    }

    static bool same_calibration(const time_data& a, const time_data& b) noexcept {
        return a.point.counter() == b.point.counter() && a.point.filetime() == b.point.filetime() &&
               a.frequency == b.frequency;
    }

    // The system clock's time minus zel's under `td` now, and the
    // half-width of the bracket it was read in; false where the system
    // gives no precise time.
    static bool distance_from_system_clock(const time_data& td, double& ahead,
                                           double& spread) noexcept {
        if (!(td.frequency > 0)) return false;
        precise_instant system{};
        const std::int64_t before = Platform::counter();
        if (!Platform::precise_time(&system)) return false;
        const std::int64_t after = Platform::counter();
        std::uint64_t early = 0, late = 0;
        if (!file_time_at(td, counter_value(before), &early) ||
            !file_time_at(td, counter_value(after), &late)) {
            return false;
        }
        const double half = static_cast<double>(late - early) * 0.5;
        const double at = static_cast<double>(static_cast<std::int64_t>(system.file_time - early)) +
                          static_cast<double>(system.extra_ns) / 100.0;
        ahead = (at - half) * 1e-7;
        spread = half * 1e-7;
        return true;
    }

    std::uint64_t m_sets = 0;
    // The system clock minus zel's time, in seconds, as last measured, the
    // counter then (0: never), and the calibration it was measured under.
    double m_ahead = 0.0;
    std::int64_t m_at = 0;
    time_data m_under;
};

}  // namespace internal
}  // namespace zel
