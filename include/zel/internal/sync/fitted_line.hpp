// The system file time as a straight line in the counter, fitted by least
// squares to the most recent sync points.
#pragma once

#include <cstdint>

#include "../numeric.hpp"
#include "../publication/sync_point.hpp"

namespace zel {
namespace internal {

// units(c) = filetime + intercept + slope * (c - counter), in 100 ns units,
// the slope in units per count.
struct line {
    std::int64_t counter;
    std::uint64_t filetime;
    double intercept;
    double slope;

    // units(c) - origin, as a double.
    double at(std::int64_t c, std::uint64_t origin) const noexcept {
        return static_cast<double>(static_cast<std::int64_t>(filetime - origin)) + intercept +
               slope * static_cast<double>(counter_difference(c, counter));
    }
};

// The most the system clock's rate may be off the counter's nominal one: a
// daemon slews at 500 ppm, the tick adjustment allows more.
constexpr double largest_clock_rate_error = 1e-2;

// The most points a fit spans.
constexpr int fit_capacity = 16;

// The sync points of a fit, oldest first, up to a capacity; the oldest is
// dropped when a point comes to a full fit.
class point_fit {
public:
    explicit point_fit(int capacity = fit_capacity) noexcept
        : m_capacity(capacity < 1 ? 1 : (capacity > fit_capacity ? fit_capacity : capacity)) {}

    void restart(const sync_point& p) noexcept {
        m_points[0] = p;
        m_count = 1;
    }

    void add(const sync_point& p) noexcept {
        if (m_count == m_capacity) {
            for (int i = 1; i < m_count; ++i) m_points[i - 1] = m_points[i];
            --m_count;
        }
        m_points[m_count++] = p;
    }

    int size() const noexcept { return m_count; }
    const sync_point& oldest() const noexcept { return m_points[0]; }
    const sync_point& newest() const noexcept { return m_points[m_count - 1]; }

    // The least-squares line; a line through the oldest point at `fallback`
    // units per count when there are fewer than two points, or when the
    // slope found is off `nominal` units per count by more than
    // `largest_rate_error`: no rate the system clock could run at.
    line fitted(double fallback, double nominal, double largest_rate_error) const noexcept {
        const sync_point& base = m_points[0];
        line l{base.counter(), base.filetime(), 0.0, fallback};
        if (m_count < 2) return l;
        double mean_x = 0.0, mean_y = 0.0;
        for (int i = 0; i < m_count; ++i) {
            mean_x += x(i);
            mean_y += y(i);
        }
        mean_x /= m_count;
        mean_y /= m_count;
        double sxx = 0.0, sxy = 0.0;
        for (int i = 0; i < m_count; ++i) {
            const double dx = x(i) - mean_x;
            sxx += dx * dx;
            sxy += dx * (y(i) - mean_y);
        }
        if (!(sxx > 0.0)) return l;
        const double slope = sxy / sxx;
        if (!(absolute(slope / nominal - 1.0) <= largest_rate_error)) return l;
        l.slope = slope;
        l.intercept = mean_y - slope * mean_x;
        return l;
    }

    // How far the least-squares line may be off at counter c, in counts,
    // when each point is off the true line by up to its accuracy: the sum
    // of the accuracies, each weighted by how much its point moves the
    // line there. Beyond the points it grows with the distance: a young
    // fit over a millisecond says little about a point 20 ms on.
    double accuracy_at(std::int64_t c) const noexcept {
        if (m_count < 2) return static_cast<double>(m_points[0].accuracy());
        double mean_x = 0.0;
        for (int i = 0; i < m_count; ++i) mean_x += x(i);
        mean_x /= m_count;
        double sxx = 0.0;
        for (int i = 0; i < m_count; ++i) sxx += (x(i) - mean_x) * (x(i) - mean_x);
        const double at = static_cast<double>(counter_difference(c, m_points[0].counter()));
        double sum = 0.0;
        for (int i = 0; i < m_count; ++i) {
            const double lever = sxx > 0.0 ? (at - mean_x) * (x(i) - mean_x) / sxx : 0.0;
            sum += absolute(1.0 / m_count + lever) * static_cast<double>(m_points[i].accuracy());
        }
        return sum;
    }

private:
    double x(int i) const noexcept {
        return static_cast<double>(
            counter_difference(m_points[i].counter(), m_points[0].counter()));
    }
    double y(int i) const noexcept {
        return static_cast<double>(m_points[i].filetime() - m_points[0].filetime());
    }

    int m_capacity;
    int m_count = 0;
    sync_point m_points[fit_capacity] = {
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0), sync_point(0, 0, 0, 0),
        sync_point(0, 0, 0, 0)};
};

}  // namespace internal
}  // namespace zel
