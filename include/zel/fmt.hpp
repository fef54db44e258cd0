// zel::clock time points for fmt, as operator<< writes them:
//
//     #include <zel/fmt.hpp>
//     fmt::format("{}", zel::clock::now());   // "2026-12-21 10:15:00.1234567"
//
// For programs that use fmt (https://fmt.dev); zel itself does not need it.
// The text takes fmt's string specifications: "{:>30}" pads it, and so on.
#pragma once

#include <fmt/format.h>

#include "clock.hpp"

template <>
struct fmt::formatter<zel::clock::time_point> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const zel::clock::time_point& t, FormatContext& ctx) const -> decltype(ctx.out()) {
        char text[zel::internal::calendar_text_size];
        const std::size_t length =
            zel::internal::write_time_point_text(text, t.time_since_epoch().count());
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text, length), ctx);
    }
};
