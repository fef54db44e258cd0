// zel::clock time points for C++20's std::format, of any duration, where
// the standard library formats chrono types (__cpp_lib_format; libstdc++ 12
// and libc++ 14 do not, and then this header declares nothing):
//
//     #include <zel/std_format.hpp>
//     std::format("{:%F %T}", zel::clock::now());   // "2026-12-21 10:15:00.1234567"
//
// Every format that std::format takes for a system_clock time
// point, written for the same instant through zel::clock::to_sys.
#pragma once

#include "clock.hpp"

#if __has_include(<version>)
#include <version>
#endif

#if defined(__cpp_lib_format) && __cpp_lib_format >= 201907L
#include <format>

template <class Duration, class Char>
struct std::formatter<std::chrono::time_point<zel::clock, Duration>, Char>
    : std::formatter<std::chrono::sys_time<zel::internal::clock_conversion_duration<Duration>>,
                     Char> {
    template <class FormatContext>
    auto format(const std::chrono::time_point<zel::clock, Duration>& t, FormatContext& ctx) const {
        using sys_time = std::chrono::sys_time<zel::internal::clock_conversion_duration<Duration>>;
        return std::formatter<sys_time, Char>::format(zel::clock::to_sys(t), ctx);
    }
};
#endif
