// zel::clock time points for fmt, of any duration:
//
//     #include <zel/fmt.hpp>
//     fmt::format("{}", zel::clock::now());             // "2026-12-21 10:15:00.1234567"
//     fmt::format("{:%H:%M:%S}", zel::clock::now());    // "10:15:00.1234567"
//     fmt::format("{:%F %T}", floor<seconds>(t));       // "2026-12-21 10:15:00"
//
// For programs that use fmt (https://fmt.dev); zel itself does not need it.
// A format without a % takes fmt's string formats: "{:>30}"
// pads the text, "{:.10}" cuts it. One with a % takes every conversion that
// fmt takes for a system_clock time point, which fmt writes from the
// std::tm of the same instant in UTC. %S, %OS and %T carry the time point's
// subsecond digits (7 for 100 ns), as std::format and fmt 10 write them;
// fmt 9 writes a system_clock time point in local time and to the second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <ratio>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "clock.hpp"

namespace zel {
namespace internal {

// How many subsecond digits a time in units of 1/`den` s takes, as C++20
// counts them (hh_mm_ss::fractional_width): the fewest that hold it
// exactly, or 6 where 18 do not.
constexpr std::intmax_t power_of_ten(int exponent) {
    return exponent == 0 ? 1 : 10 * power_of_ten(exponent - 1);
}

constexpr int fractional_width(std::intmax_t den) {
    for (int digits = 0; digits <= 18; ++digits) {
        if (power_of_ten(digits) % den == 0) return digits;
    }
    return 6;
}

// Whether a format, up to its closing brace, has a %
// conversion rather than only a string's fill, alignment, width and
// precision: a '%' before an alignment is that of a fill.
constexpr bool has_conversion(const char* begin, const char* end) {
    for (const char* p = begin; p != end && *p != '}'; ++p) {
        if (*p != '%') continue;
        const bool fill = p == begin && p + 1 != end && (p[1] == '<' || p[1] == '>' || p[1] == '^');
        if (!fill) return true;
    }
    return false;
}

// Copies `spec` to `out`, each seconds field (%S, %OS, %T) followed by
// `fraction`: fmt writes a std::tm to the whole second.
template <class Buffer>
void append_with_fraction(Buffer& out, fmt::string_view spec, fmt::string_view fraction) {
    const char* p = spec.data();
    const char* const end = p + spec.size();
    while (p != end) {
        const char c = *p++;
        out.push_back(c);
        if (c != '%' || p == end) continue;
        char code = *p++;
        out.push_back(code);
        if ((code == 'E' || code == 'O') && p != end) {
            code = *p++;
            out.push_back(code);
        }
        if (code == 'S' || code == 'T')
            out.append(fraction.data(), fraction.data() + fraction.size());
    }
}

// A zel::clock time point as fmt takes a system_clock one: the std::tm of
// its second in UTC, and the text of its fraction of that second.
template <class Duration>
class fmt_calendar_time {
public:
    explicit fmt_calendar_time(const std::chrono::time_point<clock, Duration>& t) {
        using namespace std::chrono;
        const auto sys = clock::to_sys(t);
        const auto second = floor<seconds>(sys);
        const auto count = second.time_since_epoch().count();
        if constexpr (sizeof(std::time_t) < sizeof(count)) {
            // A 32-bit time_t holds only the years 1901 to 2038.
            if (count < (std::numeric_limits<std::time_t>::min)() ||
                count > (std::numeric_limits<std::time_t>::max)()) {
                out_of_range();
            }
        }
        tm_ = fmt::gmtime(static_cast<std::time_t>(count));
        if (digits == 0) return;
        using unit = duration<std::int64_t, std::ratio<1, power_of_ten(digits)>>;
        std::int64_t rest = floor<unit>(sys - second).count();
        fraction_[0] = '.';
        for (int i = digits; i > 0; --i, rest /= 10) {
            fraction_[i] = static_cast<char>('0' + rest % 10);
        }
        fraction_size_ = static_cast<std::size_t>(digits) + 1;
    }

    const std::tm& tm() const noexcept { return tm_; }
    fmt::string_view fraction() const noexcept { return {fraction_, fraction_size_}; }

private:
    [[noreturn]] static void out_of_range() {
#if FMT_EXCEPTIONS
        throw fmt::format_error("time point out of range");
#else
        std::terminate();
#endif
    }

    static constexpr int digits =
        fractional_width(clock_conversion_duration<Duration>::period::den);

    std::tm tm_;
    char fraction_[20] = {};
    std::size_t fraction_size_ = 0;
};

}  // namespace internal
}  // namespace zel

template <class Duration>
struct fmt::formatter<std::chrono::time_point<zel::clock, Duration>> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        if (!zel::internal::has_conversion(ctx.begin(), ctx.end())) return text_.parse(ctx);
        // Refuses, at compile time where it can, what fmt refuses for a
        // system_clock time point.
        fmt::formatter<std::tm> check;
        const auto end = check.parse(ctx);
        conversions_ = fmt::string_view(ctx.begin(), static_cast<std::size_t>(end - ctx.begin()));
        return end;
    }

    template <class FormatContext>
    auto format(const std::chrono::time_point<zel::clock, Duration>& t, FormatContext& ctx) const
        -> decltype(ctx.out()) {
        if (conversions_.size() == 0) {
            if constexpr (std::is_same<Duration, zel::clock::duration>::value) {
                char text[zel::internal::calendar_text_size];
                const std::size_t length =
                    zel::internal::write_time_point_text(text, t.time_since_epoch().count());
                return text_.format(fmt::string_view(text, length), ctx);
            } else {
                // A system_clock time point's default, "%F %T".
                const zel::internal::fmt_calendar_time<Duration> calendar(t);
                fmt::basic_memory_buffer<char, 64> text;
                fmt::format_to(fmt::appender(text), "{:%F %T}", calendar.tm());
                text.append(calendar.fraction().data(),
                            calendar.fraction().data() + calendar.fraction().size());
                return text_.format(fmt::string_view(text.data(), text.size()), ctx);
            }
        }
        const zel::internal::fmt_calendar_time<Duration> calendar(t);
        fmt::basic_memory_buffer<char, 64> spec;
        zel::internal::append_with_fraction(spec, conversions_, calendar.fraction());
        fmt::formatter<std::tm> writer;
        fmt::format_parse_context spec_ctx(fmt::string_view(spec.data(), spec.size()));
        writer.parse(spec_ctx);
        return writer.format(calendar.tm(), ctx);
    }

private:
    fmt::formatter<fmt::string_view> text_;  // zel's own text, as a string
    fmt::string_view conversions_;           // the % conversions, if any
};
