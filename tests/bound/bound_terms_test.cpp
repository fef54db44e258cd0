// The lines a query evaluates: the status as they age, whole units rounded
// outward, and no interval from terms that make no sense.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "zel/internal/bound/bound_terms.hpp"

namespace {

using zel::bound_status;
using zel::internal::bound_at;
using zel::internal::bound_terms;

// A second of a 1 GHz counter: 1e7 units per 1e9 counts.
constexpr double per_count = 1e-2;

bound_terms terms(bound_status status) {
    bound_terms t;
    t.status = status;
    t.source = zel::bound_source::chrony;
    t.counter = 1000;
    t.base_units = 130000000000000000ull;
    t.lower = -12.5;
    t.upper = 12.5;
    t.lower_rate = per_count * (1 - 15e-6);
    t.upper_rate = per_count * (1 + 15e-6);
    t.holdover_after = 2'000'000'000;  // 2 s
    t.unknown_after = 5'000'000'000;   // 5 s
    return t;
}

TEST(BoundTerms, StatusAgesIntoHoldoverAndThenUnknown) {
    struct age_case {
        bound_status published;
        std::int64_t since;
        bound_status seen;
    } cases[] = {
        {bound_status::synchronised, 0, bound_status::synchronised},
        {bound_status::synchronised, 1'999'999'999, bound_status::synchronised},
        {bound_status::synchronised, 2'000'000'000, bound_status::holdover},
        {bound_status::synchronised, 5'000'000'000, bound_status::unknown},
        // An assumed bound has no source to go stale, only terms to go old.
        {bound_status::assumed, 3'000'000'000, bound_status::assumed},
        {bound_status::assumed, 5'000'000'000, bound_status::unknown},
        {bound_status::holdover, 1, bound_status::holdover},
        {bound_status::disrupted, 1, bound_status::disrupted},
        {bound_status::unknown, 1, bound_status::unknown},
    };
    for (const auto& c : cases) {
        const bound_terms t = terms(c.published);
        EXPECT_EQ(bound_at(t, t.counter + c.since).status, c.seen)
            << zel::bound_status_name(c.published) << " after " << c.since;
    }
}

TEST(BoundTerms, LinesAreRoundedOutwardToWholeUnits) {
    const bound_terms t = terms(bound_status::synchronised);
    const auto at_start = bound_at(t, t.counter);
    EXPECT_EQ(at_start.earliest, t.base_units - 13);
    EXPECT_EQ(at_start.latest, t.base_units + 13);
    // A second on, each line has moved a second, less or more 15 ppm.
    const auto later = bound_at(t, t.counter + 1'000'000'000);
    EXPECT_EQ(later.earliest, t.base_units + 10'000'000 - 13 - 150);
    EXPECT_EQ(later.latest, t.base_units + 10'000'000 + 13 + 150);
    EXPECT_NEAR(zel::internal::half_width_seconds(later), 16.3e-6, 1e-9);
}

TEST(BoundTerms, NonsenseGivesNoInterval) {
    struct spoil {
        const char* what;
        void (*apply)(bound_terms&);
    } spoils[] = {
        {"a NaN line", [](bound_terms& t) { t.lower = std::numeric_limits<double>::quiet_NaN(); }},
        {"an infinite rate", [](bound_terms& t) { t.upper_rate = INFINITY; }},
        {"lines that cross", [](bound_terms& t) { t.upper = t.lower - 5; }},
        {"a lower line before 1601", [](bound_terms& t) { t.lower = -1e18; }},
    };
    for (const auto& s : spoils) {
        bound_terms t = terms(bound_status::synchronised);
        s.apply(t);
        const auto b = bound_at(t, t.counter + 10);
        EXPECT_EQ(b.status, bound_status::unknown) << s.what;
        EXPECT_EQ(b.earliest, 0u) << s.what;
        EXPECT_EQ(b.latest, 0u) << s.what;
    }
}

}  // namespace
