// One calibration point: the performance counter and the system file time
// read together at the instant the system clock stepped to a new tick.
#pragma once

#include <cstdint>

namespace zel {
namespace internal {

class sync_point {
public:
    // An all-zero point stands for one not taken yet.
    sync_point(std::int64_t counter, std::uint64_t filetime, std::int64_t accuracy,
               std::uint64_t tick_increment) noexcept
        : m_counter(counter),
          m_filetime(filetime),
          m_accuracy(accuracy),
          m_tick_increment(tick_increment) {}

    // Counter reading estimated for the tick edge: the middle of the bracket.
    std::int64_t counter() const noexcept { return m_counter; }
    // File time read just after the edge, in 100 ns since 1601-01-01 UTC.
    std::uint64_t filetime() const noexcept { return m_filetime; }
    // The edge lies within this many counter ticks of counter().
    std::int64_t accuracy() const noexcept { return m_accuracy; }
    // The step the file time took at the edge, in 100 ns.
    std::uint64_t tick_increment() const noexcept { return m_tick_increment; }

    void set_counter(std::int64_t counter) noexcept { m_counter = counter; }
    void set_filetime(std::uint64_t filetime) noexcept { m_filetime = filetime; }
    void set_accuracy(std::int64_t accuracy) noexcept { m_accuracy = accuracy; }
    void set_tick_increment(std::uint64_t tick_increment) noexcept {
        m_tick_increment = tick_increment;
    }

    friend bool operator==(const sync_point& a, const sync_point& b) noexcept {
        return a.m_counter == b.m_counter && a.m_filetime == b.m_filetime &&
               a.m_accuracy == b.m_accuracy && a.m_tick_increment == b.m_tick_increment;
    }
    friend bool operator!=(const sync_point& a, const sync_point& b) noexcept { return !(a == b); }

private:
    std::int64_t m_counter;
    std::uint64_t m_filetime;
    std::int64_t m_accuracy;
    std::uint64_t m_tick_increment;
};

}  // namespace internal
}  // namespace zel
