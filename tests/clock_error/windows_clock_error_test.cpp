// Windows gives a process no honest bound of its own: the reading is the
// setting's, marked assumed, or unknown without one.
#include <gtest/gtest.h>

#include <limits>

#include "zel/internal/platform/win/clock_error_source.hpp"

namespace {

namespace internal = zel::internal;
using internal::clock_error_status;

// Sets only the assumed bound, leaving the other settings of the request at their defaults.
internal::clock_error_request request(double assumed) {
    internal::clock_error_request q;
    q.assumed_seconds = assumed;
    return q;
}

// The setting comes back unchanged as the bound, and both status and source say assumed, so a
// caller can tell it from a measured one.
TEST(WindowsClockError, IsTheAssumedBoundOfTheSettings) {
    const auto r = internal::native::read_system_clock_error(request(0.25));
    EXPECT_EQ(r.status, clock_error_status::assumed);
    EXPECT_EQ(r.source, internal::clock_error_source::assumed);
    EXPECT_DOUBLE_EQ(r.bound_seconds, 0.25);
    EXPECT_TRUE(r.has_bound());
}

TEST(WindowsClockError, IsUnknownWithoutAUsableSetting) {
    // Infinity passes a plain test for more than zero, and NaN slips through a test for zero or
    // less, so both need to be refused in their own right.
    const double none[] = {0, -1, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
    for (double bound : none) {
        const auto r = internal::native::read_system_clock_error(request(bound));
        EXPECT_EQ(r.status, clock_error_status::unknown) << bound;
        EXPECT_FALSE(r.has_bound()) << bound;
        EXPECT_EQ(r.bound_seconds, 0) << bound;
    }
}

}  // namespace
