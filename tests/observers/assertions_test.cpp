// Caller errors stop a debug build with the failed expression, which has to
// read exactly as written, constant first.
#include <zel/internal/filters.hpp>
#include <zel/internal/scoped_lock.hpp>
#include <zel/internal/statistics.hpp>

#include <gtest/gtest.h>

namespace {

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST

TEST(ObserverAssertions, NameTheFailedExpression) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(zel::internal::median_filter(2), "m_values\\.size\\(\\)%2 != 0");
    EXPECT_DEATH(zel::internal::median_filter(0), "m_values\\.size\\(\\)%2 != 0");
    EXPECT_DEATH(zel::internal::scoped_lock(nullptr), "0 != m_pcs");
    zel::internal::statistics stats;
    EXPECT_DEATH(stats.add_sync_callback(nullptr, nullptr), "0 != cb");
    EXPECT_DEATH(stats.add_monitor_callback(nullptr, nullptr), "0 != cb");
}

#endif

}  // namespace
