// The figures the tuner records about itself, listed once: the tuner keeps
// them as status_figures, the status board's slot and the host page's
// status record hold them, and provider_status shows them. Each is walked
// from this list, so a figure added here reaches all of them.
#pragma once

#include <cstdint>

// X(type, figure, shown_as, unit): the figure as the tuner keeps it, and the
// member of provider_status that shows it. The list comes in two parts
// because provider_status shows the calibration's frequency between them.
// clang-format off
#define ZEL_STATUS_DRIFT_FIGURES(X)                                                        \
    /* the last round's measured drift, zel's time minus the system clock's */             \
    X(double, drift, drift_seconds, "s")                                                   \
    /* how accurately it was measured: the two sync points' brackets */                    \
    X(double, accuracy, drift_accuracy_seconds, "s")
#define ZEL_STATUS_COUNT_FIGURES(X) ZEL_STATUS_LAST_TIMES(X) ZEL_STATUS_COUNTS(X)
#define ZEL_STATUS_LAST_TIMES(X)                                                           \
    /* the system file times of the last sync point taken and of the last round; */        \
    /* 0 when there was none */                                                            \
    X(std::uint64_t, last_sync, last_sync_filetime, "100 ns since 1601")                   \
    X(std::uint64_t, last_round, last_round_filetime, "100 ns since 1601")
#define ZEL_STATUS_COUNTS(X)                                                               \
    /* since the provider was made: the sync points taken (the start's included), */       \
    /* the rounds run, the pieces of upkeep that failed, and the steps of the system */    \
    /* clock that re-anchored the calibration */                                           \
    X(std::uint64_t, sync_points, sync_points, "")                                         \
    X(std::uint64_t, rounds, rounds, "")                                                   \
    X(std::uint64_t, failed_rounds, failed_rounds, "")                                     \
    X(std::uint64_t, steps_seen, steps_seen, "")
#define ZEL_STATUS_FIGURES(X) ZEL_STATUS_DRIFT_FIGURES(X) ZEL_STATUS_COUNT_FIGURES(X)
// clang-format on

// A member of provider_status that shows a figure.
#define ZEL_STATUS_SHOWN_AS(type, figure, shown_as, unit) type shown_as = 0;

namespace zel {
namespace internal {

// The figures, each held as Hold<its type>: plainly, or as atomics where
// the status board keeps them.
template <template <class> class Hold>
struct figures_held_as {
#define ZEL_STATUS_FIGURE(type, figure, shown_as, unit) Hold<type> figure{type{}};
    ZEL_STATUS_FIGURES(ZEL_STATUS_FIGURE)
#undef ZEL_STATUS_FIGURE
};

template <class T>
using held_plainly = T;

using status_figures = figures_held_as<held_plainly>;

#define ZEL_STATUS_COUNT(type, figure, shown_as, unit) +1
inline constexpr int status_figure_count = ZEL_STATUS_FIGURES(ZEL_STATUS_COUNT);
#undef ZEL_STATUS_COUNT

// Calls f(a's, b's) for each figure, in the list's order.
template <class A, class B, class F>
void for_each_status_figure(A& a, B& b, F&& f) {
#define ZEL_STATUS_VISIT(type, figure, shown_as, unit) f(a.figure, b.figure);
    ZEL_STATUS_FIGURES(ZEL_STATUS_VISIT)
#undef ZEL_STATUS_VISIT
}

// The counts, which never go back: how many, and f(index, a's, b's) for
// each, in the list's order.
#define ZEL_STATUS_COUNT(type, figure, shown_as, unit) +1
inline constexpr int status_count_count = ZEL_STATUS_COUNTS(ZEL_STATUS_COUNT);
#undef ZEL_STATUS_COUNT
template <class A, class B, class F>
void for_each_status_count(A& a, B& b, F&& f) {
    int index = 0;
#define ZEL_STATUS_VISIT(type, figure, shown_as, unit) f(index++, a.figure, b.figure);
    ZEL_STATUS_COUNTS(ZEL_STATUS_VISIT)
#undef ZEL_STATUS_VISIT
}

// Calls f(value) for each figure, in the list's order.
template <class Figures, class F>
void for_each_status_figure(Figures& figures, F&& f) {
    for_each_status_figure(figures, figures, [&f](auto& value, auto&) { f(value); });
}

// Calls f(shown, figure) for each figure and the member of `status` (a
// provider_status) that shows it.
template <class Status, class F>
void for_each_shown_figure(Status& status, const status_figures& figures, F&& f) {
#define ZEL_STATUS_SHOW(type, figure, shown_as, unit) f(status.shown_as, figures.figure);
    ZEL_STATUS_FIGURES(ZEL_STATUS_SHOW)
#undef ZEL_STATUS_SHOW
}

}  // namespace internal
}  // namespace zel
