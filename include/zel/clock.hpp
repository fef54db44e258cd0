// zel's time as a std::chrono clock.
//
//     const zel::clock::time_point t = zel::clock::now();
//     t.time_since_epoch().count();   // the FILETIME value: 100 ns units since 1601
//     zel::clock::to_sys(t);          // the same instant on std::chrono::system_clock
//     std::cout << t;                 // 2026-12-21 10:15:00.1234567 (UTC)
//
// Its epoch is 1601-01-01 00:00 UTC and its tick 100 ns, those of a Windows
// file time. It is not steady: it follows the system clock when that is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <ratio>
#include <type_traits>

#include "file_time.hpp"
#include "time_bound.hpp"
#include "time_provider.hpp"

namespace zel {

namespace internal {

// The duration that zel::clock converts a time point of `Duration` to and
// from system_clock in: its common type with seconds, as for the standard's
// clocks, unless that is an integer count finer than 100 ns, which then
// gives way to 100 ns units, rounded down. In 64-bit nanoseconds a count
// from 1601 ends in 1893.
template <class Duration, class Common = std::common_type_t<Duration, std::chrono::seconds>>
using clock_conversion_duration =
    std::conditional_t<!std::chrono::treat_as_floating_point<typename Common::rep>::value &&
                           std::ratio_less<typename Common::period, std::ratio<1, 10000000>>::value,
                       std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>, Common>;

// system_clock's epoch, 1970-01-01 00:00 UTC (in practice everywhere before
// C++20 and by definition since), as a time since 1601-01-01.
constexpr std::chrono::seconds unix_epoch_since_1601{11644473600};

}  // namespace internal

struct time_interval;

class clock {
public:
    using rep = std::int64_t;
    using period = std::ratio<1, 10000000>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<clock>;
    static constexpr bool is_steady = false;

    // The provider's current file time. The first call makes the provider
    // and throws what time_provider::instance() throws when that fails. An
    // instant without a file time, which only a broken calibration gives,
    // reads as the system clock's own coarse time instead.
    static time_point now() {
        std::uint32_t halves[2] = {0, 0};
        FILETIME* const ft = reinterpret_cast<FILETIME*>(halves);
        if (!time_provider::instance().get_file_time(ft)) {
            return time_point(duration(static_cast<rep>(internal::native::system_file_time())));
        }
        return time_point(duration(static_cast<rep>(file_time(ft).units())));
    }

    // The current time's interval as time points (time_interval, below).
    // Makes the provider as now() does.
    static time_interval now_interval();

    // The same instant on system_clock, and back; C++20's clock_cast uses
    // them too. Time points in this clock's units or coarser ones convert
    // exactly, every file time (1601 to 30828) included. Finer ones, such as
    // system_clock::now()'s nanoseconds in libstdc++, are rounded down to
    // whole 100 ns units. A result of to_sys holds every file time, but
    // converted on to system_clock::time_point (nanoseconds in libstdc++) it
    // holds only the years 1677 to 2262 and overflows outside them.
    template <class Duration>
    static std::chrono::time_point<std::chrono::system_clock,
                                   internal::clock_conversion_duration<Duration>>
    to_sys(const std::chrono::time_point<clock, Duration>& t) {
        using converted = internal::clock_conversion_duration<Duration>;
        return std::chrono::time_point<std::chrono::system_clock, converted>(
            std::chrono::floor<converted>(t.time_since_epoch()) - internal::unix_epoch_since_1601);
    }

    template <class Duration>
    static std::chrono::time_point<clock, internal::clock_conversion_duration<Duration>> from_sys(
        const std::chrono::time_point<std::chrono::system_clock, Duration>& t) {
        using converted = internal::clock_conversion_duration<Duration>;
        return std::chrono::time_point<clock, converted>(
            std::chrono::floor<converted>(t.time_since_epoch()) + internal::unix_epoch_since_1601);
    }
};

// An interval that holds true UTC while its status holds: see
// time_bound.hpp for what each status means.
struct time_interval {
    bound_status status = bound_status::unknown;
    clock::time_point earliest{};
    clock::time_point latest{};

    bool holds() const noexcept { return bound_holds(status); }
};

inline time_interval clock::now_interval() {
    time_bound b;
    time_interval i;
    if (time_provider::instance().get_time_bound(&b)) {
        i.earliest = time_point(duration(static_cast<rep>(file_time(&b.earliest).units())));
        i.latest = time_point(duration(static_cast<rep>(file_time(&b.latest).units())));
    }
    i.status = b.status;
    return i;
}

namespace internal {

// The text of a time point: its calendar time in UTC to the 100 ns, as
// YYYY-MM-DD hh:mm:ss.fffffff; every field zero for an instant before 1601,
// which has no calendar form. Returns its length.
inline std::size_t write_time_point_text(char* text, clock::rep units) noexcept {
    return write_calendar_text(
        text, units < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(units), 7);
}

}  // namespace internal

// Whole 100 ns, as C++20 writes a system_clock time point of that unit. A
// template, so that only its callers need <ostream>.
template <class Traits>
std::basic_ostream<char, Traits>& operator<<(std::basic_ostream<char, Traits>& os,
                                             const clock::time_point& t) {
    char text[internal::calendar_text_size];
    internal::write_time_point_text(text, t.time_since_epoch().count());
    return os << text;
}

}  // namespace zel
