// The figures of a tuning round, listed once. monitor_sample holds them in
// this order; the registry's guard against values that are not finite, the
// records of the host page's ring and the collector's monitor file are all
// walked from this list, so a figure added here reaches each of them.
#pragma once

#include <cstdint>

// X(type, name, unit, column, digits): the unit is "" for a ratio or a flag;
// the column is the one the collector's monitor file writes it in (its unit
// follows in brackets), with `digits` decimals, or "" where the file has
// none.
// clang-format off
#define ZEL_ROUND_FIELDS(X)                                                                        \
    /* system time since the reference sync point */                                               \
    X(double, elapsed, "s", "Elapsed", 2)                                                          \
    /* the drift after the filters (0 where none run) */                                           \
    X(double, filtered_diff, "s", "Filtered diff", 9)                                              \
    /* the drift as measured against the reference */                                              \
    X(double, raw_diff, "s", "Raw diff", 9)                                                        \
    /* the rate error the round acted on */                                                        \
    X(double, error, "", "Error", 9)                                                               \
    /* the frequency in force during the round */                                                  \
    X(double, frequency, "Hz", "Frequency", 0)                                                     \
    /* when the filtered drift would reach the tolerance */                                        \
    X(double, filtered_next, "s", "Filtered next", 9)                                              \
    /* when the raw drift would (0 where not predicted) */                                         \
    X(double, raw_next, "s", "Raw next", 9)                                                        \
    /* 1 when the round found the system clock set and re-anchored at once instead of steering  */ \
    /* (its time may then step back), else 0 */                                                    \
    X(std::int32_t, stepped, "", "", 0)                                                            \
    /* what a round that steers onto a fitted line has besides: */                                 \
    /* the published time minus the system's at the point */                                       \
    X(double, offset, "s", "", 0)                                                                  \
    /* the point minus the fitted line */                                                          \
    X(double, residual, "s", "", 0)                                                                \
    /* the fitted line's rate */                                                                   \
    X(double, fitted_frequency, "Hz", "", 0)                                                       \
    /* the system time the fit spans */                                                            \
    X(double, span, "s", "", 0)                                                                    \
    /* the delay until the next round */                                                           \
    X(double, next_round, "s", "", 0)
// clang-format on

namespace zel {

// What the list says of one figure.
struct round_field {
    const char* name;
    const char* unit;    // "" for a ratio or a flag
    const char* column;  // in the collector's monitor file; "" for none
    int digits;          // the decimals that column is written with
};

#define ZEL_ROUND_FIELD_INFO(type, name, unit, column, digits) \
    round_field{#name, unit, column, digits},
inline constexpr round_field round_fields[] = {ZEL_ROUND_FIELDS(ZEL_ROUND_FIELD_INFO)};
#undef ZEL_ROUND_FIELD_INFO

namespace internal {

// A round's figures, as its policy reports them: a monitor_sample without
// its stamp.
struct round_figures {
#define ZEL_ROUND_MEMBER(type, name, unit, column, digits) type name = 0;
    ZEL_ROUND_FIELDS(ZEL_ROUND_MEMBER)
#undef ZEL_ROUND_MEMBER
};

}  // namespace internal

// Calls f(value, field) for each figure of `figures` (a monitor_sample, say)
// in the list's order, with the value as a reference of its own type.
template <class Figures, class F>
void for_each_round_field(Figures& figures, F&& f) {
    int i = 0;
#define ZEL_ROUND_VISIT(type, name, unit, column, digits) f(figures.name, round_fields[i++]);
    ZEL_ROUND_FIELDS(ZEL_ROUND_VISIT)
#undef ZEL_ROUND_VISIT
}

}  // namespace zel
