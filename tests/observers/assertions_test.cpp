// Caller errors stop a debug build with the failed expression, which has to
// read exactly as written, constant first. A null callback is refused in
// every build: without assertions the registration throws.
#include <limits>
#include <stdexcept>

#include <zel/internal/observers/scoped_lock.hpp>
#include <zel/internal/sync/filters.hpp>
#include <zel/statistics.hpp>

#include <gtest/gtest.h>

#include "emulated.hpp"

namespace {

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST

TEST(ObserverAssertions, NameTheFailedExpression) {
    ::testing::FLAGS_gtest_death_test_style = zel_test::threadsafe_death_test_style();
    EXPECT_DEATH(zel::internal::median_filter(2), "m_values\\.size\\(\\)%2 != 0");
    EXPECT_DEATH(zel::internal::median_filter(0), "m_values\\.size\\(\\)%2 != 0");
    EXPECT_DEATH(zel::internal::scoped_lock(nullptr), "0 != m_pcs");
    zel::internal::statistics stats;
    EXPECT_DEATH(stats.add_sync_callback(nullptr, nullptr), "0 != cb");
    EXPECT_DEATH(stats.add_monitor_callback(nullptr, nullptr), "0 != cb");
}

#else

TEST(ObserverAssertions, NullCallbacksThrowAndRegisterNothing) {
    zel::internal::statistics stats;
    EXPECT_THROW(stats.add_sync_callback(nullptr, nullptr), std::invalid_argument);
    EXPECT_THROW(stats.add_monitor_callback(nullptr, nullptr), std::invalid_argument);
    const auto quiet = [](auto*, void*, int) {};
    const zel::internal::cb_id_type first = (std::numeric_limits<zel::internal::cb_id_type>::min)();
    EXPECT_EQ(stats.add_sync_callback(quiet, nullptr), first) << "no id was taken";
    EXPECT_EQ(stats.add_monitor_callback(quiet, nullptr), first) << "no id was taken";
    zel::internal::reporter::sync(stats, 1, 1, zel::internal::sync_point(0, 0, 0, 0));
    zel::internal::reporter::monitor(stats, zel::internal::monitor_sample());
}

#endif

}  // namespace
